/*
 * Tests RealFft against a double-precision direct DFT over many lengths, and checks that forward
 * then inverse returns the input scaled by N. It also checks that several threads can create and
 * destroy plans at once, that the transforms allocate nothing, and that size 0 aborts. Each test
 * builds its own RealFft, fills time(), runs a transform and reads spectrum() or time().
 */
#include "core/dsp/stft/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zav::dsp {
namespace {

std::vector<float> test_signal(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The second term's phase grows with i squared, so the signal is not a single sinusoid.
        x[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) + 0.25 * std::cos(1.9 * i * i));
    }
    return x;
}

// Direct O(N²) DFT in double precision: X[k] = Σ x[n] e^{-2πikn/N}.
std::vector<std::complex<double>> naive_dft(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            out[k] += static_cast<double>(x[j]) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
    }
    return out;
}

// Covers N = 1 (a single bin), primes, and both odd and even lengths.
const std::vector<std::size_t> kSizes = {1, 2, 5, 7, 8, 11, 13, 160, 441, 960};

TEST(RealFft, ForwardMatchesDirectDft) {
    for (const std::size_t n : kSizes) {
        SCOPED_TRACE("N = " + std::to_string(n));
        RealFft fft(n);
        ASSERT_EQ(fft.bins(), n / 2 + 1);
        const std::vector<float> x = test_signal(n);
        std::copy(x.begin(), x.end(), fft.time().begin());
        fft.forward();
        const std::vector<std::complex<double>> expected = naive_dft(x);
        // Each bin sums N float products, so the allowed error grows linearly with N.
        const double tolerance = 2e-6 * static_cast<double>(n);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_NEAR(fft.spectrum()[k].real(), expected[k].real(), tolerance) << "bin " << k;
            ASSERT_NEAR(fft.spectrum()[k].imag(), expected[k].imag(), tolerance) << "bin " << k;
        }
    }
}

TEST(RealFft, InverseOfForwardIsScaledBySize) {
    for (const std::size_t n : kSizes) {
        SCOPED_TRACE("N = " + std::to_string(n));
        RealFft fft(n);
        const std::vector<float> x = test_signal(n);
        std::copy(x.begin(), x.end(), fft.time().begin());
        fft.forward();
        fft.inverse();
        for (std::size_t i = 0; i < n; ++i) {
            // Both the scaled value and its rounding grow with N, so the bound uses N squared. For
            // N = 960 that is about 1.84.
            ASSERT_NEAR(fft.time()[i], static_cast<float>(n) * x[i], 2e-6 * static_cast<double>(n * n) + 1e-5)
                << "sample " << i;
        }
    }
}

// Plans are created and destroyed on several threads at once; the planner lock keeps that safe and
// every object still transforms correctly.
TEST(RealFft, ConcurrentConstructionIsSafe) {
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &ok] {
            for (int round = 0; round < 25; ++round) {
                // Lengths 8 to 35 differ by thread and round, so plans of several sizes are
                // created and destroyed concurrently.
                RealFft fft(static_cast<std::size_t>(8 + t + round));
                std::fill(fft.time().begin(), fft.time().end(), 1.0f);
                fft.forward();
                // An all-ones input has DC bin equal to N, for example 8.0 for N = 8.
                if (std::abs(fft.spectrum()[0].real() - static_cast<float>(fft.size())) < 1e-4f) ++ok[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(ok, std::vector<int>(4, 25));
}

TEST(RealFft, TransformsDoNotAllocate) {
    RealFft fft(441);
    const std::vector<float> x = test_signal(441);
    // The scope starts after construction, so only forward() and inverse() are counted.
    testing::AllocationScope scope;
    for (int i = 0; i < 200; ++i) {
        std::copy(x.begin(), x.end(), fft.time().begin());
        fft.forward();
        fft.inverse();
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(RealFftDeathTest, ZeroSizeAborts) {
    // The brackets are escaped because EXPECT_DEATH matches a regular expression.
    EXPECT_DEATH(RealFft(0), "FFT size must be in \\[1, INT_MAX\\]");
}

}  // namespace
}  // namespace zav::dsp
