/*
 * Tests for HistoryRing, which keeps the newest `capacity` elements and publishes each state as a
 * zero-padded snapshot with a valid length. Each test takes the one reader and reads snapshots
 * through `snapshot`, which copies the whole slot, padding included. A deque that keeps the newest
 * `capacity` values serves as the reference for odd capacities and uneven chunk sizes. Other tests
 * cover the state before the first push, clear_and_publish, complex spectrogram frames, aborts on
 * zero capacity or on a second reader, and the absence of allocation in push and clear.
 */
#include "core/dsp/ringbuffer/history_ring.h"

#include <gtest/gtest.h>

#include <complex>
#include <deque>
#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zav::dsp {
namespace {

template <class T>
std::vector<T> snapshot(TripleBufferReader<T>& reader) {
    // The slot spans the full capacity, whatever the valid length. The padding is part of what is
    // compared.
    const TripleBufferSlot<T>& slot = reader.take_latest();
    return std::vector<T>(slot.data().begin(), slot.data().end());
}

TEST(HistoryRing, KeepsTheNewestSamplesPaddedWithZeros) {
    HistoryRing<float> history(4);
    TripleBufferReader<float> reader = history.take_reader();

    history.push_and_publish(std::vector<float>{1, 2, 3});
    EXPECT_EQ(snapshot(reader), std::vector<float>({1, 2, 3, 0}));
    // Nothing has been published since the last take_latest(), so the reader gets the same slot
    // again with the same length.
    EXPECT_EQ(reader.take_latest().length(), 3u);

    history.push_and_publish(std::vector<float>{4, 5, 6});
    // Trace: 1, 2, 3 are held and one place is free. The two oldest (1 and 2) are dropped, and 4,
    // 5, 6 are appended after 3.
    EXPECT_EQ(snapshot(reader), std::vector<float>({3, 4, 5, 6}));
    EXPECT_EQ(reader.take_latest().length(), 4u);

    // Six samples exceed capacity 4. All four held samples are dropped, and then 7 and 8 are
    // skipped from the input itself.
    history.push_and_publish(std::vector<float>{7, 8, 9, 10, 11, 12});
    EXPECT_EQ(snapshot(reader), std::vector<float>({9, 10, 11, 12}));
    EXPECT_EQ(reader.take_latest().length(), 4u);
}

TEST(HistoryRing, ReaderBeforeAnyPushSeesAnEmptyHistory) {
    HistoryRing<float> history(5);
    TripleBufferReader<float> reader = history.take_reader();
    // No push has happened, yet the reader still sees a full-length slot of zeros with valid
    // length 0.
    EXPECT_EQ(snapshot(reader), std::vector<float>(5, 0.0f));
    EXPECT_EQ(reader.take_latest().length(), 0u);
}

// Every push is checked against a deque that keeps the newest `capacity` samples.
TEST(HistoryRing, SnapshotsMatchNewestSamplesForOddCapacities) {
    struct Case {
        std::size_t capacity;
        std::vector<std::size_t> chunks;
    };
    const std::vector<Case> cases = {
        {5, {1, 2, 7, 3}}, {7, {7, 6, 1, 15}}, {11, {4, 0, 12, 5}}, {13, {13, 13, 2, 27, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        HistoryRing<float> history(c.capacity);
        TripleBufferReader<float> reader = history.take_reader();
        std::deque<float> model;
        float next = 1.0f;
        for (int round = 0; round < 30; ++round) {
            std::vector<float> in(c.chunks[round % c.chunks.size()]);
            for (float& v : in) v = next++;
            history.push_and_publish(in);
            model.insert(model.end(), in.begin(), in.end());
            while (model.size() > c.capacity) model.pop_front();
            std::vector<float> expected(model.begin(), model.end());
            // Padding with zeros to the capacity mirrors the fill in publish_content(). That fill
            // is needed because slots are reused and would otherwise show older content.
            expected.resize(c.capacity, 0.0f);
            ASSERT_EQ(snapshot(reader), expected) << "round " << round;
            ASSERT_EQ(reader.take_latest().length(), model.size());
            ASSERT_EQ(history.len(), model.size());
        }
    }
}

TEST(HistoryRing, ClearPublishesAnEmptyHistory) {
    HistoryRing<float> history(3);
    TripleBufferReader<float> reader = history.take_reader();
    history.push_and_publish(std::vector<float>{1, 2, 3});
    history.clear_and_publish();
    EXPECT_EQ(snapshot(reader), std::vector<float>(3, 0.0f));
    EXPECT_EQ(reader.take_latest().length(), 0u);
    history.push_and_publish(std::vector<float>{4});
    // The old 2 and 3 must not show through. The padding overwrites whatever the reused slot held
    // before.
    EXPECT_EQ(snapshot(reader), std::vector<float>({4, 0, 0}));
}

TEST(HistoryRing, HoldsComplexSpectrogramFrames) {
    constexpr std::size_t kBins = 3;
    // Room for exactly two frames of three bins. The third frame pushes out the first, leaving
    // frames 2 and 3 with the real part set to the frame number and the imaginary part to the bin
    // index.
    HistoryRing<std::complex<float>> history(2 * kBins);
    TripleBufferReader<std::complex<float>> reader = history.take_reader();
    for (int frame = 1; frame <= 3; ++frame) {
        std::vector<std::complex<float>> bins(kBins);
        for (std::size_t k = 0; k < kBins; ++k) bins[k] = {static_cast<float>(frame), static_cast<float>(k)};
        history.push_and_publish(bins);
    }
    const std::vector<std::complex<float>> expected = {{2, 0}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}};
    EXPECT_EQ(snapshot(reader), expected);
}

TEST(HistoryRingDeathTest, ZeroCapacityAborts) {
    EXPECT_DEATH(HistoryRing<float>(0), "assertion failed: capacity > 0");
}

TEST(HistoryRingDeathTest, ReaderCanBeTakenOnce) {
    HistoryRing<float> history(2);
    TripleBufferReader<float> reader = history.take_reader();
    // The reader is taken once above, so the second call must abort.
    EXPECT_DEATH(history.take_reader(), "the history reader was already taken");
}

TEST(HistoryRing, PushAndClearDoNotAllocate) {
    // 11 frames of 481 bins fill the ring after 11 pushes. Every later push drops a whole frame,
    // and a clear every 50 pushes also publishes the empty state.
    HistoryRing<std::complex<float>> history(11 * 481);
    TripleBufferReader<std::complex<float>> reader = history.take_reader();
    const std::vector<std::complex<float>> frame(481, {0.5f, -0.5f});
    std::size_t seen = 0;
    testing::AllocationScope scope;
    for (int i = 0; i < 300; ++i) {
        history.push_and_publish(frame);
        if (i % 50 == 49) history.clear_and_publish();
        seen += reader.take_latest().length();
    }
    EXPECT_EQ(scope.count(), 0u);
    // A nonzero total shows that the reader really received published content during the counted
    // loop.
    EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace zav::dsp
