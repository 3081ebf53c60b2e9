#pragma once

#include "libs/nerva/tensor.h"

// In-place element-wise arithmetic on contiguous tensors, written as flat loops the compiler vectorises.
// Failed tensors are left alone.
namespace nerva::custom_layers::common {

// a += b; equal shapes.
void add_in_place(const Tensor& a, const Tensor& b);
// a + b in a's memory, returned; a failed tensor (of a's shape) when either input failed, so that a
// skip connection passes an upstream arena failure on instead of hiding it.
Tensor add(Tensor a, const Tensor& b);
// t *= factor.
void scale_in_place(const Tensor& t, float factor);
// t /= divisor (a true division, so that scaling by s and dividing by s round-trip closely).
void divide_in_place(const Tensor& t, float divisor);

}  // namespace nerva::custom_layers::common
