#include "core/dsp/stft/window.h"

#include <algorithm>
#include <cmath>

#include "libs/base/check.h"

namespace zav::dsp {

namespace {

// 2π rounded to float, as the models were trained with.
constexpr float kTwoPi = 6.2831855f;
// Overlap sums at or below this leave the hop phase unreconstructable; those output samples are 0.
constexpr float kMinOverlapSum = 1e-10f;

}  // namespace

void hann_window(WindowSymmetry symmetry, std::size_t window_size, std::span<float> window) {
    ZAV_CHECK(window_size >= 1 && window_size <= window.size(), "window_size must be in [1, fft_size]");
    std::fill(window.begin(), window.end(), 0.0f);
    const std::span<float> points = window.subspan((window.size() - window_size) / 2, window_size);
    if (window_size == 1) {
        points[0] = 1.0f;
        return;
    }
    const float denominator =
        static_cast<float>(symmetry == WindowSymmetry::kPeriodic ? window_size : window_size - 1);
    for (std::size_t i = 0; i < window_size; ++i) {
        points[i] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / denominator);
    }
}

void synthesis_window(std::span<const float> analysis, std::size_t hop, std::span<float> synthesis) {
    ZAV_CHECK(hop >= 1, "hop_size must be in [1, fft_size]");
    ZAV_CHECK(hop <= analysis.size(), "assertion failed: hop_size <= window.len()");
    ZAV_CHECK(synthesis.size() == analysis.size(), "synthesis window must match the analysis window");
    // s[j] for every hop phase j; the per-phase sums go into `synthesis` first so that no scratch
    // buffer is needed (hop <= N).
    const std::span<float> overlap_sum = synthesis.first(hop);
    std::fill(overlap_sum.begin(), overlap_sum.end(), 0.0f);
    for (std::size_t i = 0; i < analysis.size(); ++i) overlap_sum[i % hop] += analysis[i] * analysis[i];
    const float inverse_size = 1.0f / static_cast<float>(analysis.size());
    // Walk backwards so every sum is read before its slot (i = j < hop) is overwritten.
    for (std::size_t i = analysis.size(); i-- > 0;) {
        const float sum = overlap_sum[i % hop];
        synthesis[i] = (sum > kMinOverlapSum ? analysis[i] / sum : 0.0f) * inverse_size;
    }
}

}  // namespace zav::dsp
