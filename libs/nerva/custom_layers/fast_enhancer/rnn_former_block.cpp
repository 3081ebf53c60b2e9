/*
 * Runs one RNN-former block: a GRU over time for each frequency row, added back through gru_proj,
 * then a ReLU perceptron over frequency for each channel, added back through chan_proj. Both
 * updates write into the caller's y. state_ lives across calls: each forward lends it to the GRU
 * and stores the state the GRU returns, and reset zeros it in place. create checks the input
 * widths that come from the weights.
 */
#include "libs/nerva/custom_layers/fast_enhancer/rnn_former_block.h"

#include <algorithm>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/common/elementwise.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::fast_enhancer {

using layers::gru::Gru;
using layers::linear::Linear;

zav::Result<RnnFormerBlock> RnnFormerBlock::create(const RnnFormerBlockConfig& config,
                                                   RnnFormerBlockParams params) {
    const size_t r = config.channels;
    // Time-major: the frequency positions are the GRU's batch rows.
    auto gru =
        Gru::create({.input_size = r, .hidden_size = r, .num_layers = 1, .bias = true, .batch_first = false},
                    std::move(params.gru));
    if (!gru) return std::move(gru).error();
    auto gru_proj = Linear::create({.output_size = r}, std::move(params.gru_proj));
    if (!gru_proj) return std::move(gru_proj).error();
    auto ffn_in = Linear::create({.output_size = config.ffn_hidden}, std::move(params.ffn_in));
    if (!ffn_in) return std::move(ffn_in).error();
    auto ffn_out = Linear::create({.output_size = config.freq}, std::move(params.ffn_out));
    if (!ffn_out) return std::move(ffn_out).error();
    auto chan_proj = Linear::create({.output_size = r}, std::move(params.chan_proj));
    if (!chan_proj) return std::move(chan_proj).error();
    // The input widths the output checks above cannot see.
    if (gru_proj.value().input_size() != r || chan_proj.value().input_size() != r) {
        return zav::Error{zav::ErrorKind::Internal, "RnnFormerBlock projections must be rnn_channels wide"};
    }
    // For example Fr 16 and Hf 32 need ffn_in to map 16 to 32 and ffn_out to map 32 to 16.
    if (ffn_in.value().input_size() != config.freq || ffn_out.value().input_size() != config.ffn_hidden) {
        return zav::Error{zav::ErrorKind::Internal, "RnnFormerBlock perceptron does not fit rnn_freq"};
    }
    return RnnFormerBlock(std::move(gru).value(), std::move(gru_proj).value(), std::move(ffn_in).value(),
                          std::move(ffn_out).value(), std::move(chan_proj).value(), config.freq);
}

// The state [1, Fr, R] is allocated here, once, from the GRU's hidden size.
RnnFormerBlock::RnnFormerBlock(Gru gru, Linear gru_proj, Linear ffn_in, Linear ffn_out, Linear chan_proj,
                               size_t freq)
    : gru_(std::move(gru)),
      gru_proj_(std::move(gru_proj)),
      ffn_in_(std::move(ffn_in)),
      ffn_out_(std::move(ffn_out)),
      chan_proj_(std::move(chan_proj)),
      state_(zeros({1, freq, gru_.config().hidden_size})) {}

void RnnFormerBlock::forward(const Tensor& y, Arenas& arenas) {
    ZAV_CHECK(y.ndim() == 4, "Unexpected shape");
    {
        // [T, 1, Fr, R] read as [T, Fr, R]; the state is lent to the GRU and handed back.
        layers::gru::GruOutput recurrent = gru_.forward(squeeze(y.borrow(), 1), std::move(state_), arenas);
        // state_ was moved into the call, so it must be reassigned before any further use.
        state_ = std::move(recurrent.state);
        common::add_in_place(y, gru_proj_.forward(recurrent.output, arenas));
    }
    // The perceptron runs along frequency: [T, 1, Fr, R] -> [T, 1, R, Fr] and back.
    Tensor h = ffn_in_.forward(permute(y, {0, 1, 3, 2}, arenas), arenas);
    // ReLU sits between the two frequency linears.
    activate(h, Activation::ReLU);
    // Back to [T, 1, Fr, R], so chan_proj works along R.
    h = permute(ffn_out_.forward(h, arenas), {0, 1, 3, 2}, arenas);
    common::add_in_place(y, chan_proj_.forward(h, arenas));
}

void RnnFormerBlock::reset() {
    // Zeros the existing buffer without reallocating, so the state keeps its shape and storage.
    const std::span<float> values = state_.flat();
    std::fill(values.begin(), values.end(), 0.0f);
}

}  // namespace nerva::custom_layers::fast_enhancer
