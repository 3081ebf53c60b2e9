#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act_pixelshuffle.h"
#include "libs/nerva/custom_layers/fast_enhancer/encoder.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::fast_enhancer {

// Sizes of the fast enhancer's decoder.
struct FastDecoderConfig {
    size_t channels;
    // D, decoder layers, 0 to 8; at most the encoder's layer count (each layer takes one skip and the
    // final merge one more, out of E + 1).
    size_t dec_layers;
    size_t enc_layers;
    size_t dec_kernel_f;
    // K, filter taps: the upsampling makes 2·K channels.
    size_t taps;
    // S, the frequency upscale of the last convolution, and its kernel k0.
    size_t freq_factor;
    size_t first_kernel_f;
    Activation activation;
};

// Weights of one decoder layer.
struct DecoderLayerParams {
    common::Conv2dNormActParams merge;
    common::Conv2dNormActParams conv;
};

// Weights of the decoder (the first dec_layers slots are used).
struct FastDecoderParams {
    common::Conv2dNormActParams final_merge;
    common::Conv2dNormActParams upsample;
    std::array<std::optional<DecoderLayerParams>, kMaxLayers> dec_layer;
};

// Merges the RNN-former output with the encoder skips from the deepest to the shallowest, then widens
// the frequency axis back to F bins with a pixel shuffle:
//
//   x = conv_j(merge_j([x ; s(E - j)]))  for j < D;   x = final_merge([x ; s(E - D)]);   upsample(x)
//
// Skips below s(E - D) are not read when D < E.
class FastDecoder {
  public:
    // A missing layer slot below dec_layers fails with "Item should exist"; more decoder layers than
    // encoder layers with "Iterator should have enough items in it".
    static zav::Result<FastDecoder> create(const FastDecoderConfig& config, FastDecoderParams params);

    // x [1, C, 1, F'] and the encoder skips -> [1, 2·K, 1, S·F'] from the heap arena.
    Tensor forward(const Tensor& x, const EncoderSkips& skips, Arenas& arenas) const;

  private:
    struct Layer {
        common::Conv2dNormAct merge;
        common::Conv2dNormAct conv;
    };

    FastDecoder(std::vector<Layer> layers, common::Conv2dNormAct final_merge,
                common::Conv2dNormActPixelShuffle upsample);

    std::vector<Layer> layers_;
    common::Conv2dNormAct final_merge_;
    common::Conv2dNormActPixelShuffle upsample_;
};

}  // namespace nerva::custom_layers::fast_enhancer
