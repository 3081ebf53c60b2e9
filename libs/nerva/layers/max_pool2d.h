#pragma once

#include <array>
#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::max_pool2d {

// Configuration of a MaxPool2d layer; pairs are (height, width).
struct MaxPool2dConfig {
    std::array<size_t, 2> kernel;
    std::array<size_t, 2> stride;
    std::array<size_t, 2> padding{0, 0};
    std::array<size_t, 2> dilation{1, 1};
    bool ceil_mode = false;
};

// Maximum over (dilated) windows of a [C, H, W] input; padded positions never win.
class MaxPool2d {
  public:
    // Checks the configuration: positive kernel, stride and dilation, padding at most half the kernel
    // (so that every window holds an input element).
    static zav::Result<MaxPool2d> create(const MaxPool2dConfig& config);

    // [C, H_out, W_out] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Output length along one axis (0 height, 1 width) for an input of length `in`.
    size_t output_length(size_t axis, size_t in) const;

  private:
    explicit MaxPool2d(const MaxPool2dConfig& config) : config_(config) {}

    MaxPool2dConfig config_;
};

}  // namespace nerva::layers::max_pool2d
