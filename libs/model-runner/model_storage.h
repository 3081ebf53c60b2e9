#pragma once

// The shared, immutable form of one model file: the container parsed in place from the file's mapping
// (file_mapping.h), and the per-type rules for native sample rate, optimal block size and framing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/file_mapping.h"
#include "libs/zavmodel/container/model_container.h"

namespace zav {

// The model type: the variant of the container's metadata, in variant-index order.
enum class ModelType { Enhancement, TseEnhancement, Vad, Analysis, Enhancement48k, Enrollment };

// Immutable, memory-mapped model shared by every object made from it.
class SharedModel : public RefCounted {
  public:
    // Loads and validates a model file; `path` is the caller's NUL-terminated byte string.
    // Errors: FilePathInvalid (not UTF-8), FileSystem (open/fstat/size/mmap), ModelInvalid,
    // ModelVersionUnsupported, ModelDataUnaligned (from the container), ModelInvalid for an identifier
    // with a zero byte or a native sample rate of 0.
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
