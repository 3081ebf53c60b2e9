#pragma once

// The plug point of enhancement networks: the interface the enhancement and target-speaker runners drive,
// and the one function that builds a network from its model record.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "libs/base/error.h"
#include "libs/model-runner/frame_window.h"
#include "libs/nerva/arena.h"
#include "libs/zavmodel/container/network_records.h"

namespace zav {

// A network an EnhancementRunner drives: reads the window, writes the enhanced newest frame.
class EnhancementNetwork {
  public:
    virtual ~EnhancementNetwork() = default;

    // F, the bins of each frame the network reads.
    virtual std::size_t bins() const = 0;
    // S, the frames the network reads at once.
    virtual std::size_t frames() const = 0;
    // Computes one enhanced frame from `window` into `spectrum` (its first window.bins() bins at most),
    // drawing every intermediate tensor from `arenas`; returns the speech probability when the network
    // has a voice-activity head.
    virtual std::optional<float> forward(const FrameWindow& window, nerva::Arenas& arenas,
                                         std::span<std::complex<float>> spectrum) = 0;
    // Zeroes the network's recurrent state.
    virtual void reset() = 0;
    // Whether forward returns a speech probability (the network has a voice-activity head).
    virtual bool produces_speech_probability() const = 0;
};

// Builds the enhancement network `network` describes; a null network means Passthrough (nothing to run).
// This is the one place a new enhancement network is added. ModelTypeUnsupported for a network that is
// not an enhancement network or is not built in; the engine's error for records that do not match their
// configuration.
Result<std::unique_ptr<EnhancementNetwork>> build_enhancement_network(const zavmodel::ModelNetwork& network);

}  // namespace zav
