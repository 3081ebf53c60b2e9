/*
 * Tests GroupedLinear against a hand-worked case and against a double-precision block-diagonal
 * reference across 2-D and 3-D shapes, both host layouts and float32 and bfloat16 weights. It also
 * checks that creation refuses bad group counts, missing groups and wrongly shaped weights, and
 * that forward allocates nothing on either the several-row or the one-row path.
 */
#include "libs/nerva/custom_layers/dfn/grouped_linear.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"
#include "tests/support/allocation_counter.h"

namespace nerva::custom_layers::dfn {
namespace {

using testing::HostLayout;
using testing::HostTensor;
using testing::random_values;

using packed::WeightPrecision;

// Tolerances against the float64 product, relative to its scale: float32 weights, and weights rounded to
// bfloat16 (8 significant bits, a relative rounding error up to 2^-9 per weight).
struct PrecisionCase {
    const char* name;
    WeightPrecision precision;
    float tolerance;
};
// Each tolerance is multiplied by the magnitude of the expected values when checked.
constexpr PrecisionCase kPrecisions[] = {{"float32", WeightPrecision::Float32, 1e-5f},
                                         {"bf16", WeightPrecision::Bfloat16, 1e-2f}};

// The tensor borrows the vector's storage without copying, so the vector must outlive every use of
// the view.
Tensor view(const std::vector<float>& v, std::initializer_list<size_t> shape) {
    return Tensor::borrowed(const_cast<float*>(v.data()), v.size(), shape);
}

// Per-group weights and biases as vectors, and the params borrowing them.
struct Weights {
    std::vector<std::vector<float>> w, b;

    // Group g's weights are seeded seed + g and its bias seed + 50 + g; without bias each group
    // gets an empty vector.
    Weights(size_t in, size_t out, size_t groups, bool bias, uint32_t seed) {
        for (size_t g = 0; g < groups; ++g) {
            w.push_back(random_values(in / groups * out / groups, seed + static_cast<uint32_t>(g)));
            b.push_back(bias ? random_values(out / groups, seed + 50 + static_cast<uint32_t>(g))
                             : std::vector<float>{});
        }
    }
    // Fills slots 0 to groups − 1 and leaves the rest empty; an empty bias vector means no bias.
    GroupedLinearParams params(size_t in, size_t out) const {
        GroupedLinearParams p;
        const size_t groups = w.size();
        for (size_t g = 0; g < groups; ++g) {
            p.groups[g] = layers::linear::LinearParams{view(w[g], {in / groups, out / groups}), std::nullopt};
            if (!b[g].empty()) p.groups[g]->bias = view(b[g], {out / groups});
        }
        return p;
    }
    // y[r, g·og + j] = Σ_i x[r, g·ig + i] · w_g[i, j] + b_g[j]
    std::vector<float> apply(const std::vector<float>& x, size_t rows, size_t in, size_t out) const {
        const size_t groups = w.size(), ig = in / groups, og = out / groups;
        std::vector<float> y(rows * out);
        for (size_t r = 0; r < rows; ++r)
            for (size_t g = 0; g < groups; ++g)
                for (size_t j = 0; j < og; ++j) {
                    // Accumulating in double keeps the reference's own rounding below both
                    // tolerances.
                    double s = b[g].empty() ? 0.0 : b[g][j];
                    // x is read as contiguous rows of in values.
                    for (size_t i = 0; i < ig; ++i) s += x[r * in + g * ig + i] * w[g][i * og + j];
                    y[r * out + g * og + j] = static_cast<float>(s);
                }
        return y;
    }
};

TEST(GroupedLinear, HandComputedTwoGroups) {
    // in 2, out 2, two groups of 1 x 1: y = [2·x0 + 1, −x1].
    const std::vector<float> w0{2.0f}, b0{1.0f}, w1{-1.0f};
    GroupedLinearParams p;
    p.groups[0] = layers::linear::LinearParams{view(w0, {1, 1}), view(b0, {1})};
    p.groups[1] = layers::linear::LinearParams{view(w1, {1, 1}), std::nullopt};
    // The config is input 2, output 2, 2 groups, with no precision set. For x = [3, 4] the result
    // is 2·3 + 1 = 7 and −1·4 = −4.
    auto layer = GroupedLinear::create({2, 2, 2}, std::move(p));
    ASSERT_TRUE(layer.ok()) << layer.error().message;
    Arenas arenas = testing::test_arenas();
    const HostTensor x({1, 2}, {3.0f, 4.0f});
    EXPECT_EQ(testing::values_of(layer->forward(x.tensor(), arenas)), (std::vector<float>{7.0f, -4.0f}));
}

TEST(GroupedLinear, MatchesBlockDiagonalProductForShapesLayoutsAndPrecisions) {
    struct Case {
        size_t in, out, groups;
        bool bias;
        std::vector<size_t> shape;  // input shape without the feature axis
    };
    // The cases cover one group, eight and seven groups, and a layer without bias. The 3-D shapes
    // include [1, 1], a single row that takes the packed path, [1, 13], where B = 1 lets the
    // strides fold, and [2, 7], which may need gathering in the gapped layout.
    const Case cases[] = {
        {8, 4, 1, true, {5}},      {16, 8, 8, true, {1, 1}}, {14, 21, 7, false, {3}},
        {10, 15, 5, true, {2, 7}}, {26, 13, 1, true, {11}},  {12, 6, 3, true, {1, 13}},
    };
    Arenas arenas = testing::test_arenas();
    uint32_t seed = 10;
    for (const Case& c : cases) {
        // seed grows by 100 per case, so each case gets fresh weights and inputs.
        const Weights w(c.in, c.out, c.groups, c.bias, seed += 100);
        size_t rows = 1;
        for (size_t s : c.shape) rows *= s;
        const std::vector<float> x = random_values(rows * c.in, seed);
        const std::vector<float> expected = w.apply(x, rows, c.in, c.out);
        for (const PrecisionCase& p : kPrecisions) {
            // The same weights are built once per precision.
            auto layer = GroupedLinear::create({c.in, c.out, c.groups, p.precision}, w.params(c.in, c.out));
            ASSERT_TRUE(layer.ok()) << layer.error().message;
            for (HostLayout layout : {HostLayout::Contiguous, HostLayout::Gapped}) {
                SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out) + " in " +
                             std::to_string(c.groups) + " groups, " + std::to_string(c.shape.size() + 1) +
                             "-D / " + testing::layout_name(layout) + " / " + p.name);
                const HostTensor input = c.shape.size() == 1
                                             ? HostTensor({c.shape[0], c.in}, x, layout)
                                             : HostTensor({c.shape[0], c.shape[1], c.in}, x, layout);
                const Tensor y = layer->forward(input.tensor(), arenas);
                ASSERT_EQ(y.ndim(), c.shape.size() + 1);
                EXPECT_EQ(y.dim(y.ndim() - 1), c.out);
                EXPECT_LE(testing::max_abs_error(y, expected), p.tolerance * testing::magnitude(expected));
            }
        }
    }
}

