/*
 * Checks erb_features against a hand-worked case, against the log floor for silence, and against a
 * double-precision reference. The reference covers several shapes, scales and both host layouts.
 */
#include "libs/nerva/custom_layers/dfn/erb_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"

namespace nerva::custom_layers::dfn {
namespace {

using testing::HostLayout;
using testing::HostTensor;
using testing::random_values;

TEST(ErbFeatures, HandComputedTwoBinsOneBand) {
    // Bins (3 + 4i) and (1 + 0i) averaged into one band: (25 + 1) / 2 = 13.
    const HostTensor window({1, 2, 2, 1}, {3.0f, 1.0f, 4.0f, 0.0f});
    const HostTensor fb({2, 1}, {0.5f, 0.5f});
    Arenas arenas = testing::test_arenas();
    EXPECT_EQ(testing::values_of(erb_features(window.tensor(), 1.0f, fb.tensor(), false, arenas)),
              std::vector<float>{13.0f});
    // The log form of 13 is about 0.2785.
    const float expected = 10.0f * std::log10(13.0f + 1e-10f) / 40.0f;
    EXPECT_LE(
        testing::max_abs_error(erb_features(window.tensor(), 1.0f, fb.tensor(), true, arenas), {expected}),
        1e-7f);
}

TEST(ErbFeatures, SilenceGivesTheFloorOfTheLogScale) {
    const HostTensor window({1, 2, 3, 2}, std::vector<float>(12, 0.0f));
    // Bins 0 and 1 feed band 0 and bin 2 feeds band 1, so each all-zero frame yields two floor
    // values, four in total.
    const HostTensor fb({3, 2}, {1, 0, 1, 0, 0, 1});
    Arenas arenas = testing::test_arenas();
    // 10·log10(1e-10) / 40 = −2.5
    EXPECT_LE(testing::max_abs_error(erb_features(window.tensor(), 1.0f, fb.tensor(), true, arenas),
                                     std::vector<float>(4, -2.5f)),
              1e-6f);
}

TEST(ErbFeatures, MatchesScaledPowerTimesFilterbankForShapesAndLayouts) {
    struct Shape {
        size_t bins, frames, bands;
        float scale;
    };
    Arenas arenas = testing::test_arenas();
    for (const Shape& s :
         {Shape{17, 3, 8, 1.0f}, Shape{5, 1, 2, 0.37f}, Shape{11, 7, 4, 2.5f}, Shape{13, 2, 13, 1e-3f}}) {
        // x is plane-major, then bin, then frame: the real value of bin f at frame t is x[f·frames
        // + t], and the imaginary value sits bins·frames further on.
        const std::vector<float> x = random_values(2 * s.bins * s.frames, 21);
        std::vector<float> fbv = random_values(s.bins * s.bands, 22);
        // Taking absolute values makes the filterbank weights non-negative, so every band energy
        // stays non-negative inside the log.
        for (float& v : fbv) v = std::fabs(v);
        std::vector<float> expected(s.frames * s.bands);
        for (size_t t = 0; t < s.frames; ++t)
            for (size_t e = 0; e < s.bands; ++e) {
                // The reference sums in double so its own rounding stays well under the 1e-5
                // tolerance.
                double b = 0;
                for (size_t f = 0; f < s.bins; ++f) {
                    const double re = s.scale * static_cast<double>(x[f * s.frames + t]);
                    const double im = s.scale * static_cast<double>(x[(s.bins + f) * s.frames + t]);
                    b += (re * re + im * im) * fbv[f * s.bands + e];
                }
                expected[t * s.bands + e] = static_cast<float>(10 * std::log10(b + 1e-10) / 40);
            }
        for (HostLayout layout : {HostLayout::Contiguous, HostLayout::Gapped}) {
            SCOPED_TRACE(std::to_string(s.bins) + " bins, " + std::to_string(s.frames) + " frames, " +
                         std::to_string(s.bands) + " bands, scale " + std::to_string(s.scale) + " / " +
                         testing::layout_name(layout));
            // The same values are laid out contiguously or with gaps; only the strides change.
            const HostTensor window({1, 2, s.bins, s.frames}, x, layout);
            const HostTensor fb({s.bins, s.bands}, fbv, layout);
            const Tensor y = erb_features(window.tensor(), s.scale, fb.tensor(), true, arenas);
            ASSERT_EQ(y.ndim(), 4u);
            EXPECT_EQ(y.dim(2), s.frames);
            EXPECT_LE(testing::max_abs_error(y, expected), 1e-5f);
        }
    }
}

}  // namespace
}  // namespace nerva::custom_layers::dfn
