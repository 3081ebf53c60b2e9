#pragma once

#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::adaptive_max_pool2d {

// Output size of an AdaptiveMaxPool2d layer.
struct AdaptiveMaxPool2dConfig {
    size_t out_height;
    size_t out_width;
};

// Maximum over the adaptive windows of a [C, H, W] input: output cell (i, j) covers rows
// [floor(i·H / out_h), ceil((i + 1)·H / out_h)) and the corresponding columns.
class AdaptiveMaxPool2d {
  public:
    // Checks that the output size is positive.
    static zav::Result<AdaptiveMaxPool2d> create(const AdaptiveMaxPool2dConfig& config);

    // [C, out_height, out_width] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

  private:
    explicit AdaptiveMaxPool2d(const AdaptiveMaxPool2dConfig& config) : config_(config) {}

    AdaptiveMaxPool2dConfig config_;
};

}  // namespace nerva::layers::adaptive_max_pool2d
