/*
 * Provides tensors over test-owned memory in a row-major or a gapped layout, plus helpers that
 * read tensors back and compare them with plain vectors. HostTensor computes strides, fills the
 * gaps with NaN and scatters row-major values into place. `tensor()` lends a view of that memory.
 * values_of and max_abs_error read a result back through its strides, so a test can compare
 * results from either layout against the same reference.
 */
#include "libs/nerva/custom_layers/testing/tensor_testing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "libs/base/check.h"
#include "libs/nerva/strided.h"

namespace nerva::custom_layers::testing {

std::string layout_name(HostLayout layout) {
    return layout == HostLayout::Contiguous ? "contiguous" : "gapped";
}

HostTensor::HostTensor(std::initializer_list<size_t> shape, const std::vector<float>& values,
                       HostLayout layout)
    : shape_(shape), strides_(shape.size()) {
    // Gapped adds one to every dimension. For example, shape {2,3} gets strides 4,1 and 12 floats,
    // against 3,1 and 6 floats when contiguous.
    const size_t gap = layout == HostLayout::Gapped ? 1 : 0;
    size_t span = 1;
    for (size_t k = shape_.size(); k-- > 0;) {
        strides_[k] = static_cast<std::ptrdiff_t>(span);
        span = (shape_[k] + gap) * span;
    }
    // Gaps hold NaN, so any read of one spoils the result and makes max_abs_error report infinity.
    memory_.assign(span, std::numeric_limits<float>::quiet_NaN());
    size_t n = 1;
    for (size_t s : shape_) n *= s;
    ZAV_CHECK(values.size() == n, "HostTensor needs one value per element");
    // Splits the row-major index into coordinates from the last dimension. For example, i = 4 in
    // gapped {2,3}: 4%3 = 1 gives offset 1, rest 1; then 1%2 = 1 times stride 4 gives offset 5.
    for (size_t i = 0; i < n; ++i) {
        size_t rest = i;
        std::ptrdiff_t offset = 0;
        for (size_t k = shape_.size(); k-- > 0;) {
            offset += static_cast<std::ptrdiff_t>(rest % shape_[k]) * strides_[k];
            rest /= shape_[k];
        }
        memory_[static_cast<size_t>(offset)] = values[i];
    }
}

Tensor HostTensor::tensor() const {
    // The length passed covers all memory, gaps included, so the furthest strided element is in
    // range.
    return Tensor::borrowed_strided(const_cast<float*>(memory_.data()), memory_.size(),
                                    std::span<const size_t>(shape_.data(), shape_.size()), strides_);
}

std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
}

std::vector<float> values_of(const Tensor& t) {
    std::vector<float> out;
    // A failed tensor yields no values.
    if (!t.ok()) return out;
    out.reserve(t.numel());
    for_each_offset(t.slots(), t.slot_strides(), [&](std::ptrdiff_t o) { out.push_back(t.data()[o]); });
    return out;
}

float max_abs_error(const Tensor& t, const std::vector<float>& expected) {
    const std::vector<float> got = values_of(t);
    // A failed tensor or a length mismatch counts as the worst possible error.
    if (!t.ok() || got.size() != expected.size()) return std::numeric_limits<float>::infinity();
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) {
        const float e = std::fabs(got[i] - expected[i]);
        // std::max would silently keep the old value against NaN, so a NaN difference is turned
        // into infinity here.
        if (std::isnan(e)) return std::numeric_limits<float>::infinity();
        worst = std::max(worst, e);
    }
    return worst;
}

float magnitude(const std::vector<float>& expected) {
    // Starting at 1 keeps small references at scale 1. For example, {0.2} gives 1 and {0.2, −3}
    // gives 3.
    float m = 1.0f;
    for (float v : expected) m = std::max(m, std::fabs(v));
    return m;
}

Arenas test_arenas(size_t bytes_per_region) {
    // All three regions get the same size, and failure to create them stops the test through the
    // check.
    auto arenas = Arenas::create(bytes_per_region, bytes_per_region, bytes_per_region);
    ZAV_CHECK(arenas.ok(), "test arenas could not be created");
    return std::move(arenas).value();
}

}  // namespace nerva::custom_layers::testing
