/*
 * Tests temporary_name's format, the counter behind next_temporary_name, and TemporaryFile's life
 * in a scratch directory. The cases cover writing beside the target, replacing it, removal when
 * the file is never renamed or the rename fails, and a file-system error that leaves nothing
 * behind.
 */
#include "model-downloader/temporary_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "model-downloader/download_error.h"
#include "model-downloader/test_directory.h"

namespace zav::downloader {
namespace {

using testing::read_file;
using testing::TestDirectory;

TEST(TemporaryName, IsFinalNamePidCounterAndSuffix) {
    EXPECT_EQ(temporary_name("model.zavmodel", 4242, 0), "model.zavmodel.4242.0.download");
    EXPECT_EQ(temporary_name(".manifest-cache.json", 7, 18), ".manifest-cache.json.7.18.download");
}

TEST(TemporaryName, CounterAdvancesOncePerName) {
    // The counter is process-wide and other tests may have advanced it, so only the step between
    // two consecutive names is checked, not the starting value.
    const std::string prefix = "x." + std::to_string(::getpid()) + ".";
    const std::string first = next_temporary_name("x");
    const std::string second = next_temporary_name("x");
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    ASSERT_TRUE(first.ends_with(".download")) << first;
    // stoull stops at the first non-digit, so it reads only the counter in front of ".download".
    const uint64_t counter = std::stoull(first.substr(prefix.size()));
    EXPECT_EQ(second, prefix + std::to_string(counter + 1) + ".download");
}

TEST(TemporaryFile, WritesNextToTheTargetAndReplacesIt) {
    const TestDirectory dir;
    const auto target = dir.write("model.zavmodel", "old");
    TemporaryFile temporary = TemporaryFile::write_next_to(target, "new content");
    EXPECT_EQ(temporary.path().parent_path(), dir.path());
    EXPECT_TRUE(
        temporary.path().filename().native().starts_with("model.zavmodel." + std::to_string(::getpid())));
    EXPECT_EQ(read_file(temporary.path()), "new content");
    EXPECT_EQ(read_file(target), "old");  // untouched until the rename

    EXPECT_FALSE(temporary.replace(target));
    EXPECT_EQ(read_file(target), "new content");
    // After the rename the temporary name is gone and only the target remains.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.zavmodel"});
}

TEST(TemporaryFile, IsRemovedWhenNotRenamed) {
    const TestDirectory dir;
    {
        TemporaryFile temporary = TemporaryFile::write_next_to(dir.path() / "model.zavmodel", "abc");
        EXPECT_EQ(dir.entries().size(), 1u);
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(TemporaryFile, FailedRenameKeepsTheTemporaryUntilDestroyed) {
    const TestDirectory dir;
    // A directory at the target's path makes the rename of a regular file over it fail with
    // EISDIR.
    std::filesystem::create_directories(dir.path() / "occupied" / "inside");
    {
        TemporaryFile temporary = TemporaryFile::write_next_to(dir.path() / "occupied", "abc");
        const std::error_code error = temporary.replace(dir.path() / "occupied");
        EXPECT_EQ(error, std::errc::is_a_directory);
        EXPECT_TRUE(std::filesystem::exists(temporary.path()));
    }
    // Leaving the scope removed the temporary, so only the directory remains.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"occupied"});
}

TEST(TemporaryFile, UnwritableDirectoryIsAFileSystemErrorAndLeavesNothing) {
    const TestDirectory dir;
    // A regular file used as the parent directory makes open() fail with ENOTDIR before anything
    // is created.
    const auto not_a_directory = dir.write("plain", "x");
    try {
        TemporaryFile::write_next_to(not_a_directory / "model.zavmodel", "abc");
        FAIL() << "expected a file-system error";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadErrorKind::FileSystem);
        EXPECT_EQ(e.text(), "I/O error: Not a directory");
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace zav::downloader
