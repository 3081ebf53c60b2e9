#pragma once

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

// The activation with a model-file code, or nothing for an unknown code.
std::optional<Activation> activation_from_code(uint32_t code);

// Applies the activation in place: one flat run, four at a time, when the tensor is contiguous; through
// its strides otherwise. A failed tensor is left alone.
void activate(const Tensor& t, Activation activation);

// Adds `bias` to every element of one contiguous run and applies the activation (if any) in the same
// pass: the epilogue of a layer that has just written the run and still holds it in cache.
void bias_activate(std::span<float> run, float bias, std::optional<Activation> activation);

}  // namespace nerva
