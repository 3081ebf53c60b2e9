#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// Where the deep-filter networks read inside their window of O frames (index 0 oldest, O − 1 newest)
// and how they scale the spectrum.
//
//   window:   [ 0 ............................................ O-1 ]
//   output:                        t_out = O − L − 1
//   features:          [ t_out + 1 + A − kti , t_out + 1 + A )
struct DfnFrameLayout {
    size_t bins;            // fft_size/2 + 1
    size_t df_order;        // O, frames in the window
    size_t nb_df;           // D, bins that are deep-filtered
    size_t t_out;           // the output frame
    size_t feature_begin;   // first frame of the feature window
    size_t feature_frames;  // kti
    float spectrum_scale;   // 2·hop_size / fft_size², in single precision

    // Checks the framing fields of a network configuration: positive sizes, L < O, A ≤ L,
    // kti ≤ O − L + A, D ≤ bins, and a window of 2 × bins × O floats within kMaxWindowFloats.
    static constexpr uint64_t kMaxWindowFloats = uint64_t{1} << 24;
    static zav::Result<DfnFrameLayout> create(uint64_t fft_size, uint64_t hop_size, uint64_t nb_df,
                                              uint64_t df_order, uint64_t df_lookahead,
                                              uint64_t conv_lookahead, uint64_t kernel_time);
};

// The tensors both deep-filter networks derive from their input window.
struct DfnInputs {
    Tensor spectrum;   // the window as given, [1, 2, bins, O] (borrowed, not scaled)
    Tensor feat_erb;   // [1, 1, kti, E], log ERB energies of the feature window
    Tensor feat_spec;  // [1, 2, kti, D], the feature window's lowest D bins, frames before bins
};

// Computes both feature tensors from the window ([1, 2, bins, O], any strides) times spectrum_scale,
// scaling only the values the features read; the window itself is not copied.
DfnInputs dfn_inputs(const Tensor& window, const DfnFrameLayout& layout, const Tensor& erb_fb,
                     Arenas& arenas);

}  // namespace nerva::custom_layers::dfn
