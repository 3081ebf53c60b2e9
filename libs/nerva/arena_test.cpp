/*
 * Tests the arenas through tensors: region layout and zero fill, refusal of sizes that overflow or
 * pass kMaxArenaBytes, and stack slots that return bytes only from the top. They also cover heap
 * best fit, splitting, merging and descriptor exhaustion, scratch that never rewinds, and the
 * message the first fault records. A tensor's slot or block is released when Tensor() is assigned
 * to it or when it is destroyed, and the tests watch this through top(), used(), live_mask() and
 * layout().
 */
#include "libs/nerva/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nerva {
namespace {

// The data pointer as an integer, for alignment and distance checks.
uintptr_t address(const Tensor& t) {
    return reinterpret_cast<uintptr_t>(t.data());
}

// Unwraps create's result for tests that expect success.
Arenas make_arenas(size_t scratch, size_t stack, size_t heap) {
    zav::Result<Arenas> arenas = Arenas::create(scratch, stack, heap);
    EXPECT_TRUE(arenas.ok());
    return std::move(arenas).value();
}

TEST(Arenas, RegionsStartOnCacheLinesAndAreZeroFilled) {
    // Odd region sizes: each region still starts on a 64-byte boundary.
    Arenas arenas = make_arenas(100, 130, 70);
    const Tensor scratch = arenas.scratch_zeros({5});
    const Tensor stack = arenas.stack_tensor({7});
    const Tensor heap = arenas.heap_tensor({11});
    // Scratch sits at offset 0 of the block, so distances from it are region offsets. Stack and
    // heap read zero because create cleared the whole block.
    ASSERT_TRUE(all_ok(scratch, stack, heap));
    EXPECT_EQ(address(scratch) % kArenaAlignment, 0u);
    EXPECT_EQ(address(stack) % kArenaAlignment, 0u);
    EXPECT_EQ(address(heap) % kArenaAlignment, 0u);
    // [scratch | stack | heap]: the stack starts at round64(100) = 128, the heap at 128 + round64(130) = 320.
    EXPECT_EQ(address(stack) - address(scratch), 128u);
    EXPECT_EQ(address(heap) - address(scratch), 320u);
    for (float v : stack.flat()) EXPECT_EQ(v, 0.0f);
    for (float v : heap.flat()) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(stack.storage(), Storage::StackSlot);
    EXPECT_EQ(heap.storage(), Storage::HeapBlock);
    EXPECT_EQ(scratch.storage(), Storage::Borrowed);
}

TEST(Arenas, CreationRefusesSizesThatOverflow) {
    // Each case fails at a different check: round64 of the scratch size wraps, round64 of the
    // stack size wraps, or the heap size exceeds kNoRoom - 128.
    const size_t huge = SIZE_MAX - 10;
    struct Case {
        const char* name;
        size_t scratch, stack, heap;
    };
    for (const Case& c :
         {Case{"scratch", huge, 64, 64}, Case{"stack", 64, huge, 64}, Case{"heap", 64, 64, huge}}) {
        SCOPED_TRACE(c.name);
        const zav::Result<Arenas> arenas = Arenas::create(c.scratch, c.stack, c.heap);
        ASSERT_FALSE(arenas.ok());
        EXPECT_EQ(arenas.error().kind, zav::ErrorKind::Internal);
        EXPECT_EQ(arenas.error().message, "Arena sizes are too large");
    }
}

// Sizes that add up without wrapping but beyond what a runner may take are refused before anything is
// allocated (a file asking for 17 GB must not spend seconds clearing them).
TEST(Arenas, CreationRefusesTotalsBeyondTheLimit) {
    struct Case {
        const char* name;
        size_t scratch, stack, heap;
    };
    // Case one rounds 2^28 + 1 up to 2^28 + 64, and case two sums to 2^27 + 2^26 + 2^26 + 64 =
    // 2^28 + 64. None of the cases wraps, so the limit error is the one reached.
    for (const Case& c : {Case{"one arena past the limit", kMaxArenaBytes + 1, 0, 0},
                          Case{"three arenas past the limit together", kMaxArenaBytes / 2, kMaxArenaBytes / 4,
                               kMaxArenaBytes / 4 + 64},
                          Case{"17 GB", size_t{17} << 30, 0, 0}}) {
        SCOPED_TRACE(c.name);
        const zav::Result<Arenas> arenas = Arenas::create(c.scratch, c.stack, c.heap);
        ASSERT_FALSE(arenas.ok());
        EXPECT_EQ(arenas.error().kind, zav::ErrorKind::Internal);
        // Only checks that the limit appears in the message.
        EXPECT_NE(arenas.error().message.find(std::to_string(kMaxArenaBytes)), std::string::npos);
    }
}

TEST(Arenas, EmptyArenasStillCreate) {
    // Zero sizes still allocate 64 bytes, since create rounds max(total, 1).
    Arenas arenas = make_arenas(0, 0, 0);
    // A zero-element tensor needs 0 bytes at offset 0 of the 0-byte stack, so it fits.
    const Tensor empty = arenas.stack_tensor({0});
    EXPECT_TRUE(empty.ok());
    EXPECT_EQ(empty.numel(), 0u);
    // One float needs 4 bytes of a 0-byte region, so it fails as StackFull and marks the arenas
    // failed.
    const Tensor one = arenas.stack_tensor({1});
    EXPECT_FALSE(one.ok());
    EXPECT_FALSE(arenas.ok());
}

TEST(StackArena, ReleasingAMiddleSlotKeepsTopUntilTheSlotsAboveAreReleased) {
    Arenas arenas = make_arenas(0, 4096, 0);
    const StackArena& stack = arenas.stack();
    Tensor a = arenas.stack_tensor({16});  // 64 bytes, no gap
    Tensor b = arenas.stack_tensor({3});   // 12 bytes
    Tensor c = arenas.stack_tensor({5});   // 52-byte gap after b, then 20 bytes
    ASSERT_EQ(stack.top(), 3u);
    EXPECT_EQ(stack.used(), 64u + 12u + 52u + 20u);
    EXPECT_EQ(address(c) - address(a), 128u);

    b = Tensor();
    // Slot 2 is still live, so top stays 3 and b's 12 bytes stay counted.
    EXPECT_EQ(stack.top(), 3u);
    EXPECT_EQ(stack.used(), 148u);
    EXPECT_EQ(stack.live_mask(), 0b101u);

    c = Tensor();
    // Releasing c drops top to 1 and returns both b's 12 bytes and c's 72 bytes; peak keeps 148.
    EXPECT_EQ(stack.top(), 1u);
    EXPECT_EQ(stack.used(), 64u);
    EXPECT_EQ(stack.peak(), 148u);

    // The next slot reuses b's place.
    const Tensor d = arenas.stack_tensor({1});
    EXPECT_EQ(address(d) - address(a), 64u);
}

TEST(StackArena, ReleaseOrdersReturnBytesOnlyFromTheTop) {
    // Slots 0..3 of 16 floats (64 bytes) each; after each release the expected top.
    struct Case {
        const char* name;
        std::vector<int> order;
        std::vector<size_t> tops;
    };
    // Example, middle first: releasing 1 and then 2 keeps top 4 under live slot 3. Releasing 3
    // leaves slot 0 as the highest, so top falls to 1. Each slot is 64 bytes with no gap, so used
    // is always top * 64.
    const std::vector<Case> cases = {
        {"lifo", {3, 2, 1, 0}, {3, 2, 1, 0}},
        {"fifo", {0, 1, 2, 3}, {4, 4, 4, 0}},
        {"middle first", {1, 2, 3, 0}, {4, 4, 1, 0}},
        {"alternating", {2, 0, 3, 1}, {4, 4, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arenas arenas = make_arenas(0, 1024, 0);
        std::vector<Tensor> slots;
        for (int i = 0; i < 4; ++i) slots.push_back(arenas.stack_tensor({16}));
        for (size_t step = 0; step < c.order.size(); ++step) {
            // Assigning an empty tensor releases that slot.
            slots[static_cast<size_t>(c.order[step])] = Tensor();
            EXPECT_EQ(arenas.stack().top(), c.tops[step]) << "after step " << step;
            EXPECT_EQ(arenas.stack().used(), c.tops[step] * 64u);
        }
    }
}

TEST(StackArena, HoldsSixtyFourSlotsAndRefusesTheSixtyFifth) {
    // The 64 one-float slots occupy 4 + 63 * 64 = 4036 bytes, because each slot after the first
    // carries a 60-byte gap. 4160 bytes leave room to spare, so only the slot count runs out.
    Arenas arenas = make_arenas(0, 64 * 64 + 64, 0);
    std::vector<Tensor> held;
    for (size_t i = 0; i < kStackSlots; ++i) held.push_back(arenas.stack_tensor({1}));
    for (const Tensor& t : held) ASSERT_TRUE(t.ok());
    EXPECT_EQ(arenas.stack().top(), 64u);
    EXPECT_EQ(arenas.stack().live_mask(), ~uint64_t{0});

    // The 65th request fails on slots before its size is tried, and top stays 64.
    const Tensor extra = arenas.stack_tensor({1});
    EXPECT_FALSE(extra.ok());
    EXPECT_FALSE(arenas.ok());
    EXPECT_EQ(arenas.failure(), "Failed to allocate 4 bytes: all 64 stack arena slots are in use");
    EXPECT_EQ(arenas.stack().top(), 64u);

    // Dropping the last tensor releases slot 63, so top falls to 63 and one slot is free again.
    held.pop_back();
    arenas.clear_failure();
    EXPECT_TRUE(arenas.ok());
    EXPECT_TRUE(arenas.stack_tensor({1}).ok());
}

TEST(StackArena, AllocationBeyondCapacityFailsWithoutTakingASlot) {
    Arenas arenas = make_arenas(0, 256, 1024);
    // 64 floats fill the 256-byte region exactly. The next float starts at 256, which is not past
    // capacity, but its 4 bytes exceed the 0 bytes left.
    const Tensor fits = arenas.stack_tensor({64});  // exactly the region
    ASSERT_TRUE(fits.ok());
    const Tensor over = arenas.stack_tensor({1});
    EXPECT_FALSE(over.ok());
    // A failed tensor keeps its shape.
    EXPECT_EQ(over.shape()[0], 1u);
    EXPECT_EQ(arenas.stack().top(), 1u);
    EXPECT_EQ(arenas.failure(), "Failed to allocate 4 bytes: stack arena full (256 of 256 bytes used)");
    // The heap next door is untouched and still usable.
    EXPECT_TRUE(arenas.heap_tensor({256}).ok());
}

TEST(StackArena, FirstFailureIsKept) {
    Arenas arenas = make_arenas(0, 64, 64);
    EXPECT_FALSE(arenas.stack_tensor({100}).ok());
    // The heap fails too, but it fails second and leaves the stack message in place.
    EXPECT_FALSE(arenas.heap_tensor({100}).ok());
    EXPECT_EQ(arenas.failure(), "Failed to allocate 400 bytes: stack arena full (0 of 64 bytes used)");
}

TEST(HeapArena, ReleasingTheBlockBetweenTwoFreeNeighboursMergesAllThree) {
    Arenas arenas = make_arenas(0, 0, 1024);
    const HeapArena& heap = arenas.heap();
    // Descriptor 0 holds the whole region; the other 63 are spare.
    EXPECT_EQ(heap.spare_descriptors(), 63u);
    Tensor a = arenas.heap_tensor({16});
    Tensor b = arenas.heap_tensor({16});
    Tensor c = arenas.heap_tensor({16});
    const Tensor d = arenas.heap_tensor({16});
    // Four 64-byte blocks at 0, 64, 128 and 192, each split off the free remainder, use up four
    // spares.
    EXPECT_EQ(heap.spare_descriptors(), 59u);
    a = Tensor();
    c = Tensor();
    // Freeing a and c merges nothing, since each has used neighbours: a, b, c, d and the free tail
    // make five blocks.
    ASSERT_EQ(heap.layout().size(), 5u);
    // b merges with c after it and then into a before it. This gives one free block [0, 192) and
    // returns two descriptors.
    b = Tensor();
    const std::vector<HeapBlockInfo> layout = heap.layout();
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_TRUE(layout[0].free);
    EXPECT_EQ(layout[0].offset, 0u);
    EXPECT_EQ(layout[0].size, 192u);
    EXPECT_FALSE(layout[1].free);
    EXPECT_EQ(layout[1].offset, 192u);
    EXPECT_TRUE(layout[2].free);
    EXPECT_EQ(heap.spare_descriptors(), 61u);
    EXPECT_EQ(heap.used(), 64u);
    // The peak is d's end offset, 256.
    EXPECT_EQ(heap.peak(), 256u);
}

// Frees blocks so that the free list holds blocks of the given sizes (in address order), each
// followed by a used 64-byte separator, and returns the separators.
std::vector<Tensor> carve(Arenas& arenas, const std::vector<size_t>& free_sizes) {
    std::vector<Tensor> keep;
    std::vector<Tensor> drop;
    // Each free block is made as a tensor of bytes / 4 floats followed by a 64-byte separator;
    // with sizes that are multiples of 64, no alignment gaps appear. drop is destroyed on return,
    // which frees those blocks, and the separators keep them from merging.
    for (size_t bytes : free_sizes) {
        drop.push_back(arenas.heap_tensor({bytes / 4}));
        keep.push_back(arenas.heap_tensor({16}));
    }
    return keep;
}

TEST(HeapArena, BestFitTakesTheSmallestBlockThatFitsAndTheFirstOnTies) {
    struct Case {
        const char* name;
        std::vector<size_t> free_sizes;
        size_t expected_offset;
    };
    // Layout [free0 | sep | free1 | sep]; a 100-byte request.
    const std::vector<Case> cases = {
        {"256 then 128 takes 128", {256, 128}, 320},
        {"128 then 256 takes 128", {128, 256}, 0},
        {"two 128 take the first", {128, 128}, 0},
        {"too small then fits", {64, 128}, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t total = 0;
        // The heap is exactly the carved size, so no free tail competes with the carved blocks.
        for (size_t s : c.free_sizes) total += s + 64;
        Arenas arenas = make_arenas(0, 0, total);
        const std::vector<Tensor> separators = carve(arenas, c.free_sizes);
        ASSERT_TRUE(arenas.ok());
        // 25 floats are 100 bytes. For 256 then 128, the layout is free [0, 256), separator [256,
        // 320), free [320, 448), and the smaller block at 320 wins. For 64 then 128, the 64-byte
        // block is too small, so the one at 128 is taken.
        const Tensor got = arenas.heap_tensor({25});
        ASSERT_TRUE(got.ok());
        const std::vector<HeapBlockInfo> layout = arenas.heap().layout();
        size_t offset = SIZE_MAX;
        for (const HeapBlockInfo& block : layout) {
            // The request lands at an aligned offset with no gap and splits its block, so that
            // block is exactly 100 bytes.
            if (!block.free && block.size == 100) offset = block.offset;
        }
        EXPECT_EQ(offset, c.expected_offset);
    }
}

TEST(HeapArena, FragmentationFailureReportsRequestAndFreeBytes) {
    Arenas arenas = make_arenas(0, 0, 384);
    const std::vector<Tensor> separators = carve(arenas, {128, 128});
    // 256 bytes are free, but in two 128-byte blocks.
    const Tensor t = arenas.heap_tensor({50});
    // 50 floats are 200 bytes, more than either block holds.
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(arenas.failure(), "Failed to allocate 200 bytes: memory is too fragmented (256 bytes free)");
}

TEST(HeapArena, AlignmentGapCountsTowardsTheBlock) {
    Arenas arenas = make_arenas(0, 0, 1024);
    const Tensor a = arenas.heap_tensor({1});  // 4 bytes at 0
    const Tensor b = arenas.heap_tensor({1});  // 60-byte gap, then 4 bytes
    // b's block starts at 4 and counts the 60-byte gap up to 64, so used is 4 + 64 = 68.
    EXPECT_EQ(address(b) - address(a), 64u);
    const std::vector<HeapBlockInfo> layout = arenas.heap().layout();
    ASSERT_GE(layout.size(), 2u);
    EXPECT_EQ(layout[0].size, 4u);
    EXPECT_EQ(layout[1].offset, 4u);
    EXPECT_EQ(layout[1].size, 64u);
    EXPECT_EQ(arenas.heap().used(), 68u);
}

TEST(HeapArena, RunningOutOfDescriptorsFailsUnlessTheBlockFitsExactly) {
    Arenas arenas = make_arenas(0, 0, 64 * 64);
    std::vector<Tensor> held;
    // Each of the first 63 allocations splits the remaining free block and uses a spare descriptor.
    for (size_t i = 0; i + 1 < kHeapBlocks; ++i) held.push_back(arenas.heap_tensor({16}));
    // 63 blocks of 64 bytes fill [0, 4032), leaving one free 64-byte block [4032, 4096).
    EXPECT_EQ(arenas.heap().spare_descriptors(), 0u);
    // 64 bytes remain in one free block: a smaller request would need a split.
    EXPECT_FALSE(arenas.heap_tensor({8}).ok());
    // 8 floats are 32 bytes, fewer than 64, so the request needs a split and a spare descriptor.
    EXPECT_EQ(arenas.failure(), "Failed to allocate 32 bytes: all 64 heap arena blocks are in use");
    arenas.clear_failure();
    // 16 floats fill the last block exactly, so no descriptor is needed and all 4096 bytes are
    // used.
    const Tensor exact = arenas.heap_tensor({16});
    EXPECT_TRUE(exact.ok());
    EXPECT_TRUE(arenas.ok());
    EXPECT_EQ(arenas.heap().used(), 4096u);
}

TEST(ScratchArena, HandsOutZeroedMemoryUntilFull) {
    Arenas arenas = make_arenas(128, 256, 256);
    // 3 floats take 12 bytes at 0, so the next request aligns to 64.
    Tensor a = arenas.scratch_zeros({3});
    a.flat()[0] = 7.0f;
    const Tensor b = arenas.scratch_zeros({16});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(address(b) - address(a), 64u);
    for (float v : b.flat()) EXPECT_EQ(v, 0.0f);
    // 16 floats fill 64 to 128, exactly the scratch capacity.
    EXPECT_EQ(arenas.scratch().used(), 128u);
    // The next float would start at 128 with no bytes left.
    const Tensor c = arenas.scratch_zeros({1});
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(arenas.failure(), "Failed to allocate 4 bytes: scratch arena full (128 of 128 bytes used)");
    // Scratch memory is never given back.
    a = Tensor();
    EXPECT_EQ(arenas.scratch().used(), 128u);
}

TEST(ArenasDeathTest, DestroyingArenasWhileTensorsHoldMemoryStops) {
    // The stack tensor still holds slot 0 when the arenas are reset, so the destructor's check
    // fails.
    EXPECT_DEATH(
        {
            auto arenas = std::make_unique<Arenas>(make_arenas(0, 256, 0));
            Tensor t = arenas->stack_tensor({4});
            arenas.reset();
        },
        "arenas destroyed while tensors still hold their memory");
}

TEST(Arenas, MovedTensorsReleaseOnce) {
    Arenas arenas = make_arenas(0, 1024, 1024);
    Tensor a = arenas.stack_tensor({4});
    // Moving leaves one holder, and the moved-from tensor reports failed.
    Tensor moved = std::move(a);
    EXPECT_FALSE(a.ok());  // NOLINT(bugprone-use-after-move): a moved-from tensor is a failed one
    EXPECT_EQ(arenas.stack().top(), 1u);
    // h takes bytes 0 to 16. h2 starts at 16 with a 48-byte gap, which makes a 64-byte block, so
    // used becomes 80.
    Tensor h = arenas.heap_tensor({4});
    Tensor h2 = arenas.heap_tensor({4});
    // The assignment releases h2's 64-byte block and takes over h's, leaving used at 16.
    h2 = std::move(h);
    EXPECT_EQ(arenas.heap().used(), 16u);
    // Each block is released once; a second release would stop the program.
    moved = Tensor();
    h2 = Tensor();
    EXPECT_EQ(arenas.stack().top(), 0u);
    EXPECT_EQ(arenas.heap().used(), 0u);
}

}  // namespace
}  // namespace nerva
