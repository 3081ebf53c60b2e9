#include "libs/model-runner/model_storage.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/base/check.h"
#include "libs/zavmodel/utf8.h"

namespace zav {

// ModelType lists the metadata variants in their index order.
static_assert(std::variant_size_v<zavmodel::ModelMetadata> ==
              static_cast<std::size_t>(ModelType::Enrollment) + 1);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ModelType::Enhancement48k),
                                                        zavmodel::ModelMetadata>,
                             zavmodel::Enhancement48kMetadata>);

SharedModel::SharedModel(FileMapping mapping, zavmodel::ModelContainer container) noexcept
    : mapping_(std::move(mapping)),
      container_(std::move(container)),
      type_(static_cast<ModelType>(container_.metadata.index())) {}

const zavmodel::StftConfig& SharedModel::stft_config() const noexcept {
    return std::visit(
        [](const auto& metadata) -> const zavmodel::StftConfig& {
            if constexpr (std::is_same_v<std::decay_t<decltype(metadata)>,
                                         zavmodel::Enhancement48kMetadata>) {
                return zavmodel::kEnhancement48kStftConfig;
            } else {
                return metadata.stft;
            }
        },
        container_.metadata);
}

std::size_t SharedModel::optimal_block_size(uint32_t rate) const noexcept {
    const zavmodel::StftConfig& stft = stft_config();
    return static_cast<std::size_t>(static_cast<uint64_t>(rate) * stft.hop_size / stft.sample_rate);
}

Result<Ref<SharedModel>> SharedModel::load_from_file(const char* path) {
    ZAV_CHECK(path != nullptr, "model path is null");
    if (!zavmodel::is_valid_utf8(path))
        return Error{ErrorKind::FilePathInvalid, "model path is not valid UTF-8"};
    Result<FileMapping> mapping = FileMapping::open(path);
    if (!mapping) return std::move(mapping).error();

    auto parsed = zavmodel::parse_model_container(mapping->bytes());
    if (!parsed) {
        const zavmodel::ContainerError& error = parsed.error();
        return Error{zavmodel::to_error_kind(error.kind), error.message};
    }
    mapping->close_descriptor();
    // `parsed` was declared after `mapping`, so an early return drops the container before unmapping.
    if (parsed->model_id.find('\0') != std::string::npos) {
        return Error{ErrorKind::ModelInvalid, "model identifier contains a zero byte"};
    }
    Ref<SharedModel> model =
        Ref<SharedModel>::adopt(new SharedModel(std::move(mapping).value(), std::move(parsed).value()));
    // Every consumer of the native rate divides by it (block size, STFT, delays); a rate of 0 cannot describe
    // audio, so such a file is refused here instead of failing in each of them.
    if (model->optimal_sample_rate() == 0) return Error{ErrorKind::ModelInvalid, "model sample rate is 0"};
    return model;
}

}  // namespace zav
