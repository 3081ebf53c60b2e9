#pragma once

#include <array>
#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/analysis/analysis_scores.h"
#include "libs/nerva/custom_layers/analysis/attention_pool.h"
#include "libs/nerva/custom_layers/analysis/conv_norm_block.h"
#include "libs/nerva/custom_layers/analysis/spectrogram_segmenter.h"
#include "libs/nerva/layers/adaptive_max_pool2d.h"
#include "libs/nerva/layers/gru.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::analysis {

// The convolutional-recurrent analysis network. Each segment of the magnitude spectrogram goes through
// six convolution blocks and three adaptive max pools:
//
//   [1,1,L,bins] -b1-> pool1 -b2-> pool2 -b3-> -b4-> pool3 (V, W) -b5-> -b6 (kernel kt x W)-> [1,c3,V,1]
//
// and becomes one step (features channel first) of a GRU whose hidden state is carried from one
// analysis to the next; both pooling heads read the GRU's output sequence.
class AudioInsightCrnn {
  public:
    // Builds the network for spectra of `bins` bins; a record that does not fit its configuration is a
    // build error. Allocates the zero GRU state.
    static zav::Result<AudioInsightCrnn> create(const zav::zavmodel::AudioInsightCrnnConfig& config,
                                                const zav::zavmodel::AudioInsightCrnnParams& params,
                                                size_t bins);

    // The raw scores of `spectrogram` [frames, bins] (contiguous); advances the GRU state. Every
    // intermediate comes from the heap and stack arenas; when they run out, `out` is left alone and the
    // arenas record the failure.
    void forward(const Tensor& spectrogram, Arenas& arenas, AnalysisRawScores& out);
    // Sets the GRU state to zeros.
    void reset();

    // The GRU state, gru_layers x 1 x gru_hidden values.
    const Tensor& state() const { return state_; }

  private:
    static constexpr size_t kBlocks = zav::zavmodel::kCrnnConvBlocks;
    static constexpr size_t kPools = 3;

    AudioInsightCrnn(SpectrogramSegmenter segmenter, std::array<ConvNormBlock, kBlocks> blocks,
                     std::array<layers::adaptive_max_pool2d::AdaptiveMaxPool2d, kPools> pools,
                     size_t features, layers::gru::Gru gru, AttentionPool head1, AttentionPool head2);
    Tensor segment_features(const Tensor& segment, Arenas& arenas) const;

    SpectrogramSegmenter segmenter_;
    std::array<ConvNormBlock, kBlocks> blocks_;
    std::array<layers::adaptive_max_pool2d::AdaptiveMaxPool2d, kPools> pools_;
    // Values of one segment after the convolution stack: c3 x V (x 1).
    size_t features_;
    layers::gru::Gru gru_;
    AttentionPool head1_;
    AttentionPool head2_;
    Tensor state_;
};

}  // namespace nerva::custom_layers::analysis
