/*
 * Checks the basic Tensor container. Any 1- to 4-D shape is right-aligned into four slots, with
 * size 1 and the total element count as stride in the unused leading slots. Contiguity ignores the
 * strides of size-1 dimensions. Element access follows signed strides on borrowed buffers.
 * Borrowing aliases without owning, and moving hands ownership on. Failed and moved-from tensors
 * keep their shape but expose no data. Death tests cover dimension counts outside 1 to 4 and
 * out-of-range dimension indices.
 */
#include "libs/nerva/tensor.h"

#include <gtest/gtest.h>

#include <vector>

namespace nerva {
namespace {

TEST(Tensor, ShapeIsRightAlignedWithContiguousStrides) {
    struct Case {
        const char* name;
        std::vector<size_t> shape;
        Slots slots;
        SlotStrides strides;
    };
    // Unused leading slots get size 1 and a stride equal to the element count. For 3-D {11, 5, 7},
    // the strides are 11 * 35 = 385, then 35, 7 and 1.
    const std::vector<Case> cases = {
        {"1-D", {7}, {1, 1, 1, 7}, {7, 7, 7, 1}},
        {"2-D", {5, 7}, {1, 1, 5, 7}, {35, 35, 7, 1}},
        {"3-D", {11, 5, 7}, {1, 11, 5, 7}, {385, 35, 7, 1}},
        {"4-D", {2, 13, 5, 7}, {2, 13, 5, 7}, {455, 35, 7, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor t = zeros(Dims(c.shape));
        EXPECT_EQ(t.ndim(), c.shape.size());
        EXPECT_EQ(t.slots(), c.slots);
        EXPECT_EQ(t.slot_strides(), c.strides);
        EXPECT_EQ(std::vector<size_t>(t.shape().begin(), t.shape().end()), c.shape);
        EXPECT_TRUE(t.is_contiguous());
        EXPECT_EQ(t.storage(), Storage::Owned);
        for (float v : t.flat()) EXPECT_EQ(v, 0.0f);
    }
}

TEST(Tensor, ZerosOfAnEmptyShapeIsAnOkEmptyTensor) {
    const Tensor t = zeros({3, 0, 5});
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(t.numel(), 0u);
    EXPECT_TRUE(t.flat().empty());
}

TEST(Tensor, ContiguityIgnoresStridesOfSizeOneDimensions) {
    std::vector<float> buffer(64);
    struct Case {
        const char* name;
        std::vector<size_t> shape;
        std::vector<std::ptrdiff_t> strides;
        bool contiguous;
    };
    // "column" counts as contiguous because its last dimension has size 1, so stride 7 is ignored
    // and the stride-1 first dimension is dense. "padded rows" skips one element per row, and
    // "transposed" steps 1 along the outer dimension.
    const std::vector<Case> cases = {
        {"plain", {2, 3}, {3, 1}, true},        {"size-1 with odd stride", {1, 5}, {99, 1}, true},
        {"padded rows", {2, 3}, {4, 1}, false}, {"reversed", {5}, {-1}, false},
        {"column", {5, 1}, {1, 7}, true},       {"transposed", {3, 2}, {1, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor t = Tensor::borrowed_strided(buffer.data() + 8, 56, Dims(c.shape), c.strides);
        EXPECT_EQ(t.is_contiguous(), c.contiguous);
    }
}

TEST(Tensor, ElementAccessFollowsStrides) {
    std::vector<float> buffer(20);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i);
    // A 3 x 2 view walking columns backwards: element (i, j) = buffer[10 + 4 i - 3 j].
    const std::vector<std::ptrdiff_t> strides = {4, -3};
    // Addresses span 7 (i = 0, j = 1) to 18 (i = 2, j = 0), all inside the 20-element buffer.
    const Tensor t = Tensor::borrowed_strided(buffer.data() + 10, 10, {3, 2}, strides);
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 2; ++j) EXPECT_EQ(*t.at({i, j}), static_cast<float>(10 + 4 * i - 3 * j));
    }
    EXPECT_EQ(t.stride(1), -3);
    EXPECT_EQ(t.dim(0), 3u);
}

TEST(Tensor, BorrowAliasesWithoutOwning) {
    Tensor owner = zeros({2, 3});
    const Tensor alias = owner.borrow();
    EXPECT_EQ(alias.data(), owner.data());
    EXPECT_EQ(alias.storage(), Storage::Borrowed);
    *owner.at({1, 2}) = 4.0f;
    EXPECT_EQ(*alias.at({1, 2}), 4.0f);
}

TEST(Tensor, FailedTensorsKeepTheirShape) {
    const Tensor failed = Tensor::failed({5, 7});
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.numel(), 35u);
    // The element count still follows the shape (5 * 7), but there is no data to read.
    EXPECT_TRUE(failed.flat().empty());
    EXPECT_FALSE(Tensor().ok());
    EXPECT_FALSE(all_ok(zeros({1}), failed));
    EXPECT_TRUE(all_ok(zeros({1}), zeros({2})));
}

TEST(Tensor, MovingTransfersOwnership) {
    Tensor a = zeros({4});
    float* data = a.data();
    Tensor b = std::move(a);
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(b.storage(), Storage::Owned);
    EXPECT_FALSE(a.ok());  // NOLINT(bugprone-use-after-move): a moved-from tensor is a failed one
}

TEST(TensorDeathTest, DimensionCountOutsideOneToFourStops) {
    EXPECT_DEATH(zeros(Dims(std::vector<size_t>{1, 2, 3, 4, 5})), "a tensor has 1 to 4 dimensions");
    EXPECT_DEATH(zeros(Dims(std::vector<size_t>{})), "a tensor has 1 to 4 dimensions");
    EXPECT_DEATH(zeros({2, 3}).dim(2), "dimension index out of range");
}

}  // namespace
}  // namespace nerva
