#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::fast_enhancer {

// The fixed arrays of the records hold at most eight encoder layers, RNN-former blocks and decoder layers.
inline constexpr size_t kMaxLayers = 8;

// Sizes of the fast enhancer's encoder.
struct FastEncoderConfig {
    size_t channels;
    // Frequency stride of the first convolution.
    size_t freq_factor;
    size_t first_kernel_f;
    // Layers after the first convolution, 0 to 8.
    size_t enc_layers;
    size_t enc_kernel_f;
    // Frames of future context the first `lookahead_layers` layers see.
    size_t lookahead;
    size_t lookahead_layers;
    Activation activation;
};

// Weights of the encoder: the first convolution and the layer slots (the first enc_layers are used).
struct FastEncoderParams {
    common::Conv2dNormActParams first_conv;
    std::array<std::optional<common::Conv2dNormActParams>, kMaxLayers> enc_layer;
};

// The encoder outputs s(0) .. s(E), each cut to the enhanced frame: [1, C, 1, F'] from the heap arena.
struct EncoderSkips {
    std::array<Tensor, kMaxLayers + 1> s;
    // E + 1.
    size_t count = 0;
};

// A strided convolution 2 -> C that narrows the F bins to F' = F / freq_factor, then E convolutions
// C -> C at that width; the first `lookahead_layers` span lookahead + 1 frames so that the frame being
// enhanced (the first of the input) sees the future ones.
class FastEncoder {
  public:
    // A missing layer slot below enc_layers fails with "Params should exist".
    static zav::Result<FastEncoder> create(const FastEncoderConfig& config, FastEncoderParams params);

    // input [1, 2, lookahead + 1, F] -> the skips of the input's first frame.
    EncoderSkips forward(const Tensor& input, Arenas& arenas) const;

  private:
    FastEncoder(common::Conv2dNormAct first_conv, std::vector<common::Conv2dNormAct> layers,
                size_t lookahead_layers);

    common::Conv2dNormAct first_conv_;
    std::vector<common::Conv2dNormAct> layers_;
    size_t lookahead_layers_;
};

}  // namespace nerva::custom_layers::fast_enhancer
