/*
 * Test network that replays scripted probabilities and records the window shape and the newest
 * bin-0 real value at each forward.
 */
#include "libs/model-runner/tests/scripted_vad_network.h"

#include <algorithm>
#include <utility>

#include "libs/base/check.h"

namespace zav::testing {

ScriptedVadNetwork::ScriptedVadNetwork(std::vector<float> probabilities, std::size_t frames)
    : probabilities_(std::move(probabilities)), frames_(frames) {
    ZAV_CHECK(!probabilities_.empty(), "a scripted network needs at least one probability");
}

float ScriptedVadNetwork::forward(const FrameWindow& window, nerva::Arenas&) {
    window_bins_ = window.bins();
    window_frames_ = window.frames();
    newest_dc_ = window.real()[window.frames() - 1];
    const std::size_t frame = forwards_++;
    // Clamped index: with the script {0.1, 0.9}, the third call returns 0.9.
    return probabilities_[std::min(frame, probabilities_.size() - 1)];
}

}  // namespace zav::testing
