#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/dsp/ringbuffer/triple_buffer.h"
#include "core/processor/collector.h"
#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/analyzer_runner.h"
#include "libs/model-runner/model_storage.h"

namespace zav {

// The seven scores of one analysis, in the order of the C record.
struct AnalysisResult {
    float risk_score;
    float speaker_reverb;
    float speaker_loudness;
    float interfering_speech;
    float noise;
    float codec_degradation;
    float packet_loss;
};

// The result the raw scores r0..r9 of an analysis model with risk weights w0..w2 give.
AnalysisResult analysis_result(const AnalysisRawScores& raw, const std::array<float, 3>& risk_weights);

// The non-audio side of an analysis pair: on request it takes the newest history the collector
// published and scores it with the analysis runner. Analysing allocates freely and may take long; the
// runner's recurrent state belongs to the analyzer alone. One thread at a time uses an analyzer.
class Analyzer {
  public:
    Analyzer(std::unique_ptr<AnalyzerRunner> runner, dsp::TripleBufferReader<std::complex<float>> reader,
             Ref<AnalysisShared> shared);

    // Scores the newest published history, or silence while a reset request is pending. Internal when
    // the snapshot is unusable (wrong size, frame count outside [min_frames, max_frames], a model rate
    // or hop of 0) or the runner gives no scores.
    Result<AnalysisResult> analyze();
    // Asks the collector for a fresh history and the runner for zero recurrent state before the next
    // analysis. Touches only atomics, so it may run on any thread, even during an analysis.
    void reset();

    // The snapshot the last analysis read (empty before the first).
    std::span<const std::complex<float>> last_snapshot() const { return last_snapshot_; }

  private:
    std::unique_ptr<AnalyzerRunner> runner_;
    dsp::TripleBufferReader<std::complex<float>> reader_;
    Ref<AnalysisShared> shared_;
    std::vector<std::complex<float>> silence_;
    std::span<const std::complex<float>> last_snapshot_;
    std::atomic<bool> runner_reset_pending_{false};
};

// Both ends of one analysis pair.
struct AnalysisPair {
    std::unique_ptr<Collector> collector;
    std::unique_ptr<Analyzer> analyzer;
};

// Builds the pair for `model`: the analysis runner, the collector's front end and history of max_frames
// frames, and the analyzer. ModelTypeUnsupported when the model is not an analysis model, its runner
// cannot be built, its framing does not fit its FFT, or max_frames is 0.
Result<AnalysisPair> make_analysis_pair(Ref<SharedModel> model);

}  // namespace zav
