#pragma once

// The fast enhancer of nerva behind the enhancement runner's plug point.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "libs/base/error.h"
#include "libs/model-runner/enhancement_network.h"
#include "libs/model-runner/frame_window.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/fast_enhancer/fast_enhancer.h"
#include "libs/zavmodel/container/network_records.h"

namespace zav {

// FastEnhancer as an EnhancementNetwork: reads a window of `taps` frames, never reports a probability.
class FastEnhancerEnhancementNetwork final : public EnhancementNetwork {
  public:
    // Builds the network from its record; the engine's error when the record does not fit its
    // configuration.
    static Result<std::unique_ptr<FastEnhancerEnhancementNetwork>> build(
        const zavmodel::FastEnhancerNetwork& record);

    std::size_t bins() const override { return net_.bins(); }
    std::size_t frames() const override { return net_.frames(); }
    // Writes the enhanced frame into the first spectrum.size() bins; nothing when the arenas run out
    // (they record the failure).
    std::optional<float> forward(const FrameWindow& window, nerva::Arenas& arenas,
                                 std::span<std::complex<float>> spectrum) override;
    void reset() override { net_.reset(); }
    bool produces_speech_probability() const override { return false; }

  private:
    explicit FastEnhancerEnhancementNetwork(nerva::custom_layers::fast_enhancer::FastEnhancer net)
        : net_(std::move(net)) {}

    nerva::custom_layers::fast_enhancer::FastEnhancer net_;
};

}  // namespace zav
