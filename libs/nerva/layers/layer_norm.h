#pragma once

#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::layer_norm {

// Configuration of a LayerNorm: the normalised length and epsilon.
struct LayerNormConfig {
    size_t size;
    float epsilon = 1e-5f;
};

// Optional affine parameters of a LayerNorm, `size` values each.
struct LayerNormParams {
    std::optional<Tensor> weight;  // γ
    std::optional<Tensor> bias;    // β
};

// Normalises each run along the last dimension: y = (x − mean) / sqrt(var + ε) · γ + β with the biased
// variance computed in a second pass.
class LayerNorm {
  public:
    // Checks the parameters against the configuration.
    static zav::Result<LayerNorm> create(const LayerNormConfig& config, LayerNormParams params);

    // Normalised copy of an input of any dimension count, from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

  private:
    LayerNorm(const LayerNormConfig& config, LayerNormParams params);

    LayerNormConfig config_;
    std::optional<Tensor> weight_;
    std::optional<Tensor> bias_;
};

}  // namespace nerva::layers::layer_norm
