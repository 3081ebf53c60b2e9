#pragma once

#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::titanet {

// Channel reduction of the squeeze-excite bottleneck.
inline constexpr size_t kSqueezeReduction = 8;

// Weights of a squeeze-excite block.
struct SqueezeExciteParams {
    layers::linear::LinearParams linear1;  // C -> C / 8
    layers::linear::LinearParams linear2;  // C / 8 -> C
};

// Scales every channel by a gate computed from the channel means over time:
// s = Sigmoid(linear2(ReLU(linear1(mean_t x)))), x = x · s.
class SqueezeExcite {
  public:
    // Checks both linears against `channels`.
    static zav::Result<SqueezeExcite> create(size_t channels, SqueezeExciteParams params);

    // x [C, T] (contiguous) is scaled in place.
    void forward(const Tensor& x, Arenas& arenas) const;

  private:
    SqueezeExcite(layers::linear::Linear linear1, layers::linear::Linear linear2)
        : linear1_(std::move(linear1)), linear2_(std::move(linear2)) {}

    layers::linear::Linear linear1_;
    layers::linear::Linear linear2_;
};

}  // namespace nerva::custom_layers::titanet
