#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/batch_norm.h"
#include "libs/nerva/layers/conv2d.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::common {

// Batch norm epsilon of every convolution block built from model records.
inline constexpr float kConvNormEpsilon = 1e-5f;

// Configuration of a Conv2dNormAct block; kernel pairs are (time, frequency).
struct Conv2dNormActConfig {
    std::array<size_t, 2> kernel;
    size_t in_ch;
    size_t out_ch;
    // Frames of future context when time padding is on.
    size_t lookahead = 0;
    // Stride along frequency; the time stride is always 1.
    size_t fstride = 1;
    // Dilation along frequency; the time dilation is always 1.
    size_t dilation = 1;
    // Absent: no activation.
    std::optional<Activation> activation;
    // Pad frequency so that, at stride 1, the width is kept.
    bool fpad = true;
    // Pad time so that the number of frames is kept.
    bool tpad = true;
    // Grouped convolution by gcd(in_ch, out_ch), completed by a pointwise convolution.
    bool separable = false;
    // Batch norm (epsilon 1e-5) after the convolution(s).
    bool norm = true;
};

// Weights of a Conv2dNormAct block, borrowed from the model.
struct Conv2dNormActParams {
    layers::conv2d::Conv2dParams conv;
    std::optional<layers::conv2d::Conv2dParams> pointwise;
    std::optional<layers::batch_norm::BatchNorm2dParams> norm;
};

// Zero padding of a [B, C, T, F] tensor: frames before/after, bins below/above.
struct Padding2d {
    size_t before = 0;
    size_t after = 0;
    size_t below = 0;
    size_t above = 0;

    // True when nothing is padded.
    bool none() const { return before == 0 && after == 0 && below == 0 && above == 0; }
};

// Convolution, optional pointwise convolution, optional batch norm and an activation over a
// [B, in_ch, T, F] tensor; the padding and the grouping are derived from the configuration. The batch
// norm is folded into the last convolution's weights and bias at creation, and that convolution applies
// the activation as it writes its output, so a forward is one or two convolution passes.
class Conv2dNormAct {
  public:
    // Checks the configuration against the weights: a norm needs its statistics, a grouped
    // convolution with a kernel other than 1x1 needs its pointwise weight, LeakyReLU is refused.
    static zav::Result<Conv2dNormAct> create(const Conv2dNormActConfig& config, Conv2dNormActParams params);

    // [B, out_ch, T', F'] from the heap arena; the padded copy of the input is the only temporary.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // The zero padding derived from the configuration.
    const Padding2d& padding() const { return padding_; }
    // Whether a pointwise stage follows the grouped convolution.
    bool has_pointwise() const { return pointwise_.has_value(); }
    // Groups of the first convolution.
    size_t groups() const { return conv_.config().groups; }

  private:
    Conv2dNormAct(layers::conv2d::Conv2d conv, std::optional<layers::conv2d::Conv2d> pointwise,
                  const Padding2d& padding);

    layers::conv2d::Conv2d conv_;
    std::optional<layers::conv2d::Conv2d> pointwise_;
    Padding2d padding_;
};

// The convolution and optional pointwise stage of a block with the batch norm (when `norm` is given,
// over `channels` channels) folded into the last stage and `activation` applied by it.
struct FoldedStages {
    layers::conv2d::Conv2d conv;
    std::optional<layers::conv2d::Conv2d> pointwise;
};

// Builds the stages of a block: `conv` and, when `pointwise_out` is given, a 1 x 1 convolution from
// conv's output channels to that many; the norm statistics are checked against the last stage's
// output channels.
zav::Result<FoldedStages> fold_stages(const layers::conv2d::Conv2dConfig& conv,
                                      std::optional<size_t> pointwise_out, Conv2dNormActParams params,
                                      bool norm, std::optional<Activation> activation);

// Pads `input` (a [B, C, T, F] tensor) with zeros into a new stack tensor, or borrows it when nothing
// is padded.
Tensor pad_time_freq(const Tensor& input, const Padding2d& padding, Arenas& arenas);

}  // namespace nerva::custom_layers::common
