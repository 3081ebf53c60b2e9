/*
 * Builds and runs ConvNormBlock. create converts both records, then builds a Conv2d with the
 * configured channels, kernel and padding, and a BatchNorm2d over the output channels. forward
 * applies the convolution, the in-place normalisation and the activation in that order.
 * output_length predicts the stride-1 output size that callers use to size later layers.
 */
#include "libs/nerva/custom_layers/analysis/conv_norm_block.h"

#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/record_params.h"

namespace nerva::custom_layers::analysis {

namespace {

// Batch norm epsilon of every block of the analysis networks.
constexpr float kNormEpsilon = 1e-5f;

}  // namespace

zav::Result<ConvNormBlock> ConvNormBlock::create(const ConvNormBlockConfig& config,
                                                 const zav::zavmodel::Conv2dParams& conv,
                                                 const zav::zavmodel::BatchNorm2dParams& norm) {
    // Zero channel counts are refused before either record is converted.
    if (config.in_ch == 0 || config.out_ch == 0)
        return build_error("convolution channel counts must be positive");
    RecordConverter convert;
    auto conv_params = convert.conv2d(conv);
    auto norm_params = convert.batch_norm(norm);
    // Both conversions report into one converter, so a single check covers both.
    if (!convert.ok()) return convert.error();
    auto built_conv = layers::conv2d::Conv2d::create({.in_channels = config.in_ch,
                                                      .out_channels = config.out_ch,
                                                      .kernel = config.kernel,
                                                      .padding = config.padding},
                                                     std::move(conv_params));
    if (!built_conv) return std::move(built_conv).error();
    auto built_norm = layers::batch_norm::BatchNorm2d::create(
        {.channels = config.out_ch, .epsilon = kNormEpsilon}, norm_params);
    if (!built_norm) return std::move(built_norm).error();
    return ConvNormBlock(std::move(built_conv).value(), std::move(built_norm).value(), config.activation);
}

Tensor ConvNormBlock::forward(const Tensor& input, Arenas& arenas) const {
    Tensor y = conv_.forward(input, arenas);
    // Normalises the convolution's own heap result, with no extra allocation.
    norm_.forward_in_place(y);
    activate(y, activation_);
    return y;
}

size_t ConvNormBlock::output_length(size_t axis, size_t in) const {
    const auto& config = conv_.config();
    const size_t padded = in + 2 * config.padding[axis];
    // Comparing padded with the kernel first keeps the unsigned subtraction from wrapping: with in
    // 2, padding 0 and kernel 4 the result is 0.
    if (in == 0 || padded < config.kernel[axis]) return 0;
    // Example: in 5, padding 1 and kernel 3 give 7 - 3 + 1 = 5.
    return padded - config.kernel[axis] + 1;
}

}  // namespace nerva::custom_layers::analysis
