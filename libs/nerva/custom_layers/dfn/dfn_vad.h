#pragma once

#include <cstddef>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/dfn/dfn_encoder.h"
#include "libs/nerva/custom_layers/dfn/dfn_input.h"
#include "libs/nerva/custom_layers/dfn/vad_decoder.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::dfn {

// The dedicated voice-activity network: the deep-filter encoder and VAD head, reading the same window
// and features as DeepFilterNet but producing only a speech probability.
class DfnVad {
  public:
    // Builds the encoder and head from the records; mismatches are internal errors with the block
    // messages.
    static zav::Result<DfnVad> create(const zav::zavmodel::DfnVadConfig& config,
                                      const zav::zavmodel::DfnVadParams& params);

    // Speech probabilities [1, T', 1] (heap arena) for a window [1, 2, bins, df_order]; advances the
    // encoder GRU by one frame.
    Tensor forward(const Tensor& window, Arenas& arenas);
    // Sets the encoder GRU state to zeros.
    void reset() { encoder_.reset(); }

    // Bins of a frame.
    size_t bins() const { return layout_.bins; }
    // Frames of the input window (df_order).
    size_t frames() const { return layout_.df_order; }

  private:
    DfnVad(const DfnFrameLayout& layout, Tensor erb_fb, DfnEncoder encoder, VadDecoder vad);

    DfnFrameLayout layout_;
    Tensor erb_fb_;
    DfnEncoder encoder_;
    VadDecoder vad_;
};

}  // namespace nerva::custom_layers::dfn
