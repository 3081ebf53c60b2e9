/*
 * Builds and runs the fast enhancer decoder. create checks the layer counts, then builds
 * dec_layers pairs of a 1x1 merge from 2C to C channels and a 1 x dec_kernel_f convolution from C
 * to C. It adds a final merge and a pixel-shuffle upsampler to 2·taps channels scaled by
 * freq_factor along frequency. forward takes skips from the last backwards: each layer and then
 * the final merge concatenates the current tensor with one skip along channels, so forward needs
 * more skips than layers.
 */
#include "libs/nerva/custom_layers/fast_enhancer/decoder.h"

#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::fast_enhancer {

using common::Conv2dNormAct;
using common::Conv2dNormActPixelShuffle;

zav::Result<FastDecoder> FastDecoder::create(const FastDecoderConfig& config, FastDecoderParams params) {
    if (config.dec_layers > kMaxLayers) return build_error("FastEnhancer has at most 8 decoder layers");
    // Each decoder layer and the final merge consume one skip, so D may not exceed E when there
    // are E + 1 skips.
    if (config.dec_layers > config.enc_layers) return build_error("Iterator should have enough items in it");
    const size_t c = config.channels;
    // The 2C input is x concatenated with a skip along channels, and the merge brings it back to
    // C.
    const auto merge = [&](common::Conv2dNormActParams p) {
        return Conv2dNormAct::create(
            {.kernel = {1, 1}, .in_ch = 2 * c, .out_ch = c, .activation = config.activation}, std::move(p));
    };
    std::vector<Layer> layers;
    layers.reserve(config.dec_layers);
    for (size_t j = 0; j < config.dec_layers; ++j) {
        // Only the first dec_layers slots are read, and a gap among them fails here.
        if (!params.dec_layer[j]) return build_error("Item should exist");
        auto merged = merge(std::move(params.dec_layer[j]->merge));
        if (!merged) return std::move(merged).error();
        auto conv = Conv2dNormAct::create(
            {.kernel = {1, config.dec_kernel_f}, .in_ch = c, .out_ch = c, .activation = config.activation},
            std::move(params.dec_layer[j]->conv));
        if (!conv) return std::move(conv).error();
        layers.push_back(Layer{std::move(merged).value(), std::move(conv).value()});
    }
    auto final_merge = merge(std::move(params.final_merge));
    if (!final_merge) return std::move(final_merge).error();
    const size_t kf = config.first_kernel_f;
    // Same width: floor((k0 - 1) / 2) bins below, the rest above; the one frame in gives one frame out.
    const common::Padding2d padding{.below = (kf - 1) / 2, .above = kf - 1 - (kf - 1) / 2};
    // Neither norm nor activation is applied, so the upsampler's output is left as computed.
    auto upsample = Conv2dNormActPixelShuffle::create({.kernel = {1, kf},
                                                       .in_ch = c,
                                                       .out_ch = 2 * config.taps,
                                                       .upscale = config.freq_factor,
                                                       .padding = padding,
                                                       .activation = std::nullopt,
                                                       .norm = false},
                                                      std::move(params.upsample));
    if (!upsample) return std::move(upsample).error();
    return FastDecoder(std::move(layers), std::move(final_merge).value(), std::move(upsample).value());
}

FastDecoder::FastDecoder(std::vector<Layer> layers, Conv2dNormAct final_merge,
                         Conv2dNormActPixelShuffle upsample)
    : layers_(std::move(layers)), final_merge_(std::move(final_merge)), upsample_(std::move(upsample)) {}

Tensor FastDecoder::forward(const Tensor& x, const EncoderSkips& skips, Arenas& arenas) const {
    // Needs at least D + 1 skips: one per layer and one for the final merge.
    ZAV_CHECK(skips.count > layers_.size(), "Iterator should have enough items in it");
    // next is decremented before each read, so the first layer reads s[count - 1] and the final
    // merge s[count - 1 - D].
    size_t next = skips.count;  // skips are taken from the deepest down
    // y starts as a borrowed view of x so the loop can reassign it to each layer's result.
    Tensor y = x.borrow();
    for (const Layer& layer : layers_) {
        const Tensor merged = layer.merge.forward(concat(y, skips.s[--next], 1, arenas), arenas);
        y = layer.conv.forward(merged, arenas);
    }
    y = final_merge_.forward(concat(y, skips.s[--next], 1, arenas), arenas);
    return upsample_.forward(y, arenas);
}

}  // namespace nerva::custom_layers::fast_enhancer
