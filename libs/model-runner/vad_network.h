#pragma once

// The plug point of voice-activity networks: the interface the voice-activity runner drives, and the
// one function that builds a network from its model record.

#include <cstddef>
#include <memory>

#include "libs/base/error.h"
#include "libs/model-runner/frame_window.h"
#include "libs/nerva/arena.h"
#include "libs/zavmodel/container/network_records.h"

namespace zav {

// A network a VadRunner drives: reads the window and returns the newest frame's speech probability.
class VadNetwork {
  public:
    virtual ~VadNetwork() = default;

    // F, the bins of each frame the network reads; 0 for a network that reads whatever the window holds.
    virtual std::size_t bins() const = 0;
    // S, the frames the network reads at once (its df_order).
    virtual std::size_t frames() const = 0;
    // The speech probability of the newest frame of `window`, drawing every intermediate tensor from
    // `arenas`.
    virtual float forward(const FrameWindow& window, nerva::Arenas& arenas) = 0;
    // Zeroes the network's recurrent state.
    virtual void reset() = 0;
};

// Builds the voice-activity network `network` describes. This is the one place the voice-activity
// network is added. ModelTypeUnsupported for a network that is not a voice-activity
// network; the engine's error for records that do not match their configuration.
Result<std::unique_ptr<VadNetwork>> build_vad_network(const zavmodel::ModelNetwork& network);

}  // namespace zav
