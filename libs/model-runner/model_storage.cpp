#include "libs/model-runner/model_storage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/base/check.h"
#include "libs/model-runner/model_limits.h"
#include "libs/zavmodel/utf8.h"

namespace zav {
namespace {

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
    if (address_) ::munmap(address_, size_);
    address_ = nullptr;
    size_ = 0;
    close_descriptor();
}

void FileMapping::close_descriptor() noexcept {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

Result<FileMapping> FileMapping::open(const char* path) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one forever. It changes nothing
    // for a regular file, and anything else is refused right after.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return file_system_error("cannot open model file");
    FileMapping mapping(descriptor, nullptr, 0);

    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return file_system_error("cannot query model file size");
    // Devices, FIFOs, sockets and directories have no fixed length to map (or map something else).
    if (!S_ISREG(status.st_mode)) return Error{ErrorKind::FileSystem, "model path is not a regular file"};
    if (status.st_size < 0) {
        return Error{ErrorKind::FileSystem, "model file size does not fit a signed 64-bit length"};
    }
    static_assert(sizeof(std::size_t) >= sizeof(status.st_size), "a file size must fit size_t");
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap refuses a zero length; an empty file keeps an empty mapping and is rejected by the parser.
    if (size > 0) {
        void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
        if (address == MAP_FAILED) return file_system_error("cannot map model file");
        mapping.address_ = address;
        mapping.size_ = size;
    }
    return mapping;
}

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
    if (Status limits = check_model_limits(model->container()); !limits) return std::move(limits).error();
    return model;
}

}  // namespace zav
