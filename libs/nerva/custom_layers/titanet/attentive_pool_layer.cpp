/*
 * Pools a [C, T] feature map over time into one [2C] vector of attention-weighted channel means
 * followed by weighted deviations. create checks the first convolution's weight as a flat A x 3C
 * matrix instead of building a layer for it, and builds the batch norm and the second convolution.
 * forward first takes the plain per-channel mean and deviation, then feeds them with the features
 * through conv1, ReLU, batch norm, tanh, conv2 and softmax to get per-frame weights, and pools x
 * with those weights.
 */
#include "libs/nerva/custom_layers/titanet/attentive_pool_layer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::titanet {

using layers::batch_norm::BatchNorm1d;
using layers::conv1d::Conv1d;

zav::Result<AttentivePoolLayer> AttentivePoolLayer::create(size_t channels, AttentivePoolParams params) {
    const size_t a = kAttentionChannels;
    // The first convolution is applied as three products, so its weight is checked here as an A x 3C
    // matrix instead of being handed to a convolution layer.
    const Tensor& w = params.conv1.weight;
    // Only the element count and the first dimension are checked, so any shape of 128 rows whose
    // remaining sizes multiply to 3C passes; for C = 3072 that means 128 x 9216 values.
    if (!w.ok() || !w.is_contiguous() || w.numel() != a * 3 * channels || w.dim(0) != a) {
        return build_error("AttentivePoolLayer first convolution must be 3C -> 128 pointwise");
    }
    if (params.conv1.bias && !layers::is_vector(*params.conv1.bias, a)) {
        return build_error("AttentivePoolLayer first convolution bias must have 128 values");
    }
    // The norm runs on conv1's output, so it is sized to the A attention channels, not to C.
    auto norm = BatchNorm1d::create({.channels = a, .epsilon = 1e-5f}, params.norm);
    if (!norm) return std::move(norm).error();
    auto conv2 =
        Conv1d::create({.in_channels = a, .out_channels = channels, .kernel = 1}, std::move(params.conv2));
    if (!conv2) return std::move(conv2).error();
    // The 4-D shape keeps the values in row-major A x 3C order with row stride 3C, which the gemm
    // calls in forward walk directly.
    Tensor weight = reshape(std::move(params.conv1.weight),
                            {1, 1, static_cast<int64_t>(a), static_cast<int64_t>(3 * channels)});
    return AttentivePoolLayer(channels, std::move(weight), std::move(params.conv1.bias),
                              std::move(norm).value(), std::move(conv2).value());
}

Tensor AttentivePoolLayer::forward(const Tensor& x, Arenas& arenas) const {
    const size_t c = channels_;
    const size_t a = kAttentionChannels;
    const size_t frames = x.dim(1);
    Tensor pooled = arenas.heap_tensor({2 * c});
    // Global statistics [2C]: the means, then the deviations.
    const Tensor global = arenas.stack_tensor({2 * c, 1});
    Tensor hidden = arenas.heap_tensor({a, frames});
    // A failed input or any buffer the arenas could not supply ends the call with a failed [2C]
    // tensor.
    if (!all_ok(x, pooled, global, hidden)) return Tensor::failed(pooled.shape());

    const auto t_count = static_cast<float>(frames);
    for (size_t ch = 0; ch < c; ++ch) {
        const float* row = x.data() + ch * frames;
        float sum = 0.0f;
        for (size_t t = 0; t < frames; ++t) sum += row[t];
        const float mean = sum / t_count;
        float squares = 0.0f;
        for (size_t t = 0; t < frames; ++t) squares += (row[t] - mean) * (row[t] - mean);
        global.data()[ch] = mean;
        // The deviation divides by T, not T - 1: a row [1, 3] gives mean 2, squares 2, variance 1
        // and deviation 1. The floor turns a constant channel's deviation into 1e-5 rather than 0.
        global.data()[c + ch] = std::sqrt(std::max(squares / t_count, kPoolVarianceFloor));
    }

    // conv1 over [x; mean repeated; deviation repeated] = W_x · x + (W_stats · stats + bias) on every frame,
    // so the 3C-row input is never built.
    const float* w = conv1_weight_.data();
    const auto row = static_cast<std::ptrdiff_t>(3 * c);
    const Tensor offset = arenas.stack_tensor({a, 1});
    // offset is taken after the first check, so it needs its own check.
    if (!offset.ok()) return Tensor::failed(pooled.shape());
    // Advancing the pointer by C and keeping the 3C row stride reads weight columns C..3C against
    // [means; deviations], giving one A-vector that is the same for every frame.
    gemm({w + c, a, 2 * c, row, 1}, {global.data(), 2 * c, 1, 1, 1}, {offset.data(), a, 1, 1, 1});
    gemm({w, a, c, row, 1}, {x.data(), c, frames, static_cast<std::ptrdiff_t>(frames), 1},
         {hidden.data(), a, frames, static_cast<std::ptrdiff_t>(frames), 1});
    // Adding the shared offset and the bias to every frame stands in for the statistics columns of
    // conv1 and for its bias.
    for (size_t i = 0; i < a; ++i) {
        const float shift = offset.data()[i] + (conv1_bias_ ? layers::vector_at(*conv1_bias_, i) : 0.0f);
        float* h = hidden.data() + i * frames;
        for (size_t t = 0; t < frames; ++t) h[t] += shift;
    }
    activate(hidden, Activation::ReLU);
    norm_.forward_in_place(hidden);
    activate(hidden, Activation::Tanh);
    const Tensor attention = conv2_.forward(hidden, arenas);  // [C, T]
    softmax(attention);
    // The single check after the conv2 and softmax chain is where a failed attention tensor stops
    // the pooling.
    if (!attention.ok()) return Tensor::failed(pooled.shape());

    // Unlike the global statistics, these sums carry no 1/T: each frame counts with its attention
    // weight alpha instead, and the variance is taken around the weighted mean.
    for (size_t ch = 0; ch < c; ++ch) {
        const float* alpha = attention.data() + ch * frames;
        const float* values = x.data() + ch * frames;
        float mean = 0.0f;
        for (size_t t = 0; t < frames; ++t) mean += alpha[t] * values[t];
        float variance = 0.0f;
        for (size_t t = 0; t < frames; ++t) variance += alpha[t] * (values[t] - mean) * (values[t] - mean);
        pooled.data()[ch] = mean;
        pooled.data()[c + ch] = std::sqrt(std::max(variance, kPoolVarianceFloor));
    }
    return pooled;
}

}  // namespace nerva::custom_layers::titanet
