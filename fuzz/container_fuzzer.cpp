// libFuzzer target for the model container reader. Each input is parsed twice from a 64-byte aligned
// copy: as it is, and after its header's payload length and both checksums have been rewritten to
// match, so that mutations inside the section and the data region reach the record decoders instead of
// stopping at the checksum checks.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "fuzz/header_repair.h"
#include "libs/zavmodel/container/deserialization.h"
#include "libs/zavmodel/container/model_container.h"
#include "libs/zavmodel/utf8.h"

namespace {

constexpr std::size_t kAlignment = zav::zavmodel::kModelBufferAlignment;

struct AlignedFree {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{kAlignment}); }
};

void parse_aligned_copy(std::span<const std::byte> bytes) {
    std::unique_ptr<std::byte[], AlignedFree> copy(
        static_cast<std::byte*>(::operator new[](bytes.size() + 1, std::align_val_t{kAlignment})));
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    const auto result = zav::zavmodel::parse_model_container({copy.get(), bytes.size()});
    // Properties every outcome must have, beyond the memory safety the sanitizers watch.
    if (zav::zavmodel::TensorDecodeContext::current() != nullptr) __builtin_trap();
    if (result.ok() && !zav::zavmodel::is_valid_utf8(result->model_id)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = std::as_bytes(std::span(data, size));
    parse_aligned_copy(input);
    std::vector<std::byte> repaired(input.begin(), input.end());
    if (zav::fuzz::repair_header(repaired)) parse_aligned_copy(repaired);
    return 0;
}
