/*
 * Tests Conv2dNormAct: a padded, optionally grouped convolution, an optional pointwise stage,
 * batch norm and an activation. BlockWeights makes seeded weights and turns them into parameter
 * views. reference() evaluates the block directly in double precision, deriving padding from
 * lookahead, dilation and the fpad and tpad flags. The tests compare forward() with it over many
 * configurations and both layouts, and check a hand-computed case and the derived padding. They
 * also check the refusals for mismatched records and that repeated forward calls allocate nothing
 * and fail cleanly on exhausted arenas.
 */
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"
#include "tests/support/allocation_counter.h"

namespace nerva::custom_layers::common {
namespace {

using testing::HostLayout;
using testing::HostTensor;
using testing::max_abs_error;
using testing::random_values;

// Weights of one block as plain vectors, and the block's parameters borrowing them.
struct BlockWeights {
    // Each vector owns the values that params() later exposes as views, so a BlockWeights must
    // outlive any block built from it.
    std::vector<float> conv, bias, pointwise, gamma, beta, mean, var;

    // conv_out is the conv's output channel count; pointwise_out is 0 when there is no pointwise
    // stage, and with_bias decides whether bias is filled.
    BlockWeights(const Conv2dNormActConfig& c, size_t conv_out, size_t pointwise_out, bool with_bias,
                 uint32_t seed) {
        const size_t groups = c.separable ? std::gcd(c.in_ch, c.out_ch) : 1;
        // Norm statistics follow the last linear stage: the pointwise output when there is one,
        // otherwise the conv output.
        const size_t norm_ch = pointwise_out > 0 ? pointwise_out : conv_out;
        conv = random_values(conv_out * (c.in_ch / groups) * c.kernel[0] * c.kernel[1], seed, 0.5f);
        if (with_bias) bias = random_values(conv_out, seed + 1, 0.5f);
        if (pointwise_out > 0) pointwise = random_values(pointwise_out * conv_out, seed + 2, 0.5f);
        gamma = random_values(norm_ch, seed + 3, 0.3f);
        // Shifting gamma by 1 keeps the scales near 1, so the norm neither flattens nor inflates
        // values.
        for (float& g : gamma) g += 1.0f;
        beta = random_values(norm_ch, seed + 4, 0.3f);
        mean = random_values(norm_ch, seed + 5, 0.3f);
        var = random_values(norm_ch, seed + 6, 0.2f);
        // Variances of 1+|v| are at least 1, so sqrt(var + 1e-5) stays well away from zero.
        for (float& v : var) v = 1.0f + std::fabs(v);
    }

    // Tensor::borrowed takes a non-const pointer, hence the const_cast on the const vector's data.
    static Tensor view(const std::vector<float>& v, std::initializer_list<size_t> shape) {
        return Tensor::borrowed(const_cast<float*>(v.data()), v.size(), shape);
    }

    // Builds views over the stored vectors, each shaped the way the block's parameters expect.
    Conv2dNormActParams params(const Conv2dNormActConfig& c, size_t conv_out) const {
        const size_t groups = c.separable ? std::gcd(c.in_ch, c.out_ch) : 1;
        Conv2dNormActParams p{
            {view(conv, {conv_out, c.in_ch / groups, c.kernel[0], c.kernel[1]}), std::nullopt},
            std::nullopt,
            std::nullopt};
        // An empty vector stands for an absent record, so bias and pointwise stay nullopt unless
        // they were generated.
        if (!bias.empty()) p.conv.bias = view(bias, {conv_out});
        // The pointwise output count is recovered from the vector size, e.g. 16 values over
        // conv_out 4 give a [4, 4, 1, 1] kernel.
        if (!pointwise.empty())
            p.pointwise = {{view(pointwise, {pointwise.size() / conv_out, conv_out, 1, 1}), std::nullopt}};
        if (c.norm)
            p.norm = {{view(gamma, {gamma.size()}), view(beta, {beta.size()}), view(mean, {mean.size()}),
                       view(var, {var.size()})}};
        return p;
    }
};

// Double-precision activations; GELU uses the exact erf form.
double apply_activation(std::optional<Activation> a, double x) {
    if (!a) return x;
    switch (*a) {
        case Activation::ReLU:
            return x > 0 ? x : 0;
        case Activation::GELU:
            return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)));
        case Activation::Sigmoid:
            return 1 / (1 + std::exp(-x));
        case Activation::SiLU:
            return x / (1 + std::exp(-x));
        case Activation::Tanh:
            return std::tanh(x);
        // Linear and any activation not listed leave x unchanged.
        default:
            return x;
    }
}

