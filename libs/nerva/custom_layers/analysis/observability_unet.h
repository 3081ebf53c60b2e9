#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/analysis/analysis_scores.h"
#include "libs/nerva/custom_layers/analysis/attention_pool.h"
#include "libs/nerva/custom_layers/analysis/unet_encoder_stage.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::analysis {

// The record holds up to three encoder stages.
inline constexpr size_t kMaxUnetStages = zav::zavmodel::kUnetEncoderStageSlots;

// The U-Net analysis network: the magnitude spectrogram [1, 1, frames, bins] goes through M encoder
// stages (each halving time and frequency) and a bottleneck to [1, Cb * 2^M, T', F']; a linear layer
// reduces the F' frequency positions to one, and both pooling heads read the resulting [1, T', Cb * 2^M]
// sequence. The network has no state.
class ObservabilityUnet {
  public:
    // Builds the network; its fft_size must give `bins` bins. A record that does not fit its
    // configuration is a build error ("Expected encoder stage params" for a missing stage).
    static zav::Result<ObservabilityUnet> create(const zav::zavmodel::ObservabilityUnetConfig& config,
                                                 const zav::zavmodel::ObservabilityUnetParams& params,
                                                 size_t bins);

    // Whether a spectrogram of `frames` frames keeps at least one frame through every stage.
    bool accepts_frames(size_t frames) const;
    // The raw scores of `spectrogram` [frames, bins] (contiguous, accepts_frames(frames)). When the
    // arenas run out, `out` is left alone and the arenas record the failure.
    void forward(const Tensor& spectrogram, Arenas& arenas, AnalysisRawScores& out) const;

  private:
    ObservabilityUnet(std::array<std::optional<UnetEncoderStage>, kMaxUnetStages> stages,
                      UnetEncoderStage bottleneck, layers::linear::Linear final_linear, AttentionPool head1,
                      AttentionPool head2);
    size_t output_length(size_t axis, size_t in) const;

    std::array<std::optional<UnetEncoderStage>, kMaxUnetStages> stages_;
    UnetEncoderStage bottleneck_;
    layers::linear::Linear final_linear_;
    AttentionPool head1_;
    AttentionPool head2_;
};

}  // namespace nerva::custom_layers::analysis
