#include "model-downloader/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "model-downloader/download_error.h"
#include "model-downloader/file_descriptor.h"

namespace zav::downloader {
namespace {

std::atomic<uint64_t> g_temporary_counter{0};

// Returns 0 or the errno of the failing step.
int write_and_sync(FileDescriptor& fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    // Flushed before the rename, so that after a crash the final name never holds a partial file.
    if (::fsync(fd.get()) != 0) return errno;
    if (fd.close() != 0) return errno;
    return 0;
}

}  // namespace

std::string temporary_name(std::string_view final_name, long pid, uint64_t counter) {
    std::string name(final_name);
    name += '.' + std::to_string(pid) + '.' + std::to_string(counter) + ".download";
    return name;
}

std::string next_temporary_name(std::string_view final_name) {
    return temporary_name(final_name, static_cast<long>(::getpid()), g_temporary_counter.fetch_add(1));
}

TemporaryFile TemporaryFile::write_next_to(const std::filesystem::path& target, std::string_view content) {
    std::filesystem::path path = target.parent_path() / next_temporary_name(target.filename().native());
    // O_EXCL: a name left behind by a crashed process that had the same identifier is never reused.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) throw file_system_error(errno);
    TemporaryFile file(std::move(path));  // from here on the destructor removes what was written
    if (const int error = write_and_sync(fd, content); error != 0) throw file_system_error(error);
    return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TemporaryFile::~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::error_code TemporaryFile::replace(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::error_code(errno, std::generic_category());
    path_.clear();
    return {};
}

}  // namespace zav::downloader
