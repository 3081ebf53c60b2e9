#pragma once

#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/dfn/grouped_linear.h"
#include "libs/nerva/layers/gru.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// Configuration of a SqueezedGru block.
struct SqueezedGruConfig {
    size_t input_size;
    size_t hidden_size;
    // Absent: no output layer.
    std::optional<size_t> output_size;
    // GRU layers, 1 to 4.
    size_t num_layers;
    // Groups of the grouped linears.
    size_t groups;
    // [B, T, features] when set, [T, B, features] otherwise.
    bool batch_first = true;
    // ReLU after each grouped linear.
    bool relu = true;
};

// Weights of a SqueezedGru block.
struct SqueezedGruParams {
    GroupedLinearParams linear_in;
    layers::gru::GruParams gru;
    std::optional<GroupedLinearParams> linear_out;
};

// A grouped linear input -> hidden, a multi-layer GRU hidden -> hidden with biases, and an optional
// grouped linear hidden -> output; the GRU's hidden state is carried from call to call.
class SqueezedGru {
  public:
    // Builds the layers and a zero hidden state for one batch row (configuration time: allocates).
    static zav::Result<SqueezedGru> create(const SqueezedGruConfig& config, SqueezedGruParams params);

    // [1, T, input] -> [1, T, output or hidden] from the heap arena; advances the hidden state.
    Tensor forward(const Tensor& input, Arenas& arenas);
    // Sets the hidden state to zeros.
    void reset();

    // The hidden state, num_layers x 1 x hidden values.
    const Tensor& state() const { return state_; }

  private:
    SqueezedGru(GroupedLinear linear_in, layers::gru::Gru gru, std::optional<GroupedLinear> linear_out,
                bool relu);

    GroupedLinear linear_in_;
    layers::gru::Gru gru_;
    std::optional<GroupedLinear> linear_out_;
    bool relu_;
    Tensor state_;
};

}  // namespace nerva::custom_layers::dfn
