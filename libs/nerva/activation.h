#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "libs/nerva/tensor.h"

namespace nerva {

// Element-wise activation functions; the values are the model-file encoding.
enum class Activation : uint8_t {
    ReLU = 0,       // max(x, 0)
    LeakyReLU = 1,  // x if x > 0, else 0.01 x
    GELU = 2,       // 0.5 x (1 + erf(x / sqrt(2)))
    Sigmoid = 3,    // 1 / (1 + e^-x)
    SiLU = 4,       // x / (1 + e^-x)
    Tanh = 5,       // tanh(x)
    Linear = 6,     // x
};

namespace activation_functions {
// Lambdas rather than functions: each has its own type, so the loops that take them inline the body.
constexpr auto relu = [](float x) { return x > 0.0f ? x : 0.0f; };
constexpr auto leaky_relu = [](float x) { return x > 0.0f ? x : 0.01f * x; };
// 0.70710677 is 1/sqrt(2) rounded to float.
constexpr auto gelu = [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710677f)); };
constexpr auto sigmoid = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
constexpr auto silu = [](float x) { return x / (1.0f + std::exp(-x)); };
constexpr auto tanh = [](float x) { return std::tanh(x); };
constexpr auto identity = [](float x) { return x; };
}  // namespace activation_functions

// The one dispatch over activation kinds: calls `run` with the element function of the activation (the
// identity when absent), so that a loop written once inlines whichever function it gets.
template <class Run>
void visit_activation(std::optional<Activation> activation, Run run) {
    namespace f = activation_functions;
    switch (activation.value_or(Activation::Linear)) {
        case Activation::ReLU:
            return run(f::relu);
        case Activation::LeakyReLU:
            return run(f::leaky_relu);
        case Activation::GELU:
            return run(f::gelu);
        case Activation::Sigmoid:
            return run(f::sigmoid);
        case Activation::SiLU:
            return run(f::silu);
        case Activation::Tanh:
            return run(f::tanh);
        case Activation::Linear:
            return run(f::identity);
    }
}

// The activation with a model-file code, or nothing for an unknown code.
std::optional<Activation> activation_from_code(uint32_t code);

// Applies the activation in place: one flat run, four at a time, when the tensor is contiguous; through
// its strides otherwise. A failed tensor is left alone.
void activate(const Tensor& t, Activation activation);

// Adds `bias` to every element of one contiguous run and applies the activation (if any) in the same
// pass: the epilogue of a layer that has just written the run and still holds it in cache.
void bias_activate(std::span<float> run, float bias, std::optional<Activation> activation);

}  // namespace nerva
