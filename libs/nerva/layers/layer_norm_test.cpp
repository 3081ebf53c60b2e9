/*
 * Tests LayerNorm against reference cases for every input layout, with γ and β stored
 * non-contiguously. Further checks are that repeated calls make no heap allocations, that a
 * constant run reduces to β or zero, and that a parameter of the wrong length is rejected.
 */
#include "libs/nerva/layers/layer_norm.h"

#include <gtest/gtest.h>

#include <optional>

#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva::layers::layer_norm {
namespace {

using nerva::testing::kAllLayouts;
using nerva::testing::Layout;
using nerva::testing::layout_name;
using nerva::testing::load_cases;
using nerva::testing::matches;
using nerva::testing::Placed;
using nerva::testing::RefCase;

TEST(LayerNorm, MatchesReferenceForEveryLayout) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("layer_norm")) {
        std::optional<Placed> weight;
        std::optional<Placed> bias;
        LayerNormParams params;
        // γ is placed reversed and β strided, so the parameters are read through their strides.
        if (c.has("weight")) params.weight = weight.emplace(c.at("weight"), Layout::ReversedLast).borrow();
        if (c.has("bias")) params.bias = bias.emplace(c.at("bias"), Layout::StridedLast).borrow();
        zav::Result<LayerNorm> layer =
            LayerNorm::create({.size = c.config["size"], .epsilon = c.config["epsilon"]}, std::move(params));
        ASSERT_TRUE(layer.ok()) << c.name;
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            EXPECT_TRUE(matches(layer->forward(input.tensor(), arenas), c.at("expected")));
        }
        // After the correctness loop, three calls on a padded-rows input inside the scope must
        // allocate nothing.
        const Placed input(c.at("input"), Layout::PaddedRows);
        zav::testing::AllocationScope scope;
        for (int i = 0; i < 3; ++i) (void)layer->forward(input.tensor(), arenas);
        EXPECT_EQ(scope.count(), 0u) << c.name;
    }
}

// Every value equals the mean, so x − mean = 0 and y = 0 / sqrt(ε) = 0. The result is then exactly
// β when present and exactly 0 otherwise, hence the exact comparisons.
TEST(LayerNorm, ConstantRunGivesTheBiasOrZero) {
    Arenas arenas = nerva::testing::test_arenas();
    Tensor bias = zeros({5});
    for (size_t i = 0; i < 5; ++i) bias.flat()[i] = static_cast<float>(i) - 2.0f;
    Tensor input = zeros({2, 5});
    for (float& v : input.flat()) v = 3.25f;
    const LayerNorm with_bias =
        std::move(LayerNorm::create({.size = 5}, {std::nullopt, bias.borrow()})).value();
    const LayerNorm plain = std::move(LayerNorm::create({.size = 5}, {})).value();
    EXPECT_EQ(nerva::testing::values_of(with_bias.forward(input, arenas)),
              (std::vector<float>{-2, -1, 0, 1, 2, -2, -1, 0, 1, 2}));
    EXPECT_EQ(nerva::testing::values_of(plain.forward(input, arenas)), std::vector<float>(10, 0.0f));
}

TEST(LayerNorm, RejectsParametersOfTheWrongLength) {
    Tensor w = zeros({4});
    // A weight of length 4 against size 5 is rejected.
    const zav::Result<LayerNorm> layer = LayerNorm::create({.size = 5}, {w.borrow(), std::nullopt});
    ASSERT_FALSE(layer.ok());
    EXPECT_EQ(layer.error().message, "LayerNorm parameters must have one value per feature");
}

}  // namespace
}  // namespace nerva::layers::layer_norm
