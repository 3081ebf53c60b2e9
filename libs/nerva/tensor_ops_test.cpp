/*
 * Checks the tensor operations against hand-worked values, against cases loaded from reference
 * data in every memory layout the test support provides, and on failure paths. Shape operations
 * are checked for aliasing the input's data and keeping its strides. Arena-backed operations are
 * checked for stack-slot storage and for failed results when the stack runs out. Death tests pin
 * the exact messages that invalid dimensions, ranges and orders stop with. A final test counts
 * system heap allocations to confirm that arena operations make none.
 */
#include "libs/nerva/tensor_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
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
using testing::values_of;

Arenas big_arenas() {
    return testing::test_arenas();
}

// A contiguous owned tensor holding 0, 1, 2, ...
Tensor iota(const Dims& shape) {
    Tensor t = zeros(shape);
    std::iota(t.flat().begin(), t.flat().end(), 0.0f);
    return t;
}

// Copies the shape into a vector so EXPECT_EQ can compare it with a braced list and print it on
// failure.
std::vector<size_t> shape_vec(const Tensor& t) {
    return {t.shape().begin(), t.shape().end()};
}

TEST(Reshape, WildcardTakesTheRemainingElements) {
    const Tensor t = iota({2, 3, 4});
    // 24 elements over the known sizes 1 * 4 * 2 = 8 leave 3 for the wildcard. With contiguous
    // strides (24, 8, 2, 1), index (0, 2, 1, 1) is 16 + 2 + 1 = 19, the same element in the
    // unchanged data.
    const Tensor r = reshape(t.borrow(), {1, -1, 4, 2});
    EXPECT_EQ(shape_vec(r), (std::vector<size_t>{1, 3, 4, 2}));
    EXPECT_EQ(r.data(), t.data());
    EXPECT_TRUE(r.is_contiguous());
    EXPECT_EQ(*r.at({0, 2, 1, 1}), 19.0f);
}

TEST(Reshape, WithoutWildcardTheTargetIsTheShape) {
    // The temporary is moved in, so its owned memory passes to the result rather than being
    // borrowed.
    const Tensor r = reshape(iota({6, 2}), {1, 1, 3, 4});
    EXPECT_EQ(shape_vec(r), (std::vector<size_t>{1, 1, 3, 4}));
    EXPECT_EQ(r.storage(), Storage::Owned);
}

TEST(ReshapeDeathTest, InvalidTargetsStop) {
    const Tensor t = iota({2, 3, 4});
    // -2 is neither a size nor the -1 wildcard; the second call has two wildcards.
    EXPECT_DEATH(reshape(t.borrow(), {1, -2, 4, 3}), "Invalid reshape input");
    EXPECT_DEATH(reshape(t.borrow(), {-1, 2, -1, 3}), "Cannot have multiple wildcards in reshape");
}

TEST(Concat, LastDimensionJoinsRows) {
    Arenas arenas = big_arenas();
    const Tensor a = iota({2, 3});
    Tensor b = iota({2, 5});
    for (float& v : b.flat()) v += 100.0f;
    const Tensor c = concat(a, b, -1, arenas);
    EXPECT_EQ(shape_vec(c), (std::vector<size_t>{2, 8}));
    // Joining along the last dimension interleaves rows: each output row is a row of a (3 values)
    // followed by the matching row of b (5 values).
    EXPECT_EQ(values_of(c),
              (std::vector<float>{0, 1, 2, 100, 101, 102, 103, 104, 3, 4, 5, 105, 106, 107, 108, 109}));
    // The result comes from the stack arena, unlike the owned inputs from zeros.
    EXPECT_EQ(c.storage(), Storage::StackSlot);
}

