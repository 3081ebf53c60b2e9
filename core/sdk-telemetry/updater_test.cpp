/*
 * Tests the per-call metrics path: the real-time budget arithmetic in is_realtime_violation, how
 * fold_call splits a call into running totals, a peak and the latest stream settings, and how
 * MetricsUpdater publishes through the triple buffer. It also tests the acknowledgement rule that
 * decides whether the peak restarts or carries over. Each call is built with a start time a given
 * number of nanoseconds before a shared end point. Durations are therefore exact and do not depend
 * on how fast the test runs.
 */
#include "core/sdk-telemetry/updater.h"

#include <gtest/gtest.h>

#include "tests/support/allocation_counter.h"

namespace zav::telemetry {
namespace {

using std::chrono::nanoseconds;

// Each row traces the budget block_size × 1e9 ÷ sample_rate. For 480 samples at 48 000 Hz this is
// 10 000 000 ns, so 10 000 000 is on budget and 10 000 001 is over. For 1 sample at 3 Hz, 1e9 ÷ 3
// truncates to 333 333 333, so 333 333 334 ns is the first duration that counts. A block of 0
// gives a budget of 0, so any positive duration overruns.
TEST(RealtimeViolation, CountsCallsLongerThanTheBlockInWholeNanoseconds) {
    const struct {
        const char* name;
        uint64_t duration_ns;
        uint64_t block_size;
        uint32_t sample_rate;
        bool violation;
    } cases[] = {
        {"10 ms block, exactly on budget", 10'000'000, 480, 48'000, false},
        {"10 ms block, 1 ns over", 10'000'001, 480, 48'000, true},
        {"budget truncated: 1/3 s", 333'333'333, 1, 3, false},
        {"budget truncated: 1 ns over", 333'333'334, 1, 3, true},
        {"sample rate 0 has no budget", 1'000'000'000'000, 480, 0, false},
        {"block 0: any time overruns", 1, 0, 48'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_realtime_violation(c.duration_ns, c.block_size, c.sample_rate), c.violation);
    }
}

// Builds a call that ended at `end` and lasted exactly `duration_ns`, with fixed per-call counts
// (3 input and 2 output clipped samples, energies 1.5 and 0.25). The sums over several calls are
// then easy to predict.
CallMeasurements call_lasting(Clock::time_point end, uint64_t duration_ns) {
    CallMeasurements call;
    call.start = end - nanoseconds(duration_ns);
    call.sample_rate = 48'000;
    call.block_size = 480;  // 10 ms budget
    call.audio_delay = 960;
    call.enhancement_level = 0.75f;
    call.speech_duration_ms = 20;
    call.input_clipping_samples = 3;
    call.output_clipping_samples = 2;
    call.signal_energy = 1.5;
    call.noise_energy = 0.25;
    return call;
}

// Folds three calls of 4, 12 and 6 ms. Totals add up: 22 ms, 3 × 3 = 9 input clips and 3 × 1.5 =
// 4.5 signal energy. The peak is the 12 ms call, which is also the only one over the 10 ms budget.
// Bypass, delay and speech duration come from the last call alone.
TEST(FoldCall, AddsTotalsKeepsPeakAndReplacesSettings) {
    const Clock::time_point end = Clock::now();
    MetricSnapshot snapshot;
    fold_call(snapshot, call_lasting(end, 4'000'000), end);
    fold_call(snapshot, call_lasting(end, 12'000'000), end);  // over the 10 ms budget
    CallMeasurements last = call_lasting(end, 6'000'000);
    last.bypass = true;
    last.audio_delay = 1000;
    last.speech_duration_ms = 40;
    fold_call(snapshot, last, end);

    EXPECT_EQ(snapshot.calls, 3u);
    EXPECT_EQ(snapshot.duration_sum_ns, 22'000'000u);
    EXPECT_EQ(snapshot.duration_max_ns, 12'000'000u);
    EXPECT_EQ(snapshot.realtime_violations, 1u);
    EXPECT_EQ(snapshot.input_clipping_samples, 9u);
    EXPECT_EQ(snapshot.output_clipping_samples, 6u);
    EXPECT_DOUBLE_EQ(snapshot.signal_energy, 4.5);
    EXPECT_DOUBLE_EQ(snapshot.noise_energy, 0.75);
    EXPECT_EQ(snapshot.sample_rate, 48'000u);
    EXPECT_EQ(snapshot.block_size, 480u);
    EXPECT_EQ(snapshot.audio_delay, 1000u);
    EXPECT_TRUE(snapshot.bypass);
    EXPECT_EQ(snapshot.speech_duration_ms, 40u);
    EXPECT_FLOAT_EQ(snapshot.enhancement_level, 0.75f);
}

// A start after the end gives a negative elapsed time. fold_call clamps it to 0, so the sum stays
// 0 and no violation is counted.
TEST(FoldCall, ClockGoingBackwardsCountsAsZeroDuration) {
    const Clock::time_point end = Clock::now();
    CallMeasurements call = call_lasting(end, 0);
    call.start = end + nanoseconds(5);
    MetricSnapshot snapshot;
    fold_call(snapshot, call, end);
    EXPECT_EQ(snapshot.duration_sum_ns, 0u);
    EXPECT_EQ(snapshot.realtime_violations, 0u);
}

// Wires an updater to a one-element triple buffer and an acknowledgement counter, as the exporter
// would. `updater` is declared last because it is initialised from `ends` and `acknowledged`, and
// members are initialised in declaration order.
struct UpdaterFixture {
    std::atomic<uint64_t> acknowledged{0};
    dsp::TripleBufferEnds<MetricSnapshot> ends = dsp::make_triple_buffer<MetricSnapshot>(1);
    MetricsUpdater updater{ends.writer, acknowledged};

    // Reads what the exporter would read: the first element of the newest published slot.
    MetricSnapshot latest() { return ends.reader.take_latest().valid()[0]; }
};

// There are two records before any read, and the reader gets only the newest snapshot. Because the
// totals are running, that snapshot still covers both calls: 1 000 + 2 000 ns.
TEST(MetricsUpdater, PublishesEveryCallAndTheReaderSeesTheNewest) {
    UpdaterFixture f;
    const Clock::time_point end = Clock::now();
    f.updater.record(call_lasting(end, 1'000), end);
    f.updater.record(call_lasting(end, 2'000), end);
    const MetricSnapshot seen = f.latest();
    EXPECT_EQ(seen.calls, 2u);
    EXPECT_EQ(seen.duration_sum_ns, 3'000u);
}

// The acknowledged total equals the one call folded so far, so nothing was folded after the
// exporter's read. The next record therefore restarts the peak, and the 9 000 ns call no longer
// shows.
TEST(MetricsUpdater, PeakStartsOverAfterAnAcknowledgedExport) {
    UpdaterFixture f;
    const Clock::time_point end = Clock::now();
    f.updater.record(call_lasting(end, 9'000), end);
    f.acknowledged.store(f.latest().calls);  // the exporter sent the snapshot of call 1
    f.updater.record(call_lasting(end, 2'000), end);
    EXPECT_EQ(f.latest().duration_max_ns, 2'000u);
}

// The exporter reads after call 1, then call 2 (9 000 ns) is folded, and only then is 1
// acknowledged. The acknowledged total 1 differs from the folded total 2, so the peak is kept.
// Call 2's 9 000 ns thus reaches the next interval instead of vanishing.
TEST(MetricsUpdater, PeakOfCallsFoldedAfterTheExportersReadCarriesOver) {
    UpdaterFixture f;
    const Clock::time_point end = Clock::now();
    f.updater.record(call_lasting(end, 1'000), end);
    const uint64_t exported = f.latest().calls;
    f.updater.record(call_lasting(end, 9'000), end);  // folded after the exporter's read
    f.acknowledged.store(exported);
    f.updater.record(call_lasting(end, 2'000), end);
    EXPECT_EQ(f.latest().duration_max_ns, 9'000u);
}

// record runs on the audio thread, so a thousand records inside the allocation scope must make no
// heap allocation at all.
TEST(MetricsUpdater, RecordingAllocatesNothing) {
    UpdaterFixture f;
    const Clock::time_point end = Clock::now();
    zav::testing::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) f.updater.record(call_lasting(end, 1'000), end);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace zav::telemetry
