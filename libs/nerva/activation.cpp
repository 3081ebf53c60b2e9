#include "libs/nerva/activation.h"

#include <cmath>

#include "libs/nerva/strided.h"

namespace nerva {
namespace {

template <class F>
void apply(const Tensor& t, F f) {
    if (!t.ok()) return;
    float* x = t.data();
    if (t.is_contiguous()) {
        const size_t n = t.numel();
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            x[i] = f(x[i]);
            x[i + 1] = f(x[i + 1]);
            x[i + 2] = f(x[i + 2]);
            x[i + 3] = f(x[i + 3]);
        }
        for (; i < n; ++i) x[i] = f(x[i]);
        return;
    }
    for_each_offset(t.slots(), t.slot_strides(), [&](std::ptrdiff_t o) { x[o] = f(x[o]); });
}

}  // namespace

std::optional<Activation> activation_from_code(uint32_t code) {
    if (code > static_cast<uint32_t>(Activation::Linear)) return std::nullopt;
    return static_cast<Activation>(code);
}

void activate(const Tensor& t, Activation activation) {
    switch (activation) {
        case Activation::ReLU:
            return apply(t, [](float x) { return x > 0.0f ? x : 0.0f; });
        case Activation::LeakyReLU:
            return apply(t, [](float x) { return x > 0.0f ? x : 0.01f * x; });
        case Activation::GELU:
            // 0.70710677 is 1/sqrt(2) rounded to float.
            return apply(t, [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710677f)); });
        case Activation::Sigmoid:
            return apply(t, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
        case Activation::SiLU:
            return apply(t, [](float x) { return x / (1.0f + std::exp(-x)); });
        case Activation::Tanh:
            return apply(t, [](float x) { return std::tanh(x); });
        case Activation::Linear:
            return;
    }
}

}  // namespace nerva
