#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sdk-telemetry/otlp_metrics.pb.h"
#include "core/sdk-telemetry/settings.h"
#include "core/sdk-telemetry/updater.h"

namespace zav::telemetry {

enum class InstrumentKind { UnsignedGauge, FloatGauge, Counter };

// One instrument of the meter: what a backend shows for it.
struct InstrumentInfo {
    std::string_view name;
    InstrumentKind kind;
    std::string_view unit;  // empty: dimensionless
    std::string_view description;
};

// The instruments in registration order; each indexes its row of kInstruments.
enum class Instrument : std::size_t {
    SampleRate,
    Channels,
    FrameSize,
    EnhancementLevel,
    Bypass,
    VadCreated,
    RealtimeViolations,
    ProcessDurationAvg,
    ProcessDurationMax,
    SpeechDuration,
    InputClipping,
    OutputClipping,
    Snr,
    OutputDelay,
};
inline constexpr std::size_t kInstrumentCount = static_cast<std::size_t>(Instrument::OutputDelay) + 1;

// Every instrument, in registration order.
extern const std::array<InstrumentInfo, kInstrumentCount> kInstruments;

// Version reported as sdk.version and as the meter's version.
inline constexpr std::string_view kSdkVersion = "0.23.1";
// Name of the meter's instrumentation scope.
inline constexpr std::string_view kScopeName = "zav-sdk";

// Who the measurements of one instance belong to.
struct InstanceIdentity {
    std::string session_id;
    std::string model_id;
    bool vad = false;
};

// Everything one export needs besides the two snapshots.
struct ExportContext {
    const InstanceIdentity* identity = nullptr;
    const std::vector<std::pair<std::string, std::string>>* resource = nullptr;
    Temporality counter_temporality = Temporality::Cumulative;
    uint64_t registration_unix_ns = 0;     // start of cumulative counters
    uint64_t previous_export_unix_ns = 0;  // start of delta counters
    uint64_t now_unix_ns = 0;
};

// The OTLP request for one export interval: `current` is the newest snapshot, `previous` the one the
// preceding export used (all zero for the first). Instruments with nothing to report this interval
// (average and peak without calls, SNR without noise energy or with a non-finite ratio) are left out.
otlp::ExportMetricsServiceRequest build_request(const MetricSnapshot& current, const MetricSnapshot& previous,
                                                const ExportContext& context);

}  // namespace zav::telemetry