// Direct evaluation of the block from its definition, in double precision.
std::vector<float> reference(const Conv2dNormActConfig& c, const BlockWeights& w, const std::vector<float>& x,
                             size_t batch, size_t frames, size_t width) {
    const size_t kt = c.kernel[0], kf = c.kernel[1];
    // Frequency padding totals (kf−1)·dilation, with the smaller half below: kf 4 gives 1 below
    // and 2 above; kf 3 with dilation 3 gives 3 and 3.
    const size_t ftotal = c.fpad ? (kf - 1) * c.dilation : 0;
    const size_t below = ftotal / 2;
    // Time padding puts lookahead frames after and kt−1−lookahead before, e.g. kt 3 and lookahead
    // 2 give 0 before and 2 after; this needs lookahead ≤ kt−1.
    const size_t before = c.tpad ? kt - 1 - c.lookahead : 0;
    const size_t after = c.tpad ? c.lookahead : 0;
    const size_t tp = frames + before + after;
    const size_t fp = width + ftotal;
    const size_t t_out = tp - kt + 1;
    // Strided, dilated output width: width 13, kf 3 and stride 2 give fp 15 and (15−2−1)/2+1 = 7
    // bins; time always uses stride 1.
    const size_t f_out = (fp - c.dilation * (kf - 1) - 1) / c.fstride + 1;
    const size_t groups = c.separable ? std::gcd(c.in_ch, c.out_ch) : 1;
    const size_t cg = c.in_ch / groups, og = c.out_ch / groups;
    const bool pointwise = !w.pointwise.empty();
    // Looks up input b, channel ch at a padded (t, f), returning 0 inside the padding.
    const auto at = [&](size_t b, size_t ch, long t, long f) -> double {
        const long tt = t - static_cast<long>(before), ff = f - static_cast<long>(below);
        if (tt < 0 || ff < 0 || tt >= static_cast<long>(frames) || ff >= static_cast<long>(width)) return 0.0;
        return x[((b * c.in_ch + ch) * frames + static_cast<size_t>(tt)) * width + static_cast<size_t>(ff)];
    };
    std::vector<double> conv(batch * c.out_ch * t_out * f_out);
    for (size_t b = 0; b < batch; ++b)
        for (size_t o = 0; o < c.out_ch; ++o)
            for (size_t t = 0; t < t_out; ++t)
                for (size_t f = 0; f < f_out; ++f) {
                    // Output channel o belongs to group g = o / og and reads input channels g·cg
                    // to g·cg + cg − 1; for 6→4 grouped there are 2 groups, so cg 3 and og 2.
                    double s = w.bias.empty() ? 0.0 : w.bias[o];
                    const size_t g = o / og;
                    for (size_t ci = 0; ci < cg; ++ci)
                        for (size_t i = 0; i < kt; ++i)
                            for (size_t j = 0; j < kf; ++j)
                                s += w.conv[((o * cg + ci) * kt + i) * kf + j] *
                                     at(b, g * cg + ci, static_cast<long>(t + i),
                                        static_cast<long>(f * c.fstride + j * c.dilation));
                    conv[((b * c.out_ch + o) * t_out + t) * f_out + f] = s;
                }
    std::vector<float> out(conv.size());
    const size_t plane = t_out * f_out;
    for (size_t b = 0; b < batch; ++b)
        for (size_t o = 0; o < c.out_ch; ++o)
            for (size_t p = 0; p < plane; ++p) {
                double v = conv[(b * c.out_ch + o) * plane + p];
                // The pointwise stage replaces the conv value by a mix over all out_ch conv
                // channels at the same position.
                if (pointwise) {
                    v = 0;
                    for (size_t k = 0; k < c.out_ch; ++k)
                        v += w.pointwise[o * c.out_ch + k] * conv[(b * c.out_ch + k) * plane + p];
                }
                // Inference-time batch norm with the stored statistics and epsilon 1e-5, followed
                // by the activation.
                if (c.norm) v = (v - w.mean[o]) / std::sqrt(w.var[o] + 1e-5) * w.gamma[o] + w.beta[o];
                out[(b * c.out_ch + o) * plane + p] = static_cast<float>(apply_activation(c.activation, v));
            }
    return out;
}

