#include "libs/nerva/layers/conv2d.h"

#include <algorithm>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::layers::conv2d {
namespace {

std::ptrdiff_t off(size_t index, std::ptrdiff_t stride) {
    return static_cast<std::ptrdiff_t>(index) * stride;
}

// Image n of a 4-D tensor, or the whole of a 3-D one, as a 3-D view.
Tensor image_of(const Tensor& t, size_t n) {
    if (t.ndim() == 3) return t.borrow();
    const auto i = static_cast<int64_t>(n);
    return squeeze(view(t, {{i, i + 1}, {0, kEnd}, {0, kEnd}, {0, kEnd}}), 0);
}

// One kernel row of the per-channel filter over one output row: dst[x] = (first ? bias : dst[x]) +
// Σ_{j < taps} w[j] · in[x·step + j·dilation]. Compile-time taps and a unit step (the common 1 x 3 case)
// let the compiler keep the sum in registers and vectorise over x.
template <size_t kTaps, bool kUnitStep>
void filter_row(float* __restrict dst, size_t wo, const float* __restrict in, std::ptrdiff_t step,
                std::ptrdiff_t dilation, const float* __restrict w, bool first, float bias) {
    for (size_t x = 0; x < wo; ++x) {
        const float* p = in + (kUnitStep ? static_cast<std::ptrdiff_t>(x) : off(x, step));
        float sum = first ? bias : dst[x];
        for (size_t j = 0; j < kTaps; ++j) sum += w[j] * p[off(j, dilation)];
        dst[x] = sum;
    }
}

// Wᵀ of a 1 x 1 weight: `in` rows of `out` floats, packed once so the channels-last product reads
// unit-stride rows.
Tensor transposed(const Tensor& weight, size_t out, size_t in) {
    Tensor t = zeros({in, out});
    for (size_t o = 0; o < out; ++o) {
        for (size_t c = 0; c < in; ++c) t.data()[c * out + o] = weight.data()[o * in + c];
    }
    return t;
}

}  // namespace

zav::Result<Conv2d> Conv2d::create(const Conv2dConfig& config, Conv2dParams params) {
    const size_t groups = config.groups;
    if (groups == 0 || config.in_channels % groups != 0 || config.out_channels % groups != 0) {
        return zav::Error{zav::ErrorKind::Internal,
                          "Conv2d groups must divide the input and output channels"};
    }
    for (size_t axis = 0; axis < 2; ++axis) {
        if (config.kernel[axis] == 0 || config.stride[axis] == 0 || config.dilation[axis] == 0) {
            return zav::Error{zav::ErrorKind::Internal,
                              "Conv2d kernel, stride and dilation must be positive"};
        }
    }
    const size_t per_row = config.in_channels / groups * config.kernel[0] * config.kernel[1];
    if (!params.weight.ok() || !params.weight.is_contiguous() ||
        params.weight.numel() != config.out_channels * per_row) {
        return zav::Error{zav::ErrorKind::Internal, "Conv2d weight does not match its configuration"};
    }
    if (params.bias && !is_vector(*params.bias, config.out_channels)) {
        return zav::Error{zav::ErrorKind::Internal, "Conv2d bias does not match its configuration"};
    }
    return Conv2d(config, std::move(params));
}

Conv2d::Conv2d(const Conv2dConfig& config, Conv2dParams params)
    : config_(config),
      weight_(std::move(params.weight)),
      bias_(std::move(params.bias)),
      weight_t_(config.kernel == std::array<size_t, 2>{1, 1} && config.groups == 1
                    ? std::optional<Tensor>(transposed(weight_, config.out_channels, config.in_channels))
                    : std::nullopt) {}

Conv2d Conv2d::folded(std::span<const float> scale, std::span<const float> shift) const {
    const size_t out = config_.out_channels;
    ZAV_CHECK(scale.size() == out && shift.size() == out,
              "Conv2d fold needs one scale and shift per channel");
    const size_t per_row = weight_.numel() / out;
    Tensor weight = zeros(weight_.shape());
    Tensor bias = zeros({out});
    const float* w = weight_.data();
    for (size_t o = 0; o < out; ++o) {
        for (size_t q = 0; q < per_row; ++q) weight.data()[o * per_row + q] = w[o * per_row + q] * scale[o];
        bias.data()[o] = (bias_ ? vector_at(*bias_, o) : 0.0f) * scale[o] + shift[o];
    }
    return Conv2d(config_, {std::move(weight), std::move(bias)});
}

