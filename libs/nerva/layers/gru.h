#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/packed/packed_rows.h"
#include "libs/nerva/packed/weight_precision.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::gru {

// The parameter record has four layer slots.
inline constexpr size_t kMaxGruLayers = 4;

// Configuration of a GRU.
struct GruConfig {
    size_t input_size;
    size_t hidden_size;
    size_t num_layers = 1;
    // Biases are required when set; biases present without it are still used.
    bool bias = true;
    // Three-dimensional inputs are [batch, time, features] when set, [time, batch, features] otherwise.
    bool batch_first = false;
    // How the weights are held for the one-row steps; absent: as ZAV_WEIGHT_PRECISION says at creation.
    std::optional<packed::WeightPrecision> precision;
};

// Weights of one GRU layer; gate blocks r, z, n occupy columns [0, H), [H, 2H), [2H, 3H).
struct GruLayerParams {
    Tensor weight_ih;               // layer input x 3H, any strides
    Tensor weight_hh;               // H x 3H, any strides
    std::optional<Tensor> bias_ih;  // 3H values
    std::optional<Tensor> bias_hh;  // 3H values
};

// Weights of a GRU: layer l uses slot l.
struct GruParams {
    std::array<std::optional<GruLayerParams>, kMaxGruLayers> layers;
};

// Result of a forward call: the last layer's output sequence and the final hidden state of every layer.
struct GruOutput {
    Tensor output;
    Tensor state;
};

// Multi-layer GRU; the hidden state is carried between calls by the caller.
class Gru {
  public:
    // Checks the configuration and every configured layer's weights, and packs them for one-row steps.
    static zav::Result<Gru> create(const GruConfig& config, GruParams params);

    // Runs the input ([T, input], or [B, T, input] / [T, B, input] by the batch-first flag) through
    // every layer. `state` is a contiguous tensor of num_layers x B x H values (layer-major), updated in
    // place and handed back in the result; without one a zero state is taken from the scratch arena.
    // The output has the input's layout with H features, from the heap arena.
    GruOutput forward(const Tensor& input, std::optional<Tensor> state, Arenas& arenas) const;

    // The configuration the layer was built with.
    const GruConfig& config() const { return config_; }
    // How the weights are held.
    packed::WeightPrecision precision() const { return precision_; }

  private:
    Gru(const GruConfig& config, GruParams params, packed::WeightPrecision precision);
    // Both products of every step through `gemm` on the weights as given (float32, several batch rows).
    void run_layer_gemm(const GruLayerParams& layer, const Tensor& input, size_t batch, size_t steps,
                        float* h, const Tensor& output, const Tensor& gi, const Tensor& gh) const;
    // One fused pass over the packed weights per step and batch row.
    void run_layer_rows(size_t l, const Tensor& input, size_t batch, size_t steps, float* h,
                        const Tensor& output, float* staging) const;

    GruConfig config_;
    GruParams params_;
    packed::WeightPrecision precision_;
    packed::RowKernel kernel_;
    std::array<std::optional<packed::PackedGruLayer>, kMaxGruLayers> packed_;
};

}  // namespace nerva::layers::gru