TEST(View, RangesResolveNegativeIndicesAndEnd) {
    const Tensor t = iota({4, 5, 6});
    struct Case {
        const char* name;
        std::vector<Range> ranges;
        std::vector<size_t> shape;
        float first;
    };
    // With contiguous strides (30, 6, 1), `first` is the offset of the view's first element.
    // "negative start" resolves -1 to 3 and -2 to 4, giving 90 + 4 = 94. "negative end" resolves
    // each end to size minus 1 or minus 3, leaving 3 elements per dimension from offset 6. "empty"
    // still moves the data pointer to row 2 (offset 60).
    const std::vector<Case> cases = {
        {"whole", {{0, kEnd}, {0, kEnd}, {0, kEnd}}, {4, 5, 6}, 0},
        {"inner", {{1, 3}, {2, 4}, {1, 5}}, {2, 2, 4}, 30 + 12 + 1},
        {"negative start", {{-1, kEnd}, {0, 1}, {-2, kEnd}}, {1, 1, 2}, 90 + 4},
        {"negative end", {{0, -1}, {1, -1}, {0, -3}}, {3, 3, 3}, 6},
        {"empty", {{2, 2}, {0, kEnd}, {0, kEnd}}, {0, 5, 6}, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor v = view(t, c.ranges);
        EXPECT_EQ(shape_vec(v), c.shape);
        EXPECT_EQ(v.data(), t.data() + static_cast<std::ptrdiff_t>(c.first));
        // A view only moves the data pointer and shrinks sizes; strides stay those of the source.
        EXPECT_EQ(v.slot_strides(), t.slot_strides());
        EXPECT_EQ(v.storage(), Storage::Borrowed);
    }
}

TEST(ViewDeathTest, OutOfBoundsRangeStops) {
    const Tensor t = iota({4, 5});
    EXPECT_DEATH(view(t, {{0, 5}, {0, kEnd}}), "view range out of bounds");
    // An end past the dimension size (5 > 4) and a start after the end both stop.
    EXPECT_DEATH(view(t, {{3, 2}, {0, kEnd}}), "view range out of bounds");
}

TEST(ShapeOps, FlattenUnflattenSqueezeUnsqueeze) {
    const Tensor t = iota({2, 3, 4, 5});
    struct Case {
        const char* name;
        Tensor result;
        std::vector<size_t> shape;
    };
    std::vector<Case> cases;
    cases.push_back({"flatten from 2", flatten(t.borrow(), 2), {2, 3, 20}});
    cases.push_back({"flatten from 0", flatten(t.borrow(), 0), {120}});
    cases.push_back({"flatten last only", flatten(t.borrow(), 3), {2, 3, 4, 5}});
    // flatten from 1 gives {2, 60}, and unflatten splits the 60 back into 3 x 4 x 5.
    cases.push_back({"unflatten", unflatten(flatten(t.borrow(), 1), 1, {3, 4, 5}), {2, 3, 4, 5}});
    cases.push_back({"unflatten middle", unflatten(iota({6, 7}), 0, {2, 3}), {2, 3, 7}});
    cases.push_back({"unsqueeze front", unsqueeze(iota({5, 7}), 0), {1, 5, 7}});
    cases.push_back({"unsqueeze back", unsqueeze(iota({5, 7}), 2), {5, 7, 1}});
    cases.push_back({"squeeze last", squeeze(iota({5, 7, 1}), -1), {5, 7}});
    cases.push_back({"squeeze first", squeeze(iota({1, 5, 7}), 0), {5, 7}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape_vec(c.result), c.shape);
        EXPECT_TRUE(c.result.is_contiguous());
        // Shape operations never reorder: the elements read back as 0, 1, 2, ...
        const std::vector<float> values = values_of(c.result);
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<float>(i));
    }
}

TEST(ShapeOps, KeepStridesOfNonContiguousViews) {
    const Tensor t = iota({4, 6});
    // Columns 1 to 3 of a 4 x 6 tensor, starting at element 1, so rows are not adjacent in memory.
    const Tensor columns = view(t, {{0, kEnd}, {1, 4}});  // 4 x 3, row stride 6
    const Tensor u = unsqueeze(columns.borrow(), 1);
    EXPECT_EQ(shape_vec(u), (std::vector<size_t>{4, 1, 3}));
    EXPECT_EQ(values_of(u), values_of(columns));
    const Tensor s = squeeze(u.borrow(), 1);
    EXPECT_EQ(values_of(s), values_of(columns));
    const Tensor f = flatten(columns.borrow(), 1);  // merging only the last dimension is always allowed
    EXPECT_EQ(values_of(f), values_of(columns));
}

TEST(ShapeOpsDeathTest, MergingNonContiguousDimensionsStops) {
    const Tensor t = iota({4, 6});
    const Tensor columns = view(t, {{0, kEnd}, {1, 4}});
    // Merging the rows of the column view would need row stride 3, but it is 6, so flatten stops.
    EXPECT_DEATH(flatten(columns.borrow(), 0), "flatten needs the merged dimensions contiguous");
    EXPECT_DEATH(reshape(columns.borrow(), {1, 1, 3, 4}), "reshape needs a contiguous tensor");
    // Adding a dimension to a 4-D tensor would exceed the four slots.
    EXPECT_DEATH(unsqueeze(iota({1, 2, 3, 4}), 0), "a tensor has 1 to 4 dimensions");
}

