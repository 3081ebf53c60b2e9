#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zav::downloader {

// "{final_name}.{pid}.{counter}.download": the name of a temporary file that will replace `final_name`.
std::string temporary_name(std::string_view final_name, long pid, uint64_t counter);

// temporary_name with this process's identifier and the next value of a process-wide counter that starts
// at 0, so no two temporary files of one process share a name.
std::string next_temporary_name(std::string_view final_name);

// A file written completely under a temporary name in the target's directory, so that a reader of the
// target sees either the old file or the whole new one. Removed on destruction unless it replaced the
// target.
class TemporaryFile {
  public:
    // Writes `content` to a new temporary file next to `target` and flushes it to the disk.
    // Throws the file-system DownloadError; nothing is left behind then.
    static TemporaryFile write_next_to(const std::filesystem::path& target, std::string_view content);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::filesystem::path& path() const noexcept { return path_; }

    // Renames the file over `target`. On success the temporary name is gone; on failure it stays (and
    // is removed on destruction) and the rename's error is returned.
    std::error_code replace(const std::filesystem::path& target);

  private:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;  // empty once renamed
};

}  // namespace zav::downloader
