/*
 * Checks build_request against an expectation of every instrument written out on its own. It
 * covers each metric's name, kind, unit, description, attributes and timestamp, the interval
 * values taken from two snapshots under both counter temporalities, and which instruments drop out
 * when there is nothing to report. Requests are read back through metrics_by_name and point from
 * the test support header. A fixture supplies one identity, one resource attribute and fixed times
 * of 1 000, 5 000 and 9 000 ns for registration, previous export and now.
 */
#include "core/sdk-telemetry/user_metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/sdk-telemetry/tests/request_reading.h"

namespace zav::telemetry {
namespace {

using testing::metrics_by_name;
using testing::point;

// The instruments as operators see them, written out independently of the implementation's table.
struct Expected {
    const char* name;
    const char* kind;  // "uint gauge", "double gauge", "counter"
    const char* unit;
    const char* description;
};
// Rows must match kInstruments in order and in every character. Because they are written out
// separately, an edit to the table that changes what operators see fails here.
const Expected kExpected[] = {
    {"audio.sample_rate", "uint gauge", "Hz", "Sample rate of the audio stream configured for this session."},
    {"audio.channels", "uint gauge", "", "Number of audio channels configured for this session."},
    {"audio.frame_size", "uint gauge", "{samples}",
     "Number of samples per processing block configured for this session."},
    {"processor.enhancement_level", "double gauge", "",
     "Current enhancement strength on a scale from 0.0 to 1.0."},
    {"processor.bypass", "uint gauge", "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing active)."},
    {"processor.vad_created", "uint gauge", "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD model, 0 = any "
     "other "
     "model)."},
    {"experimental.processor.realtime_violations", "counter", "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating real-time "
     "budget "
     "overruns."},
    {"experimental.processor.process_duration_avg", "double gauge", "ns",
     "Average wall-clock time spent inside process() per call over the last export interval."},
    {"experimental.processor.process_duration_max", "uint gauge", "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export interval."},
    {"experimental.vad.speech_duration", "uint gauge", "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity detector. "
     "Reported for dedicated VAD models only; always zero for enhancement and bypass models."},
    {"experimental.audio.input_clipping_samples", "counter", "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping)."},
    {"experimental.audio.output_clipping_samples", "counter", "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale clipping) "
     "after enhancement."},
    {"experimental.audio.snr", "double gauge", "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and enhanced "
     "signal. "
     "Not reported during bypass."},
    {"processor.output_delay", "uint gauge", "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples."},
};

// Only counters have a sum. A gauge's kind is read from whether its first point holds a double, so
// this checks the value type instrument_value chose, not just the table's kind. It assumes the
// gauge has at least one point.
std::string kind_of(const otlp::Metric& metric) {
    if (metric.has_sum()) return "counter";
    return metric.gauge().data_points(0).value_case() == otlp::NumberDataPoint::kAsDouble ? "double gauge"
                                                                                          : "uint gauge";
}

// ExportContext keeps pointers to identity and resource, so both live as members declared before
// the context. The three numbers are the registration, previous-export and current times.
struct RequestFixture {
    InstanceIdentity identity{"session-1", "model-a", false};
    std::vector<std::pair<std::string, std::string>> resource{{"service.name", "zav-sdk"}};
    ExportContext context{&identity, &resource, Temporality::Cumulative, 1'000, 5'000, 9'000};
};

// A snapshot with positive calls, durations, peak and noise energy. Compared with an all-zero
// previous snapshot, no instrument is left out.
MetricSnapshot busy_snapshot() {
    MetricSnapshot s;
    s.sample_rate = 16'000;
    s.block_size = 160;
    s.audio_delay = 320;
    s.enhancement_level = 0.5f;
    s.speech_duration_ms = 70;
    s.calls = 10;
    s.duration_sum_ns = 50'000;
    s.duration_max_ns = 9'000;
    s.realtime_violations = 4;
    s.input_clipping_samples = 12;
    s.output_clipping_samples = 7;
    s.signal_energy = 30.0;
    s.noise_energy = 3.0;
    return s;
}

// Against an all-zero previous snapshot, busy_snapshot has 10 calls, a 9 000 ns peak and SNR
// 10·log10(30 ÷ 3) = 10 dB. All 14 instruments are therefore present, and metrics(i) lines up with
// kExpected[i].
TEST(BuildRequest, EveryInstrumentInRegistrationOrderWithItsNameKindUnitAndDescription) {
    RequestFixture f;
    const otlp::ExportMetricsServiceRequest request =
        build_request(busy_snapshot(), MetricSnapshot{}, f.context);
    ASSERT_EQ(request.resource_metrics_size(), 1);
    ASSERT_EQ(request.resource_metrics(0).scope_metrics_size(), 1);
    const auto& scope = request.resource_metrics(0).scope_metrics(0);
    EXPECT_EQ(scope.scope().name(), "zav-sdk");
    EXPECT_EQ(scope.scope().version(), "0.23.1");
    ASSERT_EQ(scope.metrics_size(), 14);
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(kExpected[i].name);
        const otlp::Metric& metric = scope.metrics(i);
        EXPECT_EQ(metric.name(), kExpected[i].name);
        EXPECT_EQ(kind_of(metric), kExpected[i].kind);
        EXPECT_EQ(metric.unit(), kExpected[i].unit);
        EXPECT_EQ(metric.description(), kExpected[i].description);
        // Exactly one data point per metric, in the sum or in the gauge depending on the kind.
        ASSERT_EQ(metric.has_sum() ? metric.sum().data_points_size() : metric.gauge().data_points_size(), 1);
        const auto& attributes = point(metric).attributes();
        ASSERT_EQ(attributes.size(), 3);
        EXPECT_EQ(attributes[0].key(), "session.id");
        EXPECT_EQ(attributes[0].value().string_value(), "session-1");
        EXPECT_EQ(attributes[1].key(), "sdk.version");
        EXPECT_EQ(attributes[1].value().string_value(), "0.23.1");
        EXPECT_EQ(attributes[2].key(), "model.id");
        EXPECT_EQ(attributes[2].value().string_value(), "model-a");
        // Every point is stamped with the context's current time, 9 000, whatever its kind.
        EXPECT_EQ(point(metric).time_unix_nano(), 9'000u);
        if (metric.has_sum()) {
            EXPECT_TRUE(metric.sum().is_monotonic());
        }
    }
    const auto& resource = request.resource_metrics(0).resource().attributes();
    ASSERT_EQ(resource.size(), 1);
    EXPECT_EQ(resource[0].key(), "service.name");
    EXPECT_EQ(resource[0].value().string_value(), "zav-sdk");
}

// previous is busy_snapshot; current adds 4 calls, 10 000 ns, 1 violation, 5 and 2 clipped
// samples, 8 signal and 2 noise energy. That gives an average of 10 000 ÷ 4 = 2 500 ns and an SNR
// of 10·log10(8 ÷ 2). Gauges must not depend on temporality. Counters give the increase (1, 5, 2)
// under delta and the running total (5, 17, 9) under cumulative.
TEST(BuildRequest, ValuesOfOneIntervalFromTheTwoSnapshots) {
    RequestFixture f;
    f.identity.vad = true;
    MetricSnapshot previous = busy_snapshot();
    MetricSnapshot current = busy_snapshot();
    current.calls += 4;
    current.duration_sum_ns += 10'000;
    // The peak is sent as stored, so 3 000 is expected even though previous held 9 000.
    current.duration_max_ns = 3'000;
    current.realtime_violations += 1;
    current.input_clipping_samples += 5;
    current.output_clipping_samples += 2;
    current.signal_energy += 8.0;
    current.noise_energy += 2.0;
    // The same context is reused; only the counter temporality changes between the two passes.
    for (Temporality temporality : {Temporality::Cumulative, Temporality::Delta}) {
        const bool delta = temporality == Temporality::Delta;
        SCOPED_TRACE(delta ? "delta" : "cumulative");
        f.context.counter_temporality = temporality;
        auto m = metrics_by_name(build_request(current, previous, f.context));
        EXPECT_EQ(point(m["audio.sample_rate"]).as_int(), 16'000);
        EXPECT_EQ(point(m["audio.channels"]).as_int(), 1);
        EXPECT_EQ(point(m["audio.frame_size"]).as_int(), 160);
        EXPECT_DOUBLE_EQ(point(m["processor.enhancement_level"]).as_double(), 0.5);
        EXPECT_EQ(point(m["processor.bypass"]).as_int(), 0);
        EXPECT_EQ(point(m["processor.vad_created"]).as_int(), 1);
        EXPECT_DOUBLE_EQ(point(m["experimental.processor.process_duration_avg"]).as_double(), 2'500.0);
        EXPECT_EQ(point(m["experimental.processor.process_duration_max"]).as_int(), 3'000);
        EXPECT_EQ(point(m["experimental.vad.speech_duration"]).as_int(), 70);
        EXPECT_NEAR(point(m["experimental.audio.snr"]).as_double(), 10.0 * std::log10(4.0), 1e-12);
        EXPECT_EQ(point(m["processor.output_delay"]).as_int(), 320);
        EXPECT_EQ(point(m["experimental.processor.realtime_violations"]).as_int(), delta ? 1 : 5);
        EXPECT_EQ(point(m["experimental.audio.input_clipping_samples"]).as_int(), delta ? 5 : 17);
        EXPECT_EQ(point(m["experimental.audio.output_clipping_samples"]).as_int(), delta ? 2 : 9);
        const otlp::Sum& sum = m["experimental.audio.input_clipping_samples"].sum();
        EXPECT_EQ(sum.aggregation_temporality(),
                  delta ? otlp::AGGREGATION_TEMPORALITY_DELTA : otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
        // Delta points start at the previous export (5 000), cumulative ones at registration (1
        // 000).
        EXPECT_EQ(sum.data_points(0).start_time_unix_nano(), delta ? 5'000u : 1'000u);
    }
}

// Each case is built against settled as the previous snapshot. Every instrument not listed must
// still be present, so the metric count must be 14 minus the absent ones.
TEST(BuildRequest, InstrumentsWithNothingToReportAreLeftOut) {
    RequestFixture f;
    const MetricSnapshot settled = busy_snapshot();
    MetricSnapshot silent_noise = busy_snapshot();
    // One extra call keeps the average and peak present, so only the energy change decides whether
    // SNR is reported.
    silent_noise.calls += 1;
    silent_noise.duration_sum_ns += 1;
    silent_noise.signal_energy += 5.0;  // energy without noise: a perfect hop, no ratio
    MetricSnapshot no_signal = busy_snapshot();
    no_signal.calls += 1;
    no_signal.duration_sum_ns += 1;
    no_signal.noise_energy += 1.0;  // log10(0) is not finite
    // One call but a stored peak of 0. Its energies did not change, so the noise increase is 0 and
    // SNR drops out as well.
    MetricSnapshot zero_peak = busy_snapshot();
    zero_peak.calls += 1;
    zero_peak.duration_max_ns = 0;
    // With settled as both current and previous, the increases in calls and noise are both 0, so
    // average, peak and SNR all drop out.
    const struct {
        const char* name;
        MetricSnapshot current;
        std::vector<std::string> absent;
    } cases[] = {
        {"no calls in the interval",
         settled,
         {"experimental.processor.process_duration_avg", "experimental.processor.process_duration_max",
          "experimental.audio.snr"}},
        {"signal without noise", silent_noise, {"experimental.audio.snr"}},
        {"noise without signal", no_signal, {"experimental.audio.snr"}},
        {"zero peak", zero_peak, {"experimental.processor.process_duration_max", "experimental.audio.snr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = metrics_by_name(build_request(c.current, settled, f.context));
        for (const std::string& name : c.absent) EXPECT_EQ(m.count(name), 0u) << name;
        // Checks that nothing else went missing: the remaining instruments are still reported.
        EXPECT_EQ(m.size(), 14 - c.absent.size());
    }
}

}  // namespace
}  // namespace zav::telemetry
