/*
 * Layer normalisation over the last dimension. create accepts the optional γ and β only as vectors
 * of config.size values. forward walks every run along the last dimension of a strided input and
 * writes a new contiguous tensor in the heap arena. Each run takes three passes: one for the mean,
 * one for the biased variance, and one that normalises and applies γ and β.
 */
#include "libs/nerva/layers/layer_norm.h"

#include <cmath>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/strided.h"

namespace nerva::layers::layer_norm {

zav::Result<LayerNorm> LayerNorm::create(const LayerNormConfig& config, LayerNormParams params) {
    // Either parameter may be absent; any present one must hold exactly size values, with any
    // stride.
    if ((params.weight && !is_vector(*params.weight, config.size)) ||
        (params.bias && !is_vector(*params.bias, config.size))) {
        return zav::Error{zav::ErrorKind::Internal, "LayerNorm parameters must have one value per feature"};
    }
    return LayerNorm(config, std::move(params));
}

LayerNorm::LayerNorm(const LayerNormConfig& config, LayerNormParams params)
    : config_(config), weight_(std::move(params.weight)), bias_(std::move(params.bias)) {}

Tensor LayerNorm::forward(const Tensor& input, Arenas& arenas) const {
    const size_t n = config_.size;
    // Only the last dimension is checked; leading dimensions may be anything.
    ZAV_CHECK(input.dim(input.ndim() - 1) == n, "LayerNorm input size does not match its configuration");
    Tensor output = arenas.heap_tensor(input.shape());
    // A failed heap allocation, or a failed input, gives a failed tensor of the input's shape, and
    // nothing is written.
    if (!all_ok(input, output)) return Tensor::failed(input.shape());
    // step is the stride between neighbouring features of a run, so non-contiguous last dimensions
    // are read correctly.
    const std::ptrdiff_t step = input.slot_strides()[3];
    const float* src = input.data();
    float* dst = output.data();
    // The output is contiguous, so its runs follow one another.
    for_each_run(input.slots(), input.slot_strides(), [&](std::ptrdiff_t o) {
        const float* x = src + o;
        float sum = 0.0f;
        for (size_t i = 0; i < n; ++i) sum += x[static_cast<std::ptrdiff_t>(i) * step];
        const float mean = sum / static_cast<float>(n);
        float squares = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const float d = x[static_cast<std::ptrdiff_t>(i) * step] - mean;
            squares += d * d;
        }
        // Example: x = {1, 2, 3} gives mean 2, squares 2 and variance 2/3, so deviation ≈ 0.8165
        // and y ≈ {-1.2247, 0, 1.2247}. For a constant run, epsilon keeps the divisor at sqrt(ε)
        // instead of zero.
        const float deviation = std::sqrt(squares / static_cast<float>(n) + config_.epsilon);
        for (size_t i = 0; i < n; ++i) {
            float y = (x[static_cast<std::ptrdiff_t>(i) * step] - mean) / deviation;
            if (weight_) y *= vector_at(*weight_, i);
            if (bias_) y += vector_at(*bias_, i);
            dst[i] = y;
        }
        // Runs are visited in the output's row order, so each run's results start right after the
        // previous n.
        dst += n;
    });
    return output;
}

}  // namespace nerva::layers::layer_norm
