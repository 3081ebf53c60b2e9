/*
 * Adapts the engine's DeepFilterNet and DfnVad networks to the runners' network interfaces.
 * window_tensor views the frame window as the network's input tensor, each forward runs the engine
 * network with the caller's arenas, and the output is copied into the caller's spectrum or
 * returned as one probability. Engine build errors are returned unchanged.
 */
#include "libs/model-runner/network_adapters.h"

#include <utility>

namespace zav {

nerva::Tensor window_tensor(const FrameWindow& window) {
    // The real plane is followed directly by the imaginary plane in one block.
    const std::size_t frames = window.frames();
    // The tensor borrows the window's storage, so it holds only while the window lives; the size
    // covers both planes, e.g. 17 bins by 2 frames gives 68 floats.
    return nerva::Tensor::borrowed(const_cast<float*>(window.real().data()), 2 * window.bins() * frames,
                                   {1, 2, window.bins(), frames});
}

Result<std::unique_ptr<DeepFilterEnhancementNetwork>> DeepFilterEnhancementNetwork::build(
    const zavmodel::DfnNetwork& record) {
    auto net = nerva::custom_layers::dfn::DeepFilterNet::create(record.config, record.params);
    if (!net) return std::move(net).error();
    return std::unique_ptr<DeepFilterEnhancementNetwork>(
        new DeepFilterEnhancementNetwork(std::move(net).value()));
}

std::optional<float> DeepFilterEnhancementNetwork::forward(const FrameWindow& window, nerva::Arenas& arenas,
                                                           std::span<std::complex<float>> spectrum) {
    return forward_conditioned(window, arenas, spectrum, nullptr);
}

std::optional<float> DeepFilterEnhancementNetwork::forward_conditioned(
    const FrameWindow& window, nerva::Arenas& arenas, std::span<std::complex<float>> spectrum,
    const nerva::Tensor* embedding) {
    const nerva::custom_layers::dfn::DeepFilterNetOutput out =
        net_.forward(window_tensor(window), embedding, arenas);
    // Return before writing anything, so after a failed pass the caller's frame is left as it was.
    if (!out.spectrum.ok()) return std::nullopt;
    // [1, 2, 1, bins]: the real plane, then the imaginary plane.
    const float* re = out.spectrum.data();
    // The imaginary plane begins net_.bins() floats after the real one, e.g. at re + 17 for 17
    // bins; only the first spectrum.size() bins are copied.
    const float* im = re + net_.bins();
    for (std::size_t i = 0; i < spectrum.size(); ++i) spectrum[i] = {re[i], im[i]};
    // The enhanced frame is already written at this point, even when no probability follows.
    if (!out.vad || !out.vad->ok()) return std::nullopt;
    return out.vad->data()[0];
}

Result<std::unique_ptr<DeepFilterVadNetwork>> DeepFilterVadNetwork::build(
    const zavmodel::DfnVadNetwork& record) {
    auto net = nerva::custom_layers::dfn::DfnVad::create(record.config, record.params);
    if (!net) return std::move(net).error();
    return std::unique_ptr<DeepFilterVadNetwork>(new DeepFilterVadNetwork(std::move(net).value()));
}

float DeepFilterVadNetwork::forward(const FrameWindow& window, nerva::Arenas& arenas) {
    const nerva::Tensor probability = net_.forward(window_tensor(window), arenas);
    return probability.ok() ? probability.data()[0] : 0.0f;
}

}  // namespace zav
