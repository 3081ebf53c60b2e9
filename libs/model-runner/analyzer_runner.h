#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/analysis/analysis_scores.h"
#include "libs/nerva/custom_layers/analysis/audio_insight_crnn.h"
#include "libs/nerva/custom_layers/analysis/observability_unet.h"
#include "libs/zavmodel/metadata.h"

namespace zav {

using nerva::custom_layers::analysis::AnalysisRawScores;

// Runner of Analysis models: scores a whole span of short-time spectra at once. It turns the span into
// a magnitude spectrogram and runs the model's analysis network over it. Not for the audio thread:
// process draws its temporaries from the runner's arenas but may take milliseconds.
class AnalyzerRunner {
  public:
    // Builds the runner for `model`: its network from the model's AudioInsightCrnn or ObservabilityUnet
    // record and the arenas the model file sizes, checked by one pass over max_frames zero frames.
    // ModelTypeUnsupported unless the model is an Analysis model whose network can be built, accepts
    // max_frames frames and fits its arenas; Internal when the arenas cannot be made.
    static Result<std::unique_ptr<AnalyzerRunner>> build(Ref<SharedModel> model);

    // The model identifier.
    const char* model_id() const { return model_->id(); }
    // The model's type and settings.
    const zavmodel::ModelMetadata& metadata() const { return model_->container().metadata; }
    // The model's analysis settings.
    const zavmodel::AnalysisMetadata& settings() const;
    // Bins per frame: fft_size / 2 + 1 of the model's framing.
    std::size_t bins() const { return bins_; }

    // The raw scores of `snapshot`, whole frames of bins() complex values oldest first (a trailing
    // partial frame is ignored); advances the network's recurrent state. Nothing when the network
    // cannot take that many frames or its arenas run out.
    std::optional<AnalysisRawScores> process(std::span<const std::complex<float>> snapshot);
    // Zeroes the network's recurrent state (the CRNN's GRU; the U-Net has none).
    void reset();

  private:
    using Network = std::variant<nerva::custom_layers::analysis::AudioInsightCrnn,
                                 nerva::custom_layers::analysis::ObservabilityUnet>;

    AnalyzerRunner(Ref<SharedModel> model, Network network, nerva::Arenas arenas, std::size_t bins);
    bool accepts_frames(std::size_t frames) const;
    // One pass of the network over the magnitudes of `snapshot`; failures stay recorded in the arenas.
    void run(std::span<const std::complex<float>> snapshot, AnalysisRawScores& scores);

    Ref<SharedModel> model_;
    Network network_;
    nerva::Arenas arenas_;
    std::size_t bins_;
};

}  // namespace zav
