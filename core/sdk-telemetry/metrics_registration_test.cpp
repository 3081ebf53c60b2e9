/*
 * Tests a registration end to end against a loopback collector. A disabled instance sends nothing.
 * An enabled one exports on every interval, and its interval counters restart each time.
 * Destruction flushes pending calls, a silent collector cannot hold destruction past its bound,
 * and recording allocates nothing. The environment is passed as a map through the lookup, so the
 * tests never touch the real process environment.
 */
#include "core/sdk-telemetry/metrics_registration.h"

#include <gtest/gtest.h>

#include "core/sdk-telemetry/tests/environment.h"
#include "core/sdk-telemetry/tests/loopback_collector.h"
#include "core/sdk-telemetry/tests/request_reading.h"
#include "tests/support/allocation_counter.h"

namespace zav::telemetry {
namespace {

using std::chrono::milliseconds;
using testing::environment;
using testing::LoopbackCollector;
using testing::metrics_by_name;
using testing::point;

constexpr milliseconds kWait{20'000};  // generous: only a hang would reach it

// Creates a non-voice-activity instance of model-a; a failed create is recorded as a test failure
// through EXPECT_TRUE.
std::unique_ptr<MetricsRegistration> registration(const std::optional<OtelSettings>& own,
                                                  std::map<std::string, std::string> variables) {
    auto created = MetricsRegistration::create(own, "model-a", false, environment(std::move(variables)));
    EXPECT_TRUE(created);
    return std::move(created).value();
}

// The start is set duration_ns before now, so the updater measures roughly that processing time.
// 480 samples at 48 kHz is a 10 ms block, which is the budget the realtime-violation count
// compares against.
CallMeasurements call(uint64_t duration_ns, uint64_t input_clipping) {
    CallMeasurements measurements;
    measurements.start = Clock::now() - std::chrono::nanoseconds(duration_ns);
    measurements.sample_rate = 48'000;
    measurements.block_size = 480;
    measurements.audio_delay = 480;
    measurements.enhancement_level = 1.0f;
    measurements.input_clipping_samples = input_clipping;
    return measurements;
}

otlp::ExportMetricsServiceRequest decode(const testing::ReceivedRequest& request) {
    otlp::ExportMetricsServiceRequest decoded;
    EXPECT_TRUE(decoded.ParseFromString(request.body));
    return decoded;
}

TEST(MetricsRegistration, DisabledInstanceExportsNothingAndRunsNoThread) {
    LoopbackCollector collector;
    {
        // Own settings with enable false override ZAV_SDK_OTEL_ENABLE=1, because instance_settings
        // reads that variable only when there are no own settings.
        auto r = registration(
            OtelSettings{.enable = false, .export_interval_ms = 1},
            {{"ZAV_SDK_OTEL_ENABLE", "1"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", collector.base_url()}});
        EXPECT_FALSE(r->enabled());
        r->record(call(1'000, 1));
    }
    // The check runs after the scope has closed, so even a final export on destruction would have
    // reached the collector.
    EXPECT_TRUE(collector.received().empty());
}

TEST(MetricsRegistration, ExportsEachIntervalAndStartsIntervalQuantitiesAgain) {
    LoopbackCollector collector;
    auto r = registration(OtelSettings{.enable = true, .session_id = "s-1", .export_interval_ms = 50},
                          {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.base_url()},
                           {"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "delta"}});
    // Two calls, one over its 10 ms budget, before the first export can have run.
    r->record(call(2'000'000, 3));
    // 20 000 000 ns is 20 ms, over the 10 ms budget, while 2 ms is under it. That gives exactly
    // one violation, and clipping sums to 3 + 4 = 7.
    r->record(call(20'000'000, 4));
    std::vector<testing::ReceivedRequest> received = collector.wait_for(2, kWait);
    ASSERT_GE(received.size(), 2u);
    // The calls may straddle the first export; together the first exports hold exactly the two calls.
    uint64_t violations = 0, clipping = 0, peak = 0;
    std::size_t with_calls = 0;
    for (const auto& request : received) {
        EXPECT_EQ(request.path, "/v1/metrics");
        auto m = metrics_by_name(decode(request));
        violations += point(m["experimental.processor.realtime_violations"]).as_int();
        clipping += point(m["experimental.audio.input_clipping_samples"]).as_int();
        // Only exports that covered at least one call carry a duration peak, so with_calls counts
        // those exports.
        if (m.count("experimental.processor.process_duration_max")) {
            peak = std::max<uint64_t>(peak, point(m["experimental.processor.process_duration_max"]).as_int());
            ++with_calls;
        }
        EXPECT_EQ(point(m["audio.channels"]).as_int(), 1);
        EXPECT_EQ(point(m["processor.vad_created"]).as_int(), 0);
        // The sample-rate point's first attribute carries the session id s-1 taken from the own
        // settings.
        EXPECT_EQ(point(m["audio.sample_rate"]).attributes(0).value().string_value(), "s-1");
    }
    EXPECT_EQ(violations, 1u);
    EXPECT_EQ(clipping, 7u);
    EXPECT_GE(peak, 20'000'000u);
    EXPECT_GE(with_calls, 1u);
    // An interval without calls: no average, no peak, counters back at zero.
    const std::size_t before = collector.received().size();
    // This waits for one export beyond those already seen; both calls were folded into earlier
    // exports, so it covers an interval with no calls.
    received = collector.wait_for(before + 1, kWait);
    auto idle = metrics_by_name(decode(received.back()));
    EXPECT_EQ(idle.count("experimental.processor.process_duration_avg"), 0u);
    EXPECT_EQ(idle.count("experimental.processor.process_duration_max"), 0u);
    EXPECT_EQ(point(idle["experimental.processor.realtime_violations"]).as_int(), 0);
    EXPECT_EQ(point(idle["experimental.audio.input_clipping_samples"]).as_int(), 0);
    // Unlike the counters, the sample rate is still reported in the idle interval.
    EXPECT_EQ(point(idle["audio.sample_rate"]).as_int(), 48'000);
}

TEST(MetricsRegistration, DestroyingSendsWhatIsPendingInAFinalExport) {
    LoopbackCollector collector;
    {
        // An interval far beyond the test: only the final export can carry the call.
        auto r = registration(OtelSettings{.enable = true, .export_interval_ms = 3'600'000},
                              {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", collector.base_url() + "/custom"},
                               {"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}});
        r->record(call(1'000, 5));
    }
    const auto received = collector.received();
    ASSERT_EQ(received.size(), 1u);
    // The metrics-specific endpoint is used as given, with no v1/metrics appended, so the request
    // lands on /custom.
    EXPECT_EQ(received[0].path, "/custom");
    auto m = metrics_by_name(decode(received[0]));
    EXPECT_EQ(point(m["experimental.audio.input_clipping_samples"]).as_int(), 5);
}

TEST(MetricsRegistration, DestroyingWithACollectorThatNeverAnswersReturnsWithinTheFinalExportBound) {
    // A collector constructed with 0, used here as one that never answers.
    LoopbackCollector silent(0);
    auto r = registration(
        OtelSettings{.enable = true, .export_interval_ms = 20},
        {{"OTEL_EXPORTER_OTLP_ENDPOINT", silent.base_url()}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "120000"}});
    silent.wait_for(1, kWait);  // an interval export is now stuck waiting for an answer
    // These calls are still pending when destruction starts, so the final export has something to
    // send to the silent collector.
    for (int i = 0; i < 100; ++i) r->record(call(1'000, 0));
    const auto start = std::chrono::steady_clock::now();
    // reset() runs the destructor, so the measured time covers cancelling the stuck interval
    // export and the final export.
    r.reset();
    // The configured two minutes would be the unbounded case; the bound is one second plus polling.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(30'000));
}

TEST(MetricsRegistration, RecordingWithMetricsEnabledAllocatesNothing) {
    // With the collector answering 503, every export fails while recording runs.
    LoopbackCollector collector(503);
    auto r = registration(OtelSettings{.enable = true, .export_interval_ms = 1},
                          {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.base_url()}});
    const CallMeasurements measurements = call(1'000, 1);
    // The measurements are built before the scope starts, so only the record calls are counted.
    zav::testing::AllocationScope scope;
    // 20 000 records against a 1 ms export interval make recording overlap many snapshot reads by
    // the export thread.
    for (int i = 0; i < 20'000; ++i) r->record(measurements);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace zav::telemetry
