/*
 * Tests Conv2dNormActPixelShuffle against a direct double-precision evaluation and against its
 * build-time checks. Each case makes seeded random weights and builds the block from views of
 * them. It runs the block on both host layouts and compares the result with reference(), within a
 * tolerance scaled by the expected values' magnitude. The second test changes one thing at a time
 * in a configuration that builds and checks the exact error message for each change.
 */
#include "libs/nerva/custom_layers/common/conv2d_norm_act_pixelshuffle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"

namespace nerva::custom_layers::common {
namespace {

using testing::HostLayout;
using testing::HostTensor;
using testing::random_values;

// Tensor::borrowed takes a non-const pointer, so the const_cast lets read-only test vectors be
// passed as parameter tensors.
Tensor view(const std::vector<float>& v, std::initializer_list<size_t> shape) {
    return Tensor::borrowed(const_cast<float*>(v.data()), v.size(), shape);
}

// One test configuration; padding is {before, after, below, above}, and a missing activation means
// the values pass through unchanged.
struct Case {
    std::string name;
    size_t in_ch, out_ch, upscale, kt, kf, frames, width;
    Padding2d padding;
    bool separable, norm;
    std::optional<Activation> activation;
};

// Direct evaluation: padded convolution (grouped + pointwise when separable), norm, activation, then
// output[c, t, f·r + j] = conv[j·out_ch + c, t, f].
std::vector<float> reference(const Case& c, const std::vector<float>& x, const std::vector<float>& w,
                             const std::vector<float>& pw, const std::vector<float>& bias,
                             const std::vector<float>& gamma, const std::vector<float>& beta) {
    // The conv stage yields out_ch·upscale channels, or out_ch when a pointwise stage follows and
    // widens them to out_ch·upscale.
    const size_t wide = c.out_ch * c.upscale;
    const bool pointwise = !pw.empty();
    // Grouping applies only when pointwise weights are given; groups = gcd(in_ch, out_ch), e.g. 4
    // and 4 give 4 groups of one input channel each.
    const size_t groups = pointwise ? std::gcd(c.in_ch, c.out_ch) : 1;
    const size_t conv_out = pointwise ? c.out_ch : wide;
    const size_t cg = c.in_ch / groups, og = conv_out / groups;
    // Stride-1 valid convolution over the padded plane: for case one, tp = 3+1+0 = 4 and fp =
    // 5+1+1 = 7, so t_out = 4−2+1 = 3 and f_out = 7−3+1 = 5.
    const size_t tp = c.frames + c.padding.before + c.padding.after;
    const size_t fp = c.width + c.padding.below + c.padding.above;
    const size_t t_out = tp - c.kt + 1, f_out = fp - c.kf + 1;
    // Maps padded coordinates back to the input and returns 0 for any position that falls in the
    // padding.
    const auto at = [&](size_t ch, long t, long f) -> double {
        t -= static_cast<long>(c.padding.before);
        f -= static_cast<long>(c.padding.below);
        if (t < 0 || f < 0 || t >= static_cast<long>(c.frames) || f >= static_cast<long>(c.width)) return 0.0;
        return x[(ch * c.frames + static_cast<size_t>(t)) * c.width + static_cast<size_t>(f)];
    };
    std::vector<double> conv(conv_out * t_out * f_out);
    for (size_t o = 0; o < conv_out; ++o)
        for (size_t t = 0; t < t_out; ++t)
            for (size_t f = 0; f < f_out; ++f) {
                // Bias seeds the sum, and output channel o reads only the cg inputs of its group,
                // starting at channel (o / og)·cg.
                double s = bias.empty() ? 0.0 : bias[o];
                for (size_t ci = 0; ci < cg; ++ci)
                    for (size_t i = 0; i < c.kt; ++i)
                        for (size_t j = 0; j < c.kf; ++j)
                            s += w[((o * cg + ci) * c.kt + i) * c.kf + j] *
                                 at(o / og * cg + ci, static_cast<long>(t + i), static_cast<long>(f + j));
                conv[(o * t_out + t) * f_out + f] = s;
            }
    // The final width is f_out·upscale, so the buffer holds the same count of values as the wide
    // conv output.
    std::vector<float> out(c.out_ch * t_out * f_out * c.upscale);
    for (size_t ch = 0; ch < wide; ++ch)
        for (size_t t = 0; t < t_out; ++t)
            for (size_t f = 0; f < f_out; ++f) {
                double v = 0;
                if (!pointwise) {
                    v = conv[(ch * t_out + t) * f_out + f];
                } else {
                    // The pointwise stage is a 1×1 mix: each wide channel is a weighted sum over
                    // all conv_out channels at the same (t, f).
                    for (size_t k = 0; k < conv_out; ++k)
                        v += pw[ch * conv_out + k] * conv[(k * t_out + t) * f_out + f];
                }
                // Norm uses mean 0 and variance 1, which matches the mean and var vectors the test
                // passes to the block.
                if (c.norm) v = v / std::sqrt(1.0 + 1e-5) * gamma[ch] + beta[ch];
                if (c.activation == Activation::ReLU) v = std::max(v, 0.0);
                if (c.activation == Activation::SiLU) v = v / (1 + std::exp(-v));
                // Pixel shuffle: wide channel ch goes to output channel ch % out_ch at column f·r
                // + ch / out_ch, so with out_ch 4 and r 2, channel 5 lands in channel 1 at column
                // 2f+1.
                const size_t j = ch / c.out_ch, oc = ch % c.out_ch;
                out[(oc * t_out + t) * f_out * c.upscale + f * c.upscale + j] = static_cast<float>(v);
            }
    return out;
}

TEST(Conv2dNormActPixelShuffle, MatchesDirectEvaluation) {
    // in, out, r, kt, kf, frames, width, padding (before, after, below, above), separable, norm,
    // activation
    // clang-format off
    const Case cases[] = {
        {"separable 4->4 r=2 causal 2x3, F=5", 4, 4, 2, 2, 3, 3, 5, {1, 0, 1, 1}, true, true,
         Activation::ReLU},
        {"plain 3->2 r=3 1x3, F=7", 3, 2, 3, 1, 3, 1, 7, {0, 0, 1, 1}, false, false, std::nullopt},
        {"separable 1x1 goes straight to r·out, F=11", 4, 4, 2, 1, 1, 2, 11, {0, 0, 0, 0}, true, true,
         Activation::SiLU},
        {"even kernel 1x4 bins above, F=13", 2, 2, 2, 1, 4, 1, 13, {0, 0, 1, 2}, false, true,
         Activation::ReLU},
    };
    // clang-format on
    Arenas arenas = testing::test_arenas();
    // seed advances by 10 per case, and each tensor uses a different offset from it, so no two
    // tensors share a stream.
    uint32_t seed = 100;
    for (const Case& c : cases) {
        const size_t wide = c.out_ch * c.upscale;
        // The block is expected to add a pointwise stage only for a separable layer with gcd > 1
        // and a kernel other than 1×1; the 1×1 case instead convolves straight to out_ch·upscale
        // channels.
        const bool pointwise = c.separable && std::gcd(c.in_ch, c.out_ch) > 1 && !(c.kt == 1 && c.kf == 1);
        const size_t groups = pointwise ? std::gcd(c.in_ch, c.out_ch) : 1;
        const size_t conv_out = pointwise ? c.out_ch : wide;
        const std::vector<float> w =
            random_values(conv_out * (c.in_ch / groups) * c.kt * c.kf, seed += 10, 0.5f);
        const std::vector<float> pw =
            pointwise ? random_values(wide * conv_out, seed + 1, 0.5f) : std::vector<float>{};
        const std::vector<float> bias = random_values(conv_out, seed + 2);
        const std::vector<float> gamma = random_values(wide, seed + 3), beta = random_values(wide, seed + 4);
        // Zero means and unit variances reduce the norm to a scale by gamma/sqrt(1+1e-5) plus
        // beta.
        const std::vector<float> mean(wide, 0.0f), var(wide, 1.0f);
        Conv2dNormActParams p{{view(w, {conv_out, c.in_ch / groups, c.kt, c.kf}), view(bias, {conv_out})},
                              std::nullopt,
                              std::nullopt};
        // Pointwise weights are a 1×1 kernel of shape [wide, conv_out].
        if (pointwise) p.pointwise = {{view(pw, {wide, conv_out, 1, 1}), std::nullopt}};
        if (c.norm)
            p.norm = {{view(gamma, {wide}), view(beta, {wide}), view(mean, {wide}), view(var, {wide})}};
        auto block = Conv2dNormActPixelShuffle::create({.kernel = {c.kt, c.kf},
                                                        .in_ch = c.in_ch,
                                                        .out_ch = c.out_ch,
                                                        .upscale = c.upscale,
                                                        .padding = c.padding,
                                                        .activation = c.activation,
                                                        .separable = c.separable,
                                                        .norm = c.norm},
                                                       std::move(p));
        ASSERT_TRUE(block.ok()) << c.name << ": " << block.error().message;
        EXPECT_EQ(block->has_pointwise(), pointwise) << c.name;
        const std::vector<float> x = random_values(c.in_ch * c.frames * c.width, seed + 5);
        const std::vector<float> expected = reference(c, x, w, pw, bias, gamma, beta);
        // Both host layouts must give the same values, so the forward pass cannot rely on one
        // input memory layout.
        for (HostLayout layout : {HostLayout::Contiguous, HostLayout::Gapped}) {
            SCOPED_TRACE(c.name + " / " + testing::layout_name(layout));
            const HostTensor input({1, c.in_ch, c.frames, c.width}, x, layout);
            const Tensor y = block->forward(input.tensor(), arenas);
            ASSERT_TRUE(y.ok());
            ASSERT_EQ(y.dim(1), c.out_ch);
            // The error bound is relative: 1e-5 times testing::magnitude of the expected values.
            EXPECT_LE(testing::max_abs_error(y, expected), 1e-5f * testing::magnitude(expected));
        }
    }
}

TEST(Conv2dNormActPixelShuffle, RefusesMissingWeightsAndOtherActivations) {
    // Weights for a 4→4 separable 1×3 block: 4 groups of one channel, pointwise widening to 8 =
    // 4·2 channels, and 8 norm statistics.
    std::vector<float> w(4 * 1 * 1 * 3, 0.5f), pw(8 * 4, 0.5f), stats(8, 1.0f);
    const auto params = [&](bool with_pointwise, bool with_norm) {
        Conv2dNormActParams p{{view(w, {4, 1, 1, 3}), std::nullopt}, std::nullopt, std::nullopt};
        if (with_pointwise) p.pointwise = {{view(pw, {8, 4, 1, 1}), std::nullopt}};
        if (with_norm) p.norm = {{view(stats, {8}), view(stats, {8}), view(stats, {8}), view(stats, {8})}};
        return p;
    };
    // This configuration builds with full weights, as the final check shows, so each failure below
    // comes from its one change. The "norm missing" message means it asks for a norm layer without
    // setting .norm.
    const Conv2dNormActPixelShuffleConfig ok{.kernel = {1, 3},
                                             .in_ch = 4,
                                             .out_ch = 4,
                                             .upscale = 2,
                                             .activation = Activation::ReLU,
                                             .separable = true};
    struct Failure {
        const char* name;
        std::optional<Activation> activation;
        bool pointwise, norm;
        const char* message;
    };
    // The block accepts only ReLU and SiLU, the two activations reference() evaluates; Sigmoid,
    // Tanh and Linear are refused.
    const Failure failures[] = {
        {"norm missing", Activation::ReLU, true, false,
         "Conv2dNormAct is configured with a norm layer but no weights were provided"},
        {"pointwise missing", Activation::ReLU, false, true,
         "Conv2dNormAct is configured with a separable layer but no weights were provided"},
        {"Sigmoid", Activation::Sigmoid, true, true, "Unsupported activation"},
        {"Tanh", Activation::Tanh, true, true, "Unsupported activation"},
        {"Linear", Activation::Linear, true, true, "Unsupported activation"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        Conv2dNormActPixelShuffleConfig config = ok;
        config.activation = f.activation;
        const auto block = Conv2dNormActPixelShuffle::create(config, params(f.pointwise, f.norm));
        ASSERT_FALSE(block.ok());
        EXPECT_EQ(block.error().message, f.message);
    }
    EXPECT_TRUE(Conv2dNormActPixelShuffle::create(ok, params(true, true)).ok());
}

}  // namespace
}  // namespace nerva::custom_layers::common
