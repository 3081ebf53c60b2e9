#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "libs/model-runner/runner.h"

namespace zav::testing {

// A runner whose output the test chooses: it multiplies every bin by `spectrum_gain` (so the wet signal
// is spectrum_gain × the STFT reconstruction of the input) and returns the scripted probabilities one
// per processed frame, repeating the last one when the script runs out (none when it is empty).
// Counts its process and reset calls; reports whichever runner kind it is given. Allocates nothing per
// frame.
class ScriptedRunner final : public StreamingRunner {
  public:
    ScriptedRunner(float spectrum_gain, std::vector<float> probabilities,
                   RunnerKind kind = RunnerKind::Enhancement);

    RunnerKind kind() const override { return kind_; }
    const char* model_id() const override { return "scripted"; }
    const zavmodel::ModelMetadata& metadata() const override { return metadata_; }
    std::optional<float> process(std::span<std::complex<float>> spectrum) override;
    void reset() override { ++resets_; }
    // True when the script holds probabilities.
    bool produces_speech_probability() const override { return !probabilities_.empty(); }

    // Frames processed so far.
    std::size_t frames() const { return frames_; }
    // reset() calls so far.
    std::size_t resets() const { return resets_; }

  private:
    float spectrum_gain_;
    std::vector<float> probabilities_;
    RunnerKind kind_;
    zavmodel::ModelMetadata metadata_;
    std::size_t frames_ = 0;
    std::size_t resets_ = 0;
};

}  // namespace zav::testing