TEST(TransposeDeathTest, EqualDimensionsStop) {
    Arenas arenas = big_arenas();
    const Tensor t = iota({2, 3});
    EXPECT_DEATH(transpose(t, 1, 1, arenas), "dim1 and dim2 must be different");
    // For a 2-D tensor, order entries must be 0 or 1.
    EXPECT_DEATH(permute(t, {0, 2}, arenas), "permute order entry out of range");
    EXPECT_DEATH(permute(t, {1, 1}, arenas), "permute order repeats a dimension");
}

TEST(Transpose, MatchesReferenceForEveryLayout) {
    Arenas arenas = big_arenas();
    for (const RefCase& c : load_cases("transpose")) {
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            const Tensor out = transpose(input.tensor(), c.config["dim1"], c.config["dim2"], arenas);
            EXPECT_TRUE(out.is_contiguous());
            // Tolerance 0.0: transposition only moves values, so results must be exact.
            EXPECT_TRUE(matches(out, c.at("expected"), 0.0));
        }
    }
}

TEST(Permute, MatchesReferenceForEveryLayout) {
    Arenas arenas = big_arenas();
    for (const RefCase& c : load_cases("permute")) {
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            const std::vector<size_t> order = c.config["order"];
            const Tensor out = permute(input.tensor(), order, arenas);
            EXPECT_TRUE(matches(out, c.at("expected"), 0.0));
        }
    }
}

TEST(Concat, MatchesReference) {
    Arenas arenas = big_arenas();
    for (const RefCase& c : load_cases("concat")) {
        SCOPED_TRACE(c.name);
        const Placed a(c.at("a"), Layout::Contiguous);
        const Placed b(c.at("b"), Layout::Contiguous);
        const Tensor out = concat(a.tensor(), b.tensor(), c.config["dim"], arenas);
        EXPECT_TRUE(matches(out, c.at("expected"), 0.0));
    }
}

TEST(Pad, MatchesReferenceForEveryLayout) {
    Arenas arenas = big_arenas();
    for (const RefCase& c : load_cases("pad")) {
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            const Tensor out = pad(input.tensor(), c.config["left"], c.config["right"], c.config["top"],
                                   c.config["bottom"], arenas);
            EXPECT_TRUE(matches(out, c.at("expected"), 0.0));
        }
    }
}

TEST(Copy, StridedAndContiguousCopiesAgree) {
    // The permute cases are used only as a source of input arrays. Each is copied from every
    // layout into a zeroed destination of every layout and must come back unchanged.
    for (const RefCase& c : load_cases("permute")) {
        for (Layout from : kAllLayouts) {
            for (Layout to : kAllLayouts) {
                SCOPED_TRACE(c.name + " / " + layout_name(from) + " -> " + layout_name(to));
                const Placed source(c.at("input"), from);
                testing::RefArray blank = c.at("input");
                std::fill(blank.values.begin(), blank.values.end(), 0.0f);
                const Placed destination(blank, to);
                copy(source.tensor(), destination.tensor());
                EXPECT_TRUE(matches(destination.tensor(), c.at("input"), 0.0));
            }
        }
    }
}

TEST(Softmax, MatchesReferenceInPlaceForEveryLayout) {
    for (const RefCase& c : load_cases("softmax")) {
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            softmax(input.tensor());
            // Softmax computes with exponentials, so a tolerance of 1e-6 is used rather than exact
            // equality.
            EXPECT_TRUE(matches(input.tensor(), c.at("expected"), 1e-6));
        }
    }
}

TEST(Matmul, MatchesReferenceForEveryLayoutCombination) {
    for (const RefCase& c : load_cases("matmul")) {
        for (Layout la : kAllLayouts) {
            for (Layout lb : kAllLayouts) {
                for (Layout ld : {Layout::Contiguous, Layout::ReversedLast, Layout::PaddedRows}) {
                    SCOPED_TRACE(c.name + " / a " + layout_name(la) + ", b " + layout_name(lb) + ", dst " +
                                 layout_name(ld));
                    const Placed a(c.at("a"), la);
                    const Placed b(c.at("b"), lb);
                    testing::RefArray blank = c.at("expected");
                    // NaN never compares equal, so any destination element matmul fails to write
                    // makes the match fail.
                    std::fill(blank.values.begin(), blank.values.end(), std::nanf(""));
                    const Placed dst(blank, ld);
                    matmul(a.tensor(), b.tensor(), dst.tensor());
                    EXPECT_TRUE(matches(dst.tensor(), c.at("expected")));
                }
            }
        }
    }
}

