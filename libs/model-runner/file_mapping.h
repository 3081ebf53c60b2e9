#pragma once

#include <cstddef>
#include <span>

#include "libs/base/error.h"

namespace zav {

// A whole file mapped read-only and shared. Owns the descriptor until close_descriptor() and the mapping
// until destruction. An empty file maps nothing and yields an empty span.
class FileMapping {
  public:
    // Opens and maps `path`. Errors: FileSystem (open, fstat, size, mmap).
    static Result<FileMapping> open(const char* path);

    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    // The mapped bytes; page-aligned.
    std::span<const std::byte> bytes() const noexcept {
        return {static_cast<const std::byte*>(address_), size_};
    }
    // Closes the descriptor; the mapping stays valid.
    void close_descriptor() noexcept;

  private:
    FileMapping(int descriptor, void* address, std::size_t size) noexcept;
    void release() noexcept;

    int descriptor_ = -1;
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zav
