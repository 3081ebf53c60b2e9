/*
 * Tests for RingStorage. A fixed pseudo-random sequence of push, pop, push_zeros and drop_oldest
 * calls is checked against a std::deque, over many laps of both indices and for small odd
 * capacities including 1. Directed tests check that copy_out returns wrapped content oldest first
 * without consuming it, that clear resets the length while keeping the capacity, and that a zero
 * capacity or a short copy_out destination aborts.
 */
#include "core/dsp/ringbuffer/ring_storage.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zav::dsp {
namespace {

// Small deterministic generator so that every run exercises the same operation sequence.
class Lcg {
  public:
    explicit Lcg(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next(std::uint32_t bound) {
        // The 32-bit arithmetic wraps modulo 2^32. The low 8 bits are discarded because the low
        // bits of a power-of-two-modulus generator repeat with short periods.
        state_ = state_ * 1664525u + 1013904223u;
        return (state_ >> 8) % bound;
    }

  private:
    std::uint32_t state_;
};

// Drives a ring and a std::deque with the same random pushes, pops, zero pushes and drops; the deque is
// the reference for length, free space, order and values, across many laps of both indices.
TEST(RingStorage, MatchesDequeAcrossManyLaps) {
    for (const std::size_t capacity : {1u, 2u, 4u, 5u, 7u, 11u, 13u}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        RingStorage<float> ring(capacity);
        std::deque<float> model;
        // Seeding with the capacity gives each capacity its own operation sequence, which is the
        // same on every run.
        Lcg random(static_cast<std::uint32_t>(capacity));
        float next_value = 1.0f;
        // Counts range from 0 to 2 × capacity + 2. They are often larger than both len() and
        // free(), so the clamping in every operation is exercised.
        std::vector<float> buffer(2 * capacity + 3);
        for (int step = 0; step < 4000; ++step) {
            const std::size_t count = random.next(static_cast<std::uint32_t>(buffer.size()));
            const std::span<float> chunk(buffer.data(), count);
            switch (random.next(4)) {
                case 0: {
                    for (float& v : chunk) v = next_value++;
                    const std::size_t stored = ring.push(chunk);
                    // push() stores only what fits. The model takes the same prefix of the chunk.
                    ASSERT_EQ(stored, std::min(count, capacity - model.size()));
                    model.insert(model.end(), chunk.begin(),
                                 chunk.begin() + static_cast<std::ptrdiff_t>(stored));
                    break;
                }
                case 1: {
                    const std::size_t taken = ring.pop(chunk);
                    ASSERT_EQ(taken, std::min(count, model.size()));
                    for (std::size_t i = 0; i < taken; ++i) {
                        // Checking each popped value in turn verifies FIFO order across wraps, not
                        // just the count.
                        ASSERT_EQ(chunk[i], model.front());
                        model.pop_front();
                    }
                    break;
                }
                case 2: {
                    const std::size_t stored = ring.push_zeros(count);
                    ASSERT_EQ(stored, std::min(count, capacity - model.size()));
                    model.insert(model.end(), stored, 0.0f);
                    break;
                }
                default: {
                    // drop_oldest() returns nothing, so the expected number dropped is computed
                    // here with the same clamp the ring applies.
                    const std::size_t dropped = std::min(count, model.size());
                    ring.drop_oldest(count);
                    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(dropped));
                    break;
                }
            }
            // Checked after every step, so the first step at which the ring and the model differ
            // is the one reported.
            ASSERT_EQ(ring.len(), model.size());
            ASSERT_EQ(ring.free(), capacity - model.size());
        }
    }
}

TEST(RingStorage, CopyOutKeepsContentOldestFirst) {
    RingStorage<std::complex<float>> ring(5);
    const std::vector<std::complex<float>> first = {{1, -1}, {2, -2}, {3, -3}, {4, -4}};
    // Trace with capacity 5: 1..4 go to slots 0..3, and popping 3 leaves 4 at slot 3. Then 5 goes
    // to slot 4 and 6, 7 wrap to slots 0 and 1.
    ASSERT_EQ(ring.push(first), 4u);
    std::vector<std::complex<float>> scratch(3);
    ASSERT_EQ(ring.pop(scratch), 3u);
    const std::vector<std::complex<float>> second = {{5, -5}, {6, -6}, {7, -7}};
    ASSERT_EQ(ring.push(second), 3u);  // wraps: held data is two runs
    std::vector<std::complex<float>> out(6, {9, 9});
    EXPECT_EQ(ring.copy_out(out), 4u);
    const std::vector<std::complex<float>> expected = {{4, -4}, {5, -5}, {6, -6}, {7, -7}, {9, 9}, {9, 9}};
    // Only the first len() elements are written. The trailing {9, 9} entries show that the rest of
    // the destination is left as it was.
    EXPECT_EQ(out, expected);
    // copy_out() does not consume, so all four elements are still held.
    EXPECT_EQ(ring.len(), 4u);
}

TEST(RingStorage, ClearEmptiesWithoutTouchingCapacity) {
    RingStorage<float> ring(7);
    const std::vector<float> samples = {1, 2, 3, 4, 5};
    ring.push(samples);
    ring.clear();
    EXPECT_EQ(ring.len(), 0u);
    EXPECT_EQ(ring.free(), 7u);
    EXPECT_EQ(ring.capacity(), 7u);
}

TEST(RingStorageDeathTest, ZeroCapacityAborts) {
    EXPECT_DEATH(RingStorage<float>(0), "assertion failed: capacity > 0");
}

TEST(RingStorageDeathTest, CopyOutIntoShortDestinationAborts) {
    RingStorage<float> ring(4);
    const std::vector<float> samples = {1, 2, 3};
    ring.push(samples);
    // Three elements are held, but the destination has room for two.
    std::vector<float> out(2);
    EXPECT_DEATH(ring.copy_out(out), "destination is shorter than the ring content");
}

}  // namespace
}  // namespace zav::dsp