size_t Conv2d::output_length(size_t axis, size_t in) const {
    const size_t padded = in + 2 * config_.padding[axis];
    const size_t span = config_.dilation[axis] * (config_.kernel[axis] - 1) + 1;
    ZAV_CHECK(padded >= span, "Conv2d input is smaller than its kernel");
    return (padded - span) / config_.stride[axis] + 1;
}

Tensor Conv2d::forward(const Tensor& input, Arenas& arenas) const {
    ZAV_CHECK(input.ndim() == 3 || input.ndim() == 4, "Conv2D only works for 3D and 4D inputs");
    const size_t nd = input.ndim();
    ZAV_CHECK(input.dim(nd - 3) == config_.in_channels, "Conv2d input channels do not match its weight");
    const size_t ho = output_length(0, input.dim(nd - 2));
    const size_t wo = output_length(1, input.dim(nd - 1));
    const size_t images = nd == 4 ? input.dim(0) : 1;
    Tensor output = nd == 4 ? arenas.heap_tensor({images, config_.out_channels, ho, wo})
                            : arenas.heap_tensor({config_.out_channels, ho, wo});
    if (!all_ok(input, output)) return Tensor::failed(output.shape());
    for (size_t n = 0; n < images; ++n) {
        if (!forward_image(image_of(input, n), image_of(output, n), arenas))
            return Tensor::failed(output.shape());
    }
    return output;
}

bool Conv2d::forward_image(const Tensor& image, const Tensor& out, Arenas& arenas) const {
    const Conv2dConfig& c = config_;
    const bool padded = c.padding[0] != 0 || c.padding[1] != 0;
    const Tensor src =
        padded ? pad(image, c.padding[1], c.padding[1], c.padding[0], c.padding[0], arenas) : image.borrow();
    if (!src.ok()) return false;

    const bool unit_steps =
        c.stride == std::array<size_t, 2>{1, 1} && c.dilation == std::array<size_t, 2>{1, 1};
    // The pointwise product reads each channel's H x W plane as one strided run.
    const bool plane_is_run = src.dim(1) == 1 || src.dim(2) == 1 ||
                              src.stride(1) == static_cast<std::ptrdiff_t>(src.dim(2)) * src.stride(2);
    // Only depthwise layers: a channel fanned out to many outputs (the input convolutions) makes
    // im2col products tall enough for the GEMM, which conv_bench measured faster than the direct filter.
    if (c.in_channels == c.groups && c.out_channels == c.groups) {
        filter_per_channel(src, out);
        return true;
    }
    const bool pointwise = c.kernel == std::array<size_t, 2>{1, 1} && unit_steps && !padded && plane_is_run;
    const size_t positions = out.dim(1) * out.dim(2);
    if (pointwise && weight_t_ && positions < c.out_channels && positions < kChannelsLastMaxPlane)
        return multiply_channels_last(src, out, arenas);
    if (pointwise) {
        multiply_pointwise(src, out);
    } else if (c.kernel == std::array<size_t, 2>{1, 3} && c.dilation[1] == 1) {
        multiply_row_shifts(src, out);
    } else if (!multiply_im2col(src, out, arenas)) {
        return false;
    }

    if (bias_ || c.activation) {
        const size_t plane = out.dim(1) * out.dim(2);
        for (size_t o = 0; o < c.out_channels; ++o)
            bias_activate({out.data() + o * plane, plane}, bias_ ? vector_at(*bias_, o) : 0.0f, c.activation);
    }
    return true;
}

