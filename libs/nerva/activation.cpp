#include "libs/nerva/activation.h"

#include <cmath>

#include "libs/nerva/strided.h"

namespace nerva {
namespace {

template <class F>
void apply_run(float* x, size_t n, F f) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        x[i] = f(x[i]);
        x[i + 1] = f(x[i + 1]);
        x[i + 2] = f(x[i + 2]);
        x[i + 3] = f(x[i + 3]);
    }
    for (; i < n; ++i) x[i] = f(x[i]);
}

template <class F>
void apply(const Tensor& t, F f) {
    if (!t.ok()) return;
    float* x = t.data();
    if (t.is_contiguous()) return apply_run(x, t.numel(), f);
    for_each_offset(t.slots(), t.slot_strides(), [&](std::ptrdiff_t o) { x[o] = f(x[o]); });
}

// The activation of a shifted value, as one functor for `apply_run`.
template <class F>
auto shifted(float bias, F f) {
    return [bias, f](float x) { return f(x + bias); };
}

// Lambdas rather than functions: each has its own type, so the loops that take them inline the body.
constexpr auto relu = [](float x) { return x > 0.0f ? x : 0.0f; };
constexpr auto leaky_relu = [](float x) { return x > 0.0f ? x : 0.01f * x; };
// 0.70710677 is 1/sqrt(2) rounded to float.
constexpr auto gelu = [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710677f)); };
constexpr auto sigmoid = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
constexpr auto silu = [](float x) { return x / (1.0f + std::exp(-x)); };
constexpr auto tanh_of = [](float x) { return std::tanh(x); };
constexpr auto identity = [](float x) { return x; };

// The one dispatch over activation kinds; `run` receives the element function.
template <class Run>
void with_activation(std::optional<Activation> activation, Run run) {
    switch (activation.value_or(Activation::Linear)) {
        case Activation::ReLU:
            return run(relu);
        case Activation::LeakyReLU:
            return run(leaky_relu);
        case Activation::GELU:
            return run(gelu);
        case Activation::Sigmoid:
            return run(sigmoid);
        case Activation::SiLU:
            return run(silu);
        case Activation::Tanh:
            return run(tanh_of);
        case Activation::Linear:
            return run(identity);
    }
}

}  // namespace

std::optional<Activation> activation_from_code(uint32_t code) {
    if (code > static_cast<uint32_t>(Activation::Linear)) return std::nullopt;
    return static_cast<Activation>(code);
}

void activate(const Tensor& t, Activation activation) {
    if (activation == Activation::Linear) return;
    with_activation(activation, [&](auto f) { apply(t, f); });
}

void bias_activate(std::span<float> run, float bias, std::optional<Activation> activation) {
    with_activation(activation, [&](auto f) { apply_run(run.data(), run.size(), shifted(bias, f)); });
}

}  // namespace nerva
