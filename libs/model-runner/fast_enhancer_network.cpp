/*
 * Adapts nerva's FastEnhancer to the enhancement network interface. build creates the network from
 * the record's configuration and parameters and passes on the engine's error. forward runs the
 * network over the frame window and writes the output's real and imaginary planes back into the
 * caller's spectrum as complex bins.
 */
#include "libs/model-runner/fast_enhancer_network.h"

#include <utility>

#include "libs/model-runner/network_adapters.h"

namespace zav {

Result<std::unique_ptr<FastEnhancerEnhancementNetwork>> FastEnhancerEnhancementNetwork::build(
    const zavmodel::FastEnhancerNetwork& record) {
    auto net = nerva::custom_layers::fast_enhancer::FastEnhancer::create(record.config, record.params);
    if (!net) return std::move(net).error();
    return std::unique_ptr<FastEnhancerEnhancementNetwork>(
        new FastEnhancerEnhancementNetwork(std::move(net).value()));
}

std::optional<float> FastEnhancerEnhancementNetwork::forward(const FrameWindow& window, nerva::Arenas& arenas,
                                                             std::span<std::complex<float>> spectrum) {
    const nerva::Tensor frame = net_.forward(window_tensor(window), arenas);
    // When the arenas run out, the spectrum is left as it was and the failure stays in the arenas
    // for the runner to check.
    if (!frame.ok()) return std::nullopt;
    // [1, 2, bins, 1]: the real plane, then the imaginary plane.
    const float* re = frame.data();
    const float* im = re + net_.bins();
    // Only spectrum.size() bins are written, but the planes are offset by net_.bins(): with 17
    // bins, the imaginary part of bin i is read at i + 17.
    for (std::size_t i = 0; i < spectrum.size(); ++i) spectrum[i] = {re[i], im[i]};
    return std::nullopt;
}

}  // namespace zav
