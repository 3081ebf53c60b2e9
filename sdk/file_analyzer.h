#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sdk/analyzer.h"
#include "sdk/model.h"

namespace zav::sdk {

// Whole-buffer analysis with one analysis pair: the audio is scored in windows of five seconds.
class FileAnalyzer {
  public:
    // Seconds of audio per window.
    static constexpr uint64_t kWindowSeconds = 5;

    // Creates the pair for `model`; its collector is configured by each analyze call. Throws StatusError.
    static FileAnalyzer create(const Model& model);

    // One result per window of 5 x `sample_rate` samples starting at 0, step, 2 x step, ... (step = the
    // window when absent) as long as the window fits the audio; audio no longer than one window gives one
    // window from 0. Each window starts from a reset pair and is fed in blocks of the model's optimal block
    // size, zero-padded past the end of the audio. `model` must be the one the analyzer was created
    // from. Throws StatusError: AudioConfigUnsupported for a rate or step of 0 or an optimal block of 0,
    // and whatever the core reports.
    std::vector<ZavAnalysisResult> analyze(const Model& model, std::span<const float> audio,
                                           uint32_t sample_rate, std::optional<uint64_t> step_samples);
    // Whether an analyze call has configured the collector.
    bool configured() const { return configured_; }

  private:
    explicit FileAnalyzer(AnalyzerPair pair) : pair_(std::move(pair)) {}
    void feed_window(std::span<const float> audio, uint64_t start, uint64_t window, std::size_t block,
                     std::vector<float>& padded);

    AnalyzerPair pair_;
    bool configured_ = false;
};

// The window starts for `frames` samples: 0, step, ... up to floor((frames - window) / step) x step when
// the audio is longer than one window, else just 0. Requires step > 0.
std::vector<uint64_t> window_starts(uint64_t frames, uint64_t window, uint64_t step);

}  // namespace zav::sdk
