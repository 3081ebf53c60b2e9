/*
 * Builds and runs a block of a grouped linear, a multi-layer GRU and an optional grouped linear,
 * with the GRU hidden state kept between forward calls. create builds the layers in order and
 * returns the first layer error unchanged. It then hands the built parts to the private
 * constructor, which allocates a zero state of num_layers x 1 x hidden. forward lends that state
 * to the GRU and stores the updated state from the GRU's result, and reset zeroes it in place.
 */
#include "libs/nerva/custom_layers/dfn/squeezed_gru.h"

#include <algorithm>
#include <utility>

#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/build_error.h"

namespace nerva::custom_layers::dfn {

zav::Result<SqueezedGru> SqueezedGru::create(const SqueezedGruConfig& config, SqueezedGruParams params) {
    auto linear_in = GroupedLinear::create(
        {.input_size = config.input_size, .output_size = config.hidden_size, .groups = config.groups},
        std::move(params.linear_in));
    if (!linear_in) return std::move(linear_in).error();
    // The GRU reads linear_in's hidden_size-wide output, so its input and hidden sizes are both
    // hidden_size.
    auto gru = layers::gru::Gru::create({.input_size = config.hidden_size,
                                         .hidden_size = config.hidden_size,
                                         .num_layers = config.num_layers,
                                         .bias = true,
                                         .batch_first = config.batch_first},
                                        std::move(params.gru));
    if (!gru) return std::move(gru).error();
    std::optional<GroupedLinear> linear_out;
    // Output weights supplied without output_size are neither checked nor used.
    if (config.output_size) {
        if (!params.linear_out) {
            return build_error("SqueezedGru is configured with an output layer but no weights were provided");
        }
        auto built = GroupedLinear::create(
            {.input_size = config.hidden_size, .output_size = *config.output_size, .groups = config.groups},
            std::move(*params.linear_out));
        if (!built) return std::move(built).error();
        linear_out.emplace(std::move(built).value());
    }
    return SqueezedGru(std::move(linear_in).value(), std::move(gru).value(), std::move(linear_out),
                       config.relu);
}

SqueezedGru::SqueezedGru(GroupedLinear linear_in, layers::gru::Gru gru,
                         std::optional<GroupedLinear> linear_out, bool relu)
    : linear_in_(std::move(linear_in)),
      gru_(std::move(gru)),
      linear_out_(std::move(linear_out)),
      relu_(relu),
      state_(zeros({gru_.config().num_layers, 1, gru_.config().hidden_size})) {}

Tensor SqueezedGru::forward(const Tensor& input, Arenas& arenas) {
    Tensor x = linear_in_.forward(input, arenas);
    if (relu_) activate(x, Activation::ReLU);
    // The state is lent to the GRU, which updates it in place and hands it back.
    layers::gru::GruOutput recurrent = gru_.forward(x, std::move(state_), arenas);
    // Storing the returned state keeps state_ current for the next call and for state().
    state_ = std::move(recurrent.state);
    x = std::move(recurrent.output);
    if (linear_out_) {
        x = linear_out_->forward(x, arenas);
        // The same relu_ flag applies after the output linear as after the input one.
        if (relu_) activate(x, Activation::ReLU);
    }
    return x;
}

void SqueezedGru::reset() {
    // Zeroing the existing buffer in place means reset allocates nothing.
    const std::span<float> values = state_.flat();
    std::fill(values.begin(), values.end(), 0.0f);
}

}  // namespace nerva::custom_layers::dfn
