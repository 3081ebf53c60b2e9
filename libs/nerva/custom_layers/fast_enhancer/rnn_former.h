#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/custom_layers/fast_enhancer/encoder.h"
#include "libs/nerva/custom_layers/fast_enhancer/rnn_former_block.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::fast_enhancer {

// Sizes of the RNN-former stack.
struct RnnFormerConfig {
    // C, channels of the encoder output.
    size_t channels;
    // F', frequency width of the encoder output.
    size_t width;
    // B, blocks, 0 to 8.
    size_t blocks;
    // R, Fr and Hf of every block.
    RnnFormerBlockConfig block;
};

// Weights of the RNN-former stack (the first `blocks` slots are used).
struct RnnFormerParams {
    layers::linear::LinearParams freq_in;
    layers::linear::LinearParams freq_out;
    common::Conv2dNormActParams conv_in;
    common::Conv2dNormActParams conv_out;
    std::array<std::optional<RnnFormerBlockParams>, kMaxLayers> blocks;
};

// Narrows the encoder output to Fr positions of R channels, runs the blocks, widens back and adds the
// result to its input: x + freq_out(conv_out(blocks(conv_in(freq_in(x))))).
class RnnFormer {
  public:
    // A missing block slot below `blocks` fails with "Params should exist".
    static zav::Result<RnnFormer> create(const RnnFormerConfig& config, RnnFormerParams params);

    // x [1, C, 1, F'] (contiguous) -> x + the stack's output, from the heap arena; every block's GRU
    // state advances by one frame.
    Tensor forward(const Tensor& x, Arenas& arenas);
    // Sets every block's GRU state to zeros.
    void reset();

    // The blocks, in order.
    const std::vector<RnnFormerBlock>& blocks() const { return blocks_; }

  private:
    RnnFormer(layers::linear::Linear freq_in, layers::linear::Linear freq_out, common::Conv2dNormAct conv_in,
              common::Conv2dNormAct conv_out, std::vector<RnnFormerBlock> blocks);

    layers::linear::Linear freq_in_;
    layers::linear::Linear freq_out_;
    common::Conv2dNormAct conv_in_;
    common::Conv2dNormAct conv_out_;
    std::vector<RnnFormerBlock> blocks_;
};

}  // namespace nerva::custom_layers::fast_enhancer
