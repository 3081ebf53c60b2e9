/*
 * Tests both batch normalisation layers against stored reference cases. The statistics are placed
 * in strided, reversed and contiguous layouts, and every input layout goes through both forward
 * and forward_in_place. Further tests check that repeated calls make no allocation and that create
 * rejects statistics of the wrong length. They also check that a wrong rank or channel count stops
 * the process through the checks in apply.
 */
#include "libs/nerva/layers/batch_norm.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva::layers::batch_norm {
namespace {

using nerva::testing::kAllLayouts;
using nerva::testing::Layout;
using nerva::testing::layout_name;
using nerva::testing::load_cases;
using nerva::testing::matches;
using nerva::testing::Placed;
using nerva::testing::RefCase;

// Statistics of a case placed with a stride, as a model file may store them.
struct Stats {
    // Stats keeps the placed tensors alive while create reads them through the borrows handed out
    // by params().
    Placed weight, bias, mean, var;
    explicit Stats(const RefCase& c)
        : weight(c.at("weight"), Layout::StridedLast),
          bias(c.at("bias"), Layout::StridedLast),
          mean(c.at("running_mean"), Layout::ReversedLast),
          var(c.at("running_var"), Layout::Contiguous) {}
    BatchNorm2dParams params() const { return {weight.borrow(), bias.borrow(), mean.borrow(), var.borrow()}; }
};

// Layer is BatchNorm1d or BatchNorm2d, and group names the matching set of reference cases.
template <class Layer>
void check_group(const std::string& group) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases(group)) {
        const Stats stats(c);
        const BatchNormConfig config{.channels = c.config["channels"], .epsilon = c.config["epsilon"]};
        zav::Result<Layer> layer = Layer::create(config, stats.params());
        ASSERT_TRUE(layer.ok()) << c.name;
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            const Tensor out = layer->forward(input.tensor(), arenas);
            EXPECT_EQ(out.storage(), Storage::HeapBlock);
            EXPECT_TRUE(matches(out, c.at("expected")));
            // This runs after forward because it overwrites the input; the in-place result must
            // equal the same expected values.
            layer->forward_in_place(input.tensor());
            EXPECT_TRUE(matches(input.tensor(), c.at("expected")));
        }
        const Placed input(c.at("input"), Layout::Contiguous);
        // The in-place call is inside the scope too, so neither path may allocate. The normalised
        // input is not checked again here.
        zav::testing::AllocationScope scope;
        for (int i = 0; i < 3; ++i) (void)layer->forward(input.tensor(), arenas);
        layer->forward_in_place(input.tensor());
        EXPECT_EQ(scope.count(), 0u) << c.name;
    }
}

TEST(BatchNorm2d, MatchesReference) {
    check_group<BatchNorm2d>("batch_norm2d");
}

TEST(BatchNorm1d, MatchesReference) {
    check_group<BatchNorm1d>("batch_norm1d");
}

TEST(BatchNorm, RejectsStatisticsOfTheWrongLength) {
    Tensor c4 = zeros({4});
    Tensor c3 = zeros({3});
    const zav::Result<BatchNorm2d> layer =
        BatchNorm2d::create({.channels = 4}, {c4.borrow(), c4.borrow(), c3.borrow(), c4.borrow()});
    ASSERT_FALSE(layer.ok());
    EXPECT_EQ(layer.error().message, "BatchNorm statistics must have one value per channel");
}

TEST(BatchNormDeathTest, WrongInputDimensionsStop) {
    Tensor c = zeros({2});
    const BatchNorm2dParams params{c.borrow(), c.borrow(), c.borrow(), c.borrow()};
    const BatchNorm2d bn2 = std::move(BatchNorm2d::create({.channels = 2}, params)).value();
    const BatchNorm1d bn1 = std::move(BatchNorm1d::create({.channels = 2}, params)).value();
    Arenas arenas = nerva::testing::test_arenas();
    // [2, 3, 4] has rank 3, which BatchNorm2d refuses before looking at any channel count.
    EXPECT_DEATH(bn2.forward(zeros({2, 3, 4}), arenas), "BatchNorm2d only works for 4D inputs");
    EXPECT_DEATH(bn1.forward(zeros({1, 2, 3, 4}), arenas), "BatchNorm1d only works for 2D and 3D inputs");
    // [3, 4] passes the 2D rank check, but its channel count of 3 differs from the layer's 2
    // statistics.
    EXPECT_DEATH(bn1.forward(zeros({3, 4}), arenas), "BatchNorm input channels do not match its statistics");
}

}  // namespace
}  // namespace nerva::layers::batch_norm
