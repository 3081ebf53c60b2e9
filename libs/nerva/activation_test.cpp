#include "libs/nerva/activation.h"

#include <gtest/gtest.h>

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

TEST(Activation, CodesFollowTheModelEncoding) {
    for (uint32_t code = 0; code <= 6; ++code) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(activation_from_code(code).has_value());
        EXPECT_EQ(static_cast<uint32_t>(*activation_from_code(code)), code);
    }
    EXPECT_FALSE(activation_from_code(7).has_value());
}

TEST(Activation, LeavesFailedTensorsAndAllocatesNothing) {
    activate(Tensor::failed({3}), Activation::Tanh);
    Tensor t = zeros({7, 13});
    zav::testing::AllocationScope scope;
    for (uint32_t code = 0; code <= 6; ++code) activate(t, *activation_from_code(code));
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace nerva
