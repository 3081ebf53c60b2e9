#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/layer_norm.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::analysis {

// The record holds at most three hidden layers per head.
inline constexpr size_t kMaxHiddenLayers = zav::zavmodel::kAttentionHiddenSlots;

// A pooling head of the analysis networks: attention over time of layer-normed features, then a small
// perceptron. Reads [B, T, D] and yields [B, k].
class AttentionPool {
  public:
    // Builds the head for input width `width` and `outputs` results. Fails (build error) when a hidden
    // layer has a width but no weights ("Expected params"), weights but no width ("Expected layer
    // config"), when the hidden layers have a hole, or when a weight does not fit its width.
    static zav::Result<AttentionPool> create(const zav::zavmodel::AttentionPoolConfig& config,
                                             const zav::zavmodel::AttentionPoolParams& params, size_t width,
                                             size_t outputs);

    // [B, k] from the heap arena for x [B, T, D] (T at least 1).
    Tensor forward(const Tensor& x, Arenas& arenas) const;

    // D, the input width.
    size_t width() const { return width_; }
    // k, the outputs per batch row.
    size_t outputs() const { return output_.output_size(); }

  private:
    AttentionPool(size_t width, layers::layer_norm::LayerNorm norm, layers::linear::Linear score,
                  std::array<std::optional<layers::linear::Linear>, kMaxHiddenLayers> hidden,
                  layers::linear::Linear output, float temperature, Activation hidden_activation,
                  Activation output_activation);

    size_t width_;
    layers::layer_norm::LayerNorm norm_;
    layers::linear::Linear score_;
    std::array<std::optional<layers::linear::Linear>, kMaxHiddenLayers> hidden_;
    layers::linear::Linear output_;
    float temperature_;
    Activation hidden_activation_;
    Activation output_activation_;
};

}  // namespace nerva::custom_layers::analysis
