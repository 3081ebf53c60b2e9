/*
 * Implements FiLM conditioning: create() builds two Linear layers, embedding→hidden and
 * hidden→2·channels, and checks that their input sizes chain. hidden defaults to the embedding
 * size. conditioning() maps a [batch, embedding_dim] embedding through the first layer, SiLU and
 * the second layer to a [batch, 2K] tensor. modulate() then scales and shifts a [B, T, K] feature
 * tensor in place by that tensor's first and second K columns.
 */
#include "libs/nerva/custom_layers/common/film_fusion.h"

#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/build_error.h"

namespace nerva::custom_layers::common {

using layers::linear::Linear;

zav::Result<FilmFusion> FilmFusion::create(const FilmFusionConfig& config, FilmFusionParams params) {
    // Without hidden_dim, the hidden layer has as many units as the embedding.
    const size_t hidden = config.hidden_dim.value_or(config.embedding_dim);
    auto linear1 = Linear::create({.output_size = hidden}, std::move(params.linear1));
    if (!linear1) return std::move(linear1).error();
    auto linear2 = Linear::create({.output_size = 2 * config.channels}, std::move(params.linear2));
    if (!linear2) return std::move(linear2).error();
    // The linear records set their own input sizes, so this check ties them to the configured
    // embedding and hidden dims.
    if (linear1->input_size() != config.embedding_dim || linear2->input_size() != hidden) {
        return build_error("FilmFusion linear layers do not match the embedding and hidden sizes");
    }
    return FilmFusion(std::move(linear1).value(), std::move(linear2).value());
}

Tensor FilmFusion::conditioning(const Tensor& embedding, Arenas& arenas) const {
    ZAV_CHECK(embedding.ndim() == 2, "a speaker embedding is [batch, embedding_dim]");
    const Tensor hidden = linear1_.forward(embedding, arenas);
    // SiLU is applied in place on the hidden tensor before the second layer.
    activate(hidden, Activation::SiLU);
    return linear2_.forward(hidden, arenas);
}

void FilmFusion::modulate(const Tensor& features, const Tensor& conditioning) const {
    ZAV_CHECK(features.ndim() == 3 && conditioning.ndim() == 2, "FiLM modulates [B, T, K] by [B, 2K]");
    const size_t batch = features.dim(0);
    const size_t frames = features.dim(1);
    const size_t k = channels();
    ZAV_CHECK(features.dim(2) == k && conditioning.dim(0) == batch && conditioning.dim(1) == 2 * k,
              "FiLM features and conditioning do not match");
    // A failed input leaves the features unchanged.
    if (!all_ok(features, conditioning)) return;
    const SlotStrides& x = features.slot_strides();
    const SlotStrides& g = conditioning.slot_strides();
    for (size_t b = 0; b < batch; ++b) {
        // The code takes conditioning's batch stride as g[2] and its channel stride as g[3], and
        // features' batch, frame and channel strides as x[1], x[2] and x[3].
        const float* gamma = conditioning.data() + static_cast<std::ptrdiff_t>(b) * g[2];
        // beta starts K channel steps after gamma in the same conditioning row.
        const float* beta = gamma + static_cast<std::ptrdiff_t>(k) * g[3];
        for (size_t t = 0; t < frames; ++t) {
            float* row = features.data() + static_cast<std::ptrdiff_t>(b) * x[1] +
                         static_cast<std::ptrdiff_t>(t) * x[2];
            if (x[3] == 1 && g[3] == 1) {
                // Unit strides: a flat loop the compiler vectorises.
                for (size_t c = 0; c < k; ++c) row[c] = (1.0f + gamma[c]) * row[c] + beta[c];
            } else {
                // The general path applies the same formula through the channel strides of both
                // tensors.
                for (size_t c = 0; c < k; ++c) {
                    const auto ci = static_cast<std::ptrdiff_t>(c);
                    float& v = row[ci * x[3]];
                    v = (1.0f + gamma[ci * g[3]]) * v + beta[ci * g[3]];
                }
            }
        }
    }
}

}  // namespace nerva::custom_layers::common
