#pragma once

#include <cstddef>
#include <span>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/titanet/attentive_pool_layer.h"
#include "libs/nerva/custom_layers/titanet/conv_asr_encoder.h"
#include "libs/nerva/layers/batch_norm.h"
#include "libs/nerva/layers/conv1d.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::titanet {

// Length of a speaker embedding.
inline constexpr size_t kEmbeddingLength = 192;

// The speaker embedding network: log-mel features of a stretch of spectrum frames, five Jasper blocks,
// attentive statistics pooling, a batch norm and a projection to 192 values, scaled to unit length. The
// architecture is fixed; the record holds the weights.
class TitaNet {
  public:
    // Builds the network for frames of `bins` bins (weights stay views into the model). Every record that
    // does not fit the architecture is an internal error carrying the block's message; nothing aborts.
    static zav::Result<TitaNet> create(const zav::zavmodel::TitaNetParams& params, size_t bins);

    // planes [2, bins, T] (real plane, imaginary plane, oldest frame first; T >= 1) -> the embedding
    // [1, 192] from the heap arena: unit length when its raw norm is non-zero and finite, else as computed.
    Tensor forward(const Tensor& planes, Arenas& arenas) const;

    // Bins of a frame.
    size_t bins() const { return bins_; }

  private:
    TitaNet(size_t bins, Tensor mel_fb, ConvAsrEncoder encoder, AttentivePoolLayer pool,
            layers::batch_norm::BatchNorm1d final_norm, layers::conv1d::Conv1d final_conv)
        : bins_(bins),
          mel_fb_(std::move(mel_fb)),
          encoder_(std::move(encoder)),
          pool_(std::move(pool)),
          final_norm_(std::move(final_norm)),
          final_conv_(std::move(final_conv)) {}

    size_t bins_;
    Tensor mel_fb_;
    ConvAsrEncoder encoder_;
    AttentivePoolLayer pool_;
    layers::batch_norm::BatchNorm1d final_norm_;
    layers::conv1d::Conv1d final_conv_;
};

// Scales `values` to unit Euclidean length, the norm and the division in double precision; leaves them
// unchanged when the norm is zero or not finite.
void normalize_embedding(std::span<float> values);

}  // namespace nerva::custom_layers::titanet
