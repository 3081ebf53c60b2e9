/*
 * Runs batch normalisation at inference time. create folds the four per-channel statistics into
 * one scale and one shift, so each element costs a single multiply-add. forward and
 * forward_in_place both go through apply, which checks the rank and the channel count. apply then
 * walks four shape slots with separate source and destination strides, so the two may differ in
 * layout or be the same tensor. The two layouts are instantiated explicitly at the end.
 */
#include "libs/nerva/layers/batch_norm.h"

#include <cmath>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/layers/param_checks.h"

namespace nerva::layers::batch_norm {

template <BatchNormInput kInput>
zav::Result<BatchNorm<kInput>> BatchNorm<kInput>::create(const BatchNormConfig& config,
                                                         const BatchNorm2dParams& params) {
    const size_t c = config.channels;
    // Each of the four tensors must be a vector of exactly `channels` values, or create fails
    // before computing anything.
    if (!is_vector(params.weight, c) || !is_vector(params.bias, c) || !is_vector(params.running_mean, c) ||
        !is_vector(params.running_var, c)) {
        return zav::Error{zav::ErrorKind::Internal, "BatchNorm statistics must have one value per channel"};
    }
    std::vector<float> scale(c);
    std::vector<float> shift(c);
    for (size_t i = 0; i < c; ++i) {
        // E.g. γ = 2 and σ² + ε = 4 give s = 1. With β = 3 and μ = 5, the next line gives b = 3 −
        // 5 = −2, so x = μ = 5 maps to 5 − 2 = 3 = β.
        scale[i] = vector_at(params.weight, i) / std::sqrt(vector_at(params.running_var, i) + config.epsilon);
        shift[i] = vector_at(params.bias, i) - vector_at(params.running_mean, i) * scale[i];
    }
    return BatchNorm(std::move(scale), std::move(shift));
}

template <BatchNormInput kInput>
Tensor BatchNorm<kInput>::forward(const Tensor& input, Arenas& arenas) const {
    Tensor output = arenas.heap_tensor(input.shape());
    apply(input, output);
    // apply itself returns early on a failed tensor, so this check turns that silent return into a
    // failed result of the input's shape.
    if (!all_ok(input, output)) return Tensor::failed(input.shape());
    return output;
}

template <BatchNormInput kInput>
void BatchNorm<kInput>::forward_in_place(const Tensor& t) const {
    apply(t, t);
}

template <BatchNormInput kInput>
void BatchNorm<kInput>::apply(const Tensor& src, const Tensor& dst) const {
    if constexpr (kInput == BatchNormInput::Image) {
        ZAV_CHECK(src.ndim() == 4, "BatchNorm2d only works for 4D inputs");
    } else {
        ZAV_CHECK(src.ndim() == 2 || src.ndim() == 3, "BatchNorm1d only works for 2D and 3D inputs");
    }
    // [N, C, H, W] keeps channels in slot 1; [C, L] and [N, C, L] keep them in slot 2.
    constexpr size_t kChannelSlot = kInput == BatchNormInput::Image ? 1 : 2;
    const Slots& n = src.slots();
    ZAV_CHECK(n == dst.slots(), "BatchNorm output shape must match its input");
    ZAV_CHECK(n[kChannelSlot] == scale_.size(), "BatchNorm input channels do not match its statistics");
    // Returns without writing anything; forward_in_place then leaves its tensor as it was.
    if (!all_ok(src, dst)) return;
    const SlotStrides& ss = src.slot_strides();
    const SlotStrides& ds = dst.slot_strides();
    std::array<size_t, kMaxDims> i{};
    for (i[0] = 0; i[0] < n[0]; ++i[0]) {
        for (i[1] = 0; i[1] < n[1]; ++i[1]) {
            for (i[2] = 0; i[2] < n[2]; ++i[2]) {
                // Offsets for the three outer slots are built once per innermost run. The inner
                // loop then steps each offset by its own stride, so source and destination layouts
                // may differ.
                std::ptrdiff_t so = 0;
                std::ptrdiff_t d = 0;
                for (size_t s = 0; s < 3; ++s) {
                    so += static_cast<std::ptrdiff_t>(i[s]) * ss[s];
                    d += static_cast<std::ptrdiff_t>(i[s]) * ds[s];
                }
                for (i[3] = 0; i[3] < n[3]; ++i[3], so += ss[3], d += ds[3]) {
                    const size_t c = i[kChannelSlot];
                    dst.data()[d] = src.data()[so] * scale_[c] + shift_[c];
                }
            }
        }
    }
}

// These instantiations match the extern declarations in the header, so the template bodies are
// compiled only in this file.
template class BatchNorm<BatchNormInput::Sequence>;
template class BatchNorm<BatchNormInput::Image>;

}  // namespace nerva::layers::batch_norm
