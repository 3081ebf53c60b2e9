#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::batch_norm {

// Configuration of a batch normalisation layer.
struct BatchNormConfig {
    size_t channels;
    float epsilon = 1e-5f;
};

// Inference statistics of a batch normalisation layer, one value per channel each.
struct BatchNorm2dParams {
    Tensor weight;        // γ
    Tensor bias;          // β
    Tensor running_mean;  // μ
    Tensor running_var;   // σ²
};

// Input layouts of the two batch normalisation layers.
enum class BatchNormInput {
    Sequence,  // [C, L] or [N, C, L]
    Image,     // [N, C, H, W]
};

// Batch normalisation in inference form: per channel y = x · s + b with s = γ / sqrt(σ² + ε) and
// b = β − μ · s, the statistics used as stored.
template <BatchNormInput kInput>
class BatchNorm {
  public:
    // Checks the statistics against the configuration and computes s and b.
    static zav::Result<BatchNorm> create(const BatchNormConfig& config, const BatchNorm2dParams& params);

    // Normalised copy from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;
    // Normalises in place.
    void forward_in_place(const Tensor& t) const;

    // s, one per channel.
    std::span<const float> scale() const { return scale_; }
    // b, one per channel.
    std::span<const float> shift() const { return shift_; }

  private:
    BatchNorm(std::vector<float> scale, std::vector<float> shift)
        : scale_(std::move(scale)), shift_(std::move(shift)) {}
    void apply(const Tensor& src, const Tensor& dst) const;

    std::vector<float> scale_;
    std::vector<float> shift_;
};

// Batch normalisation over [C, L] or [N, C, L].
using BatchNorm1d = BatchNorm<BatchNormInput::Sequence>;
// Batch normalisation over [N, C, H, W].
using BatchNorm2d = BatchNorm<BatchNormInput::Image>;

extern template class BatchNorm<BatchNormInput::Sequence>;
extern template class BatchNorm<BatchNormInput::Image>;

}  // namespace nerva::layers::batch_norm
