/*
 * Turns two metric snapshots into one OTLP export request. The table kInstruments gives each
 * instrument's name, kind, unit and description in the order of the Instrument enum. build_request
 * walks that table by index and asks instrument_value for the value from the newer snapshot, the
 * older one and the instance identity. It appends a metric only when a value comes back. Counters
 * become monotonic sums whose temporality and start time follow the context, every other kind
 * becomes a gauge, and each data point carries session, version and model attributes.
 */
#include "core/sdk-telemetry/user_metrics.h"

#include <cmath>
#include <optional>
#include <variant>

namespace zav::telemetry {

// Row i must describe Instrument i, because build_request pairs kInstruments[i] with the value
// computed for static_cast<Instrument>(i). Inserting or reordering a row without the same change
// to the enum would attach values to the wrong names. The kind decides sum or gauge, while
// instrument_value decides whether the number goes out as an integer or a double.
const std::array<InstrumentInfo, kInstrumentCount> kInstruments = {{
    {"audio.sample_rate", InstrumentKind::UnsignedGauge, "Hz",
     "Sample rate of the audio stream configured for this session."},
    {"audio.channels", InstrumentKind::UnsignedGauge, "",
     "Number of audio channels configured for this session."},
    {"audio.frame_size", InstrumentKind::UnsignedGauge, "{samples}",
     "Number of samples per processing block configured for this session."},
    {"processor.enhancement_level", InstrumentKind::FloatGauge, "",
     "Current enhancement strength on a scale from 0.0 to 1.0."},
    {"processor.bypass", InstrumentKind::UnsignedGauge, "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing active)."},
    {"processor.vad_created", InstrumentKind::UnsignedGauge, "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD model, 0 = any "
     "other "
     "model)."},
    {"experimental.processor.realtime_violations", InstrumentKind::Counter, "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating real-time "
     "budget overruns."},
    {"experimental.processor.process_duration_avg", InstrumentKind::FloatGauge, "ns",
     "Average wall-clock time spent inside process() per call over the last export interval."},
    {"experimental.processor.process_duration_max", InstrumentKind::UnsignedGauge, "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export interval."},
    {"experimental.vad.speech_duration", InstrumentKind::UnsignedGauge, "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity detector. "
     "Reported for dedicated VAD models only; always zero for enhancement and bypass models."},
    {"experimental.audio.input_clipping_samples", InstrumentKind::Counter, "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping)."},
    {"experimental.audio.output_clipping_samples", InstrumentKind::Counter, "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale clipping) "
     "after enhancement."},
    {"experimental.audio.snr", InstrumentKind::FloatGauge, "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and enhanced "
     "signal. Not reported during bypass."},
    // A gauge of whole samples, like the other stream settings.
    {"processor.output_delay", InstrumentKind::UnsignedGauge, "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples."},
}};

namespace {

using Value = std::variant<uint64_t, double>;

// A counter's value: the interval's increase, or the running total since registration.
uint64_t counter(uint64_t current, uint64_t previous, Temporality temporality) {
    // Snapshot totals are running sums, so with Delta the difference of the two snapshots is this
    // interval's increase. For example, 5 violations now and 4 before gives 1, while Cumulative
    // sends 5.
    return temporality == Temporality::Delta ? current - previous : current;
}

// The value of `instrument` for this interval, or nullopt when it is not recorded.
std::optional<Value> instrument_value(Instrument instrument, const MetricSnapshot& now,
                                      const MetricSnapshot& before, const InstanceIdentity& identity,
                                      Temporality temporality) {
    // Both snapshots hold running totals, so this is the number of calls folded during the
    // interval. A value of 0 means no processing call happened.
    const uint64_t calls = now.calls - before.calls;
    switch (instrument) {
        case Instrument::SampleRate:
            // Braced initialisation from uint32_t to uint64_t widens without loss, so it compiles
            // without narrowing errors; the float to double on the enhancement level works the
            // same way.
            return Value(uint64_t{now.sample_rate});
        case Instrument::Channels:
            // A constant; no snapshot field is read.
            return Value(uint64_t{1});
        case Instrument::FrameSize:
            return Value(now.block_size);
        case Instrument::EnhancementLevel:
            return Value(double{now.enhancement_level});
        case Instrument::Bypass:
            return Value(uint64_t{now.bypass ? 1u : 0u});
        case Instrument::VadCreated:
            return Value(uint64_t{identity.vad ? 1u : 0u});
        case Instrument::RealtimeViolations:
            return Value(counter(now.realtime_violations, before.realtime_violations, temporality));
        case Instrument::ProcessDurationAvg:
            // Average = increase in summed duration ÷ increase in calls, e.g. (60 000 − 50 000) ÷
            // 4 = 2 500 ns. With no calls the division is skipped and the metric is left out.
            if (calls == 0) return std::nullopt;
            return Value(static_cast<double>(now.duration_sum_ns - before.duration_sum_ns) /
                         static_cast<double>(calls));
        case Instrument::ProcessDurationMax:
            // Without calls in this interval the stored peak belongs to an earlier one.
            if (calls == 0 || now.duration_max_ns == 0) return std::nullopt;
            // The peak is sent as stored, not as a difference. MetricsUpdater restarts it itself
            // when an export was acknowledged and nothing had been folded since.
            return Value(now.duration_max_ns);
        case Instrument::SpeechDuration:
            // Sent as the cumulative value the snapshot carries, as a gauge, whatever the counter
            // temporality.
            return Value(now.speech_duration_ms);
        case Instrument::InputClipping:
            return Value(counter(now.input_clipping_samples, before.input_clipping_samples, temporality));
        case Instrument::OutputClipping:
            return Value(counter(now.output_clipping_samples, before.output_clipping_samples, temporality));
        case Instrument::Snr: {
            // Noise energy of this interval. The negated comparison also rejects NaN, so zero,
            // negative or NaN noise leaves SNR out.
            const double noise = now.noise_energy - before.noise_energy;
            if (!(noise > 0.0)) return std::nullopt;
            // For example, a signal increase of 8 over a noise increase of 2 gives 10·log10(4) ≈
            // 6.02 dB. A zero signal gives −inf and a negative one NaN; both fail the isfinite
            // check below.
            const double snr = 10.0 * std::log10((now.signal_energy - before.signal_energy) / noise);
            if (!std::isfinite(snr)) return std::nullopt;
            return Value(snr);
        }
        case Instrument::OutputDelay:
            return Value(now.audio_delay);
    }
    // Every case above returns, so this is reached only by a value that matches no enumerator,
    // which is then left out.
    return std::nullopt;
}

// Fills one string attribute; used both for resource attributes and for the three attributes of
// every data point.
void set_string(otlp::KeyValue& attribute, const std::string& key, const std::string& value) {
    attribute.set_key(key);
    attribute.mutable_value()->set_string_value(value);
}

}  // namespace

// Builds one resource and one scope per request, and copies the resource attributes from
// context.resource in their order. context.identity and context.resource are dereferenced
// directly, so both must point at live objects during the call.
otlp::ExportMetricsServiceRequest build_request(const MetricSnapshot& current, const MetricSnapshot& previous,
                                                const ExportContext& context) {
    otlp::ExportMetricsServiceRequest request;
    otlp::ResourceMetrics& resource_metrics = *request.add_resource_metrics();
    for (const auto& [key, value] : *context.resource) {
        set_string(*resource_metrics.mutable_resource()->add_attributes(), key, value);
    }
    otlp::ScopeMetrics& scope_metrics = *resource_metrics.add_scope_metrics();
    scope_metrics.mutable_scope()->set_name(std::string(kScopeName));
    scope_metrics.mutable_scope()->set_version(std::string(kSdkVersion));

    const InstanceIdentity& identity = *context.identity;
    // Index order is registration order, so the emitted metrics keep the table's order, minus any
    // left out.
    for (std::size_t i = 0; i < kInstruments.size(); ++i) {
        const std::optional<Value> value = instrument_value(static_cast<Instrument>(i), current, previous,
                                                            identity, context.counter_temporality);
        if (!value) continue;
        const InstrumentInfo& info = kInstruments[i];
        otlp::Metric& metric = *scope_metrics.add_metrics();
        metric.set_name(std::string(info.name));
        metric.set_description(std::string(info.description));
        metric.set_unit(std::string(info.unit));
        otlp::NumberDataPoint* point = nullptr;
        if (info.kind == InstrumentKind::Counter) {
            otlp::Sum& sum = *metric.mutable_sum();
            // Delta counters start at the previous export and cumulative ones at registration. A
            // backend can then tell which span each value covers.
            const bool delta = context.counter_temporality == Temporality::Delta;
            sum.set_aggregation_temporality(delta ? otlp::AGGREGATION_TEMPORALITY_DELTA
                                                  : otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
            sum.set_is_monotonic(true);
            point = sum.add_data_points();
            point->set_start_time_unix_nano(delta ? context.previous_export_unix_ns
                                                  : context.registration_unix_ns);
        } else {
            point = metric.mutable_gauge()->add_data_points();
        }
        point->set_time_unix_nano(context.now_unix_ns);
        // The variant's held type, chosen in instrument_value, selects as_double or as_int.
        // Unsigned values are cast to int64_t for the OTLP integer field.
        if (const double* real = std::get_if<double>(&*value)) {
            point->set_as_double(*real);
        } else {
            point->set_as_int(static_cast<int64_t>(std::get<uint64_t>(*value)));
        }
        // Every point gets the same three attributes in this fixed order: session.id, sdk.version,
        // model.id.
        set_string(*point->add_attributes(), "session.id", identity.session_id);
        set_string(*point->add_attributes(), "sdk.version", std::string(kSdkVersion));
        set_string(*point->add_attributes(), "model.id", identity.model_id);
    }
    return request;
}

}  // namespace zav::telemetry
