#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act_pixelshuffle.h"
#include "libs/nerva/custom_layers/dfn/dfn_encoder.h"
#include "libs/nerva/custom_layers/dfn/squeezed_gru.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// The sizes of the ERB decoder.
struct ErbDecoderConfig {
    size_t nb_erb;                      // E
    std::array<size_t, 2> conv_kernel;  // (kt, kf)
    size_t conv_ch;                     // C
    size_t emb_hidden_dim;              // H
    size_t gru_layers;
    size_t lin_groups;
    bool separable;
    // Activation of the mask output; absent means Sigmoid.
    std::optional<Activation> mask_activation;
};

// Weights of the ERB decoder, in record order.
struct ErbDecoderParams {
    SqueezedGruParams emb_gru;
    common::Conv2dNormActParams conv3p;
    common::Conv2dNormActParams convt3;
    common::Conv2dNormActParams conv2p;
    common::Conv2dNormActParams convt2;
    common::Conv2dNormActParams conv1p;
    common::Conv2dNormActParams convt1;
    common::Conv2dNormActParams conv0p;
    common::Conv2dNormActParams conv0_out;
};

// Predicts one gain per ERB band from the embedding and the encoder's ERB skips, upsampling E/4 -> E/2
// -> E with two pixel-shuffle blocks.
class ErbDecoder {
  public:
    // Builds every layer; fails with the block messages when a record does not fit.
    static zav::Result<ErbDecoder> create(const ErbDecoderConfig& config, ErbDecoderParams params);

    // The mask [1, 1, 1, E] from the embedding [1, 1, H] and the skips e0..e3; advances the GRU.
    Tensor forward(const Tensor& emb, const DfnEncoderOutput& skips, Arenas& arenas);
    // Zeroes the GRU state.
    void reset() { emb_gru_.reset(); }

  private:
    ErbDecoder(SqueezedGru emb_gru, common::Conv2dNormAct conv3p, common::Conv2dNormAct convt3,
               common::Conv2dNormAct conv2p, common::Conv2dNormActPixelShuffle convt2,
               common::Conv2dNormAct conv1p, common::Conv2dNormActPixelShuffle convt1,
               common::Conv2dNormAct conv0p, common::Conv2dNormAct conv0_out, size_t nb_erb, size_t conv_ch);

    SqueezedGru emb_gru_;
    common::Conv2dNormAct conv3p_;
    common::Conv2dNormAct convt3_;
    common::Conv2dNormAct conv2p_;
    common::Conv2dNormActPixelShuffle convt2_;
    common::Conv2dNormAct conv1p_;
    common::Conv2dNormActPixelShuffle convt1_;
    common::Conv2dNormAct conv0p_;
    common::Conv2dNormAct conv0_out_;
    size_t nb_erb_;
    size_t conv_ch_;
};

}  // namespace nerva::custom_layers::dfn
