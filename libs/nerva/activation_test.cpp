/*
 * Tests activations against reference cases in every tensor layout and at a few hand-known values.
 * It also checks the fused bias epilogue against double-precision formulas, the mapping from
 * model-file codes, and that activation leaves failed tensors alone and allocates nothing.
 */
#include "libs/nerva/activation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva {
namespace {

using testing::kAllLayouts;
using testing::Layout;
using testing::layout_name;
using testing::load_cases;
using testing::matches;
using testing::Placed;
using testing::RefCase;

TEST(Activation, MatchesReferenceForEveryKindAndLayout) {
    for (const RefCase& c : load_cases("activation")) {
        const std::optional<Activation> kind = activation_from_code(c.config["activation"]);
        ASSERT_TRUE(kind.has_value());
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            activate(input.tensor(), *kind);
            // The input is activated in place, so its own tensor is what gets compared with the
            // expected values.
            EXPECT_TRUE(matches(input.tensor(), c.at("expected"), 1e-6));
        }
    }
}

TEST(Activation, DocumentedValues) {
    struct Case {
        const char* name;
        Activation kind;
        float x;
        float y;
    };
    // Leaky ReLU scales negatives by 0.01, so -2 becomes -0.02; the other cases sit at points
    // where the exact value is known.
    const std::vector<Case> cases = {
        {"leaky relu of -2", Activation::LeakyReLU, -2.0f, -0.02f},
        {"leaky relu of 3", Activation::LeakyReLU, 3.0f, 3.0f},
        {"relu of -2", Activation::ReLU, -2.0f, 0.0f},
        {"linear of -2", Activation::Linear, -2.0f, -2.0f},
        {"sigmoid of 0", Activation::Sigmoid, 0.0f, 0.5f},
        {"silu of 0", Activation::SiLU, 0.0f, 0.0f},
        {"gelu of 0", Activation::GELU, 0.0f, 0.0f},
        {"tanh of 0", Activation::Tanh, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five elements: the contiguous path's four-wide loop and its tail both see the value.
        Tensor t = zeros({5});
        for (float& v : t.flat()) v = c.x;
        activate(t, c.kind);
        for (float v : t.flat()) EXPECT_FLOAT_EQ(v, c.y);
    }
}

// The fused epilogue against the reference cases: activation(x + b) for every kind, and x + b alone
// without one; seven elements reach both the four-wide loop and its tail.
TEST(BiasActivate, MatchesShiftedReference) {
    const std::vector<float> x = {-2.5f, -1.0f, -0.25f, 0.0f, 0.3f, 1.5f, 4.0f};
    // For example, the first element becomes -2.5 + 0.75 = -1.75, so ReLU gives 0 and leaky ReLU
    // gives -0.0175.
    const float bias = 0.75f;
    struct Case {
        const char* name;
        std::optional<Activation> kind;
        double (*f)(double);
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, [](double v) { return v; }},
        {"relu", Activation::ReLU, [](double v) { return v > 0 ? v : 0.0; }},
        {"leaky relu", Activation::LeakyReLU, [](double v) { return v > 0 ? v : 0.01 * v; }},
        {"gelu", Activation::GELU, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"sigmoid", Activation::Sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
        {"silu", Activation::SiLU, [](double v) { return v / (1 + std::exp(-v)); }},
        {"tanh", Activation::Tanh, [](double v) { return std::tanh(v); }},
        {"linear", Activation::Linear, [](double v) { return v; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> run = x;
        bias_activate(run, bias, c.kind);
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(run[i], c.f(static_cast<double>(x[i]) + bias), 1e-6) << i;
    }
}

TEST(Activation, CodesFollowTheModelEncoding) {
    for (uint32_t code = 0; code <= 6; ++code) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(activation_from_code(code).has_value());
        EXPECT_EQ(static_cast<uint32_t>(*activation_from_code(code)), code);
    }
    // 7 is the first code past Linear.
    EXPECT_FALSE(activation_from_code(7).has_value());
}

TEST(Activation, LeavesFailedTensorsAndAllocatesNothing) {
    // A failed tensor only needs the call to return; apply skips it before reading its data.
    activate(Tensor::failed({3}), Activation::Tanh);
    Tensor t = zeros({7, 13});
    // The scope opens after zeros has allocated the tensor, so only the seven activation passes
    // are counted.
    zav::testing::AllocationScope scope;
    for (uint32_t code = 0; code <= 6; ++code) activate(t, *activation_from_code(code));
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace nerva
