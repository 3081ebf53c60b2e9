/*
 * Tests the adaptive max pool in three ways. It compares results with stored reference cases in
 * every input layout and checks that repeated forward calls make no allocation. It traces the
 * overlapping row windows on a hand-built five-row input. It checks that create rejects a zero
 * output size.
 */
#include "libs/nerva/layers/adaptive_max_pool2d.h"

#include <gtest/gtest.h>

#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva::layers::adaptive_max_pool2d {
namespace {

using nerva::testing::kAllLayouts;
using nerva::testing::Layout;
using nerva::testing::layout_name;
using nerva::testing::load_cases;
using nerva::testing::matches;
using nerva::testing::Placed;
using nerva::testing::RefCase;

TEST(AdaptiveMaxPool2d, MatchesReferenceForEveryLayout) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("adaptive_max_pool2d")) {
        zav::Result<AdaptiveMaxPool2d> pool = AdaptiveMaxPool2d::create(
            {.out_height = c.config["out_height"], .out_width = c.config["out_width"]});
        ASSERT_TRUE(pool.ok()) << c.name;
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            // The tolerance is 0.0 because the maximum returns an input value unchanged, so
            // results must match exactly.
            EXPECT_TRUE(matches(pool->forward(input.tensor(), arenas), c.at("expected"), 0.0));
        }
        const Placed input(c.at("input"), Layout::Contiguous);
        // The input is placed before the scope opens, so the count covers only the three forward
        // calls, which must not allocate.
        zav::testing::AllocationScope scope;
        for (int i = 0; i < 3; ++i) (void)pool->forward(input.tensor(), arenas);
        EXPECT_EQ(scope.count(), 0u) << c.name;
    }
}

TEST(AdaptiveMaxPool2d, FiveRowsToThreeUseOverlappingRanges) {
    // Rows hold a single peak each; with ranges [0, 2), [1, 4), [3, 5) the maxima below follow.
    Arenas arenas = nerva::testing::test_arenas();
    Tensor input = zeros({1, 5, 1});
    const float rows[] = {1.0f, 9.0f, 2.0f, 3.0f, 8.0f};
    for (size_t i = 0; i < 5; ++i) input.flat()[i] = rows[i];
    const AdaptiveMaxPool2d pool =
        std::move(AdaptiveMaxPool2d::create({.out_height = 3, .out_width = 1})).value();
    // Windows [0, 2) and [1, 4) both contain the 9 at row 1, so one input value wins two
    // overlapping cells.
    EXPECT_EQ(nerva::testing::values_of(pool.forward(input, arenas)), (std::vector<float>{9.0f, 9.0f, 8.0f}));
    input.flat()[1] = 0.0f;  // now row range [1, 4) peaks at row 3
    // With row 1 zeroed, [0, 2) holds 1 and 0 and gives 1, [1, 4) holds 0, 2, 3 and gives 3, and
    // [3, 5) holds 3, 8 and gives 8.
    EXPECT_EQ(nerva::testing::values_of(pool.forward(input, arenas)), (std::vector<float>{1.0f, 3.0f, 8.0f}));
}

TEST(AdaptiveMaxPool2d, RejectsAnEmptyOutput) {
    // Only the height is zero here, and create fails if either dimension is zero.
    const zav::Result<AdaptiveMaxPool2d> pool = AdaptiveMaxPool2d::create({.out_height = 0, .out_width = 3});
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().message, "AdaptiveMaxPool2d output size must be positive");
}

}  // namespace
}  // namespace nerva::layers::adaptive_max_pool2d
