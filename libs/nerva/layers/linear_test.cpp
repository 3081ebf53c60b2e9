/*
 * Tests Linear against reference cases for every input layout, three weight layouts and both
 * weight precisions, always expecting a heap-arena output. Further checks cover the errors for a
 * weight or bias that does not fit, a failed output when the arenas have no room, and no heap
 * allocations across repeated calls.
 */
#include "libs/nerva/layers/linear.h"

#include <gtest/gtest.h>

#include <optional>

#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva::layers::linear {
namespace {

using nerva::testing::kAllLayouts;
using nerva::testing::Layout;
using nerva::testing::layout_name;
using nerva::testing::load_cases;
using nerva::testing::matches;
using nerva::testing::Placed;
using nerva::testing::RefCase;

using packed::WeightPrecision;

// Tolerances against the float64 reference, relative to its scale: float32 weights, and weights rounded
// to bfloat16 (8 significant bits, a relative rounding error up to 2^-9 per weight).
struct PrecisionCase {
    const char* name;
    WeightPrecision precision;
    double tolerance;
};
// The same tolerances as the GRU tests: tight for float32 weights, loose for weights rounded to
// bfloat16.
constexpr PrecisionCase kPrecisions[] = {{"float32", WeightPrecision::Float32, 1e-5},
                                         {"bf16", WeightPrecision::Bfloat16, 1e-2}};

// The parameters borrow weight and bias, so the Placed buffers must outlive the returned layer.
Linear build(const RefCase& c, const Placed& weight, const std::optional<Placed>& bias,
             WeightPrecision precision = WeightPrecision::Float32) {
    LinearParams params{weight.borrow(), std::nullopt};
    if (bias) params.bias = bias->borrow();
    zav::Result<Linear> layer =
        Linear::create({.output_size = c.config["output_size"], .precision = precision}, std::move(params));
    EXPECT_TRUE(layer.ok());
    return std::move(layer).value();
}

TEST(Linear, MatchesReferenceForInputAndWeightLayoutsAndPrecisions) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("linear")) {
        for (const auto& [precision_name, precision, tolerance] : kPrecisions) {
            // Reversed-first and padded-rows weights exercise the strided reads of both the
            // packing and gemm.
            for (Layout weight_layout : {Layout::Contiguous, Layout::ReversedFirst, Layout::PaddedRows}) {
                const Placed weight(c.at("weight"), weight_layout);
                std::optional<Placed> bias;
                // The bias is strided, so it is read through vector_at both when packing and on
                // the gemm path.
                if (c.has("bias")) bias.emplace(c.at("bias"), Layout::StridedLast);
                const Linear layer = build(c, weight, bias, precision);
                for (Layout input_layout : kAllLayouts) {
                    SCOPED_TRACE(c.name + " / " + precision_name + " / weight " + layout_name(weight_layout) +
                                 " / input " + layout_name(input_layout));
                    const Placed input(c.at("input"), input_layout);
                    const Tensor out = layer.forward(input.tensor(), arenas);
                    EXPECT_EQ(out.storage(), Storage::HeapBlock);
                    EXPECT_TRUE(matches(out, c.at("expected"), tolerance));
                }
            }
        }
    }
    EXPECT_TRUE(arenas.ok());
}

TEST(Linear, RejectsWeightsThatDoNotFit) {
    // The weight is 7 × 5. output_size 6 disagrees with its 5 columns, and a 4-value bias
    // disagrees with 5 outputs.
    Tensor weight = zeros({7, 5});
    Tensor bias = zeros({4});
    struct Case {
        const char* name;
        size_t output_size;
        bool with_bias;
        const char* message;
    };
    for (const Case& c : {Case{"columns", 6, false, "Linear weight must be an input x output matrix"},
                          Case{"bias length", 5, true, "Linear bias must have one value per output"}}) {
        SCOPED_TRACE(c.name);
        LinearParams params{weight.borrow(), std::nullopt};
        if (c.with_bias) params.bias = bias.borrow();
        const zav::Result<Linear> layer = Linear::create({.output_size = c.output_size}, std::move(params));
        ASSERT_FALSE(layer.ok());
        EXPECT_EQ(layer.error().message, c.message);
        EXPECT_EQ(layer.error().kind, zav::ErrorKind::Internal);
    }
}

TEST(Linear, ArenaExhaustionGivesAFailedOutput) {
    Tensor weight = zeros({7, 5});
    const Linear layer =
        std::move(Linear::create({.output_size = 5}, {weight.borrow(), std::nullopt})).value();
    // These arenas cannot hold the 3 × 5 output, so forward returns a failed tensor and the heap
    // stays unused.
    Arenas arenas = std::move(Arenas::create(0, 0, 16)).value();
    const Tensor input = zeros({3, 7});
    const Tensor out = layer.forward(input, arenas);
    EXPECT_FALSE(out.ok());
    EXPECT_FALSE(arenas.ok());
    EXPECT_EQ(arenas.heap().used(), 0u);
}

// Five calls per case and precision on a padded-rows input must make no heap allocations. This
// covers both the packed path and, for several float32 rows, the gemm path.
TEST(Linear, ForwardAllocatesNothing) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("linear")) {
        for (const PrecisionCase& p : kPrecisions) {
            SCOPED_TRACE(c.name + " / " + p.name);
            const Placed weight(c.at("weight"), Layout::Contiguous);
            std::optional<Placed> bias;
            if (c.has("bias")) bias.emplace(c.at("bias"), Layout::Contiguous);
            const Linear layer = build(c, weight, bias, p.precision);
            const Placed input(c.at("input"), Layout::PaddedRows);
            // The scope opens after the layer and input are built, so only the forward calls are
            // counted.
            zav::testing::AllocationScope scope;
            for (int i = 0; i < 5; ++i) (void)layer.forward(input.tensor(), arenas);
            EXPECT_EQ(scope.count(), 0u);
        }
    }
}

}  // namespace
}  // namespace nerva::layers::linear
