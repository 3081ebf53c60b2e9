#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/analysis/conv_norm_block.h"
#include "libs/nerva/layers/max_pool2d.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::analysis {

// One level of the U-Net encoder: a double convolution block (convolution, batch norm, LeakyReLU,
// twice; the first changes the channel count), then, for an encoder stage, a 2 x 2 max pool of stride 2.
// The bottleneck is the same block without the pool.
class UnetEncoderStage {
  public:
    // Builds the stage in_ch -> out_ch with kernel (kt, kf) and "same" zero padding.
    static zav::Result<UnetEncoderStage> create(const zav::zavmodel::UnetEncoderStageParams& params,
                                                size_t in_ch, size_t out_ch, std::array<size_t, 2> kernel,
                                                bool pooled);

    // [1, out_ch, T', F'] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;
    // Output length along axis 0 (time) or 1 (frequency) for an input of length `in`; 0 when nothing
    // would be left.
    size_t output_length(size_t axis, size_t in) const;

  private:
    UnetEncoderStage(ConvNormBlock first, ConvNormBlock second,
                     std::optional<layers::max_pool2d::MaxPool2d> pool)
        : first_(std::move(first)), second_(std::move(second)), pool_(std::move(pool)) {}

    ConvNormBlock first_;
    ConvNormBlock second_;
    std::optional<layers::max_pool2d::MaxPool2d> pool_;
};

}  // namespace nerva::custom_layers::analysis
