#pragma once

#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::common {

// Configuration of a FilmFusion block.
struct FilmFusionConfig {
    size_t embedding_dim;
    // Absent: embedding_dim.
    std::optional<size_t> hidden_dim;
    // K, the number of modulated channels.
    size_t channels;
};

// The conditioner's two linear layers, embedding -> hidden and hidden -> 2·K.
struct FilmFusionParams {
    layers::linear::LinearParams linear1;
    layers::linear::LinearParams linear2;
};

// Feature-wise linear modulation: a conditioning vector (γ, β) computed from an embedding scales and
// shifts every frame of a feature sequence, y = (1 + γ)·x + β.
class FilmFusion {
  public:
    // Checks both layers against the configured sizes.
    static zav::Result<FilmFusion> create(const FilmFusionConfig& config, FilmFusionParams params);

    // g = Linear2(SiLU(Linear1(embedding))) for an embedding [B, E]: [B, 2·K] from the heap arena, γ in
    // the first K values of each row and β in the next K.
    Tensor conditioning(const Tensor& embedding, Arenas& arenas) const;
    // Modulates features [B, T, K] (any strides) in place with the conditioning of the same B rows.
    void modulate(const Tensor& features, const Tensor& conditioning) const;

    // E, the embedding length.
    size_t embedding_dim() const { return linear1_.input_size(); }
    // K, the modulated channels.
    size_t channels() const { return linear2_.output_size() / 2; }

  private:
    FilmFusion(layers::linear::Linear linear1, layers::linear::Linear linear2)
        : linear1_(std::move(linear1)), linear2_(std::move(linear2)) {}

    layers::linear::Linear linear1_;
    layers::linear::Linear linear2_;
};

}  // namespace nerva::custom_layers::common