struct Case {
    std::string name;
    size_t batch, frames, width;
    bool bias;
    Conv2dNormActConfig config;
};

std::vector<Case> cases() {
    using A = Activation;
    // batch, frames, width, bias; then kernel, in, out, lookahead, fstride, dilation, activation, fpad,
    // tpad, separable, norm.
    // clang-format off
    return {
        {"input conv 3x3 1->4 over 3 frames, F=11", 1, 3, 11, true,
         {{3, 3}, 1, 4, 0, 1, 1, A::ReLU, true, false, true, true}},
        {"1x3 stride 2 separable 4->4, F=13", 1, 1, 13, true,
         {{1, 3}, 4, 4, 0, 2, 1, A::ReLU, true, true, true, true}},
        {"2x3 lookahead 1 separable 3->6, F=7", 1, 5, 7, false,
         {{2, 3}, 3, 6, 1, 1, 1, A::Sigmoid, true, true, true, true}},
        {"1x1 separable 6->4 grouped, F=5", 1, 2, 5, true,
         {{1, 1}, 6, 4, 0, 1, 1, A::GELU, true, true, true, true}},
        {"1x3 dilation 2, F=11", 1, 3, 11, true,
         {{1, 3}, 2, 5, 0, 1, 2, A::SiLU, true, true, false, true}},
        {"3x2 even kernel, batch 2, no norm, F=7", 2, 4, 7, false,
         {{3, 2}, 2, 3, 0, 1, 1, A::Tanh, true, true, false, false}},
        {"3x3 lookahead 2 (all after), F=5", 1, 4, 5, true,
         {{3, 3}, 1, 2, 2, 1, 1, std::nullopt, true, true, false, true}},
        {"no frequency padding, F=11", 1, 1, 11, true,
         {{1, 3}, 2, 2, 0, 1, 1, A::Linear, false, true, false, true}},
        {"2x3 stride 2 separable 4->6, F=13", 1, 3, 13, true,
         {{2, 3}, 4, 6, 0, 2, 1, A::ReLU, true, true, true, true}},
    };
    // clang-format on
}

TEST(Conv2dNormAct, MatchesDirectEvaluationForConfigurationsAndLayouts) {
    Arenas arenas = testing::test_arenas();
    uint32_t seed = 1;
    for (const Case& c : cases()) {
        const Conv2dNormActConfig& cfg = c.config;
        const size_t groups = cfg.separable ? std::gcd(cfg.in_ch, cfg.out_ch) : 1;
        // The test expects a pointwise stage only when the conv is grouped and the kernel is
        // larger than 1×1, so "1x1 separable 6->4" has 2 groups but no pointwise.
        const bool pointwise = groups > 1 && cfg.kernel != std::array<size_t, 2>{1, 1};
        // Pointwise, when present, maps out_ch to out_ch, so both conv_out and norm channels equal
        // out_ch.
        const BlockWeights w(cfg, cfg.out_ch, pointwise ? cfg.out_ch : 0, c.bias, seed += 10);
        auto block = Conv2dNormAct::create(cfg, w.params(cfg, cfg.out_ch));
        ASSERT_TRUE(block.ok()) << c.name << ": " << block.error().message;
        EXPECT_EQ(block->has_pointwise(), pointwise) << c.name;
        EXPECT_EQ(block->groups(), groups) << c.name;
        const std::vector<float> x = random_values(c.batch * cfg.in_ch * c.frames * c.width, seed);
        const std::vector<float> expected = reference(cfg, w, x, c.batch, c.frames, c.width);
        for (HostLayout layout : {HostLayout::Contiguous, HostLayout::Gapped}) {
            SCOPED_TRACE(c.name + " / " + testing::layout_name(layout));
            const HostTensor input({c.batch, cfg.in_ch, c.frames, c.width}, x, layout);
            const Tensor y = block->forward(input.tensor(), arenas);
            ASSERT_TRUE(y.ok());
            // The test expects the result in Storage::HeapBlock storage.
            EXPECT_EQ(y.storage(), Storage::HeapBlock);
            EXPECT_LE(max_abs_error(y, expected), 1e-5f * testing::magnitude(expected));
        }
        // After every case the arena stack must be back at 0, so forward() releases its temporary
        // padded copy.
        EXPECT_EQ(arenas.stack().top(), 0u) << c.name << ": the padded copy goes back to the arena";
    }
}

