/*
 * Exercises FilmFusion against hand-worked and double-precision reference results, and checks the
 * sizes that create accepts. The weights are wrapped from local vectors that stay in scope for as
 * long as the block built on them is used. The first test traces one channel by hand. The second
 * uses an all-zero second layer, which must leave the features bit-for-bit unchanged. The third
 * compares SiLU-gated two-layer conditioning and the modulation with a double-precision loop, over
 * three sizes and both host layouts. The last checks which configured sizes create refuses for
 * fixed layer shapes.
 */
#include "libs/nerva/custom_layers/common/film_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"

namespace nerva::custom_layers::common {
namespace {

using testing::HostLayout;
using testing::HostTensor;
using testing::random_values;

// Wraps a vector's storage as a tensor of `shape` through Tensor::borrowed, passing the vector's
// length alongside the shape; the const_cast only lets const vectors be passed.
Tensor view(const std::vector<float>& v, std::initializer_list<size_t> shape) {
    return Tensor::borrowed(const_cast<float*>(v.data()), v.size(), shape);
}

TEST(FilmFusion, HandComputedConditioningAndModulation) {
    // E = 1, hidden 1, K = 1: h = SiLU(2·e + 0), g = h·[1, −1] + [0.5, 0] -> γ = h + 0.5, β = −h.
    const std::vector<float> w1{2.0f}, b1{0.0f}, w2{1.0f, -1.0f}, b2{0.5f, 0.0f};
    // hidden_dim is absent, so it defaults to embedding_dim = 1, which matches the [1, 1] first
    // layer; the second layer is [1, 2] = hidden x 2·K with K = 1.
    auto film = FilmFusion::create({.embedding_dim = 1, .channels = 1},
                                   {{view(w1, {1, 1}), view(b1, {1})}, {view(w2, {1, 2}), view(b2, {2})}});
    ASSERT_TRUE(film.ok()) << film.error().message;
    Arenas arenas = testing::test_arenas();
    const HostTensor e({1, 1}, {1.0f});
    const Tensor g = film->conditioning(e.tensor(), arenas);
    // SiLU(2) = 2·sigmoid(2) = 2/(1 + e^-2) ≈ 1.7616, the single hidden value.
    const float h = 2.0f / (1.0f + std::exp(-2.0f));
    // γ = h·1 + 0.5 ≈ 2.2616 and β = h·(−1) + 0 ≈ −1.7616, in that order in the conditioning row.
    EXPECT_LE(testing::max_abs_error(g, {h + 0.5f, -h}), 1e-6f);
    const HostTensor x({1, 2, 1}, {3.0f, -1.0f});
    film->modulate(x.tensor(), g);
    // y = (1 + γ)·x + β with 1 + γ = 1.5 + h: frame 0 (x = 3) gives ≈ 8.0232 and frame 1 (x = −1)
    // gives ≈ −5.0232; the looser tolerance covers these larger values.
    EXPECT_LE(testing::max_abs_error(x.tensor(), {(1.5f + h) * 3.0f - h, -(1.5f + h) - h}), 1e-5f);
}

// With a zero second layer and no biases, γ and β are exactly 0, so y = (1 + 0)·x + 0 must equal x
// exactly, which is why EXPECT_EQ is used rather than a tolerance.
TEST(FilmFusion, ZeroGammaAndBetaLeaveFeaturesUnchanged) {
    // w1 is 3 x 3 because hidden defaults to embedding_dim 3; w2 is 3 x 4 = hidden x 2·K for K =
    // 2.
    const std::vector<float> w1 = random_values(3 * 3, 1), w2(3 * 4, 0.0f);
    auto film = FilmFusion::create({.embedding_dim = 3, .channels = 2},
                                   {{view(w1, {3, 3}), std::nullopt}, {view(w2, {3, 4}), std::nullopt}});
    ASSERT_TRUE(film.ok());
    Arenas arenas = testing::test_arenas();
    const HostTensor e({1, 3}, random_values(3, 2));
    const std::vector<float> values = random_values(5 * 2, 3);
    // The gapped layout gives the features non-contiguous strides, so modulate must address every
    // value through them.
    const HostTensor x({1, 5, 2}, values, HostLayout::Gapped);
    film->modulate(x.tensor(), film->conditioning(e.tensor(), arenas));
    EXPECT_EQ(testing::values_of(x.tensor()), values);
}

TEST(FilmFusion, MatchesTheFormulaForSizesAndLayouts) {
    struct Size {
        size_t batch, frames, embedding, hidden, channels;
    };
    Arenas arenas = testing::test_arenas();
    // The three sizes cover one frame with hidden below embedding, batch 2 with hidden equal to
    // embedding, and 13 frames with a narrow hidden layer of 4.
    for (const Size& s : {Size{1, 1, 6, 5, 8}, Size{2, 3, 7, 7, 5}, Size{1, 13, 11, 4, 7}}) {
        const std::vector<float> w1 = random_values(s.embedding * s.hidden, 4),
                                 b1 = random_values(s.hidden, 5);
        const std::vector<float> w2 = random_values(s.hidden * 2 * s.channels, 6),
                                 b2 = random_values(2 * s.channels, 7);
        auto film =
            FilmFusion::create({.embedding_dim = s.embedding, .hidden_dim = s.hidden, .channels = s.channels},
                               {{view(w1, {s.embedding, s.hidden}), view(b1, {s.hidden})},
                                {view(w2, {s.hidden, 2 * s.channels}), view(b2, {2 * s.channels})}});
        ASSERT_TRUE(film.ok()) << film.error().message;
        const std::vector<float> ev = random_values(s.batch * s.embedding, 8);
        const std::vector<float> xv = random_values(s.batch * s.frames * s.channels, 9);
        std::vector<float> expected(xv.size());
        for (size_t b = 0; b < s.batch; ++b) {
            std::vector<double> g(2 * s.channels);
            std::vector<double> h(s.hidden);
            for (size_t j = 0; j < s.hidden; ++j) {
                double v = b1[j];
                // The weights are read as [input, output] row-major, so w1[i·hidden + j] links
                // input i to hidden unit j; the sum is accumulated in double.
                for (size_t i = 0; i < s.embedding; ++i) v += ev[b * s.embedding + i] * w1[i * s.hidden + j];
                // SiLU(v) = v·sigmoid(v), written as v/(1 + e^-v).
                h[j] = v / (1 + std::exp(-v));
            }
            for (size_t j = 0; j < 2 * s.channels; ++j) {
                g[j] = b2[j];
                for (size_t i = 0; i < s.hidden; ++i) g[j] += h[i] * w2[i * 2 * s.channels + j];
            }
            for (size_t t = 0; t < s.frames; ++t)
                for (size_t k = 0; k < s.channels; ++k) {
                    // This is the contiguous index of [b, t, k] in [B, T, K]; expected and xv
                    // share this packing whatever layout the host tensor uses.
                    const size_t i = (b * s.frames + t) * s.channels + k;
                    // γ is g[k] and β is g[K + k], matching the split documented for conditioning.
                    expected[i] = static_cast<float>((1 + g[k]) * xv[i] + g[s.channels + k]);
                }
        }
        // Each layout iteration builds a fresh x from xv, so the in-place modulation never
        // compounds across iterations, and one expected vector serves both layouts.
        for (HostLayout layout : {HostLayout::Contiguous, HostLayout::Gapped}) {
            SCOPED_TRACE(std::to_string(s.batch) + "x" + std::to_string(s.frames) + "x" +
                         std::to_string(s.channels) + " / " + testing::layout_name(layout));
            const HostTensor e({s.batch, s.embedding}, ev, layout);
            const HostTensor x({s.batch, s.frames, s.channels}, xv, layout);
            film->modulate(x.tensor(), film->conditioning(e.tensor(), arenas));
            // The tolerance scales with the size of the expected values, so larger random sizes do
            // not fail on float rounding alone.
            EXPECT_LE(testing::max_abs_error(x.tensor(), expected), 1e-5f * testing::magnitude(expected));
        }
    }
}

// The layers are fixed at 6 x 5 and 5 x 16, so only E = 6, hidden 5 and 2·K = 16 (K = 8) fit.
TEST(FilmFusion, RefusesLayersOfOtherSizes) {
    const std::vector<float> w1(6 * 5, 0.1f), w2(5 * 16, 0.1f);
    const auto create = [&](size_t embedding, std::optional<size_t> hidden, size_t channels) {
        return FilmFusion::create({.embedding_dim = embedding, .hidden_dim = hidden, .channels = channels},
                                  {{view(w1, {6, 5}), std::nullopt}, {view(w2, {5, 16}), std::nullopt}});
    };
    EXPECT_TRUE(create(6, 5, 8).ok());
    EXPECT_FALSE(create(7, 5, 8).ok()) << "embedding length differs from the first layer's input";
    // An absent hidden_dim becomes 6, the embedding length, which differs from the first layer's 5
    // outputs.
    EXPECT_FALSE(create(6, std::nullopt, 8).ok()) << "hidden defaults to the embedding length";
    // K = 7 asks for 14 outputs from the second layer, not 16.
    EXPECT_FALSE(create(6, 5, 7).ok()) << "second layer must make 2·K values";
}

}  // namespace
}  // namespace nerva::custom_layers::common