TEST(GroupedLinear, RefusesGroupCountsAndMissingGroups) {
    const Weights w(16, 8, 8, true, 1);
    struct Failure {
        const char* name;
        GroupedLinearConfig config;
        // A drop of 8, equal to kMaxLinearGroups, leaves every slot filled.
        size_t drop;  // group slot to empty, or 8 for none
        const char* message;
    };
    // With nine groups, 18 and 9 are divisible, so only the limit of 8 fires. For 16 to 9 over 8
    // groups, 9 % 8 fails. With input 32 over 8 groups, each group needs 4 x 1, but the stored
    // weights are 2 x 1.
    const Failure failures[] = {
        {"no groups", {16, 8, 0}, 8, "GroupedLinear needs at least one group"},
        {"nine groups", {18, 9, 9}, 8, "GroupedLinear supports at most 8 groups"},
        {"groups do not divide",
         {16, 9, 8},
         8,
         "GroupedLinear groups must divide the input and output sizes"},
        {"first group missing", {16, 8, 8}, 0, "Params should exist"},
        {"last group missing", {16, 8, 8}, 7, "Params should exist"},
        {"weights of another size", {32, 8, 8}, 8, "GroupedLinear weight of group 0 must be 4 x 1"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        GroupedLinearParams p = w.params(16, 8);
        if (f.drop < kMaxLinearGroups) p.groups[f.drop].reset();
        const auto layer = GroupedLinear::create(f.config, std::move(p));
        ASSERT_FALSE(layer.ok());
        EXPECT_EQ(layer.error().message, f.message);
    }
    // Slots beyond the group count are ignored, even when filled.
    // The weights outlive the call: creation reads them to pack them.
    const Weights four_groups(16, 8, 4, false, 2);
    GroupedLinearParams four = four_groups.params(16, 8);
    // With four groups, each slot must hold 4 x 2 weights, so this 2 x 1 view in slot 6 would be
    // refused if it were read.
    four.groups[6] = layers::linear::LinearParams{view(w.w[0], {2, 1}), std::nullopt};
    EXPECT_TRUE(GroupedLinear::create({16, 8, 4}, std::move(four)).ok());
}

TEST(GroupedLinear, ForwardAllocatesNothing) {
    // 64 to 32 over 8 groups gives 8 x 4 per group.
    const Weights w(64, 32, 8, true, 3);
    for (const PrecisionCase& p : kPrecisions) {
        SCOPED_TRACE(p.name);
        auto layer = GroupedLinear::create({64, 32, 8, p.precision}, w.params(64, 32));
        ASSERT_TRUE(layer.ok());
        // Three rows (several-row path) and one row (the streaming case).
        const HostTensor rows({1, 3, 64}, random_values(3 * 64, 4), HostLayout::Gapped);
        const HostTensor row({1, 1, 64}, random_values(64, 5), HostLayout::Gapped);
        Arenas arenas = testing::test_arenas();
        // The arenas and the layer exist before the scope opens, so only the forward calls are
        // counted.
        zav::testing::AllocationScope scope;
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(layer->forward(rows.tensor(), arenas).ok());
            ASSERT_TRUE(layer->forward(row.tensor(), arenas).ok());
        }
        EXPECT_EQ(scope.count(), 0u);
    }
}

}  // namespace
}  // namespace nerva::custom_layers::dfn