TEST(Conv2dNormAct, HandComputedPointwiseNormRelu) {
    // y = ReLU((2x + 1 − 1) / sqrt(3 + 1e-5)) for x = −1, 0.5, 2.
    std::vector<float> w{2.0f}, b{1.0f}, gamma{1.0f}, beta{0.0f}, mean{1.0f}, var{3.0f};
    // Views over the test's own vectors, each one-dimensional.
    const auto t = [](std::vector<float>& v) { return Tensor::borrowed(v.data(), v.size(), {v.size()}); };
    Conv2dNormActParams p{{Tensor::borrowed(w.data(), 1, {1, 1, 1, 1}), t(b)},
                          std::nullopt,
                          layers::batch_norm::BatchNorm2dParams{t(gamma), t(beta), t(mean), t(var)}};
    auto block = Conv2dNormAct::create(
        {.kernel = {1, 1}, .in_ch = 1, .out_ch = 1, .activation = Activation::ReLU}, std::move(p));
    ASSERT_TRUE(block.ok()) << block.error().message;
    Arenas arenas = testing::test_arenas();
    // With a 1×1 kernel nothing is padded, so three input bins give three outputs: −1 maps to 0
    // after ReLU, 0.5 to s and 2 to 4s.
    const HostTensor x({1, 1, 1, 3}, {-1.0f, 0.5f, 2.0f});
    const float s = 1.0f / std::sqrt(3.0f + 1e-5f);
    EXPECT_LE(max_abs_error(block->forward(x.tensor(), arenas), {0.0f, 1.0f * s, 4.0f * s}), 1e-6f);
}

TEST(Conv2dNormAct, DerivedPaddingFollowsTheConfiguration) {
    struct Pad {
        const char* name;
        Conv2dNormActConfig config;
        Padding2d expected;
    };
    // Expected {before, after, below, above}, matching the formulas used by reference().
    const Pad pads[] = {
        {"kt 3, lookahead 0: causal",
         {.kernel = {3, 3}, .in_ch = 1, .out_ch = 1, .norm = false},
         {2, 0, 1, 1}},
        {"kt 3, lookahead 2: all after",
         {.kernel = {3, 3}, .in_ch = 1, .out_ch = 1, .lookahead = 2, .norm = false},
         {0, 2, 1, 1}},
        {"kf 4: odd bin above", {.kernel = {1, 4}, .in_ch = 1, .out_ch = 1, .norm = false}, {0, 0, 1, 2}},
        {"kf 3 dilation 3",
         {.kernel = {1, 3}, .in_ch = 1, .out_ch = 1, .dilation = 3, .norm = false},
         {0, 0, 3, 3}},
        {"no padding",
         {.kernel = {2, 5}, .in_ch = 1, .out_ch = 1, .fpad = false, .tpad = false, .norm = false},
         {0, 0, 0, 0}},
    };
    for (const Pad& p : pads) {
        SCOPED_TRACE(p.name);
        // Weights of ones shaped [1, 1, kt, kf] fit each 1→1 configuration, so only the padding
        // varies.
        std::vector<float> w(p.config.kernel[0] * p.config.kernel[1], 1.0f);
        auto block = Conv2dNormAct::create(
            p.config, {{Tensor::borrowed(w.data(), w.size(), {1, 1, p.config.kernel[0], p.config.kernel[1]}),
                        std::nullopt},
                       std::nullopt,
                       std::nullopt});
        ASSERT_TRUE(block.ok()) << block.error().message;
        EXPECT_EQ(block->padding().before, p.expected.before);
        EXPECT_EQ(block->padding().after, p.expected.after);
        EXPECT_EQ(block->padding().below, p.expected.below);
        EXPECT_EQ(block->padding().above, p.expected.above);
    }
}

