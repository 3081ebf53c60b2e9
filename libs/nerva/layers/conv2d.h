#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::conv2d {

// Ungrouped 1 x 1 layers with fewer output positions than output channels, and fewer than this, put the
// channels rather than the positions along the vector lanes; from here on the positions alone fill the
// GEMM's widest tile strip (four 16-float vectors), and conv_bench measured the channel-major product
// slower there.
inline constexpr size_t kChannelsLastMaxPlane = 64;

// Configuration of a Conv2d layer; pairs are (height, width). Padding is zeros, the same on both sides.
struct Conv2dConfig {
    size_t in_channels;
    size_t out_channels;
    std::array<size_t, 2> kernel;
    std::array<size_t, 2> stride{1, 1};
    std::array<size_t, 2> padding{0, 0};
    std::array<size_t, 2> dilation{1, 1};
    size_t groups = 1;
    // Applied with the bias in the pass that finishes each output row; absent: none.
    std::optional<Activation> activation;
};

// Weights of a Conv2d layer: `weight` holds out x (in/groups) x kh x kw floats contiguously (used as a
// matrix of out rows); `bias` has out values.
struct Conv2dParams {
    Tensor weight;
    std::optional<Tensor> bias;
};

// 2-D convolution (cross-correlation) over [C, H, W] or [N, C, H, W] inputs. Depthwise layers (one group
// per channel, as many outputs as inputs) filter directly; the others are matrix products: 1 x 1
// kernels multiply the input directly, 1 x 3 kernels accumulate three shifted products, others build
// im2col columns.
class Conv2d {
  public:
    // Checks the configuration and the weights.
    static zav::Result<Conv2d> create(const Conv2dConfig& config, Conv2dParams params);

    // [out, H_out, W_out] or [N, out, H_out, W_out] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Output length along one axis (0 height, 1 width) for an input of length `in`.
    size_t output_length(size_t axis, size_t in) const;
    // The configuration the layer was built with.
    const Conv2dConfig& config() const { return config_; }

    // This layer with output channel o scaled by scale[o] and then shifted by shift[o] (a batch norm
    // folded in), computed once here into weights the new layer owns.
    Conv2d folded(std::span<const float> scale, std::span<const float> shift) const;

  private:
    Conv2d(const Conv2dConfig& config, Conv2dParams params);
    bool forward_image(const Tensor& image, const Tensor& out, Arenas& arenas) const;
    void filter_per_channel(const Tensor& src, const Tensor& out) const;
    bool multiply_channels_last(const Tensor& src, const Tensor& out, Arenas& arenas) const;
    void multiply_pointwise(const Tensor& src, const Tensor& out) const;
    void multiply_row_shifts(const Tensor& src, const Tensor& out) const;
    bool multiply_im2col(const Tensor& src, const Tensor& out, Arenas& arenas) const;

    Conv2dConfig config_;
    Tensor weight_;
    std::optional<Tensor> bias_;
    // Wᵀ of an ungrouped 1 x 1 layer, for outputs of few positions.
    std::optional<Tensor> weight_t_;
};

}  // namespace nerva::layers::conv2d
