/*
 * Tests for SampleRing, a float FIFO that starts, and restarts after reset(), holding `latency`
 * zeros. The tests check the initial zeros, the abort when the latency is not below the capacity,
 * how push() and pop() clamp to the free space and to the content, and FIFO order through many
 * wraps with uneven push and pop sizes. They also check that reset() brings back exactly the
 * latency zeros from any index position, and that push, pop and reset do not allocate once the
 * ring is built.
 */
#include "core/dsp/ringbuffer/sample_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zav::dsp {
namespace {

std::vector<float> pop_all(SampleRing& ring) {
    // Sized to len(), so the pop drains the ring completely.
    std::vector<float> out(ring.len());
    EXPECT_EQ(ring.pop(out), out.size());
    return out;
}

TEST(SampleRing, LatencyIsHeldAsZeros) {
    SampleRing ring(4, 3);
    EXPECT_EQ(ring.len(), 3u);
    // Three zeros in a ring of four leave a single free place.
    EXPECT_EQ(ring.free(), 1u);
    EXPECT_EQ(ring.capacity(), 4u);
    EXPECT_EQ(ring.latency(), 3u);
    EXPECT_EQ(pop_all(ring), std::vector<float>({0, 0, 0}));
}

TEST(SampleRingDeathTest, LatencyEqualToCapacityAborts) {
    // Equal is rejected too: latency zeros must leave at least one place free.
    EXPECT_DEATH(SampleRing(4, 4), "assertion failed: latency < capacity");
}

TEST(SampleRing, PushStoresOnlyWhatFits) {
    SampleRing ring(4, 0);
    const std::vector<float> one = {9};
    ASSERT_EQ(ring.push(one), 1u);
    const std::vector<float> five = {1, 2, 3, 4, 5};
    // After 9 is stored only three places are free, so 4 and 5 are dropped.
    EXPECT_EQ(ring.push(five), 3u);
    EXPECT_EQ(ring.free(), 0u);
    EXPECT_EQ(pop_all(ring), std::vector<float>({9, 1, 2, 3}));
}

TEST(SampleRing, PopTakesOnlyWhatIsHeld) {
    SampleRing ring(5, 0);
    const std::vector<float> three = {1, 2, 3};
    ring.push(three);
    std::vector<float> out(10, -1.0f);
    EXPECT_EQ(ring.pop(out), 3u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), three);
    // pop() writes only the elements it takes. The rest of the destination is left as it was.
    EXPECT_EQ(out[3], -1.0f);  // untouched beyond what was taken
    EXPECT_EQ(ring.len(), 0u);
}

// Streams a counting signal through rings of odd capacities in uneven chunks: the output is the latency
// zeros followed by the input in order, and len() always equals pushed - popped + latency.
TEST(SampleRing, FifoOrderWithLatencyAcrossWraps) {
    struct Case {
        std::size_t capacity;
        std::size_t latency;
        std::vector<std::size_t> push_chunks;
        std::vector<std::size_t> pop_chunks;
    };
    const std::vector<Case> cases = {
        {5, 0, {3, 2, 1}, {2, 4}}, {7, 3, {4, 1}, {5, 2, 3}},    {11, 5, {6, 3, 2}, {7, 4}},
        {13, 12, {1}, {1, 2}},     {13, 0, {13, 5, 8}, {13, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " latency " + std::to_string(c.latency));
        SampleRing ring(c.capacity, c.latency);
        std::vector<float> expected(c.latency, 0.0f);
        std::vector<float> received;
        float next = 1.0f;
        std::size_t pushed = 0;
        std::size_t popped = 0;
        for (int round = 0; round < 40; ++round) {
            std::vector<float> in(c.push_chunks[round % c.push_chunks.size()]);
            for (float& v : in) v = next++;
            const std::size_t stored = ring.push(in);
            expected.insert(expected.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(stored));
            pushed += stored;
            std::vector<float> out(c.pop_chunks[round % c.pop_chunks.size()]);
            const std::size_t taken = ring.pop(out);
            received.insert(received.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(taken));
            popped += taken;
            // `pushed` and `popped` count only what was actually moved, so the length should
            // always be latency + pushed - popped.
            ASSERT_EQ(ring.len(), c.latency + pushed - popped);
            ASSERT_EQ(ring.free(), c.capacity - ring.len());
        }
        // Draining what is left at the end makes `received` cover everything stored, so it must
        // equal the latency zeros followed by every stored input.
        const std::vector<float> rest = pop_all(ring);
        received.insert(received.end(), rest.begin(), rest.end());
        EXPECT_EQ(received, expected);
    }
}

TEST(SampleRing, ResetRestoresLatencyZeros) {
    for (const std::size_t latency : {0u, 1u, 4u}) {
        SCOPED_TRACE("latency " + std::to_string(latency));
        SampleRing ring(5, latency);
        // Move the indices off zero and fill the storage with non-zero samples first.
        for (int i = 0; i < 7; ++i) {
            const std::vector<float> in(ring.free(), 7.0f);
            ring.push(in);
            std::vector<float> out(3);
            ring.pop(out);
        }
        ring.reset();
        // With latency 0, reset() leaves the ring empty, and pop_all returns an empty vector.
        EXPECT_EQ(pop_all(ring), std::vector<float>(latency, 0.0f));
    }
}

TEST(SampleRing, OperationsAfterConstructionDoNotAllocate) {
    SampleRing ring(13, 5);
    std::vector<float> in(7, 0.5f);
    std::vector<float> out(11);
    std::size_t moved = 0;
    testing::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) {
        moved += ring.push(in);
        moved += ring.pop(out);
        // Resets at i = 0, 97, 194 and so on, so the zero refill after reset() is also counted.
        if (i % 97 == 0) ring.reset();
    }
    EXPECT_EQ(scope.count(), 0u);
    // A nonzero total shows that the loop really moved samples while allocations were counted.
    EXPECT_GT(moved, 0u);
}

}  // namespace
}  // namespace zav::dsp
