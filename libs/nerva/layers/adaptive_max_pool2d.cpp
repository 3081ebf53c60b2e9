/*
 * Pools a [C, H, W] tensor down to a fixed output size by taking the maximum over a window for
 * each output cell. The only state is the output size, which create checks once. forward takes its
 * result tensor from the heap arena. It reads the input through a strided view, so any input
 * layout works. Each window's row and column ranges come from the cell's index.
 */
#include "libs/nerva/layers/adaptive_max_pool2d.h"

#include <algorithm>
#include <cmath>

#include "libs/base/check.h"
#include "libs/nerva/strided.h"

namespace nerva::layers::adaptive_max_pool2d {

zav::Result<AdaptiveMaxPool2d> AdaptiveMaxPool2d::create(const AdaptiveMaxPool2dConfig& config) {
    if (config.out_height == 0 || config.out_width == 0) {
        return zav::Error{zav::ErrorKind::Internal, "AdaptiveMaxPool2d output size must be positive"};
    }
    return AdaptiveMaxPool2d(config);
}

Tensor AdaptiveMaxPool2d::forward(const Tensor& input, Arenas& arenas) const {
    ZAV_CHECK(input.ndim() == 3, "AdaptiveMaxPool2d only works for 3D inputs");
    const size_t channels = input.dim(0);
    const size_t h = input.dim(1);
    const size_t w = input.dim(2);
    const size_t oh = config_.out_height;
    const size_t ow = config_.out_width;
    ZAV_CHECK(h > 0 && w > 0, "AdaptiveMaxPool2d input must not be empty");
    Tensor output = arenas.heap_tensor({channels, oh, ow});
    // A failed input, or a failed arena allocation, gives a failed tensor of the output shape, and
    // no pooling is done.
    if (!all_ok(input, output)) return Tensor::failed(output.shape());
    const Strided3 in(input);
    float* dst = output.data();
    for (size_t c = 0; c < channels; ++c) {
        for (size_t i = 0; i < oh; ++i) {
            const size_t row_begin = i * h / oh;
            // The start rounds down and the end rounds up, so neighbouring windows can overlap and
            // every input row lies in some window. E.g. H = 5, oh = 3, i = 1 gives [5/3, 12/3) =
            // [1, 4). The last window always ends at exactly h.
            const size_t row_end = ((i + 1) * h + oh - 1) / oh;
            for (size_t j = 0; j < ow; ++j) {
                const size_t col_begin = j * w / ow;
                const size_t col_end = ((j + 1) * w + ow - 1) / ow;
                // end is always greater than begin, so with h, w > 0 every window has at least one
                // element and -INFINITY is always replaced.
                float best = -INFINITY;
                for (size_t y = row_begin; y < row_end; ++y) {
                    for (size_t x = col_begin; x < col_end; ++x) best = std::max(best, in(c, y, x));
                }
                *dst++ = best;
            }
        }
    }
    return output;
}

}  // namespace nerva::layers::adaptive_max_pool2d