// Depthwise (in_channels == out_channels == groups): out(o, y, x) = bias(o) +
// sum over taps (i, j) of w(o, i, j) · src(o, y·sh + i·dh, x·sw + j·dw), one pass over
// each output row per kernel row, then the activation while the row is in L1; the small matrix products
// a group-by-group GEMM would make cost more in calls than in arithmetic.
void Conv2d::filter_per_channel(const Tensor& src, const Tensor& out) const {
    const Conv2dConfig& c = config_;
    const size_t kh = c.kernel[0];
    const size_t kw = c.kernel[1];
    const size_t ho = out.dim(1);
    const size_t wo = out.dim(2);
    const std::ptrdiff_t sw = src.stride(2);
    const std::ptrdiff_t x_step = static_cast<std::ptrdiff_t>(c.stride[1]) * sw;
    const std::ptrdiff_t dw = static_cast<std::ptrdiff_t>(c.dilation[1]) * sw;
    visit_activation(c.activation, [&](auto f) {
        for (size_t o = 0; o < c.out_channels; ++o) {
            const float* taps = weight_.data() + o * kh * kw;
            const float* plane = src.data() + off(o, src.stride(0));
            const float b = bias_ ? vector_at(*bias_, o) : 0.0f;
            for (size_t y = 0; y < ho; ++y) {
                float* dst = out.data() + (o * ho + y) * wo;
                for (size_t i = 0; i < kh; ++i) {
                    const float* line = plane + off(y * c.stride[0] + i * c.dilation[0], src.stride(1));
                    const float* w = taps + i * kw;
                    if (kw == 3 && x_step == 1 && dw == 1) {
                        filter_row<3, true>(dst, wo, line, 1, 1, w, i == 0, b);
                    } else if (kw == 3) {
                        filter_row<3, false>(dst, wo, line, x_step, dw, w, i == 0, b);
                    } else {
                        for (size_t j = 0; j < kw; ++j)
                            filter_row<1, false>(dst, wo, line + off(j, dw), x_step, 0, w + j,
                                                 i == 0 && j == 0, b);
                    }
                }
                for (size_t x = 0; x < wo; ++x) dst[x] = f(dst[x]);
            }
        }
    });
}

// 1 x 1 kernel: out_g = W_g · X_g with X_g the group's channels as a (C/g) x (H·W) matrix.
void Conv2d::multiply_pointwise(const Tensor& src, const Tensor& out) const {
    const size_t groups = config_.groups;
    const size_t cg = config_.in_channels / groups;
    const size_t og = config_.out_channels / groups;
    const size_t plane = src.dim(1) * src.dim(2);
    const std::ptrdiff_t run_stride = src.dim(2) == 1 ? src.stride(1) : src.stride(2);
    for (size_t g = 0; g < groups; ++g) {
        gemm({weight_.data() + g * og * cg, og, cg, static_cast<std::ptrdiff_t>(cg), 1},
             {src.data() + off(g * cg, src.stride(0)), cg, plane, src.stride(0), run_stride},
             {out.data() + g * og * plane, og, plane, static_cast<std::ptrdiff_t>(plane), 1});
    }
}

// 1 x 1 kernel, no groups, few positions: scratch[x][o] = Σ_c src(c, x) · Wᵀ[c][o] runs the product with
// the output channels along the vector lanes (the positions are too few to fill them), then the
// transposing copy into out[o][x] adds the bias and applies the activation on the way.
bool Conv2d::multiply_channels_last(const Tensor& src, const Tensor& out, Arenas& arenas) const {
    const size_t in = config_.in_channels;
    const size_t oc = config_.out_channels;
    const size_t plane = src.dim(1) * src.dim(2);
    const std::ptrdiff_t run_stride = src.dim(2) == 1 ? src.stride(1) : src.stride(2);
    const Tensor scratch = arenas.stack_tensor({plane, oc});
    if (!scratch.ok()) return false;
    const auto row = static_cast<std::ptrdiff_t>(oc);
    gemm({src.data(), plane, in, run_stride, src.stride(0)}, {weight_t_->data(), in, oc, row, 1},
         {scratch.data(), plane, oc, row, 1});
    visit_activation(config_.activation, [&](auto f) {
        for (size_t o = 0; o < oc; ++o) {
            const float b = bias_ ? vector_at(*bias_, o) : 0.0f;
            const float* column = scratch.data() + o;
            float* dst = out.data() + o * plane;
            for (size_t x = 0; x < plane; ++x) dst[x] = f(column[x * oc] + b);
        }
    });
    return true;
}

