#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/layers/batch_norm.h"
#include "libs/nerva/layers/conv2d.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::common {

// Configuration of a Conv2dNormActPixelShuffle block; kernel pairs are (time, frequency).
struct Conv2dNormActPixelShuffleConfig {
    std::array<size_t, 2> kernel;
    size_t in_ch;
    size_t out_ch;
    // Frequency upscale factor r: the convolution makes out_ch·r channels.
    size_t upscale;
    // Zero padding given by the owner.
    Padding2d padding;
    size_t fstride = 1;
    size_t dilation = 1;
    // Absent, ReLU or SiLU.
    std::optional<Activation> activation;
    // Grouped convolution in_ch -> out_ch by gcd(in_ch, out_ch), then a pointwise one to out_ch·r.
    bool separable = false;
    // Batch norm (epsilon 1e-5) over the out_ch·r channels.
    bool norm = true;
};

// Convolution to out_ch·r channels, optional pointwise stage, batch norm and activation, then a pixel
// shuffle that turns the channels into r times the frequency width:
// output[b, c, t, f·r + j] = conv[b, j·out_ch + c, t, f].
class Conv2dNormActPixelShuffle {
  public:
    // Checks the configuration against the weights (same messages as Conv2dNormAct); activations other
    // than ReLU and SiLU are refused.
    static zav::Result<Conv2dNormActPixelShuffle> create(const Conv2dNormActPixelShuffleConfig& config,
                                                         Conv2dNormActParams params);

    // [B, out_ch, T', r·F'] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Whether a pointwise stage follows the grouped convolution.
    bool has_pointwise() const { return pointwise_.has_value(); }

  private:
    Conv2dNormActPixelShuffle(layers::conv2d::Conv2d conv, std::optional<layers::conv2d::Conv2d> pointwise,
                              const Padding2d& padding, size_t out_ch, size_t upscale);

    // Batch norm and activation are folded into the last stage (see fold_stages).
    layers::conv2d::Conv2d conv_;
    std::optional<layers::conv2d::Conv2d> pointwise_;
    Padding2d padding_;
    size_t out_ch_;
    size_t upscale_;
};

}  // namespace nerva::custom_layers::common
