/*
 * Tests MaxPool2d against reference cases loaded from JSON over every tensor layout, and checks
 * output lengths, padding handling and the rejection of invalid configurations. Each test builds
 * its layer through create.
 */
#include "libs/nerva/layers/max_pool2d.h"

#include <gtest/gtest.h>

#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva::layers::max_pool2d {
namespace {

using nerva::testing::kAllLayouts;
using nerva::testing::Layout;
using nerva::testing::layout_name;
using nerva::testing::load_cases;
using nerva::testing::matches;
using nerva::testing::Placed;
using nerva::testing::RefCase;

// Reads a two-element JSON array as a (height, width) pair.
std::array<size_t, 2> pair(const nlohmann::json& j) {
    return {j[0].get<size_t>(), j[1].get<size_t>()};
}

TEST(MaxPool2d, MatchesReferenceForEveryLayout) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("max_pool2d")) {
        const MaxPool2dConfig config{.kernel = pair(c.config["kernel"]),
                                     .stride = pair(c.config["stride"]),
                                     .padding = pair(c.config["padding"]),
                                     .dilation = pair(c.config["dilation"]),
                                     .ceil_mode = c.config["ceil_mode"]};
        zav::Result<MaxPool2d> pool = MaxPool2d::create(config);
        ASSERT_TRUE(pool.ok()) << c.name;
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            // Tolerance 0.0: forward only copies input values into the output, so results must
            // equal the reference exactly.
            EXPECT_TRUE(matches(pool->forward(input.tensor(), arenas), c.at("expected"), 0.0));
        }
        const Placed input(c.at("input"), Layout::Contiguous);
        // Three more forward calls on a contiguous input must record no allocation in this scope,
        // since forward takes its output from the arenas.
        zav::testing::AllocationScope scope;
        for (int i = 0; i < 3; ++i) (void)pool->forward(input.tensor(), arenas);
        EXPECT_EQ(scope.count(), 0u) << c.name;
    }
}

TEST(MaxPool2d, OutputLengths) {
    struct Case {
        const char* name;
        size_t kernel, stride, padding, dilation;
        bool ceil_mode;
        size_t in, out;
    };
    // Only the width axis is checked below, with both axes set alike. Floor on 5: e = 3, 3 / 2 + 1
    // = 2. Ceil on 5: g = 2, 4 < 5, so 3. Ceil on 6: e = 4, g = 2, 4 < 6, so 3. Dilation: span 5,
    // e = 4, so 5.
    const Case cases[] = {
        {"kernel 2 stride 2 floor on 5", 2, 2, 0, 1, false, 5, 2},
        {"kernel 2 stride 2 ceil on 5", 2, 2, 0, 1, true, 5, 3},
        {"ceil on an even length adds nothing", 2, 2, 0, 1, true, 6, 3},
        // e = 5 + 2 - 1 - 1 = 5, g = 3: a fourth window would start at 6, past the input and its left
        // padding.
        {"ceil window starting in the right padding is dropped", 2, 2, 1, 1, true, 5, 3},
        {"dilation", 3, 1, 0, 2, false, 9, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MaxPool2d pool = std::move(MaxPool2d::create({.kernel = {c.kernel, c.kernel},
                                                            .stride = {c.stride, c.stride},
                                                            .padding = {c.padding, c.padding},
                                                            .dilation = {c.dilation, c.dilation},
                                                            .ceil_mode = c.ceil_mode}))
                                   .value();
        EXPECT_EQ(pool.output_length(1, c.in), c.out);
    }
}

TEST(MaxPool2d, PaddingNeverWins) {
    Arenas arenas = nerva::testing::test_arenas();
    // A 2 x 2 input of -5 with kernel 2, stride 1 and padding 1 gives a 3 x 3 output (e = 2, 2 / 1
    // + 1 = 3). Each window covers an input element, and padding is skipped rather than read as
    // zero, so all nine outputs are -5.
    Tensor input = zeros({1, 2, 2});
    for (float& v : input.flat()) v = -5.0f;
    const MaxPool2d pool =
        std::move(MaxPool2d::create({.kernel = {2, 2}, .stride = {1, 1}, .padding = {1, 1}})).value();
    EXPECT_EQ(nerva::testing::values_of(pool.forward(input, arenas)), std::vector<float>(9, -5.0f));
}

TEST(MaxPool2d, RejectsInvalidConfigurations) {
    struct Case {
        const char* name;
        MaxPool2dConfig config;
        const char* message;
    };
    // Zero stride fails on the height axis; zero kernel fails only on the width axis, after height
    // passed; padding 2 with kernel 3 fails because 2 * 2 > 3.
    const Case cases[] = {
        {"zero stride",
         {.kernel = {2, 2}, .stride = {0, 1}},
         "MaxPool2d kernel, stride and dilation must be positive"},
        {"zero kernel",
         {.kernel = {2, 0}, .stride = {1, 1}},
         "MaxPool2d kernel, stride and dilation must be positive"},
        {"padding over half the kernel",
         {.kernel = {3, 3}, .stride = {1, 1}, .padding = {2, 0}},
         "MaxPool2d padding must be at most half the kernel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zav::Result<MaxPool2d> pool = MaxPool2d::create(c.config);
        ASSERT_FALSE(pool.ok());
        // The exact message text is compared, so changing a message in create needs the same
        // change here.
        EXPECT_EQ(pool.error().message, c.message);
    }
}

}  // namespace
}  // namespace nerva::layers::max_pool2d
