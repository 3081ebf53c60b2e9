/*
 * Tests for DelayLine, which delays a stream by a fixed number of samples in place. The helper
 * `run` cuts an input into chunks and passes each one to process() in turn, so the tests can check
 * that the output does not depend on how the input is split. Other tests check reset(), check that
 * a chunk too large for the free space aborts, and check that process() and reset() never
 * allocate.
 */
#include "core/dsp/ringbuffer/delay_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zav::dsp {
namespace {

// Feeds `input` through `line` in chunks of the given sizes (cycled) and returns the output.
std::vector<float> run(DelayLine& line, const std::vector<float>& input,
                       const std::vector<std::size_t>& chunks) {
    std::vector<float> buffer = input;
    std::size_t at = 0;
    for (std::size_t i = 0; at < buffer.size(); ++i) {
        // Chunk sizes repeat in a cycle and the last chunk is clipped to what is left: 5 samples
        // with chunks {3, 1, 1} gives calls of 3, 1 and 1, and with {2, 3} gives calls of 2 and 3.
        const std::size_t n = std::min(chunks[i % chunks.size()], buffer.size() - at);
        line.process(std::span<float>(buffer).subspan(at, n));
        at += n;
    }
    return buffer;
}

TEST(DelayLine, DelaysByThreeInOneCallOrSeveral) {
    const std::vector<float> input = {1, 2, 3, 4, 5};
    // With a delay of 3, the first three outputs are the zeros the ring was filled with. The last
    // two inputs are still held in the ring when the stream ends.
    const std::vector<float> expected = {0, 0, 0, 1, 2};
    for (const std::vector<std::size_t>& chunks :
         std::vector<std::vector<std::size_t>>{{5}, {1}, {2, 3}, {3, 1, 1}}) {
        SCOPED_TRACE("first chunk " + std::to_string(chunks[0]) + " of " + std::to_string(chunks.size()));
        DelayLine line(8, 3);
        EXPECT_EQ(run(line, input, chunks), expected);
    }
}

TEST(DelayLine, OutputIsInputShiftedByTheDelay) {
    struct Case {
        std::size_t delay;
        std::size_t max_chunk;
        std::vector<std::size_t> chunks;
    };
    const std::vector<Case> cases = {{0, 5, {5, 1}}, {1, 7, {7, 3}}, {5, 11, {11, 2, 9}}, {13, 13, {4, 13}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("delay " + std::to_string(c.delay));
        // The capacity is delay + max_chunk, which makes max_chunk exactly the largest chunk
        // process() accepts (capacity - delay). The case {13, 13, {4, 13}} therefore pushes full
        // 13-sample chunks into a 26-sample ring that already holds 13 zeros.
        DelayLine line(c.delay + c.max_chunk, c.delay);
        EXPECT_EQ(line.delay(), c.delay);
        // 101 samples is not a multiple of any cycle of chunk sizes, so the last chunk is clipped.
        // For chunks {7, 3}: ten cycles of 10 samples, then one sample. The values start at 1 so
        // that no input can be confused with a delay zero.
        std::vector<float> input(101);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
        const std::vector<float> output = run(line, input, c.chunks);
        for (std::size_t i = 0; i < output.size(); ++i) {
            ASSERT_EQ(output[i], i < c.delay ? 0.0f : input[i - c.delay]) << "sample " << i;
        }
    }
}

TEST(DelayLine, ResetStartsAgainFromZeros) {
    DelayLine line(6, 3);
    std::vector<float> warm = {1, 2, 3};
    line.process(warm);
    line.reset();
    // Trace: after reset the ring holds 0, 0, 0. Pushing 4, 5 and popping 2 gives 0, 0. Pushing 6,
    // 7 and popping 2 gives 0, 4.
    EXPECT_EQ(run(line, {4, 5, 6, 7}, {2}), std::vector<float>({0, 0, 0, 4}));
}

TEST(DelayLineDeathTest, ChunkLongerThanFreeSpaceAborts) {
    // Only capacity - delay = 1 place is free, so push() stores one of the two samples and the
    // first check fails. The parentheses are escaped because EXPECT_DEATH matches a regular
    // expression.
    DelayLine line(4, 3);
    std::vector<float> two = {1, 2};
    EXPECT_DEATH(line.process(two), "assertion failed: self.rb.push\\(samples\\)");
}

TEST(DelayLine, ProcessDoesNotAllocate) {
    DelayLine line(3 * 480 + 960, 960);
    std::vector<float> hop(480, 0.25f);
    // The scope is opened after the line and the hop are built, so only process() and reset() are
    // counted. Resetting every 101 hops also covers the zero refill.
    testing::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) {
        line.process(hop);
        if (i % 101 == 0) line.reset();
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace zav::dsp
