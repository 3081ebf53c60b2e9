/*
 * Works out where the deep-filter networks read in their frame window, and builds their input
 * features from that window. DfnFrameLayout::create checks the framing sizes and precomputes the
 * output frame, the feature frames and the spectrum scale. dfn_inputs uses that layout to take a
 * view of the feature frames. From the view it computes the ERB features and a transposed, scaled
 * copy of the lowest D bins. The window itself is only borrowed into spectrum.
 */
#include "libs/nerva/custom_layers/dfn/dfn_input.h"

#include <string>

#include "libs/base/check.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/dfn/erb_features.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

zav::Result<DfnFrameLayout> DfnFrameLayout::create(uint64_t fft_size, uint64_t hop_size, uint64_t nb_df,
                                                   uint64_t df_order, uint64_t df_lookahead,
                                                   uint64_t conv_lookahead, uint64_t kernel_time) {
    if (fft_size == 0 || hop_size == 0) return build_error("fft_size and hop_size must be positive");
    if (df_order == 0) return build_error("df_order must be positive");
    if (df_lookahead >= df_order) return build_error("df_lookahead must be below df_order");
    if (conv_lookahead > df_lookahead) return build_error("conv_lookahead must not exceed df_lookahead");
    // The end of the feature window is t_out + 1 + A. For example O = 5, L = 2 and A = 0 give
    // t_out = 2 and feature_end = 3; with kti = 2 the features then read frames 1 and 2.
    const uint64_t feature_end = df_order - df_lookahead + conv_lookahead;
    if (kernel_time == 0 || kernel_time > feature_end) {
        return build_error("the input convolutions' time kernel does not fit the frame window");
    }
    // For example fft_size 960 gives 481 bins.
    const uint64_t bins = fft_size / 2 + 1;
    if (nb_df > bins) return build_error("nb_df exceeds the number of bins");
    // The runner keeps a window of 2 × bins × O floats and the network copies it every hop; 64 MiB is far
    // beyond any real network and keeps the products below from wrapping.
    if (df_order > kMaxWindowFloats / 2 / bins) {
        return build_error("df_order " + std::to_string(df_order) + " with " + std::to_string(bins) +
                           " bins exceeds the frame window of " + std::to_string(kMaxWindowFloats) +
                           " floats");
    }
    // For example hop 480 and fft 960 give 960 / 921600, about 0.00104.
    const float fft = static_cast<float>(fft_size);
    return DfnFrameLayout{.bins = static_cast<size_t>(bins),
                          .df_order = static_cast<size_t>(df_order),
                          .nb_df = static_cast<size_t>(nb_df),
                          .t_out = static_cast<size_t>(df_order - df_lookahead - 1),
                          .feature_begin = static_cast<size_t>(feature_end - kernel_time),
                          .feature_frames = static_cast<size_t>(kernel_time),
                          .spectrum_scale = 2.0f * static_cast<float>(hop_size) / (fft * fft)};
}

DfnInputs dfn_inputs(const Tensor& window, const DfnFrameLayout& layout, const Tensor& erb_fb,
                     Arenas& arenas) {
    ZAV_CHECK(window.ndim() == 4 && window.dim(0) == 1 && window.dim(1) == 2 &&
                  window.dim(2) == layout.bins && window.dim(3) == layout.df_order,
              "the deep-filter window must be [1, 2, bins, df_order]");
    DfnInputs in;
    in.spectrum = window.borrow();
    const auto begin = static_cast<int64_t>(layout.feature_begin);
    const auto end = begin + static_cast<int64_t>(layout.feature_frames);
    // The view selects every channel and bin and only the frames [begin, end), without copying.
    // kEnd takes an axis to its end.
    const Tensor features = view(window, {{0, 1}, {0, 2}, {0, kEnd}, {begin, end}});
    in.feat_erb = erb_features(features, layout.spectrum_scale, erb_fb, true, arenas);

    // [1, 2, D, kti] -> [1, 2, kti, D], scaled on the way.
    const size_t frames = layout.feature_frames;
    in.feat_spec = arenas.stack_tensor({1, 2, frames, layout.nb_df});
    // If the check fails, the function returns early and feat_spec is left unfilled.
    if (!all_ok(features, in.feat_spec)) return in;
    // The slot strides let the copy read a window of any layout: s[1] steps channels, s[2] bins
    // and s[3] frames.
    const SlotStrides& s = features.slot_strides();
    float* dst = in.feat_spec.data();
    // dst moves through feat_spec in order, so the loops must run channel, then frame, then bin to
    // match its [1, 2, kti, D] layout.
    for (size_t c = 0; c < 2; ++c) {
        for (size_t t = 0; t < frames; ++t) {
            const float* src = features.data() + static_cast<std::ptrdiff_t>(c) * s[1] +
                               static_cast<std::ptrdiff_t>(t) * s[3];
            for (size_t f = 0; f < layout.nb_df; ++f, ++dst)
                *dst = src[static_cast<std::ptrdiff_t>(f) * s[2]] * layout.spectrum_scale;
        }
    }
    return in;
}

}  // namespace nerva::custom_layers::dfn
