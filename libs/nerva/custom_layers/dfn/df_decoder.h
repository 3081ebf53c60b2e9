#pragma once

#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/custom_layers/dfn/grouped_linear.h"
#include "libs/nerva/custom_layers/dfn/squeezed_gru.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// The sizes of the deep-filter decoder.
struct DfDecoderConfig {
    size_t nb_df;     // D
    size_t df_order;  // O
    size_t conv_ch;   // C
    size_t emb_hidden_dim;
    size_t gru_layers;
    size_t lin_groups;
    bool separable;
    // Tanh or Linear; absent means Tanh.
    std::optional<Activation> df_activation;
};

// Weights of the deep-filter decoder, in record order.
struct DfDecoderParams {
    SqueezedGruParams df_gru;
    common::Conv2dNormActParams df_convp;
    GroupedLinearParams df_out;
};

// Predicts O complex filter taps for each of the lowest D bins.
class DfDecoder {
  public:
    // Builds every layer; refuses a df_activation other than Tanh and Linear with
    // "Unsupported activation {} in DfDecoder".
    static zav::Result<DfDecoder> create(const DfDecoderConfig& config, DfDecoderParams params);

    // Coefficients W [1, 2, D, O] (plane 0 real, 1 imaginary; stack arena) from the embedding [1, 1, H]
    // and the DF-path skip c0 [1, C, 1, D]; advances the GRU.
    Tensor forward(const Tensor& emb, const Tensor& c0, Arenas& arenas);
    // Zeroes the GRU state.
    void reset() { df_gru_.reset(); }

  private:
    DfDecoder(SqueezedGru df_gru, common::Conv2dNormAct df_convp, GroupedLinear df_out, bool tanh,
              size_t nb_df, size_t df_order);

    SqueezedGru df_gru_;
    common::Conv2dNormAct df_convp_;
    GroupedLinear df_out_;
    bool tanh_;
    size_t nb_df_;
    size_t df_order_;
};

// The activation's name as model tools print it ("ReLU", ..., "Linear").
const char* activation_name(Activation activation);

}  // namespace nerva::custom_layers::dfn
