/*
 * Builds a 2D max-pooling layer from a checked configuration and runs it on [C, H, W] tensors.
 * create refuses a zero kernel, stride or dilation and padding over half the kernel before the
 * private constructor keeps the config. forward sizes its output per axis with output_length,
 * takes it from the heap arena and fills it window by window, skipping window positions that fall
 * in the padding.
 */
#include "libs/nerva/layers/max_pool2d.h"

#include <algorithm>
#include <cmath>

#include "libs/base/check.h"
#include "libs/nerva/strided.h"

namespace nerva::layers::max_pool2d {

zav::Result<MaxPool2d> MaxPool2d::create(const MaxPool2dConfig& config) {
    // Height is checked before width, and the first broken rule is returned; kernel 3 accepts
    // padding 1 but not 2, as 2 * 2 > 3.
    for (size_t axis = 0; axis < 2; ++axis) {
        if (config.kernel[axis] == 0 || config.stride[axis] == 0 || config.dilation[axis] == 0) {
            return zav::Error{zav::ErrorKind::Internal,
                              "MaxPool2d kernel, stride and dilation must be positive"};
        }
        if (2 * config.padding[axis] > config.kernel[axis]) {
            return zav::Error{zav::ErrorKind::Internal, "MaxPool2d padding must be at most half the kernel"};
        }
    }
    return MaxPool2d(config);
}

size_t MaxPool2d::output_length(size_t axis, size_t in) const {
    const size_t k = config_.kernel[axis];
    const size_t s = config_.stride[axis];
    const size_t p = config_.padding[axis];
    const size_t span = config_.dilation[axis] * (k - 1) + 1;
    ZAV_CHECK(in + 2 * p >= span, "MaxPool2d input is smaller than its window");
    // e counts the positions the window can slide past its first one. Kernel 2, stride 2 on 5
    // gives e = 3 and 3 / 2 + 1 = 2 windows; in ceil mode g = 2 and 4 < 5, so 3.
    const size_t e = in + 2 * p - span;
    if (!config_.ceil_mode) return e / s + 1;
    // Ceil mode adds a last, partial window unless it would start beyond the input and its left padding.
    const size_t g = (e + s - 1) / s;
    return s * g >= in + p ? g : g + 1;
}

Tensor MaxPool2d::forward(const Tensor& input, Arenas& arenas) const {
    ZAV_CHECK(input.ndim() == 3, "MaxPool2d only works for 3D inputs");
    const size_t channels = input.dim(0);
    const size_t h = input.dim(1);
    const size_t w = input.dim(2);
    const size_t ho = output_length(0, h);
    const size_t wo = output_length(1, w);
    Tensor output = arenas.heap_tensor({channels, ho, wo});
    // When all_ok rejects either tensor, a failed tensor of the output shape is returned and
    // nothing is computed.
    if (!all_ok(input, output)) return Tensor::failed(output.shape());
    const auto [kh, kw] = config_.kernel;
    const Strided3 in(input);
    float* dst = output.data();
    for (size_t c = 0; c < channels; ++c) {
        for (size_t y = 0; y < ho; ++y) {
            for (size_t x = 0; x < wo; ++x) {
                float best = -INFINITY;
                // Window positions in padded coordinates; those outside the input are padding and skipped.
                for (size_t i = 0; i < kh; ++i) {
                    const size_t row = y * config_.stride[0] + i * config_.dilation[0];
                    // Unsigned arithmetic: the first test keeps row - padding from wrapping below
                    // zero before the second compares it with h.
                    if (row < config_.padding[0] || row - config_.padding[0] >= h) continue;
                    for (size_t j = 0; j < kw; ++j) {
                        const size_t col = x * config_.stride[1] + j * config_.dilation[1];
                        if (col < config_.padding[1] || col - config_.padding[1] >= w) continue;
                        best = std::max(best, in(c, row - config_.padding[0], col - config_.padding[1]));
                    }
                }
                *dst++ = best;
            }
        }
    }
    return output;
}

}  // namespace nerva::layers::max_pool2d
