#pragma once

#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/batch_norm.h"
#include "libs/nerva/layers/conv1d.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::titanet {

// Width of the attention inside the pooling layer.
inline constexpr size_t kAttentionChannels = 128;
// Floor of every variance the pooling takes a square root of.
inline constexpr float kPoolVarianceFloor = 1e-10f;

// Weights of the attentive statistics pooling.
struct AttentivePoolParams {
    layers::conv1d::Conv1dParams conv1;  // 3C -> A, pointwise
    layers::batch_norm::BatchNorm2dParams norm;
    layers::conv1d::Conv1dParams conv2;  // A -> C, pointwise
};

// Attentive statistics pooling over time: attention weights per channel and frame from the features and
// their global mean and deviation, then the weighted mean and deviation of every channel.
class AttentivePoolLayer {
  public:
    // Checks the weights against `channels` (C) and the attention width.
    static zav::Result<AttentivePoolLayer> create(size_t channels, AttentivePoolParams params);

    // x [C, T] -> [2C] (weighted means, then weighted deviations) from the heap arena.
    Tensor forward(const Tensor& x, Arenas& arenas) const;

  private:
    AttentivePoolLayer(size_t channels, Tensor conv1_weight, std::optional<Tensor> conv1_bias,
                       layers::batch_norm::BatchNorm1d norm, layers::conv1d::Conv1d conv2)
        : channels_(channels),
          conv1_weight_(std::move(conv1_weight)),
          conv1_bias_(std::move(conv1_bias)),
          norm_(std::move(norm)),
          conv2_(std::move(conv2)) {}

    size_t channels_;
    // [A, 3C]: columns 0..C read the features, C..2C their mean, 2C..3C their deviation.
    Tensor conv1_weight_;
    std::optional<Tensor> conv1_bias_;
    layers::batch_norm::BatchNorm1d norm_;
    layers::conv1d::Conv1d conv2_;
};

}  // namespace nerva::custom_layers::titanet
