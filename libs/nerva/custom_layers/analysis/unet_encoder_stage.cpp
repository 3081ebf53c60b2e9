/*
 * Builds and runs one U-Net encoder level. create builds two ConvNormBlocks with LeakyReLU and
 * optionally a 2 x 2 stride-2 max pool, and stops at the first failure. forward runs the blocks in
 * order and then the pool. output_length follows the same chain to predict the shape.
 */
#include "libs/nerva/custom_layers/analysis/unet_encoder_stage.h"

#include <utility>

namespace nerva::custom_layers::analysis {

using layers::max_pool2d::MaxPool2d;

zav::Result<UnetEncoderStage> UnetEncoderStage::create(const zav::zavmodel::UnetEncoderStageParams& params,
                                                       size_t in_ch, size_t out_ch,
                                                       std::array<size_t, 2> kernel, bool pooled) {
    // kernel / 2 on each axis is passed as the padding. A 3 x 3 kernel gets 1 and 1.
    const std::array<size_t, 2> same = {kernel[0] / 2, kernel[1] / 2};
    auto first = ConvNormBlock::create({in_ch, out_ch, kernel, same, Activation::LeakyReLU}, params.conv1,
                                       params.norm1);
    // Any block or pool error is returned as is and no stage is built.
    if (!first) return std::move(first).error();
    auto second = ConvNormBlock::create({out_ch, out_ch, kernel, same, Activation::LeakyReLU}, params.conv2,
                                        params.norm2);
    if (!second) return std::move(second).error();
    std::optional<MaxPool2d> pool;
    if (pooled) {
        auto built = MaxPool2d::create({.kernel = {2, 2}, .stride = {2, 2}});
        if (!built) return std::move(built).error();
        pool.emplace(std::move(built).value());
    }
    return UnetEncoderStage(std::move(first).value(), std::move(second).value(), std::move(pool));
}

Tensor UnetEncoderStage::forward(const Tensor& input, Arenas& arenas) const {
    Tensor x = first_.forward(input, arenas);
    x = second_.forward(x, arenas);
    // The pool takes the block output by move.
    if (pool_) x = pool_image(*pool_, std::move(x), arenas);
    return x;
}

size_t UnetEncoderStage::output_length(size_t axis, size_t in) const {
    const size_t convolved = second_.output_length(axis, first_.output_length(axis, in));
    // Pooling halves with floor: 7 gives 3, and 1 gives 0, which is how a too-short input shows
    // up.
    return pool_ ? convolved / 2 : convolved;
}

}  // namespace nerva::custom_layers::analysis
