/*
 * Tests the Hann window and the weighted overlap-add synthesis window. It checks hand-worked small
 * windows, mirror and periodic endpoint properties, centring of a short window in a longer frame,
 * and phases left at 0 when the hop exceeds the window. It also checks the 1/N overlap identity at
 * half overlap, agreement with a NumPy reference for every framing, and aborts on invalid sizes.
 */
#include "core/dsp/stft/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/dsp/tests/reference_data.h"

namespace zav::dsp {
namespace {

std::vector<float> hann(WindowSymmetry symmetry, std::size_t window_size, std::size_t fft_size) {
    // Filling with −1 exposes any sample that hann_window fails to overwrite, including the zero
    // padding.
    std::vector<float> window(fft_size, -1.0f);
    hann_window(symmetry, window_size, window);
    return window;
}

std::vector<float> synthesis(const std::vector<float>& analysis, std::size_t hop) {
    // The −1 fill shows that every synthesis sample is written, including the phases with no
    // overlap.
    std::vector<float> out(analysis.size(), -1.0f);
    synthesis_window(analysis, hop, out);
    return out;
}

// Small windows worked out by hand from w[i] = 0.5 - 0.5 cos(2πi/d).
TEST(HannWindow, SmallWindowsMatchHandValues) {
    struct Case {
        const char* name;
        WindowSymmetry symmetry;
        std::size_t window_size;
        std::size_t fft_size;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"symmetric 5 in 7", WindowSymmetry::kSymmetric, 5, 7, {0, 0, 0.5f, 1, 0.5f, 0, 0}},
        {"periodic 4 in 7", WindowSymmetry::kPeriodic, 4, 7, {0, 0, 0.5f, 1, 0.5f, 0, 0}},
        {"periodic 4 in 4", WindowSymmetry::kPeriodic, 4, 4, {0, 0.5f, 1, 0.5f}},
        {"symmetric 3 in 3", WindowSymmetry::kSymmetric, 3, 3, {0, 1, 0}},
        {"one point in 5", WindowSymmetry::kPeriodic, 1, 5, {0, 0, 1, 0, 0}},
        {"one point symmetric in 1", WindowSymmetry::kSymmetric, 1, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> window = hann(c.symmetry, c.window_size, c.fft_size);
        ASSERT_EQ(window.size(), c.expected.size());
        for (std::size_t i = 0; i < window.size(); ++i) EXPECT_NEAR(window[i], c.expected[i], 1e-7f) << i;
    }
}

TEST(HannWindow, SymmetricIsMirroredAndPeriodicStartsAtZero) {
    for (const std::size_t w : {5u, 7u, 11u, 13u, 320u, 441u, 960u}) {
        SCOPED_TRACE("W = " + std::to_string(w));
        const std::vector<float> symmetric = hann(WindowSymmetry::kSymmetric, w, w);
        for (std::size_t i = 0; i < w; ++i) EXPECT_NEAR(symmetric[i], symmetric[w - 1 - i], 1e-6f) << i;
        const std::vector<float> periodic = hann(WindowSymmetry::kPeriodic, w, w);
        // cos(0) = 1 gives exactly 0.5 − 0.5 = 0, so exact equality holds.
        EXPECT_EQ(periodic[0], 0.0f);
        EXPECT_GT(periodic[w - 1], 0.0f);
    }
}

TEST(HannWindow, ShortWindowIsCentredInTheFrame) {
    // 320 points in 512: (512 - 320) / 2 = 96 zeros in front, 96 behind.
    const std::vector<float> window = hann(WindowSymmetry::kPeriodic, 320, 512);
    for (std::size_t i = 0; i < 97; ++i) EXPECT_EQ(window[i], 0.0f) << i;  // 96 zeros, then w[0] = 0
    for (std::size_t i = 97; i < 416; ++i) EXPECT_GT(window[i], 0.0f) << i;
    for (std::size_t i = 416; i < 512; ++i) EXPECT_EQ(window[i], 0.0f) << i;
    EXPECT_EQ(window[96 + 160], 1.0f);  // periodic peak at W/2
}

TEST(SynthesisWindow, HopLongerThanWindowLeavesZeroPhases) {
    // Periodic 4-point window [0, .5, 1, .5] at 6..9 of 16, hop 8: overlap sums per phase are
    // s[0] = 1 (i = 8), s[1] = .25 (i = 9), s[7] = .25 (i = 7), all others 0.
    const std::vector<float> analysis = hann(WindowSymmetry::kPeriodic, 4, 16);
    // The window points sit at 6..9 because (16 − 4) / 2 = 6. Phase 6 holds only the zero w[0], so
    // s[6] = 0 and its output stays 0.
    const std::vector<float> synth = synthesis(analysis, 8);
    std::vector<float> expected(16, 0.0f);
    expected[7] = 0.5f / 0.25f / 16.0f;
    expected[8] = 1.0f / 1.0f / 16.0f;
    expected[9] = 0.5f / 0.25f / 16.0f;
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(synth[i], expected[i], 1e-7f) << i;
}

TEST(SynthesisWindow, HalfOverlapHannSumsToOneOverN) {
    // For a periodic Hann window at hop W/2, a[i] * synth[i] summed over one phase class is 1/N.
    for (const std::size_t n : {8u, 320u, 960u}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        const std::vector<float> analysis = hann(WindowSymmetry::kPeriodic, n, n);
        const std::vector<float> synth = synthesis(analysis, n / 2);
        for (std::size_t j = 0; j < n / 2; ++j) {
            // At hop n/2 each phase class has exactly two members, j and j + n/2.
            const float sum = analysis[j] * synth[j] + analysis[j + n / 2] * synth[j + n / 2];
            // Multiplying by n undoes the 1/N that synthesis_window folds in.
            EXPECT_NEAR(sum * static_cast<float>(n), 1.0f, 1e-5f) << j;
        }
    }
}

// Both windows for every framing of the NumPy reference (periodic and symmetric, short windows, odd N).
TEST(Windows, MatchNumPyReference) {
    for (const test_data::StftReferenceCase& c : test_data::load_stft_reference()) {
        SCOPED_TRACE(c.name);
        const std::vector<float> analysis =
            hann(c.model.window_symmetry, c.derived.window_size, c.derived.fft_size);
        const std::vector<float> synth = synthesis(analysis, c.derived.hop_size);
        // The synthesis tolerance scales with the reference peak, because its values carry the 1/N
        // factor; the analysis tolerance is absolute.
        const float synth_peak = *std::max_element(c.synthesis_window.begin(), c.synthesis_window.end());
        for (std::size_t i = 0; i < analysis.size(); ++i) {
            ASSERT_NEAR(analysis[i], c.analysis_window[i], 2e-7f) << "analysis " << i;
            ASSERT_NEAR(synth[i], c.synthesis_window[i], 2e-6f * synth_peak) << "synthesis " << i;
        }
    }
}

TEST(WindowDeathTest, InvalidSizesAbort) {
    std::vector<float> window(8);
    // Sizes 0 and 9 lie outside [1, 8] for an 8-sample window.
    EXPECT_DEATH(hann_window(WindowSymmetry::kPeriodic, 0, window),
                 "window_size must be in \\[1, fft_size\\]");
    EXPECT_DEATH(hann_window(WindowSymmetry::kPeriodic, 9, window),
                 "window_size must be in \\[1, fft_size\\]");
    std::vector<float> synth(8);
    // A hop of 9 exceeds the 8-sample analysis window.
    EXPECT_DEATH(synthesis_window(window, 9, synth), "assertion failed: hop_size <= window.len\\(\\)");
}

}  // namespace
}  // namespace zav::dsp
