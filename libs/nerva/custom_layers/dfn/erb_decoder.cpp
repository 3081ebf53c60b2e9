/*
 * Builds and runs the ERB decoder. create checks the kernel, then builds the squeezed GRU and
 * eight convolution blocks in record order and returns the first build error met. forward reshapes
 * the GRU output into a [1, C, 1, E/4] map. It then climbs the skip levels e3, e2, e1, e0: at each
 * level it adds a 1 x 1 projection of the skip to the running map and passes the sum through the
 * next block. Two pixel-shuffle blocks take the frequency axis from E/4 to E/2 to E, and the last
 * block emits one channel through the mask activation.
 */
#include "libs/nerva/custom_layers/dfn/erb_decoder.h"

#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/common/elementwise.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

using common::add;
using common::Conv2dNormAct;
using common::Conv2dNormActConfig;
using common::Conv2dNormActPixelShuffle;

zav::Result<ErbDecoder> ErbDecoder::create(const ErbDecoderConfig& config, ErbDecoderParams params) {
    // conv_kernel[0] is the time extent and conv_kernel[1] the frequency extent.
    const size_t c = config.conv_ch;
    const size_t kt = config.conv_kernel[0];
    const size_t kf = config.conv_kernel[1];
    // These sizes are size_t, so a zero here would wrap kt - 1 and kf - 1 in the padding below.
    if (kt == 0 || kf == 0) return build_error("conv_kernel sizes must be positive");
    // The output size C·E/4 is what forward reshapes into E/4 bins of C channels; for example C 16
    // and E 32 give 128.
    auto emb_gru = SqueezedGru::create({.input_size = config.emb_hidden_dim,
                                        .hidden_size = config.emb_hidden_dim,
                                        .output_size = c * config.nb_erb / 4,
                                        .num_layers = config.gru_layers,
                                        .groups = config.lin_groups},
                                       std::move(params.emb_gru));
    // Layers after the first failure are never built.
    if (!emb_gru) return std::move(emb_gru).error();

    // Batch norm, ReLU, same-size frequency padding and causal time padding for every plain block.
    const auto plain = [&](std::array<size_t, 2> kernel, size_t out_ch,
                           std::optional<Activation> activation) {
        return Conv2dNormActConfig{.kernel = kernel,
                                   .in_ch = c,
                                   .out_ch = out_ch,
                                   .activation = activation,
                                   .separable = config.separable};
    };
    // Makes the 1 x 1, C to C, ReLU projection applied to each skip before it is added.
    const auto pointwise = [&](common::Conv2dNormActParams p) {
        return Conv2dNormAct::create(plain({1, 1}, c, Activation::ReLU), std::move(p));
    };
    // Both pixel-shuffle blocks share this config. The worked padding shows the split: kf 3 gives
    // 1 below and 1 above, kf 4 gives 1 below and 2 above, and kt 2 gives 1 frame before.
    const common::Conv2dNormActPixelShuffleConfig shuffle{
        .kernel = config.conv_kernel,
        .in_ch = c,
        .out_ch = c,
        .upscale = 2,
        // Causal in time; the odd bin of an even kernel goes above.
        .padding = {.before = kt - 1, .below = (kf - 1) / 2, .above = kf - 1 - (kf - 1) / 2},
        .activation = Activation::ReLU,
        .separable = config.separable};

    auto conv3p = pointwise(std::move(params.conv3p));
    if (!conv3p) return std::move(conv3p).error();
    // convt3 keeps the E/4 width, because the e3 projection and the GRU map are both already at
    // E/4.
    auto convt3 =
        Conv2dNormAct::create(plain(config.conv_kernel, c, Activation::ReLU), std::move(params.convt3));
    if (!convt3) return std::move(convt3).error();
    auto conv2p = pointwise(std::move(params.conv2p));
    if (!conv2p) return std::move(conv2p).error();
    auto convt2 = Conv2dNormActPixelShuffle::create(shuffle, std::move(params.convt2));
    if (!convt2) return std::move(convt2).error();
    auto conv1p = pointwise(std::move(params.conv1p));
    if (!conv1p) return std::move(conv1p).error();
    auto convt1 = Conv2dNormActPixelShuffle::create(shuffle, std::move(params.convt1));
    if (!convt1) return std::move(convt1).error();
    auto conv0p = pointwise(std::move(params.conv0p));
    if (!conv0p) return std::move(conv0p).error();
    // The only single-channel block; its activation is mask_activation, or Sigmoid when that is
    // absent.
    auto conv0_out = Conv2dNormAct::create(
        plain(config.conv_kernel, 1, config.mask_activation.value_or(Activation::Sigmoid)),
        std::move(params.conv0_out));
    if (!conv0_out) return std::move(conv0_out).error();
    // nb_erb and conv_ch are kept for the reshape in forward.
    return ErbDecoder(std::move(emb_gru).value(), std::move(conv3p).value(), std::move(convt3).value(),
                      std::move(conv2p).value(), std::move(convt2).value(), std::move(conv1p).value(),
                      std::move(convt1).value(), std::move(conv0p).value(), std::move(conv0_out).value(),
                      config.nb_erb, c);
}

ErbDecoder::ErbDecoder(SqueezedGru emb_gru, Conv2dNormAct conv3p, Conv2dNormAct convt3, Conv2dNormAct conv2p,
                       Conv2dNormActPixelShuffle convt2, Conv2dNormAct conv1p,
                       Conv2dNormActPixelShuffle convt1, Conv2dNormAct conv0p, Conv2dNormAct conv0_out,
                       size_t nb_erb, size_t conv_ch)
    : emb_gru_(std::move(emb_gru)),
      conv3p_(std::move(conv3p)),
      convt3_(std::move(convt3)),
      conv2p_(std::move(conv2p)),
      convt2_(std::move(convt2)),
      conv1p_(std::move(conv1p)),
      convt1_(std::move(convt1)),
      conv0p_(std::move(conv0p)),
      conv0_out_(std::move(conv0_out)),
      nb_erb_(nb_erb),
      conv_ch_(conv_ch) {}

// Each call advances the GRU by one step. Each skip must already be at the width of the running
// map it joins.
Tensor ErbDecoder::forward(const Tensor& emb, const DfnEncoderOutput& skips, Arenas& arenas) {
    ZAV_CHECK(skips.e3.ndim() == 4, "Unexpected input shape");
    // Integer division: nb_erb 32 gives 8 frequency positions.
    const auto quarter = static_cast<int64_t>(nb_erb_ / 4);
    const auto channels = static_cast<int64_t>(conv_ch_);
    // [1, 1, C·E/4] with the channel fastest -> [1, 1, E/4, C] -> [1, C, 1, E/4]
    const Tensor m =
        permute(reshape(emb_gru_.forward(emb, arenas), {1, 1, quarter, channels}), {0, 3, 1, 2}, arenas);

    // add needs the projected e3 and m to match in shape, both being [1, C, 1, E/4].
    Tensor d = convt3_.forward(add(conv3p_.forward(skips.e3, arenas), m), arenas);
    // e2 joins at E/4 and convt2 doubles the width to E/2. e1 then joins at E/2 and convt1 doubles
    // it to E, where e0 joins. This is why the skips are taken from e3 down to e0.
    d = convt2_.forward(add(conv2p_.forward(skips.e2, arenas), d), arenas);
    d = convt1_.forward(add(conv1p_.forward(skips.e1, arenas), d), arenas);
    return conv0_out_.forward(add(conv0p_.forward(skips.e0, arenas), d), arenas);
}

}  // namespace nerva::custom_layers::dfn
