#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// The record holds four extra convolutions.
inline constexpr size_t kMaxVadExtraConvs = 4;

// Shape of the VAD head.
struct VadDecoderConfig {
    size_t emb_width;  // W, the embedding width it reads (emb_hidden_dim)
    size_t channels;
    std::array<size_t, 2> kernel;  // (time, freq); time must be 1
    size_t extra_conv_count;       // 0 to 4
};

// Weights of the VAD head, in record order.
struct VadDecoderParams {
    common::Conv2dNormActParams conv0;
    layers::linear::LinearParams freq_linear;    // W -> 1
    layers::linear::LinearParams output_linear;  // channels -> 1
    std::array<std::optional<common::Conv2dNormActParams>, kMaxVadExtraConvs> extra_convs;
};

// Speech probability per frame from the encoder embedding: convolutions over the embedding axis, a
// linear layer that collapses it, a linear layer over the channels and a sigmoid.
class VadDecoder {
  public:
    // Builds the layers; refuses a kernel spanning more than one frame, more than four extra
    // convolutions, a missing extra convolution ("Params should exist") and linears of the wrong size.
    static zav::Result<VadDecoder> create(const VadDecoderConfig& config, VadDecoderParams params);

    // [B, 1, T, W] -> probabilities [B, T, 1] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

  private:
    VadDecoder(common::Conv2dNormAct conv0, std::vector<common::Conv2dNormAct> extra_convs,
               layers::linear::Linear freq_linear, layers::linear::Linear output_linear);

    common::Conv2dNormAct conv0_;
    std::vector<common::Conv2dNormAct> extra_convs_;
    layers::linear::Linear freq_linear_;
    layers::linear::Linear output_linear_;
};

}  // namespace nerva::custom_layers::dfn
