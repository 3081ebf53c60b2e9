#pragma once

#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// Smallest ERB mask value applied; lower values (zeros and negatives included) are raised to it.
inline constexpr float kMinErbMask = 1e-4f;

// Applies an ERB-band mask to a spectrum frame in place: the mask [1, 1, 1, E] is floored at 1e-4
// (in place), interpolated to per-bin gains = mask × erb_inv_fb ([E, bins]) and multiplied into both
// planes of `spectrum` ([1, 2, 1, bins], contiguous).
void apply_erb_mask(const Tensor& mask, const Tensor& erb_inv_fb, const Tensor& spectrum, Arenas& arenas);

}  // namespace nerva::custom_layers::dfn
