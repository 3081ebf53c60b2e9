/*
 * Implements the grouped (block-diagonal) linear layer. create validates the group count and each
 * group's shapes. It then packs every weight together with its bias at the resolved precision and
 * keeps the original tensors for the gemm path. forward views the input as a rows x input_size
 * matrix, gathering a 3-D input into a contiguous stack copy when its rows do not fold. One row,
 * or any reduced precision, goes through the packed per-group row products. Several float32 rows
 * use one gemm per group plus an explicit bias add.
 */
#include "libs/nerva/custom_layers/dfn/grouped_linear.h"

#include <string>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

zav::Result<GroupedLinear> GroupedLinear::create(const GroupedLinearConfig& config,
                                                 GroupedLinearParams params) {
    const size_t g = config.groups;
    // g is checked for zero before the modulo below, and against 8 before the loop indexes the
    // eight-slot params array.
    if (g == 0) return build_error("GroupedLinear needs at least one group");
    if (g > kMaxLinearGroups) return build_error("GroupedLinear supports at most 8 groups");
    if (config.input_size % g != 0 || config.output_size % g != 0) {
        return build_error("GroupedLinear groups must divide the input and output sizes");
    }
    // For example, 16 in and 8 out over 8 groups gives 2 x 1 per group.
    const size_t in = config.input_size / g;
    const size_t out = config.output_size / g;
    const packed::WeightPrecision precision = packed::resolve_weight_precision(config.precision);
    std::vector<Group> groups;
    groups.reserve(g);
    for (size_t i = 0; i < g; ++i) {
        // Only slots 0 to g − 1 are read, so filled slots beyond the group count never matter.
        if (!params.groups[i]) return build_error("Params should exist");
        layers::linear::LinearParams& p = *params.groups[i];
        if (!layers::is_matrix(p.weight, in, out)) {
            return build_error("GroupedLinear weight of group " + std::to_string(i) + " must be " +
                               std::to_string(in) + " x " + std::to_string(out));
        }
        if (p.bias && !layers::is_vector(*p.bias, out)) {
            return build_error("GroupedLinear bias of group " + std::to_string(i) + " must have " +
                               std::to_string(out) + " values");
        }
        std::vector<float> bias;
        if (p.bias) {
            // The bias is copied through vector_at so that a strided bias becomes a plain vector
            // for packing.
            for (size_t j = 0; j < out; ++j) bias.push_back(layers::vector_at(*p.bias, j));
        }
        // The packed matrix carries the bias, so the packed path in forward needs no separate bias
        // step.
        packed::PackedMatrix packed = packed::PackedMatrix::pack(const_matrix(p.weight), bias, precision);
        // The original weight and bias are kept because the several-row float32 path multiplies
        // them directly.
        groups.push_back({std::move(p.weight), std::move(p.bias), std::move(packed)});
    }
    return GroupedLinear(config.input_size, config.output_size, std::move(groups), precision);
}

GroupedLinear::GroupedLinear(size_t input_size, size_t output_size, std::vector<Group> groups,
                             packed::WeightPrecision precision)
    : input_size_(input_size),
      output_size_(output_size),
      groups_(std::move(groups)),
      precision_(precision),
      kernel_(packed::default_row_kernel(precision)) {}

Tensor GroupedLinear::forward(const Tensor& input, Arenas& arenas) const {
    const size_t nd = input.ndim();
    ZAV_CHECK(nd == 2 || nd == 3, (std::to_string(nd) + "-dimensional inputs are not supported").c_str());
    ZAV_CHECK(input.dim(nd - 1) == input_size_, "GroupedLinear input size does not match its weights");
    Tensor output = nd == 2 ? arenas.heap_tensor({input.dim(0), output_size_})
                            : arenas.heap_tensor({input.dim(0), input.dim(1), output_size_});
    // A 3-D input is read as its flattened 2-D view; one whose rows do not line up is gathered first.
    Tensor gathered;
    ConstMatrix x{};
    // For [B, T, in] this is B·T rows.
    const size_t rows = input.numel() / input_size_;
    if (nd == 2) {
        x = const_matrix(input);
    } else if (input.dim(0) == 1 ||
               input.stride(0) == input.stride(1) * static_cast<std::ptrdiff_t>(input.dim(1))) {
        x = {input.data(), rows, input_size_, input.stride(1), input.stride(2)};
    } else {
        // Otherwise the input is copied into a contiguous stack tensor whose row stride is
        // input_size.
        gathered = arenas.stack_tensor(input.shape());
        copy(input, gathered);
        x = {gathered.data(), rows, input_size_, static_cast<std::ptrdiff_t>(input_size_), 1};
        // x is set before this check, but it is only read after the check passes.
        if (!gathered.ok()) return Tensor::failed(output.shape());
    }
    if (!all_ok(input, output)) return Tensor::failed(output.shape());

    const size_t g = groups_.size();
    const size_t in = input_size_ / g;
    const size_t out = output_size_ / g;
    const auto row_stride = static_cast<std::ptrdiff_t>(output_size_);
    // The packed path covers a single row at any precision and every row when the weights are not
    // float32.
    if (rows == 1 || precision_ != packed::WeightPrecision::Float32) {
        Tensor staging;
        // A scratch row of padded_rows(in) floats is taken only when row_needs_staging reports
        // that this column stride and slice length need one.
        if (packed::row_needs_staging(x.col_stride, in)) {
            staging = arenas.stack_tensor({packed::padded_rows(in)});
            if (!staging.ok()) return Tensor::failed(output.shape());
        }
        for (size_t r = 0; r < rows; ++r) {
            const float* row = x.data + static_cast<std::ptrdiff_t>(r) * x.row_stride;
            for (size_t i = 0; i < g; ++i) {
                // Group i reads input columns i·in to (i+1)·in − 1 of the row.
                const float* slice = row + static_cast<std::ptrdiff_t>(i * in) * x.col_stride;
                groups_[i].packed.multiply(
                    packed::padded_row(slice, x.col_stride, in, {staging.data(), staging.len()}),
                    {output.data() + r * output_size_ + i * out, out}, kernel_);
            }
        }
        return output;
    }
    // For several float32 rows, each group does one gemm over all rows into its column block, with
    // output_size as the row stride.
    for (size_t i = 0; i < g; ++i) {
        const ConstMatrix slice{x.data + static_cast<std::ptrdiff_t>(i * in) * x.col_stride, rows, in,
                                x.row_stride, x.col_stride};
        float* y = output.data() + i * out;
        gemm(slice, const_matrix(groups_[i].weight), {y, rows, out, row_stride, 1});
        // gemm leaves the bias out here, so it is added row by row afterwards.
        if (const std::optional<Tensor>& bias = groups_[i].bias) {
            for (size_t r = 0; r < rows; ++r) {
                float* row = y + r * output_size_;
                for (size_t j = 0; j < out; ++j) row[j] += layers::vector_at(*bias, j);
            }
        }
    }
    return output;
}

}  // namespace nerva::custom_layers::dfn
