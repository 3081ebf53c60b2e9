#pragma once

#include <cstddef>

#include "libs/nerva/tensor.h"

// Shape predicates the layer builders use to validate parameter records before accepting them.
namespace nerva::layers {

// True when t holds exactly n values along its last dimension (all other dimensions of size 1).
inline bool is_vector(const Tensor& t, size_t n) {
    const Slots& s = t.slots();
    return t.ok() && s[0] == 1 && s[1] == 1 && s[2] == 1 && s[3] == n;
}

// True when t is a rows x cols matrix (leading dimensions of size 1), any strides.
inline bool is_matrix(const Tensor& t, size_t rows, size_t cols) {
    const Slots& s = t.slots();
    return t.ok() && s[0] == 1 && s[1] == 1 && s[2] == rows && s[3] == cols;
}

// Element i of a tensor accepted by is_vector.
inline float vector_at(const Tensor& t, size_t i) {
    return t.data()[static_cast<std::ptrdiff_t>(i) * t.slot_strides()[3]];
}

}  // namespace nerva::layers
