/*
 * Implements the scripted test runner: each process call scales every bin in place by the fixed
 * gain and returns the probability scripted for that frame index, clamped to the script's last
 * entry.
 */
#include "core/processor/tests/scripted_runner.h"

#include <algorithm>
#include <utility>

namespace zav::testing {

ScriptedRunner::ScriptedRunner(float spectrum_gain, std::vector<float> probabilities, RunnerKind kind)
    : spectrum_gain_(spectrum_gain), probabilities_(std::move(probabilities)), kind_(kind) {}

std::optional<float> ScriptedRunner::process(std::span<std::complex<float>> spectrum) {
    for (std::complex<float>& bin : spectrum) bin *= spectrum_gain_;
    // The frame is counted before the empty check, so frames() counts every call, including those
    // that return no probability.
    const std::size_t frame = frames_++;
    if (probabilities_.empty()) return std::nullopt;
    // With a 3-entry script, frames 0, 1 and 2 read entries 0, 1 and 2, and frame 7 reads entry 2.
    return probabilities_[std::min(frame, probabilities_.size() - 1)];
}

}  // namespace zav::testing
