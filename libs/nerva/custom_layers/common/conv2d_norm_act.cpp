/*
 * Builds a convolution block from records and runs it. create checks the configuration against the
 * weights, derives the zero padding and the grouping, and passes them to fold_stages. fold_stages
 * builds the convolution and an optional 1 x 1 pointwise convolution, folds the batch norm into
 * whichever runs last, and gives that stage the activation. forward pads the input, then runs one
 * or two convolution passes. fold_stages and pad_time_freq are also used by the pixel-shuffle
 * block.
 */
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"

#include <numeric>
#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::common {

using layers::batch_norm::BatchNorm2d;
using layers::conv2d::Conv2d;

zav::Result<Conv2dNormAct> Conv2dNormAct::create(const Conv2dNormActConfig& config,
                                                 Conv2dNormActParams params) {
    if (config.activation == Activation::LeakyReLU) {
        return build_error("LeakyReLU activation is not supported in Conv2dNormAct");
    }
    const size_t kt = config.kernel[0];
    const size_t kf = config.kernel[1];
    if (kt == 0 || kf == 0) return build_error("Conv2dNormAct kernel sizes must be positive");
    // Time padding before the frames is kt − 1 − lookahead, so a larger lookahead would underflow.
    if (config.tpad && config.lookahead > kt - 1)
        return build_error("Conv2dNormAct lookahead exceeds its kernel");

    // For example, in_ch 16 and out_ch 24 give 8 groups. Without separable the convolution is
    // ungrouped.
    const size_t groups = config.separable ? std::gcd(config.in_ch, config.out_ch) : 1;
    // With one group or a 1 x 1 kernel there is no pointwise stage, and the first convolution maps
    // straight to out_ch.
    const bool pointwise = config.separable && groups > 1 && !(kt == 1 && kf == 1);
    if (config.norm && !params.norm) {
        return build_error("Conv2dNormAct is configured with a norm layer but no weights were provided");
    }
    if (pointwise && !params.pointwise) {
        return build_error("Conv2dNormAct is configured with a separable layer but no weights were provided");
    }

    Padding2d padding;
    if (config.fpad) {
        // The padding spans the dilated kernel, split with the extra bin above. kf 5 with dilation
        // 2 gives 8: 4 below and 4 above. kf 4 gives 3: 1 below and 2 above.
        const size_t total = (kf - 1) * config.dilation;
        padding.below = total / 2;
        padding.above = total - padding.below;
    }
    if (config.tpad) {
        // For kt 3 and lookahead 1 this is 1 frame before and 1 after. With lookahead 0, output
        // frame t sees only frames t − kt + 1 … t.
        padding.before = kt - 1 - config.lookahead;
        padding.after = config.lookahead;
    }

    auto stages = fold_stages({.in_channels = config.in_ch,
                               .out_channels = config.out_ch,
                               .kernel = config.kernel,
                               .stride = {1, config.fstride},
                               .dilation = {1, config.dilation},
                               .groups = groups},
                              pointwise ? std::optional<size_t>(config.out_ch) : std::nullopt,
                              std::move(params), config.norm, config.activation);
    if (!stages) return std::move(stages).error();
    FoldedStages built = std::move(stages).value();
    return Conv2dNormAct(std::move(built.conv), std::move(built.pointwise), padding);
}

Conv2dNormAct::Conv2dNormAct(Conv2d conv, std::optional<Conv2d> pointwise, const Padding2d& padding)
    : conv_(std::move(conv)), pointwise_(std::move(pointwise)), padding_(padding) {}

Tensor Conv2dNormAct::forward(const Tensor& input, Arenas& arenas) const {
    Tensor y;
    {
        // The padded copy goes back to the arena before the next stage allocates.
        const Tensor padded = pad_time_freq(input, padding_, arenas);
        y = conv_.forward(padded, arenas);
    }
    // The pointwise stage reads the grouped convolution's output and carries the folded norm and
    // the activation.
    if (pointwise_) y = pointwise_->forward(y, arenas);
    return y;
}

zav::Result<FoldedStages> fold_stages(const layers::conv2d::Conv2dConfig& conv,
                                      std::optional<size_t> pointwise_out, Conv2dNormActParams params,
                                      bool norm, std::optional<Activation> activation) {
    layers::conv2d::Conv2dConfig first = conv;
    // With a pointwise stage, the first convolution keeps whatever activation conv already had.
    // The given activation then goes to the pointwise stage, which runs last.
    if (!pointwise_out) first.activation = activation;
    auto built = Conv2d::create(first, std::move(params.conv));
    if (!built) return std::move(built).error();
    FoldedStages stages{std::move(built).value(), std::nullopt};
    if (pointwise_out) {
        // Both create functions here reject a pointwise stage whose weights are absent before
        // reaching this.
        auto second = Conv2d::create({.in_channels = conv.out_channels,
                                      .out_channels = *pointwise_out,
                                      .kernel = {1, 1},
                                      .activation = activation},
                                     std::move(*params.pointwise));
        if (!second) return std::move(second).error();
        stages.pointwise.emplace(std::move(second).value());
    }
    if (norm) {
        // The norm's channel count is taken from the last stage, so its statistics must match that
        // stage's output channels.
        Conv2d& last = stages.pointwise ? *stages.pointwise : stages.conv;
        auto statistics = BatchNorm2d::create(
            {.channels = last.config().out_channels, .epsilon = kConvNormEpsilon}, *params.norm);
        if (!statistics) return std::move(statistics).error();
        // The scale and shift are merged into the weights and bias. The activation is still
        // applied after them, keeping the order convolution, norm, activation.
        last = last.folded(statistics.value().scale(), statistics.value().shift());
    }
    return stages;
}

Tensor pad_time_freq(const Tensor& input, const Padding2d& padding, Arenas& arenas) {
    // With no padding the input is borrowed instead of copied.
    if (padding.none()) return input.borrow();
    return pad(input, padding.below, padding.above, padding.before, padding.after, arenas);
}

}  // namespace nerva::custom_layers::common
