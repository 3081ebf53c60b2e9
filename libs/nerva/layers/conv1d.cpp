/*
 * Runs 1-D convolution through a 2-D convolution. create maps each setting to the width axis, with
 * a kernel height of 1, no height padding, and unit height stride and dilation. forward inserts a
 * size-1 row axis before the length axis, runs the 2-D layer, and removes that axis again.
 */
#include "libs/nerva/layers/conv1d.h"

#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::layers::conv1d {

zav::Result<Conv1d> Conv1d::create(const Conv1dConfig& config, Conv1dParams params) {
    const conv2d::Conv2dConfig as_2d{.in_channels = config.in_channels,
                                     .out_channels = config.out_channels,
                                     .kernel = {1, config.kernel},
                                     .stride = {1, config.stride},
                                     .padding = {0, config.padding},
                                     .dilation = {1, config.dilation},
                                     .groups = config.groups};
    zav::Result<conv2d::Conv2d> conv = conv2d::Conv2d::create(as_2d, std::move(params));
    // Errors from Conv2d::create, such as a bad groups value, are passed on unchanged.
    if (!conv) return std::move(conv).error();
    return Conv1d(std::move(conv).value());
}

Tensor Conv1d::forward(const Tensor& input, Arenas& arenas) const {
    ZAV_CHECK(input.ndim() == 2 || input.ndim() == 3, "Conv1D only works for 2D and 3D inputs");
    // The length axis becomes the width of a one-row image: [C, L] -> [C, 1, L], [N, C, L] -> [N, C, 1, L].
    const size_t row_axis = input.ndim() - 1;
    Tensor output = conv_.forward(unsqueeze(input.borrow(), row_axis), arenas);
    // The 2-D output has the same rank and layout, so the size-1 row axis sits at the same index
    // as in the input.
    return squeeze(std::move(output), static_cast<int64_t>(row_axis));
}

}  // namespace nerva::layers::conv1d
