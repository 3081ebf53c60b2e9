#pragma once

#include <array>
#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/custom_layers/dfn/grouped_linear.h"
#include "libs/nerva/custom_layers/dfn/squeezed_gru.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// The sizes the encoder of both deep-filter networks is built from.
struct DfnEncoderConfig {
    size_t nb_erb;                          // E, divisible by 4
    size_t nb_df;                           // D, even
    std::array<size_t, 2> conv_kernel_inp;  // (kti, kfi)
    std::array<size_t, 2> conv_kernel;      // (kt, kf)
    size_t conv_ch;                         // C
    size_t emb_hidden_dim;                  // H
    size_t enc_gru_layers;
    size_t lin_groups;  // G
    bool separable;
};

// Weights of the encoder, in record order.
struct DfnEncoderParams {
    common::Conv2dNormActParams erb_conv0;
    common::Conv2dNormActParams erb_conv1;
    common::Conv2dNormActParams erb_conv2;
    common::Conv2dNormActParams erb_conv3;
    common::Conv2dNormActParams df_conv0;
    common::Conv2dNormActParams df_conv1;
    GroupedLinearParams df_fc_emb;
    SqueezedGruParams emb_gru;
};

// What the encoder hands to the decoders: the skip tensors of both convolution paths and the
// recurrent embedding.
struct DfnEncoderOutput {
    Tensor e0;   // [1, C, 1, E]
    Tensor e1;   // [1, C, 1, E/2]
    Tensor e2;   // [1, C, 1, E/4]
    Tensor e3;   // [1, C, 1, E/4]
    Tensor c0;   // [1, C, 1, D]
    Tensor emb;  // [1, 1, H]
};

// The shared encoder: an ERB convolution path, a deep-filter convolution path, their fusion and the
// embedding GRU.
class DfnEncoder {
  public:
    // Builds every layer; fails with the block messages when a record does not fit.
    static zav::Result<DfnEncoder> create(const DfnEncoderConfig& config, DfnEncoderParams params);

    // feat_erb [1, 1, kti, E] and feat_spec [1, 2, kti, D] -> skips and embedding; advances the GRU.
    DfnEncoderOutput forward(const Tensor& feat_erb, const Tensor& feat_spec, Arenas& arenas);
    // Zeroes the embedding GRU's state.
    void reset() { emb_gru_.reset(); }

  private:
    DfnEncoder(common::Conv2dNormAct erb_conv0, common::Conv2dNormAct erb_conv1,
               common::Conv2dNormAct erb_conv2, common::Conv2dNormAct erb_conv3,
               common::Conv2dNormAct df_conv0, common::Conv2dNormAct df_conv1, GroupedLinear df_fc_emb,
               SqueezedGru emb_gru);

    common::Conv2dNormAct erb_conv0_;
    common::Conv2dNormAct erb_conv1_;
    common::Conv2dNormAct erb_conv2_;
    common::Conv2dNormAct erb_conv3_;
    common::Conv2dNormAct df_conv0_;
    common::Conv2dNormAct df_conv1_;
    GroupedLinear df_fc_emb_;
    SqueezedGru emb_gru_;
};

// [B, C, T, F] -> [B, T, F·C] with the channel fastest: permute (0, 2, 3, 1) into a stack tensor,
// then merge the last two axes.
Tensor channels_last_flat(const Tensor& t, Arenas& arenas);

}  // namespace nerva::custom_layers::dfn
