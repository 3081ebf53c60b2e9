#pragma once

#include <array>
#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/batch_norm.h"
#include "libs/nerva/layers/conv2d.h"
#include "libs/nerva/tensor.h"
#include "libs/nerva/tensor_ops.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::analysis {

// Shape of a ConvNormBlock; pairs are (time, frequency).
struct ConvNormBlockConfig {
    size_t in_ch;
    size_t out_ch;
    std::array<size_t, 2> kernel;
    // Zero padding on each side.
    std::array<size_t, 2> padding;
    Activation activation;
};

// Stride-1 convolution, batch norm (epsilon 1e-5) and an activation over [1, C, T, F]: the building
// block of both analysis networks.
class ConvNormBlock {
  public:
    // Builds the block from its convolution and batch-norm records; a record that does not fit the
    // configuration is a build error.
    static zav::Result<ConvNormBlock> create(const ConvNormBlockConfig& config,
                                             const zav::zavmodel::Conv2dParams& conv,
                                             const zav::zavmodel::BatchNorm2dParams& norm);

    // [1, out_ch, T', F'] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Output length along axis 0 (time) or 1 (frequency) for an input of length `in`; 0 when the
    // input is empty or too short for the kernel.
    size_t output_length(size_t axis, size_t in) const;

  private:
    ConvNormBlock(layers::conv2d::Conv2d conv, layers::batch_norm::BatchNorm2d norm, Activation activation)
        : conv_(std::move(conv)), norm_(std::move(norm)), activation_(activation) {}

    layers::conv2d::Conv2d conv_;
    layers::batch_norm::BatchNorm2d norm_;
    Activation activation_;
};

// Runs a [1, C, H, W] tensor through a pooling layer that reads [C, H, W]; the result is [1, C, H', W'].
template <class Pool>
Tensor pool_image(const Pool& pool, Tensor x, Arenas& arenas) {
    return unsqueeze(pool.forward(squeeze(std::move(x), 0), arenas), 0);
}

}  // namespace nerva::custom_layers::analysis
