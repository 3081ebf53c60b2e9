#pragma once

#include <cstddef>
#include <vector>

#include "libs/model-runner/vad_network.h"

namespace zav::testing {

// A voice-activity network whose probabilities the test chooses: forward returns them one per frame,
// repeating the last when the script runs out. Records what it saw of the window (its shape and the
// newest frame of bin 0) and counts its forward and reset calls. Allocates nothing per frame.
class ScriptedVadNetwork final : public VadNetwork {
  public:
    // Reads `frames` frames at once; `probabilities` must not be empty.
    ScriptedVadNetwork(std::vector<float> probabilities, std::size_t frames);

    // Reads the window whatever its bins.
    std::size_t bins() const override { return 0; }
    std::size_t frames() const override { return frames_; }
    float forward(const FrameWindow& window, nerva::Arenas& arenas) override;
    void reset() override { ++resets_; }

    // forward() calls so far.
    std::size_t forwards() const { return forwards_; }
    // reset() calls so far.
    std::size_t resets() const { return resets_; }
    // Bins of the window at the latest forward().
    std::size_t window_bins() const { return window_bins_; }
    // Frames of the window at the latest forward().
    std::size_t window_frames() const { return window_frames_; }
    // Real part of bin 0 in the newest frame at the latest forward() (the hop's DC).
    float newest_dc() const { return newest_dc_; }

  private:
    std::vector<float> probabilities_;
    std::size_t frames_;
    std::size_t forwards_ = 0;
    std::size_t resets_ = 0;
    std::size_t window_bins_ = 0;
    std::size_t window_frames_ = 0;
    float newest_dc_ = 0.0f;
};

}  // namespace zav::testing
