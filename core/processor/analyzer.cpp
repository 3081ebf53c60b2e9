/*
 * Turns an analysis model's raw scores into the seven reported scores and runs the analyzer side
 * of an analysis pair. make_analysis_pair builds the runner and checks the model's framing and
 * history length. It then creates a collector and hands its triple-buffer reader and a shared
 * AnalysisShared to the analyzer. analyze reads either the newest history the collector published
 * or a zero history while a reset is requested, checks its shape against the runner's settings and
 * scores it. reset only sets flags that analyze and the collector act on later.
 */
#include "core/processor/analyzer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/processor/model_pipeline.h"
#include "core/processor/stream_front_end.h"

namespace zav {

AnalysisResult analysis_result(const AnalysisRawScores& raw, const std::array<float, 3>& w) {
    const auto& r = raw.r;
    // std::fmax would prefer the number over a NaN r7; a NaN maximum is reported as r6.
    const float interfering = r[7] > r[6] ? r[7] : r[6];
    // The sum is grouped as (r2·w0 + r0·w1) + r1·w2 so the float rounding is fixed; callers
    // compare it exactly.
    return AnalysisResult{
        .risk_score = (r[2] * w[0] + r[0] * w[1]) + r[1] * w[2],
        .speaker_reverb = r[3],
        .speaker_loudness = r[4],
        .interfering_speech = interfering,
        .noise = r[5],
        .codec_degradation = r[8],
        .packet_loss = r[9],
    };
}

Analyzer::Analyzer(std::unique_ptr<AnalyzerRunner> runner,
                   dsp::TripleBufferReader<std::complex<float>> reader, Ref<AnalysisShared> shared)
    : runner_(std::move(runner)),
      reader_(std::move(reader)),
      shared_(std::move(shared)),
      silence_(static_cast<std::size_t>(runner_->settings().max_frames) * runner_->bins()) {}

Result<AnalysisResult> Analyzer::analyze() {
    const zavmodel::AnalysisMetadata& settings = runner_->settings();
    const std::size_t bins = runner_->bins();
    // The exchange clears the flag, so one reset() resets the runner once; acquire pairs with the
    // release store in reset.
    if (runner_reset_pending_.exchange(false, std::memory_order_acquire)) runner_->reset();
    last_snapshot_ = shared_->reset_requested() ? std::span<const std::complex<float>>(silence_)
                                                : reader_.take_latest().data();
    const std::size_t frames = last_snapshot_.size() / bins;
    // With 20 frames of 17 bins the snapshot must hold 340 values, giving frames = 20.
    const bool usable = last_snapshot_.size() == settings.max_frames * bins &&
                        settings.stft.sample_rate != 0 && settings.stft.hop_size != 0 &&
                        frames * bins == last_snapshot_.size() && frames >= settings.min_frames &&
                        frames <= settings.max_frames;
    if (!usable) return Error{ErrorKind::Internal, "the snapshot does not fit the analysis settings"};
    const std::optional<AnalysisRawScores> raw = runner_->process(last_snapshot_);
    if (!raw) return Error{ErrorKind::Internal, "the analysis network gave no scores"};
    return analysis_result(*raw, settings.risk_weights);
}

void Analyzer::reset() {
    runner_reset_pending_.store(true, std::memory_order_release);
    shared_->request_reset();
}

Result<AnalysisPair> make_analysis_pair(Ref<SharedModel> model) {
    auto runner = AnalyzerRunner::build(model);
    if (!runner) return Error{ErrorKind::ModelTypeUnsupported, std::move(runner).error().message};
    const dsp::StftSettings framing = pipeline_settings(model->container().metadata).stft;
    if (Status checked = StreamFrontEnd::check_framing(framing); !checked) return std::move(checked).error();
    const std::size_t frames = static_cast<std::size_t>(runner.value()->settings().max_frames);
    if (frames == 0) return Error{ErrorKind::ModelTypeUnsupported, "an analysis model needs max_frames > 0"};
    const std::size_t bins = runner.value()->bins();
    auto shared = Ref<AnalysisShared>::make();
    auto collector = std::make_unique<Collector>(std::move(model), framing, frames, bins, shared);
    auto analyzer = std::make_unique<Analyzer>(std::move(runner).value(), collector->take_reader(), shared);
    return AnalysisPair{std::move(collector), std::move(analyzer)};
}

}  // namespace zav
