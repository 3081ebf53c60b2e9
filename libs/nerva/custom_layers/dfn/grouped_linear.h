#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/packed/packed_rows.h"
#include "libs/nerva/packed/weight_precision.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// The weight record holds eight groups.
inline constexpr size_t kMaxLinearGroups = 8;

// Configuration of a GroupedLinear layer.
struct GroupedLinearConfig {
    size_t input_size;
    size_t output_size;
    // 1 to 8; must divide both sizes.
    size_t groups;
    // How the weights are held for one-row products; absent: as ZAV_WEIGHT_PRECISION says at creation.
    std::optional<packed::WeightPrecision> precision;
};

// Per-group weights (input/groups x output/groups) and optional biases; slots at or beyond `groups`
// are ignored.
struct GroupedLinearParams {
    std::array<std::optional<layers::linear::LinearParams>, kMaxLinearGroups> groups;
};

// A block-diagonal linear layer: the input's last axis is cut into `groups` consecutive slices, slice g
// goes through group g's matrix (and bias) and lands in output columns [g·out/groups, (g+1)·out/groups).
class GroupedLinear {
  public:
    // Refuses 0 or more than 8 groups, groups that do not divide the sizes, a missing group
    // ("Params should exist") and weights of the wrong shape.
    static zav::Result<GroupedLinear> create(const GroupedLinearConfig& config, GroupedLinearParams params);

    // [N, in] (any strides) or [B, T, in] -> [N, out] or [B, T, out] from the heap arena. A single row
    // (and every row with reduced-precision weights) goes through the packed weights, bias included;
    // several float32 rows through `gemm`.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Features of the input's last axis.
    size_t input_size() const { return input_size_; }
    // Features of the output's last axis.
    size_t output_size() const { return output_size_; }
    // How the weights are held.
    packed::WeightPrecision precision() const { return precision_; }

  private:
    struct Group {
        Tensor weight;
        std::optional<Tensor> bias;
        packed::PackedMatrix packed;
    };
    GroupedLinear(size_t input_size, size_t output_size, std::vector<Group> groups,
                  packed::WeightPrecision precision);

    size_t input_size_;
    size_t output_size_;
    std::vector<Group> groups_;
    packed::WeightPrecision precision_;
    packed::RowKernel kernel_;
};

}  // namespace nerva::custom_layers::dfn
