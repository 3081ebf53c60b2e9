#pragma once

#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/gru.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::fast_enhancer {

// Sizes of one RNN-former block.
struct RnnFormerBlockConfig {
    // R, channels per frequency position.
    size_t channels;
    // Fr, frequency positions.
    size_t freq;
    // Hf, hidden width of the frequency perceptron.
    size_t ffn_hidden;
};

// Weights of one RNN-former block.
struct RnnFormerBlockParams {
    layers::gru::GruParams gru;
    layers::linear::LinearParams gru_proj;
    layers::linear::LinearParams ffn_in;
    layers::linear::LinearParams ffn_out;
    layers::linear::LinearParams chan_proj;
};

// A GRU along time at every frequency position (its state carried from hop to hop), then a perceptron
// along frequency for every channel, each added back through a channel projection.
class RnnFormerBlock {
  public:
    // Builds the layers and a zero GRU state of Fr rows of R values (configuration time: allocates).
    static zav::Result<RnnFormerBlock> create(const RnnFormerBlockConfig& config,
                                              RnnFormerBlockParams params);

    // y [T = 1, 1, Fr, R] (contiguous) is updated in place; the GRU state advances by one frame.
    void forward(const Tensor& y, Arenas& arenas);
    // Sets the GRU state to zeros.
    void reset();

    // The GRU state, 1 x Fr x R values.
    const Tensor& state() const { return state_; }

  private:
    RnnFormerBlock(layers::gru::Gru gru, layers::linear::Linear gru_proj, layers::linear::Linear ffn_in,
                   layers::linear::Linear ffn_out, layers::linear::Linear chan_proj, size_t freq);

    layers::gru::Gru gru_;
    layers::linear::Linear gru_proj_;
    layers::linear::Linear ffn_in_;
    layers::linear::Linear ffn_out_;
    layers::linear::Linear chan_proj_;
    Tensor state_;
};

}  // namespace nerva::custom_layers::fast_enhancer
