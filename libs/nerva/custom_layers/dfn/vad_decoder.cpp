/*
 * Builds and runs a per-frame speech-probability head. create checks the kernel and the extra-conv
 * count, then builds a first convolution from one input channel and extra_conv_count convolutions
 * from channels to channels. It then builds two single-output linears, refusing any whose input
 * size differs from emb_width or channels. forward runs the convolutions in order, collapses the
 * embedding axis with freq_linear, moves channels last and applies output_linear and a sigmoid,
 * with each step drawing its result from arenas.
 */
#include "libs/nerva/custom_layers/dfn/vad_decoder.h"

#include <utility>

#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

using common::Conv2dNormAct;
using common::Conv2dNormActConfig;
using layers::linear::Linear;

zav::Result<VadDecoder> VadDecoder::create(const VadDecoderConfig& config, VadDecoderParams params) {
    // The head sees one frame per hop and pads no time, so a longer kernel would leave no frame.
    if (config.kernel[0] != 1) return build_error("VAD head kernel must span exactly one frame");
    // extra_convs holds kMaxVadExtraConvs slots, so a larger count would index past it.
    if (config.extra_conv_count > kMaxVadExtraConvs) {
        return build_error("VAD head supports at most 4 extra convolutions");
    }
    // Every convolution shares kernel, output channels, ReLU and no time padding; only the input
    // channel count differs.
    const auto conv = [&](size_t in_ch) {
        return Conv2dNormActConfig{.kernel = config.kernel,
                                   .in_ch = in_ch,
                                   .out_ch = config.channels,
                                   .activation = Activation::ReLU,
                                   .tpad = false};
    };
    // The input has a single channel, [B, 1, T, W].
    auto conv0 = Conv2dNormAct::create(conv(1), std::move(params.conv0));
    if (!conv0) return std::move(conv0).error();
    std::vector<Conv2dNormAct> extra;
    extra.reserve(config.extra_conv_count);
    for (size_t i = 0; i < config.extra_conv_count; ++i) {
        // Only the first extra_conv_count slots are read; later ones are ignored.
        if (!params.extra_convs[i]) return build_error("Params should exist");
        auto built = Conv2dNormAct::create(conv(config.channels), std::move(*params.extra_convs[i]));
        if (!built) return std::move(built).error();
        extra.push_back(std::move(built).value());
    }
    // The input size comes from the weights, so it can only be checked once both linears are
    // built.
    auto freq_linear = Linear::create({.output_size = 1}, std::move(params.freq_linear));
    if (!freq_linear) return std::move(freq_linear).error();
    auto output_linear = Linear::create({.output_size = 1}, std::move(params.output_linear));
    if (!output_linear) return std::move(output_linear).error();
    // With emb_width 32 and channels 16, freq_linear must take 32 inputs and output_linear 16.
    if (freq_linear->input_size() != config.emb_width || output_linear->input_size() != config.channels) {
        return build_error("VAD head linear layers do not match the embedding width and channels");
    }
    return VadDecoder(std::move(conv0).value(), std::move(extra), std::move(freq_linear).value(),
                      std::move(output_linear).value());
}

VadDecoder::VadDecoder(Conv2dNormAct conv0, std::vector<Conv2dNormAct> extra_convs, Linear freq_linear,
                       Linear output_linear)
    : conv0_(std::move(conv0)),
      extra_convs_(std::move(extra_convs)),
      freq_linear_(std::move(freq_linear)),
      output_linear_(std::move(output_linear)) {}

Tensor VadDecoder::forward(const Tensor& input, Arenas& arenas) const {
    Tensor x = conv0_.forward(input, arenas);
    for (const Conv2dNormAct& conv : extra_convs_) x = conv.forward(x, arenas);
    Tensor channels_last;
    {
        // [B, ch, T, W] -> [B, ch, T, 1] -> [B, ch, T] -> [B, T, ch]
        const Tensor collapsed = squeeze(freq_linear_.forward(x, arenas), -1);
        channels_last = permute(collapsed, {0, 2, 1}, arenas);
    }
    // [B, T, ch] -> [B, T, 1]; the in-place sigmoid maps each value into (0, 1).
    Tensor probability = output_linear_.forward(channels_last, arenas);
    activate(probability, Activation::Sigmoid);
    return probability;
}

}  // namespace nerva::custom_layers::dfn