TEST(Conv2dNormAct, RefusesRecordsThatDoNotFitTheConfiguration) {
    // All failures reuse weights made for this 4→4 separable 1×3 block: a [4, 1, 1, 3] conv, bias,
    // a 4×4 pointwise and 4 norm statistics.
    const Conv2dNormActConfig separable{
        .kernel = {1, 3}, .in_ch = 4, .out_ch = 4, .activation = Activation::ReLU, .separable = true};
    const BlockWeights w(separable, 4, 4, true, 7);
    struct Failure {
        const char* name;
        Conv2dNormActConfig config;
        void (*damage)(Conv2dNormActParams&);
        const char* message;
    };
    // Each entry changes either the record, through damage, or the configuration. "Weight of
    // another size" asks for a non-separable conv, which needs [4, 4, 1, 3] but gets [4, 1, 1, 3].
    // "Lookahead" sets 1 with kt 1, where at most 0 fits.
    const Failure failures[] = {
        {"norm missing", separable, [](Conv2dNormActParams& p) { p.norm.reset(); },
         "Conv2dNormAct is configured with a norm layer but no weights were provided"},
        {"pointwise missing", separable, [](Conv2dNormActParams& p) { p.pointwise.reset(); },
         "Conv2dNormAct is configured with a separable layer but no weights were provided"},
        {"LeakyReLU",
         {.kernel = {1, 3}, .in_ch = 4, .out_ch = 4, .activation = Activation::LeakyReLU, .separable = true},
         [](Conv2dNormActParams&) {},
         "LeakyReLU activation is not supported in Conv2dNormAct"},
        {"lookahead beyond the kernel",
         {.kernel = {1, 3}, .in_ch = 4, .out_ch = 4, .lookahead = 1, .separable = true},
         [](Conv2dNormActParams&) {},
         "Conv2dNormAct lookahead exceeds its kernel"},
        {"weight of another size",
         {.kernel = {1, 3}, .in_ch = 4, .out_ch = 4, .separable = false},
         [](Conv2dNormActParams&) {},
         "Conv2d weight does not match its configuration"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        Conv2dNormActParams p = w.params(separable, 4);
        f.damage(p);
        const auto block = Conv2dNormAct::create(f.config, std::move(p));
        ASSERT_FALSE(block.ok());
        // Every refusal is reported as an Internal error.
        EXPECT_EQ(block.error().kind, zav::ErrorKind::Internal);
        EXPECT_EQ(block.error().message, f.message);
    }
}

TEST(Conv2dNormAct, ForwardAllocatesNothingAndSurvivesExhaustedArenas) {
    // cases()[1] is the 1×3 stride-2 separable 4→4 case, so its input is 1·4·1·13 = 52 values.
    const Case c = cases()[1];
    const BlockWeights w(c.config, 4, 4, true, 3);
    auto block = Conv2dNormAct::create(c.config, w.params(c.config, 4));
    ASSERT_TRUE(block.ok());
    const HostTensor input({1, 4, 1, 13}, random_values(52, 4));
    Arenas arenas = testing::test_arenas();
    {
        // Within the scope, ten forward calls are expected to leave the allocation count at zero.
        zav::testing::AllocationScope scope;
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(block->forward(input.tensor(), arenas).ok());
        EXPECT_EQ(scope.count(), 0u);
    }
    // Too small for the output: a failed tensor and a recorded failure, never a write past the region.
    auto tiny = Arenas::create(64, 64, 64);
    ASSERT_TRUE(tiny.ok());
    EXPECT_FALSE(block->forward(input.tensor(), tiny.value()).ok());
    // The arenas themselves are expected to report the failure after the call.
    EXPECT_FALSE(tiny.value().ok());
}

}  // namespace
}  // namespace nerva::custom_layers::common
