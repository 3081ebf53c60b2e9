/*
 * Runs the RNN-former stack. It narrows the encoder output from F' to Fr positions and from C to R
 * channels, lets the blocks update one time-major tensor in place, widens it back, and adds the
 * input. create checks the input widths that come from the weights, since the layer configurations
 * only fix output sizes.
 */
#include "libs/nerva/custom_layers/fast_enhancer/rnn_former.h"

#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/common/elementwise.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::fast_enhancer {

using common::Conv2dNormAct;
using layers::linear::Linear;

zav::Result<RnnFormer> RnnFormer::create(const RnnFormerConfig& config, RnnFormerParams params) {
    if (config.blocks > kMaxLayers) return build_error("FastEnhancer has at most 8 RNN-former blocks");
    const size_t r = config.block.channels;
    const size_t fr = config.block.freq;
    auto freq_in = Linear::create({.output_size = fr}, std::move(params.freq_in));
    if (!freq_in) return std::move(freq_in).error();
    auto freq_out = Linear::create({.output_size = config.width}, std::move(params.freq_out));
    if (!freq_out) return std::move(freq_out).error();
    // For example width 64 with rnn_freq 16 needs freq_in to map 64 to 16 and freq_out to map 16
    // to 64.
    if (freq_in.value().input_size() != config.width || freq_out.value().input_size() != fr) {
        return build_error("RnnFormer frequency projections must map F' to rnn_freq and back");
    }
    // The channel projections are 1x1 convolutions with batch norm and no activation.
    auto conv_in = Conv2dNormAct::create({.kernel = {1, 1}, .in_ch = config.channels, .out_ch = r},
                                         std::move(params.conv_in));
    if (!conv_in) return std::move(conv_in).error();
    auto conv_out = Conv2dNormAct::create({.kernel = {1, 1}, .in_ch = r, .out_ch = config.channels},
                                          std::move(params.conv_out));
    if (!conv_out) return std::move(conv_out).error();
    std::vector<RnnFormerBlock> blocks;
    blocks.reserve(config.blocks);
    for (size_t i = 0; i < config.blocks; ++i) {
        // Slots at or past the configured count are ignored even when filled.
        if (!params.blocks[i]) return build_error("Params should exist");
        auto block = RnnFormerBlock::create(config.block, std::move(*params.blocks[i]));
        if (!block) return std::move(block).error();
        blocks.push_back(std::move(block).value());
    }
    return RnnFormer(std::move(freq_in).value(), std::move(freq_out).value(), std::move(conv_in).value(),
                     std::move(conv_out).value(), std::move(blocks));
}

RnnFormer::RnnFormer(Linear freq_in, Linear freq_out, Conv2dNormAct conv_in, Conv2dNormAct conv_out,
                     std::vector<RnnFormerBlock> blocks)
    : freq_in_(std::move(freq_in)),
      freq_out_(std::move(freq_out)),
      conv_in_(std::move(conv_in)),
      conv_out_(std::move(conv_out)),
      blocks_(std::move(blocks)) {}

Tensor RnnFormer::forward(const Tensor& x, Arenas& arenas) {
    // With one frame, exchanging the time and channel axes moves no data: the frequency linears read
    // [1, C, 1, F'] directly along its last axis.
    Tensor y = conv_in_.forward(freq_in_.forward(x, arenas), arenas);  // [1, R, 1, Fr]
    // [1, R, 1, Fr] becomes [1, 1, Fr, R], the layout RnnFormerBlock::forward expects.
    y = permute(y, {2, 0, 3, 1}, arenas);                              // [T = 1, 1, Fr, R]
    // Blocks run in order, each updating y in place and advancing its own GRU state.
    for (RnnFormerBlock& block : blocks_) block.forward(y, arenas);
    // Inverse of the permute above: [1, 1, Fr, R] becomes [1, R, 1, Fr].
    y = permute(y, {1, 3, 0, 2}, arenas);  // [1, R, 1, Fr]
    Tensor out = freq_out_.forward(conv_out_.forward(y, arenas), arenas);
    // Residual add; freq_out restores width F', so out has x's shape.
    common::add_in_place(out, x);
    return out;
}

void RnnFormer::reset() {
    for (RnnFormerBlock& block : blocks_) block.reset();
}

}  // namespace nerva::custom_layers::fast_enhancer
