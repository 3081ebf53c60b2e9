/*
 * Test helpers for scratch files. TestDirectory makes an empty directory under gtest's temporary
 * directory, named after the process id and the running test, and deletes it with its contents
 * when destroyed. read_file reads a whole file back as bytes.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zav::downloader::testing {

// A fresh directory for one test, removed with everything in it at the end.
class TestDirectory {
  public:
    TestDirectory() {
        // current_test_info() is non-null only while a test runs, so a TestDirectory must be
        // created inside a test body.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::path(::testing::TempDir()) /
                ("zav-downloader-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                 info->name());
        // Clears whatever an earlier run with the same process id and test name may have left.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;
    ~TestDirectory() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const std::filesystem::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Names of the directory's entries, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace zav::downloader::testing
