#pragma once

#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/packed/packed_rows.h"
#include "libs/nerva/packed/weight_precision.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::linear {

// Configuration of a Linear layer.
struct LinearConfig {
    size_t output_size;
    // How the weights are held for one-row products; absent: as ZAV_WEIGHT_PRECISION says at creation.
    std::optional<packed::WeightPrecision> precision;
};

// Weights of a Linear layer: `weight` is used as an input x output matrix (any strides), `bias` has
// output_size values.
struct LinearParams {
    Tensor weight;
    std::optional<Tensor> bias;
};

// y = x · weight (+ bias) over the last dimension of an input of 1 to 4 dimensions.
class Linear {
  public:
    // Checks the weights against the configuration and packs them for one-row products.
    static zav::Result<Linear> create(const LinearConfig& config, LinearParams params);

    // Output with the input's leading dimensions and output_size last, from the heap arena. A single row
    // (and every row with reduced-precision weights) is one pass over the packed weights, bias included;
    // several float32 rows go through `gemm`.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Features the input's last dimension must have.
    size_t input_size() const { return weight_.slots()[2]; }
    // Features of the output's last dimension.
    size_t output_size() const { return weight_.slots()[3]; }

    // How the weights are held.
    packed::WeightPrecision precision() const { return packed_.precision(); }

  private:
    Linear(LinearParams params, packed::PackedMatrix packed);

    Tensor weight_;
    std::optional<Tensor> bias_;
    packed::PackedMatrix packed_;
    packed::RowKernel kernel_;
};

}  // namespace nerva::layers::linear
