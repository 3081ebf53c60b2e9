/*
 * Checks the virtual framing and VirtualRateStft against hand-worked values and a NumPy reference.
 * Each step is compared relative to the peak: derived lengths and factors, the model-rate spectra
 * after each hop, and the output synthesized from supplied spectra. Property tests cover the
 * zeroed bins above the caller's Nyquist, delayed identity reconstruction, reset equivalence and
 * allocation-free steady state. Death tests cover inconsistent framings and wrong buffer sizes.
 */
#include "core/dsp/stft/virtual_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "core/dsp/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace zav::dsp {
namespace {

using Complex = std::complex<float>;

// 960 / 48000 gives 20 ms frames, and 480 / 48000 gives a 10 ms hop.
constexpr StftSettings kModel48k{48000, 960, 960, 480, WindowSymmetry::kPeriodic};
// The same 20 ms frame and 10 ms hop durations as kModel48k, at 16 kHz.
constexpr StftSettings kModel16k{16000, 320, 320, 160, WindowSymmetry::kPeriodic};

// 440 Hz plus noise at `rate`.
std::vector<float> test_signal(std::size_t samples, std::uint32_t rate) {
    // The tone is passed as 440 Hz divided by the rate, so it has the same pitch at every caller
    // rate.
    return test_data::test_signal(samples, 440.0f / static_cast<float>(rate), rate);
}

// Derived values worked out by hand (N = floor(r·fft/m), E = floor(r·hop/m), W clamped to [1, N]).
TEST(VirtualFraming, DerivedValuesMatchHandComputation) {
    struct Case {
        const char* name;
        StftSettings model;
        std::uint32_t rate;
        VirtualFraming expected;
    };
    // Worked example for odd 13 at 11025: N = 143325 / 16000 → 8, E = 55125 / 16000 → 3, W =
    // 121275 / 16000 → 7, U = 5, M = 7, C = 5, and to_model = 13 / 8 = 1.625.
    const std::vector<Case> cases = {
        {"48k model at 16000", kModel48k, 16000, {320, 160, 320, 161, 481, 161, 3.0f, 0.33333334f}},
        {"48k model at 96000", kModel48k, 96000, {1920, 960, 1920, 961, 481, 481, 0.5f, 2.0f}},
        {"48k model at 22050",
         kModel48k,
         22050,
         {441, 220, 441, 221, 481, 221, 960.0f / 441.0f, 441.0f / 960.0f}},
        {"48k model at 48000", kModel48k, 48000, {960, 480, 960, 481, 481, 481, 1.0f, 1.0f}},
        {"16k model at 44100",
         kModel16k,
         44100,
         {882, 441, 882, 442, 161, 161, 320.0f / 882.0f, 882.0f / 320.0f}},
        {"short window at 48000",
         {48000, 512, 320, 128, WindowSymmetry::kSymmetric},
         48000,
         {512, 128, 320, 257, 257, 257, 1.0f, 1.0f}},
        {"one-point window clamps up",
         {16000, 64, 1, 16, WindowSymmetry::kPeriodic},
         8000,
         {32, 8, 1, 17, 33, 17, 2.0f, 0.5f}},
        {"odd 13 at 11025",
         {16000, 13, 11, 5, WindowSymmetry::kSymmetric},
         11025,
         {8, 3, 7, 5, 7, 5, 1.625f, 8.0f / 13.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VirtualFraming f = virtual_framing(c.model, c.rate);
        EXPECT_EQ(f.fft_size, c.expected.fft_size);
        EXPECT_EQ(f.hop_size, c.expected.hop_size);
        EXPECT_EQ(f.window_size, c.expected.window_size);
        EXPECT_EQ(f.freq_bins, c.expected.freq_bins);
        EXPECT_EQ(f.model_bins, c.expected.model_bins);
        EXPECT_EQ(f.shared_bins, c.expected.shared_bins);
        // Exact float equality holds because each factor is a single correctly rounded division of
        // exact integers, as are the expected literals.
        EXPECT_EQ(f.to_model_factor, c.expected.to_model_factor);
        EXPECT_EQ(f.from_model_factor, c.expected.from_model_factor);
    }
}

TEST(VirtualRateStft, AccessorsReportCallerFramingAndModelBins) {
    const VirtualRateStft stft(kModel48k, 22050);
    // At 22050 Hz, E = 220 and N = 441, yet spectrum_size is the model's 481 bins, not the
    // caller's 221.
    EXPECT_EQ(stft.hop_size(), 220u);
    EXPECT_EQ(stft.fft_size(), 441u);
    EXPECT_EQ(stft.spectrum_size(), 481u);
}

// Every case of the NumPy reference: caller rates 8000..192000 against the 48 kHz/960/480 model (both
// symmetries), the 16 kHz/320/160 model, short windows and odd framings. Compares derived values,
// the model-rate spectra after every hop and the synthesized output for a modified spectrum.
TEST(VirtualRateStft, MatchesNumPyReference) {
    double worst_analysis = 0.0;
    double worst_synthesis = 0.0;
    for (const test_data::StftReferenceCase& c : test_data::load_stft_reference()) {
        SCOPED_TRACE(c.name);
        const VirtualFraming f = virtual_framing(c.model, c.caller_rate);
        ASSERT_EQ(f.fft_size, c.derived.fft_size);
        ASSERT_EQ(f.hop_size, c.derived.hop_size);
        ASSERT_EQ(f.window_size, c.derived.window_size);
        ASSERT_EQ(f.freq_bins, c.derived.freq_bins);
        ASSERT_EQ(f.model_bins, c.derived.model_bins);
        ASSERT_EQ(f.shared_bins, c.derived.shared_bins);
        ASSERT_EQ(f.to_model_factor, c.derived.to_model_factor);
        ASSERT_EQ(f.from_model_factor, c.derived.from_model_factor);

        VirtualRateStft stft(c.model, c.caller_rate);
        const std::size_t e = f.hop_size;
        const std::size_t m = f.model_bins;
        float peak_spectrum = 0.0f;
        // The spectrum peak normalizes each bin error, so 2e-6 is a tolerance relative to the
        // largest magnitude.
        for (const Complex& v : c.analysis) peak_spectrum = std::max(peak_spectrum, std::abs(v));
        float peak_output = 0.0f;
        for (const float v : c.synthesis_output) peak_output = std::max(peak_output, std::abs(v));
        std::vector<Complex> spectrum(m);
        std::vector<float> hop(e);
        for (std::size_t t = 0; t < c.hops; ++t) {
            stft.analyze(std::span<const float>(c.input).subspan(t * e, e), spectrum);
            for (std::size_t k = 0; k < m; ++k) {
                // Reference spectra are stored hop-major: hop t, bin k sits at t × M + k.
                const double error = std::abs(spectrum[k] - c.analysis[t * m + k]) / peak_spectrum;
                worst_analysis = std::max(worst_analysis, error);
                ASSERT_LE(error, 2e-6) << "hop " << t << " bin " << k;
            }
            // The spectrum synthesized is the reference's own input for each hop, not the one just
            // analyzed.
            stft.synthesize(std::span<const Complex>(c.synthesis_input).subspan(t * m, m), hop);
            for (std::size_t i = 0; i < e; ++i) {
                const double error = std::abs(hop[i] - c.synthesis_output[t * e + i]) / peak_output;
                worst_synthesis = std::max(worst_synthesis, error);
                ASSERT_LE(error, 2e-6) << "hop " << t << " sample " << i;
            }
        }
    }
    std::printf("worst error relative to peak: analysis %.3g, synthesis %.3g\n", worst_analysis,
                worst_synthesis);
}

// Below the model rate the model sees only the caller's bins; the rest of its spectrum is exactly 0.
TEST(VirtualRateStft, BinsAboveCallerNyquistAreZero) {
    // Every rate here is below 48000, so C < M and the model spectrum has a zeroed tail.
    for (const std::uint32_t rate : {8000u, 16000u, 22050u, 44100u}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        VirtualRateStft stft(kModel48k, rate);
        const std::size_t shared = stft.framing().shared_bins;
        const std::vector<float> x = test_signal(stft.hop_size(), rate);
        // Prefilling with 7+7i proves that analyze() wrote the zeros rather than leaving the tail
        // untouched.
        std::vector<Complex> spectrum(stft.spectrum_size(), Complex(7.0f, 7.0f));
        stft.analyze(x, spectrum);
        EXPECT_TRUE(std::all_of(spectrum.begin() + static_cast<std::ptrdiff_t>(shared), spectrum.end(),
                                [](const Complex& v) { return v == Complex(0.0f, 0.0f); }));
        // A nonzero low bin shows that the shared bins still carry the signal.
        EXPECT_NE(spectrum[1], Complex(0.0f, 0.0f));
    }
}

// For caller rates up to the model rate, analysis followed by synthesis of the unchanged model spectrum
// returns the input delayed by N - E (22050 Hz gives the odd N = 441).
TEST(VirtualRateStft, UnchangedSpectrumReconstructsInputAtRatesUpToModelRate) {
    struct Case {
        StftSettings model;
        std::uint32_t rate;
    };
    std::vector<Case> cases;
    for (const WindowSymmetry symmetry : {WindowSymmetry::kPeriodic, WindowSymmetry::kSymmetric}) {
        // Above the model rate, synthesis zeroes caller bins beyond M, so content above the
        // model's Nyquist would be lost and the identity would fail.
        for (const std::uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u}) {
            cases.push_back({{48000, 960, 960, 480, symmetry}, rate});
        }
    }
    for (const std::uint32_t rate : {8000u, 11025u, 16000u}) cases.push_back({kModel16k, rate});
    for (const std::uint32_t rate : {16000u, 22050u, 44100u, 48000u}) {
        cases.push_back({{48000, 512, 320, 128, WindowSymmetry::kSymmetric}, rate});
    }
    double worst = 0.0;
    for (const Case& c : cases) {
        VirtualRateStft stft(c.model, c.rate);
        const std::size_t n = stft.fft_size();
        const std::size_t e = stft.hop_size();
        SCOPED_TRACE("model fft " + std::to_string(c.model.fft_size) + " window " +
                     std::to_string(c.model.window_size) +
                     (c.model.window_symmetry == WindowSymmetry::kPeriodic ? " periodic" : " symmetric") +
                     " at " + std::to_string(c.rate) + " Hz (N " + std::to_string(n) + ")");
        // n / e hops fill the first frame, then 30 more follow; at 22050 Hz that is 220 × (2 + 30)
        // = 7040 samples.
        const std::vector<float> x = test_signal(e * (n / e + 30), c.rate);
        std::vector<float> y(x.size());
        std::vector<Complex> spectrum(stft.spectrum_size());
        for (std::size_t at = 0; at + e <= x.size(); at += e) {
            stft.analyze(std::span<const float>(x).subspan(at, e), spectrum);
            stft.synthesize(spectrum, std::span<float>(y).subspan(at, e));
        }
        // At 22050 Hz the delay is 441 − 220 = 221 samples, and outputs before it are expected to
        // be 0.
        const std::size_t delay = n - e;
        for (std::size_t i = 0; i < y.size(); ++i) {
            const float expected = i < delay ? 0.0f : x[i - delay];
            worst = std::max(worst, static_cast<double>(std::abs(y[i] - expected)));
            // The 2e-6 tolerance is absolute, against a signal peak of about 0.7.
            ASSERT_NEAR(y[i], expected, 2e-6f) << "sample " << i;
        }
    }
    std::printf("worst reconstruction error: %.3g (signal peak about 0.7)\n", worst);
}

TEST(VirtualRateStft, ResetMatchesAFreshInstance) {
    VirtualRateStft used(kModel48k, 22050);
    // 22050 Hz takes the non-native copying path, so both model_spectrum_ and the Stft state are
    // exercised.
    VirtualRateStft fresh(kModel48k, 22050);
    const std::vector<float> x = test_signal(used.hop_size(), 22050);
    std::vector<Complex> spectrum(used.spectrum_size());
    std::vector<float> hop(used.hop_size());
    for (int i = 0; i < 5; ++i) {
        used.analyze(x, spectrum);
        used.synthesize(spectrum, hop);
    }
    // Five hops have filled the frame and overlap tail; reset must clear both.
    used.reset();
    std::vector<Complex> expected_spectrum(fresh.spectrum_size());
    std::vector<float> expected_hop(fresh.hop_size());
    for (int i = 0; i < 3; ++i) {
        used.analyze(x, spectrum);
        used.synthesize(spectrum, hop);
        fresh.analyze(x, expected_spectrum);
        fresh.synthesize(expected_spectrum, expected_hop);
        // Equality is exact, so reset must reproduce a fresh instance bit for bit.
        EXPECT_EQ(spectrum, expected_spectrum);
        EXPECT_EQ(hop, expected_hop);
    }
}

TEST(VirtualRateStft, AnalysisAndSynthesisDoNotAllocate) {
    // The rates cover below the model rate, an odd N, the native path (48000) and above the model
    // rate (192000).
    for (const std::uint32_t rate : {8000u, 22050u, 48000u, 192000u}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        VirtualRateStft stft(kModel48k, rate);
        const std::vector<float> x = test_signal(stft.hop_size(), rate);
        std::vector<Complex> spectrum(stft.spectrum_size());
        std::vector<float> y(stft.hop_size());
        // Only allocations made after this point are counted; the buffers above are already sized.
        testing::AllocationScope scope;
        for (int i = 0; i < 500; ++i) {
            stft.analyze(x, spectrum);
            stft.synthesize(spectrum, y);
            // reset() is included in the loop, so it must not allocate either.
            if (i % 100 == 0) stft.reset();
        }
        EXPECT_EQ(scope.count(), 0u);
    }
}

TEST(VirtualRateStftDeathTest, InconsistentFramingAborts) {
    EXPECT_DEATH(virtual_framing(kModel48k, 0), "sample rates must be > 0");
    EXPECT_DEATH(virtual_framing({0, 960, 960, 480, WindowSymmetry::kPeriodic}, 48000),
                 "sample rates must be > 0");
    // 960 × 40 / 48000 truncates to N = 0.
    EXPECT_DEATH(virtual_framing(kModel48k, 40), "fft_size at the caller rate must be >= 1");
    // The hop 4 × 8000 / 48000 truncates to E = 0.
    EXPECT_DEATH(virtual_framing({48000, 960, 960, 4, WindowSymmetry::kPeriodic}, 8000),
                 "hop_size must be in \\[1, fft_size\\]");
    // At the native rate E = 961 exceeds N = 960.
    EXPECT_DEATH(virtual_framing({48000, 960, 960, 961, WindowSymmetry::kPeriodic}, 48000),
                 "hop_size must be in \\[1, fft_size\\]");
}

TEST(VirtualRateStftDeathTest, WrongBufferSizesAbort) {
    // At 16000 Hz, E = 160, U = 161 and M = 481. A 161-value spectrum has the caller's bin count
    // and is rejected.
    VirtualRateStft stft(kModel48k, 16000);
    std::vector<float> short_hop(159);
    std::vector<float> hop(160);
    std::vector<Complex> caller_sized(161);
    std::vector<Complex> spectrum(481);
    EXPECT_DEATH(stft.analyze(short_hop, spectrum), "input must be exactly hop_size \\(160\\)");
    EXPECT_DEATH(stft.analyze(hop, caller_sized), "spectrum must be exactly spectrum_size \\(481\\)");
    EXPECT_DEATH(stft.synthesize(caller_sized, hop), "spectrum must be exactly spectrum_size \\(481\\)");
    EXPECT_DEATH(stft.synthesize(spectrum, short_hop), "output must be exactly hop_size \\(160\\)");
}

}  // namespace
}  // namespace zav::dsp