// 1 x 3 kernel: every output row is the sum of three products of the weight's tap-j columns with the
// input row shifted by j, so no column matrix is built.
void Conv2d::multiply_row_shifts(const Tensor& src, const Tensor& out) const {
    const size_t groups = config_.groups;
    const size_t cg = config_.in_channels / groups;
    const size_t og = config_.out_channels / groups;
    const size_t row_len = cg * 3;
    const size_t ho = out.dim(1);
    const size_t wo = out.dim(2);
    const auto plane = static_cast<std::ptrdiff_t>(ho * wo);
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(config_.stride[1]) * src.stride(2);
    for (size_t g = 0; g < groups; ++g) {
        for (size_t y = 0; y < ho; ++y) {
            const float* line =
                src.data() + off(g * cg, src.stride(0)) + off(y * config_.stride[0], src.stride(1));
            for (size_t j = 0; j < 3; ++j) {
                gemm({weight_.data() + g * og * row_len + j, og, cg, static_cast<std::ptrdiff_t>(row_len), 3},
                     {line + off(j, src.stride(2)), cg, wo, src.stride(0), step},
                     {out.data() + off(g * og, plane) + off(y, static_cast<std::ptrdiff_t>(wo)), og, wo,
                      plane, 1},
                     j == 0 ? GemmMode::Overwrite : GemmMode::Accumulate);
            }
        }
    }
}

// General kernel: per group, columns[(c·kh + i)·kw + j][y·W_out + x] = src(c, y·sh + i·dh, x·sw + j·dw),
// then out_g = W_g · columns.
bool Conv2d::multiply_im2col(const Tensor& src, const Tensor& out, Arenas& arenas) const {
    const Conv2dConfig& c = config_;
    const size_t cg = c.in_channels / c.groups;
    const size_t og = c.out_channels / c.groups;
    const size_t kh = c.kernel[0];
    const size_t kw = c.kernel[1];
    const size_t rows = cg * kh * kw;
    const size_t ho = out.dim(1);
    const size_t wo = out.dim(2);
    const size_t plane = ho * wo;
    const Tensor columns = arenas.stack_tensor({rows, plane});
    if (!columns.ok()) return false;
    const std::ptrdiff_t sc = src.stride(0);
    const std::ptrdiff_t sh = src.stride(1);
    const std::ptrdiff_t sw = src.stride(2);
    const std::ptrdiff_t x_step = static_cast<std::ptrdiff_t>(c.stride[1]) * sw;
    for (size_t g = 0; g < c.groups; ++g) {
        float* dst = columns.data();
        for (size_t ch = 0; ch < cg; ++ch) {
            for (size_t i = 0; i < kh; ++i) {
                for (size_t j = 0; j < kw; ++j) {
                    const float* tap = src.data() + off(g * cg + ch, sc) + off(i * c.dilation[0], sh) +
                                       off(j * c.dilation[1], sw);
                    for (size_t y = 0; y < ho; ++y, dst += wo) {
                        const float* line = tap + off(y * c.stride[0], sh);
                        // Plain loops rather than memcpy: rows are often only a few floats long.
                        if (x_step == 1) {
                            for (size_t x = 0; x < wo; ++x) dst[x] = line[x];
                        } else {
                            for (size_t x = 0; x < wo; ++x) dst[x] = line[off(x, x_step)];
                        }
                    }
                }
            }
        }
        gemm({weight_.data() + g * og * rows, og, rows, static_cast<std::ptrdiff_t>(rows), 1},
             {columns.data(), rows, plane, static_cast<std::ptrdiff_t>(plane), 1},
             {out.data() + g * og * plane, og, plane, static_cast<std::ptrdiff_t>(plane), 1});
    }
    return true;
}

}  // namespace nerva::layers::conv2d
