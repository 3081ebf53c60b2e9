#include "core/dsp/ringbuffer/triple_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zav::dsp {
namespace {

std::vector<float> valid(const TripleBufferSlot<float>& slot) {
    return std::vector<float>(slot.valid().begin(), slot.valid().end());
}

void write(TripleBufferWriter<float>& writer, const std::vector<float>& values) {
    TripleBufferSlot<float>& slot = writer.back_slot();
    std::copy(values.begin(), values.end(), slot.data().begin());
    slot.set_length(values.size());
}

TEST(TripleBuffer, ReaderStartsWithAZeroFilledEmptySlot) {
    auto [writer, reader] = make_triple_buffer<float>(5);
    const TripleBufferSlot<float>& slot = reader.take_latest();
    EXPECT_EQ(slot.length(), 0u);
    EXPECT_EQ(slot.capacity(), 5u);
    EXPECT_TRUE(std::all_of(slot.data().begin(), slot.data().end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(writer.back_slot().capacity(), 5u);
}

TEST(TripleBuffer, TakeWithoutPublishKeepsTheSameSlot) {
    auto [writer, reader] = make_triple_buffer<float>(3);
    write(writer, {1, 2});
    writer.publish();
    const TripleBufferSlot<float>* first = &reader.take_latest();
    const TripleBufferSlot<float>* second = &reader.take_latest();
    EXPECT_EQ(first, second);
    EXPECT_EQ(valid(*second), std::vector<float>({1, 2}));
}

TEST(TripleBuffer, ReaderSeesOnlyTheLatestOfSeveralPublishes) {
    auto [writer, reader] = make_triple_buffer<float>(4);
    write(writer, {1});
    writer.publish();
    write(writer, {2, 2});
    writer.publish();
    write(writer, {3, 3, 3});
    writer.publish();
    EXPECT_EQ(valid(reader.take_latest()), std::vector<float>({3, 3, 3}));
    write(writer, {4, 4, 4, 4});
    writer.publish();
    EXPECT_EQ(valid(reader.take_latest()), std::vector<float>({4, 4, 4, 4}));
}

// Interleaves publishes and takes in every pattern up to length 6 and checks, after each step, that the
// writer's and the reader's slots are distinct and that the reader holds the latest published buffer.
TEST(TripleBuffer, WriterAndReaderNeverShareASlot) {
    for (unsigned pattern = 0; pattern < (1u << 6); ++pattern) {
        SCOPED_TRACE("pattern " + std::to_string(pattern));
        auto [writer, reader] = make_triple_buffer<float>(1);
        float published = 0.0f;
        for (int step = 0; step < 6; ++step) {
            if (pattern & (1u << step)) {
                writer.back_slot().data()[0] = ++published;
                writer.back_slot().set_length(1);
                writer.publish();
            } else {
                const TripleBufferSlot<float>& slot = reader.take_latest();
                EXPECT_EQ(slot.data()[0], published);
                EXPECT_NE(&slot, &writer.back_slot());
            }
        }
        EXPECT_NE(&reader.take_latest(), &writer.back_slot());
    }
}

TEST(TripleBuffer, EitherEndMayOutliveTheOther) {
    auto ends = make_triple_buffer<float>(2);
    {
        TripleBufferWriter<float> writer = std::move(ends.writer);
        write(writer, {7, 8});
        writer.publish();
    }
    EXPECT_EQ(valid(ends.reader.take_latest()), std::vector<float>({7, 8}));
}

// The metrics path exchanges a plain record rather than samples: one element per slot.
TEST(TripleBuffer, CarriesPlainRecords) {
    struct Snapshot {
        std::uint64_t calls;
        double duration_sum;
    };
    auto [writer, reader] = make_triple_buffer<Snapshot>(1);
    writer.back_slot().data()[0] = Snapshot{3, 1.5};
    writer.back_slot().set_length(1);
    writer.publish();
    const TripleBufferSlot<Snapshot>& slot = reader.take_latest();
    ASSERT_EQ(slot.length(), 1u);
    EXPECT_EQ(slot.data()[0].calls, 3u);
    EXPECT_EQ(slot.data()[0].duration_sum, 1.5);
}

TEST(TripleBufferDeathTest, LengthBeyondCapacityAborts) {
    auto [writer, reader] = make_triple_buffer<float>(2);
    EXPECT_DEATH(writer.back_slot().set_length(3), "slot length exceeds the slot capacity");
}

TEST(TripleBuffer, PublishAndTakeDoNotAllocate) {
    auto [writer, reader] = make_triple_buffer<float>(7);
    std::size_t seen = 0;
    testing::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) {
        writer.back_slot().data()[0] = static_cast<float>(i);
        writer.back_slot().set_length(1);
        writer.publish();
        if (i % 3 == 0) seen += reader.take_latest().length();
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GT(seen, 0u);
}

// One writer thread publishes numbered buffers as fast as it can while one reader thread takes them,
// until the reader has seen kDistinct different buffers. Every buffer is filled entirely with its
// number and carries a length derived from it, so a torn or stale read shows up as mixed values, a
// wrong length, or a number going backwards.
TEST(TripleBuffer, ConcurrentReaderSeesCompleteMonotonicBuffers) {
    constexpr std::size_t kCapacity = 13;
    constexpr std::uint64_t kDistinct = 2000;
    // Bounds the test if exchanges stop arriving; reached only when the protocol is broken. The reader
    // yields whenever nothing new arrived, so a starved writer (a loaded machine) gets the CPU back.
    constexpr std::uint64_t kMaxTakes = 200'000'000;
    auto [writer, reader] = make_triple_buffer<std::uint64_t>(kCapacity);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> last_published{0};

    std::thread producer([&writer = writer, &stop, &last_published] {
        std::uint64_t number = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            ++number;
            TripleBufferSlot<std::uint64_t>& slot = writer.back_slot();
            std::fill(slot.data().begin(), slot.data().end(), number);
            slot.set_length(1 + number % kCapacity);
            writer.publish();
        }
        last_published.store(number, std::memory_order_release);
    });

    std::uint64_t last = 0;
    std::uint64_t distinct = 0;
    std::uint64_t failures = 0;
    const auto check = [&](const TripleBufferSlot<std::uint64_t>& slot) {
        const std::uint64_t number = slot.data()[0];
        const bool complete = std::all_of(slot.data().begin(), slot.data().end(),
                                          [number](std::uint64_t v) { return v == number; });
        const bool length_ok = number == 0 ? slot.length() == 0 : slot.length() == 1 + number % kCapacity;
        if (!complete || !length_ok || number < last) ++failures;
        const bool fresh = number != last;
        if (fresh) ++distinct;
        last = number;
        return fresh;
    };
    for (std::uint64_t takes = 0; distinct < kDistinct && takes < kMaxTakes; ++takes) {
        if (!check(reader.take_latest())) std::this_thread::yield();
    }
    stop.store(true, std::memory_order_relaxed);
    producer.join();
    check(reader.take_latest());

    EXPECT_EQ(failures, 0u);
    EXPECT_GE(distinct, kDistinct);
    EXPECT_EQ(last, last_published.load());  // the final publish is always visible
}

}  // namespace
}  // namespace zav::dsp
