#pragma once

#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::layers::linear {

// Configuration of a Linear layer.
struct LinearConfig {
    size_t output_size;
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
    // Checks the weights against the configuration.
    static zav::Result<Linear> create(const LinearConfig& config, LinearParams params);

    // Output with the input's leading dimensions and output_size last, from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Features the input's last dimension must have.
    size_t input_size() const { return weight_.slots()[2]; }
    // Features of the output's last dimension.
    size_t output_size() const { return weight_.slots()[3]; }

  private:
    explicit Linear(LinearParams params);

    Tensor weight_;
    std::optional<Tensor> bias_;
};

}  // namespace nerva::layers::linear
