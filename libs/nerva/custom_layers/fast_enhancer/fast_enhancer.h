#pragma once

#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/complex_spectrogram_filter.h"
#include "libs/nerva/custom_layers/fast_enhancer/decoder.h"
#include "libs/nerva/custom_layers/fast_enhancer/encoder.h"
#include "libs/nerva/custom_layers/fast_enhancer/rnn_former.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::fast_enhancer {

// The fast enhancement network: one enhanced spectrum frame per hop from a window of `taps` frames,
// entirely by a complex multi-frame filter whose taps it predicts for every bin (all but the highest,
// which it returns as 0). Encoder, RNN-former and decoder work at F' = (fft_size / 2) / freq_factor
// frequency positions; the window's frame taps - lookahead - 1 is the one the encoder enhances.
class FastEnhancer {
  public:
    // Builds the network from its records (weights stay views into the model). Every mismatch between
    // configuration and records is an internal error carrying the block's message; nothing aborts.
    static zav::Result<FastEnhancer> create(const zav::zavmodel::FastEnhancerConfig& config,
                                            const zav::zavmodel::FastEnhancerParams& params);

    // One hop: `window` is [1, 2, bins, taps] (oldest frame first, any strides) -> the enhanced frame
    // [1, 2, bins, 1] from the heap arena. Every temporary comes from `arenas`; every block's GRU state
    // advances by one frame.
    Tensor forward(const Tensor& window, Arenas& arenas);
    // Sets the GRU state of every RNN-former block to zeros.
    void reset();

    // Bins of a frame.
    size_t bins() const { return bins_; }
    // Frames of the input window (taps).
    size_t frames() const { return taps_; }
    // The RNN-former stack (its blocks hold the streaming state).
    const RnnFormer& rnn_former() const { return rnn_former_; }

  private:
    FastEnhancer(size_t bins, size_t taps, size_t lookahead, FastEncoder encoder, RnnFormer rnn_former,
                 FastDecoder decoder);

    size_t bins_;
    size_t taps_;
    size_t lookahead_;
    FastEncoder encoder_;
    RnnFormer rnn_former_;
    FastDecoder decoder_;
    common::ComplexSpectrogramFilter filter_;
};

}  // namespace nerva::custom_layers::fast_enhancer
