/*
 * Builds and runs the attention pooling head. create converts the records into a layer norm, a
 * one-output score layer, up to kMaxHiddenLayers hidden linear layers and an output layer, and
 * checks that each weight's input width matches the width feeding it. forward layer-norms [B, T,
 * D], scores each time step, divides the scores by the temperature, softmaxes them and takes the
 * weighted sum of the normed features to get [B, D]. It then runs the hidden layers in slot order
 * with the hidden activation, and the output layer with the output activation.
 */
#include "libs/nerva/custom_layers/analysis/attention_pool.h"

#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/record_params.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::analysis {

namespace zm = zav::zavmodel;
using layers::layer_norm::LayerNorm;
using layers::linear::Linear;

namespace {

// Epsilon of the head's layer norm.
constexpr float kNormEpsilon = 1e-5f;

// A linear layer `in` -> `out` from its record, refused when the weight is not in x out.
zav::Result<Linear> linear_of(RecordConverter& convert, const zm::LinearParams& record, size_t in, size_t out,
                              const char* name) {
    // A failed conversion is held by the shared converter, so ok() is checked before the params
    // are handed to Linear::create.
    auto params = convert.linear(record);
    if (!convert.ok()) return convert.error();
    // Only the output size is given; the input size comes from the weight itself, which is why it
    // is compared with `in` afterwards.
    auto built = Linear::create({.output_size = out}, std::move(params));
    if (!built) return std::move(built).error();
    if (built->input_size() != in)
        return build_error(std::string(name) + " weight does not fit its input width");
    return built;
}

}  // namespace

zav::Result<AttentionPool> AttentionPool::create(const zm::AttentionPoolConfig& config,
                                                 const zm::AttentionPoolParams& params, size_t width,
                                                 size_t outputs) {
    // Zero widths are refused before any record is read.
    if (width == 0 || outputs == 0) return build_error("AttentionPool widths must be positive");
    RecordConverter convert;
    layers::layer_norm::LayerNormParams norm_params{convert.tensor(params.norm_weight),
                                                    convert.tensor(params.norm_bias)};
    if (!convert.ok()) return convert.error();
    auto norm = LayerNorm::create({.size = width, .epsilon = kNormEpsilon}, std::move(norm_params));
    if (!norm) return std::move(norm).error();
    auto score = linear_of(convert, params.score, width, 1, "AttentionPool score");
    if (!score) return std::move(score).error();

    std::array<std::optional<Linear>, kMaxHiddenLayers> hidden;
    // The width feeding the next layer: D for the first hidden layer, then each hidden layer's
    // size, and finally the output layer's input width.
    size_t previous = width;
    bool ended = false;
    for (size_t i = 0; i < kMaxHiddenLayers; ++i) {
        const std::optional<uint64_t>& size = config.hidden_dims[i];
        const std::optional<zm::LinearParams>& record = params.hidden[i];
        // An empty slot marks the end of the hidden layers. With slots (64, empty, 32), slot 1
        // sets ended and slot 2 then fails with "Expected hidden layer".
        if (!size && !record) {
            ended = true;
            continue;
        }
        if (!size) return build_error("Expected layer config");
        if (!record) return build_error("Expected params");
        // Hidden layers come in order: forward runs them until the first empty slot.
        if (ended) return build_error("Expected hidden layer");
        auto layer =
            linear_of(convert, *record, previous, static_cast<size_t>(*size), "AttentionPool hidden");
        if (!layer) return std::move(layer).error();
        hidden[i].emplace(std::move(layer).value());
        previous = static_cast<size_t>(*size);
    }
    // With no hidden layers, previous is still D, so the output weight must be D wide; hidden
    // sizes 64 then 32 make it 32 wide.
    auto output = linear_of(convert, params.output, previous, outputs, "AttentionPool output");
    if (!output) return std::move(output).error();
    return AttentionPool(width, std::move(norm).value(), std::move(score).value(), std::move(hidden),
                         std::move(output).value(), config.temperature,
                         activation_of(config.hidden_activation), activation_of(config.output_activation));
}

AttentionPool::AttentionPool(size_t width, LayerNorm norm, Linear score,
                             std::array<std::optional<Linear>, kMaxHiddenLayers> hidden, Linear output,
                             float temperature, Activation hidden_activation, Activation output_activation)
    : width_(width),
      norm_(std::move(norm)),
      score_(std::move(score)),
      hidden_(std::move(hidden)),
      output_(std::move(output)),
      temperature_(temperature),
      hidden_activation_(hidden_activation),
      output_activation_(output_activation) {}

Tensor AttentionPool::forward(const Tensor& x, Arenas& arenas) const {
    // Both the rank and the last axis are checked, because the layer norm and the pooled buffer
    // are sized by width_.
    ZAV_CHECK(x.ndim() == 3 && x.dim(2) == width_, "AttentionPool reads [B, T, D]");
    const size_t batch = x.dim(0);
    const size_t steps = x.dim(1);
    const Tensor y = norm_.forward(x, arenas);
    // pooled is [B, 1, D], the product of weights [B, 1, T] and y [B, T, D].
    Tensor pooled = arenas.heap_tensor({batch, 1, width_});
    {
        // Scores [B, T, 1] read as [B, 1, T]: one softmax run per batch row.
        const Tensor scores = score_.forward(y, arenas);
        const Tensor weights =
            reshape(scores.borrow(), {1, static_cast<int64_t>(batch), 1, static_cast<int64_t>(steps)});
        // The scores are scaled only when the reshape yields a valid tensor. A temperature of 2
        // halves every score, which flattens the softmax.
        if (weights.ok()) {
            for (float& s : weights.flat()) s /= temperature_;
        }
        softmax(weights);
        // Dropping the leading 1 gives [B, 1, T], and the batched product with y writes the
        // weighted sum over time into pooled.
        matmul(squeeze(weights.borrow(), 0), y, pooled);
    }
    // [B, 1, D] -> [B, D], the input of the perceptron.
    Tensor p = squeeze(std::move(pooled), 1);
    for (const std::optional<Linear>& layer : hidden_) {
        // Stops at the first empty slot; create guarantees that no filled slot follows one.
        if (!layer) break;
        p = layer->forward(p, arenas);
        activate(p, hidden_activation_);
    }
    p = output_.forward(p, arenas);
    activate(p, output_activation_);
    return p;
}

}  // namespace nerva::custom_layers::analysis
