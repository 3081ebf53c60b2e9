#pragma once

#include <cstddef>
#include <utility>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/conv2d.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::conv1d {

// Configuration of a Conv1d layer. Padding is zeros, the same on both sides.
struct Conv1dConfig {
    size_t in_channels;
    size_t out_channels;
    size_t kernel;
    size_t stride = 1;
    size_t padding = 0;
    size_t dilation = 1;
    size_t groups = 1;
};

// Weights of a Conv1d layer: out x (in/groups) x kernel floats and an optional bias, as for Conv2d.
using Conv1dParams = conv2d::Conv2dParams;

// 1-D convolution over [C, L] or [N, C, L] inputs: a Conv2d with a kernel of height 1 over a
// single-row image.
class Conv1d {
  public:
    // Checks the configuration and the weights.
    static zav::Result<Conv1d> create(const Conv1dConfig& config, Conv1dParams params);

    // [out, L_out] or [N, out, L_out] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Output length for an input of length `in`.
    size_t output_length(size_t in) const { return conv_.output_length(1, in); }

  private:
    explicit Conv1d(conv2d::Conv2d conv) : conv_(std::move(conv)) {}

    conv2d::Conv2d conv_;
};

}  // namespace nerva::layers::conv1d
