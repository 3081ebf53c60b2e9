/*
 * Tests the 1-D convolution against stored reference cases, with and without bias, in every input
 * layout. It checks that the output comes from the heap arena and that repeated calls make no
 * allocation. It also checks that a construction error from the 2-D layer reaches the caller and
 * that a 4D input stops the process.
 */
#include "libs/nerva/layers/conv1d.h"

#include <gtest/gtest.h>

#include <optional>

#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva::layers::conv1d {
namespace {

using nerva::testing::kAllLayouts;
using nerva::testing::Layout;
using nerva::testing::layout_name;
using nerva::testing::load_cases;
using nerva::testing::matches;
using nerva::testing::Placed;
using nerva::testing::RefCase;

TEST(Conv1d, MatchesReferenceForEveryInputLayout) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("conv1d")) {
        const Placed weight(c.at("weight"), Layout::Contiguous);
        // The optional sits outside the if, so the bias that params.bias borrows lives as long as
        // the layer built from it.
        std::optional<Placed> bias;
        Conv1dParams params{weight.borrow(), std::nullopt};
        if (c.has("bias")) {
            bias.emplace(c.at("bias"), Layout::Contiguous);
            params.bias = bias->borrow();
        }
        const Conv1dConfig config{.in_channels = c.config["in_channels"],
                                  .out_channels = c.config["out_channels"],
                                  .kernel = c.config["kernel"],
                                  .stride = c.config["stride"],
                                  .padding = c.config["padding"],
                                  .dilation = c.config["dilation"],
                                  .groups = c.config["groups"]};
        zav::Result<Conv1d> layer = Conv1d::create(config, std::move(params));
        ASSERT_TRUE(layer.ok()) << c.name;
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            const Tensor out = layer->forward(input.tensor(), arenas);
            EXPECT_TRUE(matches(out, c.at("expected")));
            EXPECT_EQ(out.storage(), Storage::HeapBlock);
        }
        // The allocation check uses a reversed, non-contiguous input, so a strided input must also
        // run without allocating.
        const Placed input(c.at("input"), Layout::ReversedFirst);
        zav::testing::AllocationScope scope;
        for (int i = 0; i < 3; ++i) (void)layer->forward(input.tensor(), arenas);
        EXPECT_EQ(scope.count(), 0u) << c.name;
    }
}

TEST(Conv1d, PassesConstructionFailuresOn) {
    Tensor weight = zeros({4, 2, 3});
    // groups = 3 divides neither the 2 input nor the 4 output channels, so the message is Conv2d's
    // own.
    const zav::Result<Conv1d> layer = Conv1d::create(
        {.in_channels = 2, .out_channels = 4, .kernel = 3, .groups = 3}, {weight.borrow(), std::nullopt});
    ASSERT_FALSE(layer.ok());
    EXPECT_EQ(layer.error().message, "Conv2d groups must divide the input and output channels");
}

TEST(Conv1dDeathTest, WrongInputDimensionsStop) {
    Tensor weight = zeros({1, 1, 1});
    const Conv1d conv = std::move(Conv1d::create({.in_channels = 1, .out_channels = 1, .kernel = 1},
                                                 {weight.borrow(), std::nullopt}))
                            .value();
    Arenas arenas = nerva::testing::test_arenas();
    // A 4D input would be valid for Conv2d, so this shows Conv1d checks the rank itself before
    // adding its row axis.
    EXPECT_DEATH(conv.forward(zeros({1, 1, 1, 5}), arenas), "Conv1D only works for 2D and 3D inputs");
}

}  // namespace
}  // namespace nerva::layers::conv1d
