/*
 * Opens a file read-only, reads its length with fstat and maps the whole length read-only and
 * shared, keeping descriptor, address and length in one move-only owner. A moved-from owner is
 * left as -1, null and 0, so its destructor releases nothing. release() unmaps before closing the
 * descriptor. close_descriptor() may run earlier and leaves the mapping usable.
 */
#include "libs/model-runner/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace zav {
namespace {

// Reads errno when it is called, so it must run straight after the failing system call, before
// anything else can overwrite errno.
Error file_system_error(const char* what) {
    return Error{ErrorKind::FileSystem, std::string(what) + ": " + std::generic_category().message(errno)};
}

}  // namespace

FileMapping::FileMapping(int descriptor, void* address, std::size_t size) noexcept
    : descriptor_(descriptor), address_(address), size_(size) {}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    // Without this guard, a self-move would release this object's own mapping and descriptor and
    // then copy back the cleared values.
    if (this != &other) {
        release();
        descriptor_ = std::exchange(other.descriptor_, -1);
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FileMapping::~FileMapping() {
    release();
}

void FileMapping::release() noexcept {
    // An empty file leaves the address null, so there is nothing to unmap.
    if (address_) ::munmap(address_, size_);
    address_ = nullptr;
    size_ = 0;
    close_descriptor();
}

void FileMapping::close_descriptor() noexcept {
    // Setting -1 makes a second call, or the later one from release(), do nothing.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

Result<FileMapping> FileMapping::open(const char* path) {
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return file_system_error("cannot open model file");
    // The descriptor is wrapped at once, so the early returns below close it through the
    // destructor.
    FileMapping mapping(descriptor, nullptr, 0);

    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return file_system_error("cannot query model file size");
    if (status.st_size < 0) {
        return Error{ErrorKind::FileSystem, "model file size does not fit a signed 64-bit length"};
    }
    static_assert(sizeof(std::size_t) >= sizeof(status.st_size), "a file size must fit size_t");
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap refuses a zero length; an empty file keeps an empty mapping and is rejected by the parser.
    if (size > 0) {
        void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
        if (address == MAP_FAILED) return file_system_error("cannot map model file");
        // The fields are set only after mmap succeeds, so a failed map leaves nothing for
        // release() to unmap.
        mapping.address_ = address;
        mapping.size_ = size;
    }
    return mapping;
}

}  // namespace zav
