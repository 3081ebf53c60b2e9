/*
 * Builds the TitaNet speaker-embedding network from a model record and runs it. create converts
 * every record tensor through one RecordConverter and checks the converter once, after all
 * conversions. It then builds the encoder, checks the filterbank, and builds the pooling layer,
 * the final batch norm and the 1x1 projection in that order, returning the first failure. forward
 * chains mel features, encoder, pooling, batch norm and projection inside one scope, then reshapes
 * the result and scales it to unit length with normalize_embedding.
 */
#include "libs/nerva/custom_layers/titanet/titanet.h"

#include <cmath>
#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/record_params.h"
#include "libs/nerva/custom_layers/titanet/mel_features.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::titanet {

namespace zm = zav::zavmodel;
using layers::batch_norm::BatchNorm1d;
using layers::conv1d::Conv1d;
using layers::conv1d::Conv1dParams;

namespace {

constexpr float kFinalNormEpsilon = 1e-5f;

// Conversion failures are kept inside `convert`, not returned here; the caller checks them all at
// once.
Conv1dParams conv1d(RecordConverter& convert, const zm::Conv1dParams& record) {
    return {convert.tensor(record.weight), convert.tensor(record.bias)};
}

// Sub-blocks missing from the record stay empty, and the residual is filled only when the record
// has one. Shape checks against the architecture happen later, in ConvAsrEncoder::create.
JasperBlockParams jasper_block(RecordConverter& convert, const zm::JasperBlockParams& record) {
    JasperBlockParams params{
        .sub_blocks = {},
        .squeeze_excite = {convert.linear(record.se_linear1), convert.linear(record.se_linear2)},
        .residual = std::nullopt};
    for (size_t i = 0; i < kMaxSubBlocks; ++i) {
        if (const auto& sub = record.sub_blocks[i]) {
            params.sub_blocks[i] =
                JasperConvBlockParams{conv1d(convert, sub->depthwise), conv1d(convert, sub->pointwise),
                                      convert.batch_norm(sub->norm)};
        }
    }
    if (record.residual) {
        params.residual = JasperResidualParams{conv1d(convert, record.residual->pointwise),
                                               convert.batch_norm(record.residual->norm)};
    }
    return params;
}

}  // namespace

zav::Result<TitaNet> TitaNet::create(const zm::TitaNetParams& params, size_t bins) {
    RecordConverter convert;
    Tensor mel_fb = convert.tensor(params.mel_fb);
    std::array<std::optional<JasperBlockParams>, kEncoderBlocks> blocks;
    for (size_t i = 0; i < kEncoderBlocks; ++i) {
        if (params.encoder.blocks[i]) blocks[i] = jasper_block(convert, *params.encoder.blocks[i]);
    }
    AttentivePoolParams pool{conv1d(convert, params.pool.conv1), convert.batch_norm(params.pool.norm),
                             conv1d(convert, params.pool.conv2)};
    const layers::batch_norm::BatchNorm2dParams final_norm = convert.batch_norm(params.final_norm);
    Conv1dParams final_conv = conv1d(convert, params.final_conv);
    // This one check covers every conversion above, because the converter keeps its error; no
    // failed tensor ever reaches a layer's create.
    if (!convert.ok()) return convert.error();

    auto encoder = ConvAsrEncoder::create(std::move(blocks));
    if (!encoder) return std::move(encoder).error();
    // mel_fb must have kMelBands rows and `bins` columns. For example, bins 33 needs an 80 x 33
    // matrix, and a call with bins 34 and the same record is refused with this message.
    if (!layers::is_matrix(mel_fb, kMelBands, bins))
        return build_error("TitaNet mel filterbank must be 80 x bins");
    auto pool_layer = AttentivePoolLayer::create(kEncoderOutputChannels, std::move(pool));
    if (!pool_layer) return std::move(pool_layer).error();
    // Pooling yields 2C values (the [2C, 1] shape in forward), so the final norm and the
    // projection both take 2 * kEncoderOutputChannels channels.
    auto norm = BatchNorm1d::create({.channels = 2 * kEncoderOutputChannels, .epsilon = kFinalNormEpsilon},
                                    final_norm);
    if (!norm) return std::move(norm).error();
    auto projection = Conv1d::create(
        {.in_channels = 2 * kEncoderOutputChannels, .out_channels = kEmbeddingLength, .kernel = 1},
        std::move(final_conv));
    if (!projection) return std::move(projection).error();
    return TitaNet(bins, std::move(mel_fb), std::move(encoder).value(), std::move(pool_layer).value(),
                   std::move(norm).value(), std::move(projection).value());
}

Tensor TitaNet::forward(const Tensor& planes, Arenas& arenas) const {
    Tensor embedding;
    {
        // features, encoded and pooled are scoped to this block, so they go out of scope before
        // the embedding is reshaped.
        const Tensor features = mel_features(planes, mel_fb_, arenas);
        const Tensor encoded = encoder_.forward(features, arenas);
        // unsqueeze adds a time axis of length one, giving [2C, 1], the channels-by-time layout
        // that the batch norm and the 1x1 conv take.
        const Tensor pooled = unsqueeze(pool_.forward(encoded, arenas), 1);  // [2C, 1]
        final_norm_.forward_in_place(pooled);
        embedding = final_conv_.forward(pooled, arenas);  // [E, 1]
    }
    // The projection gives [E, 1]. Reshaping to [1, 1, 1, E] and squeezing axis 0 twice leaves [1,
    // E]; with E = 192 that is [1, 192].
    embedding = reshape(std::move(embedding), {1, 1, 1, static_cast<int64_t>(kEmbeddingLength)});
    embedding = squeeze(squeeze(std::move(embedding), 0), 0);  // [1, E]
    // A failed tensor, such as one from an exhausted arena, is returned as is, so the caller still
    // sees the failure.
    if (embedding.ok()) normalize_embedding(embedding.flat());
    return embedding;
}

void normalize_embedding(std::span<float> values) {
    // Summing in double keeps large values finite. Two values of 3e38 give 1.8e77, which overflows
    // float but fits in double, so they are still normalised.
    double squares = 0.0;
    for (const float v : values) squares += static_cast<double>(v) * static_cast<double>(v);
    const double norm = std::sqrt(squares);
    // A zero, infinite or NaN norm leaves the values untouched rather than dividing by zero or
    // spreading NaN.
    if (norm == 0.0 || !std::isfinite(norm)) return;
    for (float& v : values) v = static_cast<float>(static_cast<double>(v) / norm);
}

}  // namespace nerva::custom_layers::titanet
