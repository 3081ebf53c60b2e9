/*
 * Tests the filter against a hand-worked two-tap sum, an identity tap, and reference sums
 * accumulated in double-precision std::complex. The reference cases run over several batch, bin
 * and tap counts and two spectrum layouts.
 */
#include "libs/nerva/custom_layers/common/complex_spectrogram_filter.h"

#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"

namespace nerva::custom_layers::common {
namespace {

using testing::HostLayout;
using testing::HostTensor;
using testing::random_values;

TEST(ComplexSpectrogramFilter, HandComputedTwoTaps) {
    // One bin, two taps: (1 + 2i)(3 − i) + (−1 + 0.5i)(2 + 2i) = (5 + 5i) + (−3 − i) = 2 + 4i.
    const HostTensor s({1, 2, 1, 2}, {1.0f, -1.0f, 2.0f, 0.5f});
    // The real plane {3, 2} and imaginary plane {−1, 2} give taps 3 − i and 2 + 2i.
    const HostTensor w({1, 2, 1, 2}, {3.0f, 2.0f, -1.0f, 2.0f});
    Arenas arenas = testing::test_arenas();
    const Tensor y = ComplexSpectrogramFilter().forward(s.tensor(), w.tensor(), arenas);
    EXPECT_EQ(testing::values_of(y), (std::vector<float>{2.0f, 4.0f}));
}

TEST(ComplexSpectrogramFilter, OneUnitTapReturnsTheSpectrum) {
    const std::vector<float> values = random_values(2 * 7, 3);
    const HostTensor s({1, 2, 7, 1}, values);
    // The tap 1 + 0i has ones in the real plane and zeros in the imaginary plane. Then re = sr·1 −
    // si·0 and im = si·1 + sr·0, so exact equality holds.
    std::vector<float> unit(14, 0.0f);
    for (size_t f = 0; f < 7; ++f) unit[f] = 1.0f;
    const HostTensor w({1, 2, 7, 1}, unit);
    Arenas arenas = testing::test_arenas();
    EXPECT_EQ(testing::values_of(ComplexSpectrogramFilter().forward(s.tensor(), w.tensor(), arenas)), values);
}

TEST(ComplexSpectrogramFilter, MatchesComplexSumsForShapesAndLayouts) {
    struct Shape {
        size_t batch, bins, taps;
    };
    Arenas arenas = testing::test_arenas();
    // The shapes cover batches above one and a single tap.
    for (const Shape& shape : {Shape{1, 5, 3}, Shape{2, 11, 5}, Shape{1, 13, 7}, Shape{3, 7, 1}}) {
        const size_t n = shape.batch * 2 * shape.bins * shape.taps;
        const std::vector<float> sv = random_values(n, 11), wv = random_values(n, 12);
        std::vector<float> expected(shape.batch * 2 * shape.bins);
        for (size_t b = 0; b < shape.batch; ++b) {
            for (size_t f = 0; f < shape.bins; ++f) {
                // The reference accumulates in double, so the tolerance below only has to absorb
                // the kernel's single-precision rounding.
                std::complex<double> acc = 0.0;
                for (size_t k = 0; k < shape.taps; ++k) {
                    const auto at = [&](const std::vector<float>& v, size_t plane) {
                        // Contiguous offset of [b, plane, f, k].
                        return v[((b * 2 + plane) * shape.bins + f) * shape.taps + k];
                    };
                    acc += std::complex<double>(at(sv, 0), at(sv, 1)) *
                           std::complex<double>(at(wv, 0), at(wv, 1));
                }
                expected[(b * 2) * shape.bins + f] = static_cast<float>(acc.real());
                expected[(b * 2 + 1) * shape.bins + f] = static_cast<float>(acc.imag());
            }
        }
        // Only the spectrum's layout varies while the coefficients stay contiguous, so the two
        // inputs are read with different strides.
        for (HostLayout layout : {HostLayout::Contiguous, HostLayout::Gapped}) {
            SCOPED_TRACE(std::to_string(shape.batch) + "x" + std::to_string(shape.bins) + "x" +
                         std::to_string(shape.taps) + " / " + testing::layout_name(layout));
            const HostTensor s({shape.batch, 2, shape.bins, shape.taps}, sv, layout);
            const HostTensor w({shape.batch, 2, shape.bins, shape.taps}, wv, HostLayout::Contiguous);
            const Tensor y = ComplexSpectrogramFilter().forward(s.tensor(), w.tensor(), arenas);
            ASSERT_EQ(y.dim(3), 1u);
            // The bound scales with the expected values' magnitude rather than being a fixed
            // absolute error.
            EXPECT_LE(testing::max_abs_error(y, expected), 1e-5f * testing::magnitude(expected));
        }
    }
}

}  // namespace
}  // namespace nerva::custom_layers::common
