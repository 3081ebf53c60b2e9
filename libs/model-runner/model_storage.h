#pragma once

// The shared, immutable form of one model file: the file mapped read-only, the container parsed in place
// from the mapping, and the per-type rules for native sample rate, optimal block size and framing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/zavmodel/container/model_container.h"

namespace zav {

// The model type: the variant of the container's metadata, in variant-index order.
enum class ModelType { Enhancement, TseEnhancement, Vad, Analysis, Enhancement48k, Enrollment };

// A whole file mapped read-only and shared. Owns the descriptor until close_descriptor() and the mapping
// until destruction. An empty file maps nothing and yields an empty span.
class FileMapping {
  public:
    // Opens and maps `path` without blocking. Errors: FileSystem (open, fstat, not a regular file, size,
    // mmap).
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

// Immutable, memory-mapped model shared by every object made from it.
class SharedModel : public RefCounted {
  public:
    // Loads and validates a model file; `path` is the caller's NUL-terminated byte string.
    // Errors: FilePathInvalid (not UTF-8), FileSystem (open/fstat/not regular/size/mmap), ModelInvalid,
    // ModelVersionUnsupported, ModelDataUnaligned (from the container), ModelInvalid for an identifier
    // with a zero byte, a native sample rate of 0 or a value beyond the limits of model_limits.h.
    static Result<Ref<SharedModel>> load_from_file(const char* path);

    // The parsed container; its tensors point into the mapping.
    const zavmodel::ModelContainer& container() const noexcept { return container_; }
    // NUL-terminated model identifier, valid as long as the model.
    const char* id() const noexcept { return container_.model_id.c_str(); }
    // The model type.
    ModelType type() const noexcept { return type_; }
    // Native sample rate in Hz.
    uint32_t optimal_sample_rate() const noexcept { return stft_config().sample_rate; }
    // floor(rate * hop_size / sample_rate), the product formed in 64 bits.
    std::size_t optimal_block_size(uint32_t rate) const noexcept;
    // Framing of the model's front end; Enhancement48k models get the fixed 48 kHz framing.
    const zavmodel::StftConfig& stft_config() const noexcept;

  private:
    friend class Ref<SharedModel>;
    SharedModel(FileMapping mapping, zavmodel::ModelContainer container) noexcept;
    ~SharedModel() = default;

    // Declaration order is destruction order reversed: the container, which borrows from the mapping,
    // goes first, then the file is unmapped.
    FileMapping mapping_;
    zavmodel::ModelContainer container_;
    ModelType type_;
};

}  // namespace zav
