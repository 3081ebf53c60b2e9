/*
 * Builds and runs a convolution block whose extra channels become frequency resolution. create
 * checks the activation, the upscale factor and the weights, then uses fold_stages to build either
 * one ungrouped convolution to out_ch·r channels, or a grouped convolution to out_ch followed by a
 * pointwise one to out_ch·r. forward pads with the padding given in the configuration and runs the
 * stages. It then rearranges the contiguous convolution output into r times the frequency width in
 * a second heap tensor.
 */
#include "libs/nerva/custom_layers/common/conv2d_norm_act_pixelshuffle.h"

#include <numeric>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/custom_layers/build_error.h"

namespace nerva::custom_layers::common {

using layers::conv2d::Conv2d;

zav::Result<Conv2dNormActPixelShuffle> Conv2dNormActPixelShuffle::create(
    const Conv2dNormActPixelShuffleConfig& config, Conv2dNormActParams params) {
    // An absent activation passes. LeakyReLU and any other activation are refused.
    if (config.activation && config.activation != Activation::ReLU && config.activation != Activation::SiLU) {
        return build_error("Unsupported activation");
    }
    if (config.upscale == 0) return build_error("Conv2dNormActPixelShuffle upscale factor must be positive");
    const size_t kt = config.kernel[0];
    const size_t kf = config.kernel[1];
    // For example, out_ch 4 and upscale 2 give 8 convolution channels.
    const size_t wide = config.out_ch * config.upscale;
    const size_t groups = config.separable ? std::gcd(config.in_ch, config.out_ch) : 1;
    // Without a pointwise stage the single convolution goes straight to the out_ch·r channels.
    const bool pointwise = config.separable && groups > 1 && !(kt == 1 && kf == 1);
    if (config.norm && !params.norm) {
        return build_error("Conv2dNormAct is configured with a norm layer but no weights were provided");
    }
    if (pointwise && !params.pointwise) {
        return build_error("Conv2dNormAct is configured with a separable layer but no weights were provided");
    }

    // With a pointwise stage the grouped convolution ends at out_ch and the 1 x 1 stage widens to
    // out_ch·r. Otherwise a single convolution goes directly to out_ch·r.
    auto stages = fold_stages({.in_channels = config.in_ch,
                               .out_channels = pointwise ? config.out_ch : wide,
                               .kernel = config.kernel,
                               .stride = {1, config.fstride},
                               .dilation = {1, config.dilation},
                               .groups = pointwise ? groups : 1},
                              pointwise ? std::optional<size_t>(wide) : std::nullopt, std::move(params),
                              config.norm, config.activation);
    if (!stages) return std::move(stages).error();
    FoldedStages built = std::move(stages).value();
    // The padding comes from the configuration as given, not derived from the kernel as in
    // Conv2dNormAct.
    return Conv2dNormActPixelShuffle(std::move(built.conv), std::move(built.pointwise), config.padding,
                                     config.out_ch, config.upscale);
}

Conv2dNormActPixelShuffle::Conv2dNormActPixelShuffle(Conv2d conv, std::optional<Conv2d> pointwise,
                                                     const Padding2d& padding, size_t out_ch, size_t upscale)
    : conv_(std::move(conv)),
      pointwise_(std::move(pointwise)),
      padding_(padding),
      out_ch_(out_ch),
      upscale_(upscale) {}

Tensor Conv2dNormActPixelShuffle::forward(const Tensor& input, Arenas& arenas) const {
    ZAV_CHECK(input.ndim() == 4, "Conv2dNormActPixelShuffle needs a [B, C, T, F] input");
    Tensor y;
    {
        const Tensor padded = pad_time_freq(input, padding_, arenas);
        y = conv_.forward(padded, arenas);
    }
    if (pointwise_) y = pointwise_->forward(y, arenas);

    const size_t batch = y.dim(0);
    const size_t frames = y.dim(2);
    const size_t width = y.dim(3);
    Tensor out = arenas.heap_tensor({batch, out_ch_, frames, width * upscale_});
    // A failed convolution result or an exhausted arena gives a failed tensor of the shuffled
    // shape.
    if (!all_ok(y, out)) return Tensor::failed(out.shape());
    // conv channel j·out_ch + c, bin f  ->  channel c, bin f·r + j
    const float* src = y.data();
    float* dst = out.data();
    for (size_t b = 0; b < batch; ++b) {
        for (size_t j = 0; j < upscale_; ++j) {
            for (size_t c = 0; c < out_ch_; ++c) {
                for (size_t t = 0; t < frames; ++t) {
                    // y is read as contiguous. Batch b, shuffle slot j and output channel c sit at
                    // conv channel b·out_ch·r + j·out_ch + c. With out_ch 4 and r 2, conv channel
                    // 5 is j 1, c 1.
                    const float* row = src + ((b * upscale_ + j) * out_ch_ + c) * frames * width + t * width;
                    float* out_row = dst + ((b * out_ch_ + c) * frames + t) * width * upscale_;
                    // Each source bin f lands at f·r + j. With r 2, slot 0 fills even bins and
                    // slot 1 fills odd bins.
                    for (size_t f = 0; f < width; ++f) out_row[f * upscale_ + j] = row[f];
                }
            }
        }
    }
    return out;
}

}  // namespace nerva::custom_layers::common
