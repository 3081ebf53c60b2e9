#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/linear.h"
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

    // [N, in] (any strides) or [B, T, in] -> [N, out] or [B, T, out] from the heap arena.
    Tensor forward(const Tensor& input, Arenas& arenas) const;

    // Features of the input's last axis.
    size_t input_size() const { return input_size_; }
    // Features of the output's last axis.
    size_t output_size() const { return output_size_; }

  private:
    struct Group {
        Tensor weight;
        std::optional<Tensor> bias;
    };
    GroupedLinear(size_t input_size, size_t output_size, std::vector<Group> groups);

    size_t input_size_;
    size_t output_size_;
    std::vector<Group> groups_;
};

}  // namespace nerva::custom_layers::dfn
