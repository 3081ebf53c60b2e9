#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::telemetry {

// Reads one environment variable; nullopt when it is unset. Tests pass a table instead of the process
// environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, read with getenv.
EnvironmentLookup process_environment();

// Telemetry settings a caller gives one instance (the C record, converted). Without them the
// environment decides.
struct OtelSettings {
    bool enable = false;
    std::optional<std::string> session_id;
    uint32_t export_interval_ms = 0;
};

// What an instance uses, fixed at its creation.
struct InstanceSettings {
    bool enabled = false;
    std::string session_id;
    std::chrono::milliseconds export_interval{0};
    // Mean enhanced power from which a hop counts in the SNR sums: 10^(dB/10).
    float snr_speech_threshold = 0.0f;
};

// Exporter interval when a caller gives none (or 0).
inline constexpr std::chrono::milliseconds kDefaultExportInterval{60'000};
// SNR speech threshold in decibels when ZAV_SDK_OTEL_SNR_SPEECH_THRESHOLD is unset or unparsable.
inline constexpr double kDefaultSnrSpeechThresholdDb = -40.0;

// The effective settings of a new instance from its own settings (if any) and the environment.
// `random_session_id` is called only when no session identifier is given.
InstanceSettings instance_settings(const std::optional<OtelSettings>& own, const EnvironmentLookup& env,
                                   const std::function<std::string()>& random_session_id);

// A new random session identifier: a version-4 UUID in its usual lower-case text form.
std::string random_session_id();

enum class OtlpProtocol { HttpProtobuf, HttpJson };
enum class Temporality { Cumulative, Delta };

// How metrics leave the process, from the standard OTLP exporter variables.
struct ExporterSettings {
    std::string endpoint = "http://localhost:4318/v1/metrics";
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds timeout{10'000};
    bool gzip = false;
    OtlpProtocol protocol = OtlpProtocol::HttpProtobuf;
    Temporality counter_temporality = Temporality::Cumulative;
    // Resource attributes in the order they are sent; service.name first.
    std::vector<std::pair<std::string, std::string>> resource;
};

// Reads the OTEL_EXPORTER_OTLP_* variables, OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME. A
// metrics-specific variable wins over its generic twin; unparsable values keep the default.
ExporterSettings exporter_settings(const EnvironmentLookup& env);

// Parses a W3C-baggage-like list "k1=v1,k2=v2" with percent-encoded values, as the header and resource
// variables use it. Members without '=' or with an empty key are skipped, as are keys or values that
// would contain a control character once decoded (they could split an HTTP header).
std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text);

}  // namespace zav::telemetry
