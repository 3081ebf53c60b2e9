/*
 * Linear layer y = x · weight (+ bias). create checks the weight is a matrix with output_size
 * columns, takes the input size from its row count, and packs the weight with the bias for one-row
 * products. forward views the input as a rows × input_size matrix, gathering non-contiguous inputs
 * of three or four dimensions into a stack temporary first. A single row, or any reduced-precision
 * weight, goes through the packed weights row by row, bias included. Several float32 rows go
 * through gemm on the original weight, with the bias added afterwards.
 */
#include "libs/nerva/layers/linear.h"

#include <array>
#include <utility>
#include <vector>

#include "libs/base/check.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::layers::linear {

zav::Result<Linear> Linear::create(const LinearConfig& config, LinearParams params) {
    // The row count w[2] is taken from the weight itself, so only the column count is checked
    // against the configuration.
    const Slots& w = params.weight.slots();
    if (!is_matrix(params.weight, w[2], config.output_size)) {
        return zav::Error{zav::ErrorKind::Internal, "Linear weight must be an input x output matrix"};
    }
    if (params.bias && !is_vector(*params.bias, config.output_size)) {
        return zav::Error{zav::ErrorKind::Internal, "Linear bias must have one value per output"};
    }
    // The bias is copied into a contiguous vector for packing; it stays empty when there is none.
    std::vector<float> bias;
    if (params.bias) {
        for (size_t j = 0; j < config.output_size; ++j) bias.push_back(vector_at(*params.bias, j));
    }
    packed::PackedMatrix packed = packed::PackedMatrix::pack(
        const_matrix(params.weight), bias, packed::resolve_weight_precision(config.precision));
    return Linear(std::move(params), std::move(packed));
}

Linear::Linear(LinearParams params, packed::PackedMatrix packed)
    : weight_(std::move(params.weight)),
      bias_(std::move(params.bias)),
      packed_(std::move(packed)),
      kernel_(packed::default_row_kernel(packed_.precision())) {}

Tensor Linear::forward(const Tensor& input, Arenas& arenas) const {
    const size_t last = input.ndim() - 1;
    ZAV_CHECK(input.dim(last) == input_size(), "Linear input size does not match its weight");
    // The output shape copies the input's dimensions and replaces the last with output_size.
    std::array<size_t, kMaxDims> shape{};
    for (size_t k = 0; k < input.ndim(); ++k) shape[k] = input.dim(k);
    shape[last] = output_size();
    Tensor output = arenas.heap_tensor(std::span<const size_t>(shape.data(), input.ndim()));

    // Example: a [2, 3, 7] input with input size 7 gives 42 / 7 = 6 rows; a one-dimensional input
    // is one row.
    const size_t rows = input.ndim() == 1 ? 1 : input.numel() / input_size();
    // Three- and four-dimensional inputs are read as one matrix only when contiguous; otherwise their
    // rows are gathered into a contiguous temporary first.
    Tensor gathered;
    // This default suits a one-dimensional input: one row read with the last-dimension stride.
    ConstMatrix x{input.data(), 1, input_size(), 0, input.slot_strides()[3]};
    if (input.ndim() == 2) {
        x = const_matrix(input);
    } else if (input.ndim() > 2) {
        if (input.is_contiguous()) {
            x = {input.data(), rows, input_size(), static_cast<std::ptrdiff_t>(input_size()), 1};
        } else {
            // The gathered copy lives on the stack arena. If it cannot be allocated, the output
            // comes back failed.
            gathered = arenas.stack_tensor(input.shape());
            copy(input, gathered);
            x = {gathered.data(), rows, input_size(), static_cast<std::ptrdiff_t>(input_size()), 1};
            if (!gathered.ok()) return Tensor::failed(output.shape());
        }
    }
    if (!all_ok(input, output)) return Tensor::failed(output.shape());

    float* y = output.data();
    const size_t n = output_size();
    // The packed multiply adds the bias itself, so this path returns without the bias loop below.
    if (rows == 1 || precision() != packed::WeightPrecision::Float32) {
        Tensor staging;
        // A staging buffer of the padded length is taken from the stack only when the row's stride
        // or length requires it.
        if (packed::row_needs_staging(x.col_stride, input_size())) {
            staging = arenas.stack_tensor({packed::padded_rows(input_size())});
            if (!staging.ok()) return Tensor::failed(output.shape());
        }
        for (size_t r = 0; r < rows; ++r) {
            const float* row = x.data + static_cast<std::ptrdiff_t>(r) * x.row_stride;
            packed_.multiply(
                packed::padded_row(row, x.col_stride, input_size(), {staging.data(), staging.len()}),
                {y + r * n, n}, kernel_);
        }
        return output;
    }
    // gemm reads the weight through its own strides and writes rows × n contiguously. The bias is
    // added per row afterwards, since gemm does not include it.
    gemm(x, const_matrix(weight_), {y, rows, n, static_cast<std::ptrdiff_t>(n), 1});
    if (bias_) {
        for (size_t r = 0; r < rows; ++r) {
            float* row = y + r * n;
            for (size_t j = 0; j < n; ++j) row[j] += vector_at(*bias_, j);
        }
    }
    return output;
}

}  // namespace nerva::layers::linear
