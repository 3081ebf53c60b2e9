#pragma once

#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::common {

// Complex multi-frame filter: for every batch row b and bin f, out[b, :, f, 0] = Σ_k S[b, :, f, k] ·
// W[b, :, f, k] as complex products (plane 0 real, plane 1 imaginary), accumulated over k in increasing
// order in single precision. No configuration and no weights.
class ComplexSpectrogramFilter {
  public:
    // spectrum and coefficients are [B, 2, F, N] (any strides); the result [B, 2, F, 1] comes from the
    // heap arena.
    Tensor forward(const Tensor& spectrum, const Tensor& coefficients, Arenas& arenas) const;
};

}  // namespace nerva::custom_layers::common
