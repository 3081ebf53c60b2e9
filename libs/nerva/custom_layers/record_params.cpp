/*
 * Turns decoded model records into the engine's tensor views and layer parameter structs. Every
 * conversion funnels through the single-record `tensor`, which checks dimension count and the
 * furthest strided offset against the record's float count. Once a check fails, the first error is
 * kept in `error_`, and that tensor and every later one come back as an empty `Tensor`. A builder
 * can therefore convert a whole network and test `ok()` once at the end. The composite converters
 * only call the simpler ones field by field.
 */
#include "libs/nerva/custom_layers/record_params.h"

#include <cstdint>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/custom_layers/build_error.h"

namespace nerva::custom_layers {

namespace zm = zav::zavmodel;

Tensor RecordConverter::tensor(const zm::Tensor& record) {
    // Records only the earliest failure, so later refusals never overwrite the message a caller
    // reads from `error()`.
    const auto refuse = [&](const char* message) {
        if (!error_) error_ = build_error(message);
        return Tensor();
    };
    // After a failure, conversion stops doing work and keeps handing out empty tensors.
    if (error_) return Tensor();
    if (record.ndim < 1 || record.ndim > kMaxDims) return refuse("Tensor record must have 1 to 4 dimensions");
    const size_t ndim = static_cast<size_t>(record.ndim);
    std::array<size_t, kMaxDims> shape{};
    std::array<std::ptrdiff_t, kMaxDims> strides{};
    // The reader keeps shape and strides as stored, so the furthest element is checked against the
    // floats the record holds before any layer may read through them.
    uint64_t last = 0;
    bool empty = false;
    for (size_t k = 0; k < ndim; ++k) {
        // Dimensions sit right-aligned in the record's slots, so an ndim-dimension record uses
        // slots kSlots−ndim through kSlots−1.
        const size_t slot = zm::Tensor::kSlots - ndim + k;
        const uint64_t size = record.shape[slot];
        const uint64_t stride = record.strides[slot];
        if (size == 0) empty = true;
        // Each dimension can move the offset by up to (size−1)·stride, and `last` sums these. For
        // example, shape 3×4 with strides 4,1 gives last = 2·4 + 3·1 = 11, which needs at least 12
        // floats. A zero size skips the multiply, so size−1 never wraps.
        uint64_t reach = 0;
        if (stride > static_cast<uint64_t>(PTRDIFF_MAX) || size > SIZE_MAX ||
            (size > 0 && __builtin_mul_overflow(size - 1, stride, &reach)) ||
            __builtin_add_overflow(last, reach, &last)) {
            return refuse("Tensor record does not fit its data");
        }
        shape[k] = static_cast<size_t>(size);
        strides[k] = static_cast<std::ptrdiff_t>(stride);
    }
    // A tensor with a zero-sized dimension has no elements to read, so its data pointer and length
    // are not checked. `last` is an index, so it must be strictly below `len`.
    if (!empty && (record.data == nullptr || last >= record.len))
        return refuse("Tensor record does not fit its data");
    // Weights are read-only views into the model; no layer writes through them.
    return Tensor::borrowed_strided(const_cast<float*>(record.data), static_cast<size_t>(record.len),
                                    std::span<const size_t>(shape.data(), ndim),
                                    std::span<const std::ptrdiff_t>(strides.data(), ndim));
}

// An absent record stays absent and does not count as a failure.
std::optional<Tensor> RecordConverter::tensor(const std::optional<zm::Tensor>& record) {
    if (!record) return std::nullopt;
    return tensor(*record);
}

// The braced list evaluates its elements left to right, so the error kept is that of the first
// failing field in this order.
layers::linear::LinearParams RecordConverter::linear(const zm::LinearParams& record) {
    return {tensor(record.weight), tensor(record.bias)};
}

layers::conv2d::Conv2dParams RecordConverter::conv2d(const zm::Conv2dParams& record) {
    return {tensor(record.weight), tensor(record.bias)};
}

layers::batch_norm::BatchNorm2dParams RecordConverter::batch_norm(const zm::BatchNorm2dParams& record) {
    return {tensor(record.weight), tensor(record.bias), tensor(record.running_mean),
            tensor(record.running_var)};
}

// Absent layer slots are skipped and stay default in `params`, at the same index as in the record.
layers::gru::GruParams RecordConverter::gru(const zm::GruParams& record) {
    layers::gru::GruParams params;
    for (size_t l = 0; l < record.layers.size(); ++l) {
        if (!record.layers[l]) continue;
        const zm::GruLayerParams& layer = *record.layers[l];
        params.layers[l] = layers::gru::GruLayerParams{tensor(layer.weight_ih), tensor(layer.weight_hh),
                                                       tensor(layer.bias_ih), tensor(layer.bias_hh)};
    }
    return params;
}

common::Conv2dNormActParams RecordConverter::conv_norm_act(const zm::Conv2dNormActParams& record) {
    // The main convolution is always converted; the pointwise stage and the norm are converted
    // only when the record has them.
    common::Conv2dNormActParams params{conv2d(record.conv), std::nullopt, std::nullopt};
    if (record.pointwise) params.pointwise = conv2d(*record.pointwise);
    if (record.norm) params.norm = batch_norm(*record.norm);
    return params;
}

common::FilmFusionParams RecordConverter::film_fusion(const zm::FilmFusionParams& record) {
    return {linear(record.linear1), linear(record.linear2)};
}

Activation activation_of(zm::Activation activation) {
    // Both enumerations follow the model-file encoding, so the code maps one to one.
    const std::optional<Activation> mapped = activation_from_code(static_cast<uint32_t>(activation));
    // A code with no engine activation fails this check instead of being converted.
    ZAV_CHECK(mapped.has_value(), "the decoder admits only known activation codes");
    return *mapped;
}

}  // namespace nerva::custom_layers
