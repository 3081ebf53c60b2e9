#pragma once

// Test helpers for the network blocks: tensors over test-owned memory in a contiguous or a gapped
// (non-contiguous) layout, random values, and comparison against plain reference vectors.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::testing {

// How a HostTensor lays out its values.
enum class HostLayout {
    Contiguous,  // row-major
    Gapped,      // every dimension's stride one element wider than needed (NaN in the gaps)
};

// The layout's name for trace messages.
std::string layout_name(HostLayout layout);

// A tensor of the given shape over memory the test owns; values are given in row-major order.
class HostTensor {
  public:
    HostTensor(std::initializer_list<size_t> shape, const std::vector<float>& values,
               HostLayout layout = HostLayout::Contiguous);
    HostTensor(const HostTensor&) = delete;
    HostTensor& operator=(const HostTensor&) = delete;

    // A borrowed view; valid while this object lives.
    Tensor tensor() const;

  private:
    std::vector<size_t> shape_;
    std::vector<std::ptrdiff_t> strides_;
    std::vector<float> memory_;
};

// n normal random values (mean 0, standard deviation `scale`) from a fixed seed.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f);

// The tensor's elements in row-major order, read through its strides.
std::vector<float> values_of(const Tensor& t);

// Largest |t − expected| over all elements (row-major), or infinity when the sizes differ or t failed.
float max_abs_error(const Tensor& t, const std::vector<float>& expected);

// Largest |expected| (at least 1, so that it serves as a tolerance scale).
float magnitude(const std::vector<float>& expected);

// Arenas large enough for the small networks and blocks of the tests.
Arenas test_arenas(size_t bytes_per_region = size_t{4} << 20);

}  // namespace nerva::custom_layers::testing
