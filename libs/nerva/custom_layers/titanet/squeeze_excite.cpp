/*
 * A squeeze-and-excitation gate that rescales each channel of a [C, T] map in place. create builds
 * two linear layers whose input sizes come from their weights, then checks that they map C to C /
 * kSqueezeReduction and back. forward averages each channel over time, passes the means through
 * the linears with ReLU and then sigmoid, and multiplies every channel row by its gate.
 */
#include "libs/nerva/custom_layers/titanet/squeeze_excite.h"

#include <utility>

#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/build_error.h"

namespace nerva::custom_layers::titanet {

using layers::linear::Linear;

zav::Result<SqueezeExcite> SqueezeExcite::create(size_t channels, SqueezeExciteParams params) {
    // This is integer division: with the eighth named in the error below, 1024 channels give 128
    // and 3072 give 384.
    const size_t squeezed = channels / kSqueezeReduction;
    auto linear1 = Linear::create({.output_size = squeezed}, std::move(params.linear1));
    if (!linear1) return std::move(linear1).error();
    auto linear2 = Linear::create({.output_size = channels}, std::move(params.linear2));
    if (!linear2) return std::move(linear2).error();
    // Linear::create is given only the output size, so the input sizes are read back and compared
    // here.
    if (linear1.value().input_size() != channels || linear2.value().input_size() != squeezed) {
        return build_error("SqueezeExcite linears must map the channels to an eighth and back");
    }
    return SqueezeExcite(std::move(linear1).value(), std::move(linear2).value());
}

void SqueezeExcite::forward(const Tensor& x, Arenas& arenas) const {
    const size_t channels = x.dim(0);
    const size_t frames = x.dim(1);
    Tensor mean = arenas.stack_tensor({1, channels});
    // On failure the call returns without touching x, so the caller goes on with ungated features.
    if (!all_ok(x, mean)) return;
    for (size_t c = 0; c < channels; ++c) {
        const float* row = x.data() + c * frames;
        float sum = 0.0f;
        for (size_t t = 0; t < frames; ++t) sum += row[t];
        mean.data()[c] = sum / static_cast<float>(frames);
    }
    Tensor hidden = linear1_.forward(mean, arenas);
    activate(hidden, Activation::ReLU);
    const Tensor gate = linear2_.forward(hidden, arenas);
    activate(gate, Activation::Sigmoid);
    // Sigmoid gates lie between 0 and 1, so each channel is scaled down and never amplified. A
    // failed gate leaves x unchanged.
    if (!gate.ok()) return;
    for (size_t c = 0; c < channels; ++c) {
        float* row = x.data() + c * frames;
        const float s = gate.data()[c];
        for (size_t t = 0; t < frames; ++t) row[t] *= s;
    }
}

}  // namespace nerva::custom_layers::titanet