TEST(TensorOps, FailedInputsGiveFailedOutputsWithoutTouchingMemory) {
    Arenas arenas = big_arenas();
    const Tensor failed = Tensor::failed({3, 4});
    const Tensor ok = iota({3, 4});
    EXPECT_FALSE(permute(failed, {1, 0}, arenas).ok());
    EXPECT_FALSE(transpose(failed, 0, 1, arenas).ok());
    EXPECT_FALSE(concat(failed, ok, 0, arenas).ok());
    EXPECT_FALSE(concat(ok, failed, 1, arenas).ok());
    EXPECT_FALSE(pad(failed, 1, 1, 1, 1, arenas).ok());
    EXPECT_FALSE(view(failed, {{1, 2}, {0, kEnd}}).ok());
    EXPECT_FALSE(reshape(failed.borrow(), {1, 1, 4, 3}).ok());
    // A failed reshape still reports the target shape, since failed tensors keep their shape.
    EXPECT_EQ(shape_vec(reshape(failed.borrow(), {1, 1, 4, 3})), (std::vector<size_t>{1, 1, 4, 3}));
    // Copying from a failed source must leave `ok` untouched, which is checked below against a
    // fresh iota.
    copy(failed, ok);
    const Tensor right = iota({4, 3});
    const Tensor product = zeros({3, 3});
    // A failed operand leaves the zeroed product as it was; the next call has a failed
    // destination, which must simply be survived.
    matmul(failed, right, product);
    matmul(ok, right, Tensor::failed({3, 3}));
    EXPECT_EQ(values_of(product), std::vector<float>(9, 0.0f));
    softmax(failed);
    EXPECT_EQ(values_of(ok), values_of(iota({3, 4})));
    // Nothing of the arenas stays held and no failure was recorded: the inputs were already failed.
    EXPECT_EQ(arenas.stack().top(), 0u);
    EXPECT_TRUE(arenas.ok());
}

TEST(TensorOps, ExhaustedStackGivesFailedResults) {
    // These arenas are too small for any of the 5 x 7-based results below (35, 45 and 70
    // elements), so each stack allocation fails.
    Arenas arenas = std::move(Arenas::create(0, 64, 0)).value();
    const Tensor t = iota({5, 7});
    EXPECT_FALSE(transpose(t, 0, 1, arenas).ok());
    EXPECT_FALSE(pad(t, 1, 1, 0, 0, arenas).ok());
    EXPECT_FALSE(concat(t, t, 0, arenas).ok());
    // Unlike failed inputs, an exhausted arena records a failure on the arenas themselves, and the
    // stack top is back at 0.
    EXPECT_FALSE(arenas.ok());
    EXPECT_EQ(arenas.stack().top(), 0u);
}

TEST(TensorOps, ArenaOperationsAllocateNothingFromTheSystemHeap) {
    Arenas arenas = big_arenas();
    const Tensor a = iota({5, 7});
    const Tensor b = iota({7, 3});
    const Tensor d = zeros({5, 3});
    // Counting starts after the inputs are built, so only allocations made by the operations
    // inside the loop are counted.
    zav::testing::AllocationScope scope;
    for (int i = 0; i < 10; ++i) {
        const Tensor t = transpose(a, 0, 1, arenas);
        const Tensor p = permute(a, {1, 0}, arenas);
        const Tensor c = concat(a, a, 0, arenas);
        const Tensor q = pad(a, 1, 2, 3, 4, arenas);
        // Rows 1 and 2 of a 5 x 7 tensor are adjacent in memory, so the 14-element view is
        // contiguous and can be reshaped to 7 x 2.
        const Tensor v = reshape(view(a, {{1, 3}, {0, kEnd}}).borrow(), {1, 1, 7, 2});
        // The permute with order {1, 0} and the transpose both give 7 x 5, so their shapes match
        // for the copy.
        copy(p, t);
        matmul(a, b, d);
        softmax(c);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace nerva
