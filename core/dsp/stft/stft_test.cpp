#include "core/dsp/stft/stft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "core/dsp/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace zav::dsp {
namespace {

using Complex = std::complex<float>;

std::vector<float> test_signal(std::size_t samples) {
    return test_data::test_signal(samples, 0.008f, 12345);
}

// Runs analysis followed by synthesis of the unchanged spectrum over `x`, hop by hop.
std::vector<float> round_trip(Stft& stft, const std::vector<float>& x) {
    const std::size_t e = stft.hop_size();
    std::vector<Complex> spectrum(stft.freq_bins());
    std::vector<float> y(x.size());
    for (std::size_t at = 0; at + e <= x.size(); at += e) {
        stft.analyze(std::span<const float>(x).subspan(at, e), spectrum);
        stft.synthesize(spectrum, std::span<float>(y).subspan(at, e));
    }
    return y;
}

struct Framing {
    std::size_t fft_size;
    std::size_t window_size;
    std::size_t hop_size;
    WindowSymmetry symmetry;
    // Hop phases whose overlap sum is 0, worked out by hand from where the window is 0.
    std::vector<std::size_t> zero_phases = {};
    std::string name() const {
        return "N " + std::to_string(fft_size) + " W " + std::to_string(window_size) + " E " +
               std::to_string(hop_size) +
               (symmetry == WindowSymmetry::kPeriodic ? " periodic" : " symmetric");
    }
};

// Analysis then synthesis of an unchanged spectrum returns the input delayed by N - E, for both
// symmetries, odd and even N, short windows and any hop up to N.
TEST(Stft, UnchangedSpectrumReconstructsInputDelayedByFftMinusHop) {
    const std::vector<Framing> framings = {
        {960, 960, 480, WindowSymmetry::kPeriodic},
        {960, 960, 480, WindowSymmetry::kSymmetric},
        {441, 441, 220, WindowSymmetry::kPeriodic},
        {441, 441, 220, WindowSymmetry::kSymmetric},
        {320, 320, 160, WindowSymmetry::kPeriodic},
        {512, 320, 128, WindowSymmetry::kSymmetric},
        {13, 11, 5, WindowSymmetry::kSymmetric},
        {11, 11, 7, WindowSymmetry::kPeriodic},
        {7, 5, 3, WindowSymmetry::kPeriodic},
        {5, 1, 1, WindowSymmetry::kPeriodic},
        // Without overlap only the window's own zeros (its two end points) are lost.
        {13, 13, 13, WindowSymmetry::kSymmetric, {0, 12}},
    };
    for (const Framing& f : framings) {
        SCOPED_TRACE(f.name());
        Stft stft(f.fft_size, f.window_size, f.hop_size, f.symmetry);
        const std::vector<float> x = test_signal(f.hop_size * (f.fft_size / f.hop_size + 20));
        const std::vector<float> y = round_trip(stft, x);
        const std::size_t delay = f.fft_size - f.hop_size;
        for (std::size_t n = 0; n < y.size(); ++n) {
            const float expected = n < delay ? 0.0f : x[n - delay];
            if (std::ranges::count(f.zero_phases, n % f.hop_size) > 0) {
                ASSERT_EQ(y[n], 0.0f) << "sample " << n;
            } else {
                ASSERT_NEAR(y[n], expected, 2e-6f) << "sample " << n;
            }
        }
    }
}

// A 4-point periodic window at hop 8 in a 16-point frame covers only hop phases 7, 0 and 1 (window
// [0, .5, 1, .5] at frame positions 6..9; position 6 carries weight 0).
TEST(Stft, PhasesWithoutOverlapOutputZeros) {
    Stft stft(16, 4, 8, WindowSymmetry::kPeriodic);
    const std::vector<float> x = test_signal(8 * 12);
    const std::vector<float> y = round_trip(stft, x);
    for (std::size_t n = 0; n < y.size(); ++n) {
        const std::size_t phase = n % 8;
        if (phase == 0 || phase == 1 || phase == 7) {
            ASSERT_NEAR(y[n], n < 8 ? 0.0f : x[n - 8], 1e-6f) << "sample " << n;
        } else {
            ASSERT_EQ(y[n], 0.0f) << "sample " << n;
        }
    }
}

// Only a bin that is real by nature loses its imaginary part: the last bin of an odd-length spectrum is
// an ordinary frequency. With N = E = 5, a symmetric 5-point window [0, .5, 1, .5, 0] has synthesis
// weights 1/(5 a[i]) where a[i] > 0, and the spectrum X[2] = i alone is the signal -2 sin(4πn/5).
TEST(Stft, LastBinImaginaryPartIsKeptOnlyForOddSizes) {
    struct Case {
        std::size_t fft_size;
        std::size_t bin;
        std::vector<float> expected;
    };
    const auto odd_sample = [](int n, float weight) {
        return -2.0f * std::sin(4.0f * std::numbers::pi_v<float> * static_cast<float>(n) / 5.0f) /
               (5.0f * weight);
    };
    const std::vector<Case> cases = {
        {5, 2, {0.0f, odd_sample(1, 0.5f), odd_sample(2, 1.0f), odd_sample(3, 0.5f), 0.0f}},
        {5, 0, {0, 0, 0, 0, 0}},
        {4, 2, {0, 0, 0, 0}},
        {4, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("N " + std::to_string(c.fft_size) + " imaginary unit in bin " + std::to_string(c.bin));
        Stft stft(c.fft_size, c.fft_size, c.fft_size, WindowSymmetry::kSymmetric);
        std::vector<Complex> spectrum(stft.freq_bins());
        spectrum[c.bin] = Complex(0.0f, 1.0f);
        std::vector<float> hop(c.fft_size, -1.0f);
        stft.synthesize(spectrum, hop);
        for (std::size_t i = 0; i < hop.size(); ++i) EXPECT_NEAR(hop[i], c.expected[i], 1e-6f) << i;
    }
}

// At the model's own rate the spectra and the synthesized output match the NumPy reference directly.
TEST(Stft, MatchesNumPyReferenceAtModelRate) {
    int compared = 0;
    for (const test_data::StftReferenceCase& c : test_data::load_stft_reference()) {
        if (c.caller_rate != c.model.sample_rate) continue;
        SCOPED_TRACE(c.name);
        ++compared;
        Stft stft(c.model.fft_size, c.model.window_size, c.model.hop_size, c.model.window_symmetry);
        const std::size_t e = stft.hop_size();
        const std::size_t u = stft.freq_bins();
        ASSERT_EQ(u, c.derived.model_bins);
        float peak_spectrum = 0.0f;
        for (const Complex& v : c.analysis) peak_spectrum = std::max(peak_spectrum, std::abs(v));
        float peak_output = 0.0f;
        for (const float v : c.synthesis_output) peak_output = std::max(peak_output, std::abs(v));
        std::vector<Complex> spectrum(u);
        std::vector<float> hop(e);
        for (std::size_t t = 0; t < c.hops; ++t) {
            stft.analyze(std::span<const float>(c.input).subspan(t * e, e), spectrum);
            for (std::size_t k = 0; k < u; ++k) {
                ASSERT_LE(std::abs(spectrum[k] - c.analysis[t * u + k]), 2e-6f * peak_spectrum)
                    << "hop " << t << " bin " << k;
            }
            stft.synthesize(std::span<const Complex>(c.synthesis_input).subspan(t * u, u), hop);
            for (std::size_t i = 0; i < e; ++i) {
                ASSERT_NEAR(hop[i], c.synthesis_output[t * e + i], 2e-6f * peak_output)
                    << "hop " << t << " sample " << i;
            }
        }
    }
    EXPECT_GE(compared, 8);
}

TEST(Stft, ResetForgetsPreviousAudio) {
    const std::vector<float> first = test_signal(7 * 40);
    const std::vector<float> second(first.rbegin(), first.rend());
    Stft used(13, 11, 7, WindowSymmetry::kSymmetric);
    round_trip(used, first);
    used.reset();
    Stft fresh(13, 11, 7, WindowSymmetry::kSymmetric);
    EXPECT_EQ(round_trip(used, second), round_trip(fresh, second));
}

TEST(Stft, AnalysisAndSynthesisDoNotAllocate) {
    Stft stft(441, 441, 220, WindowSymmetry::kPeriodic);
    const std::vector<float> x = test_signal(220);
    std::vector<Complex> spectrum(stft.freq_bins());
    std::vector<float> y(220);
    testing::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) {
        stft.analyze(x, spectrum);
        stft.synthesize(spectrum, y);
        if (i % 250 == 0) stft.reset();
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(StftDeathTest, InvalidFramingAborts) {
    EXPECT_DEATH(Stft(8, 8, 0, WindowSymmetry::kPeriodic), "hop_size must be in \\[1, fft_size\\]");
    EXPECT_DEATH(Stft(8, 8, 9, WindowSymmetry::kPeriodic), "hop_size must be in \\[1, fft_size\\]");
    EXPECT_DEATH(Stft(8, 0, 4, WindowSymmetry::kPeriodic), "window_size must be in \\[1, fft_size\\]");
    EXPECT_DEATH(Stft(8, 9, 4, WindowSymmetry::kPeriodic), "window_size must be in \\[1, fft_size\\]");
}

TEST(StftDeathTest, WrongBufferSizesAbort) {
    Stft stft(13, 11, 5, WindowSymmetry::kSymmetric);
    std::vector<float> short_hop(4);
    std::vector<float> hop(5);
    std::vector<Complex> short_spectrum(6);
    std::vector<Complex> spectrum(7);
    EXPECT_DEATH(stft.analyze(short_hop, spectrum), "input must be exactly hop_size \\(5\\)");
    EXPECT_DEATH(stft.analyze(hop, short_spectrum), "output must be exactly freq_bins");
    EXPECT_DEATH(stft.synthesize(short_spectrum, hop), "input must be exactly freq_bins");
    EXPECT_DEATH(stft.synthesize(spectrum, short_hop), "output must be exactly hop_size \\(5\\)");
}

}  // namespace
}  // namespace zav::dsp
