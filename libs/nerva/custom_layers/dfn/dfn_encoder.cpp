/*
 * Builds and runs the encoder shared by the deep-filter networks. create checks the sizes, then
 * builds four ERB convolutions, two DF convolutions, a grouped linear fusion layer and the
 * embedding GRU in order, and returns the first failure. forward chains the ERB convolutions e0 to
 * e3 and runs the DF path from c0. It flattens the second DF stage channels-last into the linear
 * layer, joins that with the flattened e3, and feeds the GRU. Every skip tensor is returned for
 * the decoders, and the GRU state carries over between calls until reset.
 */
#include "libs/nerva/custom_layers/dfn/dfn_encoder.h"

#include <utility>

#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

using common::Conv2dNormAct;
using common::Conv2dNormActConfig;

zav::Result<DfnEncoder> DfnEncoder::create(const DfnEncoderConfig& config, DfnEncoderParams params) {
    const size_t c = config.conv_ch;
    // The ERB path halves E twice and the DF path halves D once, so both must divide evenly for the
    // skip connections and the fused embedding to line up.
    if (config.nb_erb == 0 || config.nb_erb % 4 != 0)
        return build_error("nb_erb must be a positive multiple of 4");
    // D is halved once, by df_conv1, so an odd D would not give a whole D/2.
    if (config.nb_df == 0 || config.nb_df % 2 != 0) return build_error("nb_df must be positive and even");
    if (c == 0 || config.emb_hidden_dim == 0)
        return build_error("conv_ch and emb_hidden_dim must be positive");

    // Every encoder convolution: ReLU, batch norm, same-size frequency padding, no lookahead.
    const auto conv = [&](size_t in_ch, bool input, size_t fstride) {
        // The input convolutions take the input kernel and no time padding, so the kti feature
        // frames shrink to the single frame shown in the output shapes. The later convolutions pad
        // time and keep that one frame.
        return Conv2dNormActConfig{.kernel = input ? config.conv_kernel_inp : config.conv_kernel,
                                   .in_ch = in_ch,
                                   .out_ch = c,
                                   .fstride = fstride,
                                   .activation = Activation::ReLU,
                                   .tpad = !input,
                                   .separable = config.separable};
    };
    // One input channel: the ERB energies.
    auto erb_conv0 = Conv2dNormAct::create(conv(1, true, 1), std::move(params.erb_conv0));
    if (!erb_conv0) return std::move(erb_conv0).error();
    // A frequency stride of 2 halves the width: E becomes E/2 here and E/4 in erb_conv2.
    auto erb_conv1 = Conv2dNormAct::create(conv(c, false, 2), std::move(params.erb_conv1));
    if (!erb_conv1) return std::move(erb_conv1).error();
    auto erb_conv2 = Conv2dNormAct::create(conv(c, false, 2), std::move(params.erb_conv2));
    if (!erb_conv2) return std::move(erb_conv2).error();
    // Stride 1 keeps E/4, so e3 has the same width as e2.
    auto erb_conv3 = Conv2dNormAct::create(conv(c, false, 1), std::move(params.erb_conv3));
    if (!erb_conv3) return std::move(erb_conv3).error();
    // Two input channels, the real and imaginary planes of feat_spec.
    auto df_conv0 = Conv2dNormAct::create(conv(2, true, 1), std::move(params.df_conv0));
    if (!df_conv0) return std::move(df_conv0).error();
    auto df_conv1 = Conv2dNormAct::create(conv(c, false, 2), std::move(params.df_conv1));
    if (!df_conv1) return std::move(df_conv1).error();
    // The width of the flattened e3, C·E/4. For example C = 64 and E = 32 give 512. df_fc_emb maps
    // the C·D/2 values of c1 to this same width.
    const size_t emb_width = c * config.nb_erb / 4;
    auto df_fc_emb = GroupedLinear::create(
        {.input_size = c * config.nb_df / 2, .output_size = emb_width, .groups = config.lin_groups},
        std::move(params.df_fc_emb));
    if (!df_fc_emb) return std::move(df_fc_emb).error();
    // The GRU reads both halves side by side, so its input is 2·emb_width.
    auto emb_gru = SqueezedGru::create({.input_size = 2 * emb_width,
                                        .hidden_size = config.emb_hidden_dim,
                                        .num_layers = config.enc_gru_layers,
                                        .groups = config.lin_groups},
                                       std::move(params.emb_gru));
    if (!emb_gru) return std::move(emb_gru).error();
    return DfnEncoder(std::move(erb_conv0).value(), std::move(erb_conv1).value(),
                      std::move(erb_conv2).value(), std::move(erb_conv3).value(), std::move(df_conv0).value(),
                      std::move(df_conv1).value(), std::move(df_fc_emb).value(), std::move(emb_gru).value());
}

DfnEncoder::DfnEncoder(Conv2dNormAct erb_conv0, Conv2dNormAct erb_conv1, Conv2dNormAct erb_conv2,
                       Conv2dNormAct erb_conv3, Conv2dNormAct df_conv0, Conv2dNormAct df_conv1,
                       GroupedLinear df_fc_emb, SqueezedGru emb_gru)
    : erb_conv0_(std::move(erb_conv0)),
      erb_conv1_(std::move(erb_conv1)),
      erb_conv2_(std::move(erb_conv2)),
      erb_conv3_(std::move(erb_conv3)),
      df_conv0_(std::move(df_conv0)),
      df_conv1_(std::move(df_conv1)),
      df_fc_emb_(std::move(df_fc_emb)),
      emb_gru_(std::move(emb_gru)) {}

DfnEncoderOutput DfnEncoder::forward(const Tensor& feat_erb, const Tensor& feat_spec, Arenas& arenas) {
    DfnEncoderOutput out;
    out.e0 = erb_conv0_.forward(feat_erb, arenas);
    out.e1 = erb_conv1_.forward(out.e0, arenas);
    out.e2 = erb_conv2_.forward(out.e1, arenas);
    out.e3 = erb_conv3_.forward(out.e2, arenas);
    out.c0 = df_conv0_.forward(feat_spec, arenas);
    Tensor cemb;
    {
        const Tensor c1 = df_conv1_.forward(out.c0, arenas);
        // c1 [1, C, 1, D/2] is flattened channels-last to [1, 1, D/2·C], the input size df_fc_emb
        // was built with.
        cemb = df_fc_emb_.forward(channels_last_flat(c1, arenas), arenas);
    }
    // Only the DF branch needs a ReLU here; the ERB branch already has one from its convolutions.
    activate(cemb, Activation::ReLU);
    {
        // The ERB half comes first and the DF half second, along the last axis; swapping them
        // would feed the GRU weights the wrong columns.
        const Tensor joined = concat(channels_last_flat(out.e3, arenas), cemb, -1, arenas);
        out.emb = emb_gru_.forward(joined, arenas);
    }
    return out;
}

Tensor channels_last_flat(const Tensor& t, Arenas& arenas) {
    // flatten from axis 2 merges F and C, which after the permute are the last two axes.
    return flatten(permute(t, {0, 2, 3, 1}, arenas), 2);
}

}  // namespace nerva::custom_layers::dfn
