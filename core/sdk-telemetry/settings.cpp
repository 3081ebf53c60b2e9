/*
 * Turns the instance's own options and OpenTelemetry environment variables into instance and
 * exporter settings. Every read goes through an EnvironmentLookup, so tests can pass a map instead
 * of the process environment. The parsing helpers trim whitespace and reject partial or malformed
 * numbers, and such values fall back to defaults rather than causing an error. Comma-separated
 * key=value lists are percent-decoded member by member, and members with no key or with control
 * characters are dropped.
 */
#include "core/sdk-telemetry/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace zav::telemetry {

namespace {

// Each byte passes through unsigned char, so bytes above 0x7f never reach tolower as negative
// values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// A decimal number that is the whole (trimmed) text, or nullopt.
std::optional<double> parse_double(const std::string& text) {
    const std::string trimmed(trim(text));
    if (trimmed.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    // strtod must consume all of the trimmed text and give a finite value: "1.5" passes, while
    // "1.5dB", "inf", "nan" and "1e999" give nullopt.
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Only plain unsigned decimals are accepted. from_chars rejects a sign for unsigned types and
// reports overflow past 2^64-1, so "-5" and "+5" give nullopt.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    text = trim(text);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XY becomes the byte it encodes only when both X and Y are hex digits, otherwise the '%' is kept
// as it is: "a%20b" gives "a b", and "a%zz" is left unchanged.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Control bytes are those below 0x20 plus 0x7f; entries holding them are dropped, so decoded line
// breaks never reach the header strings built from these pairs.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The metrics-specific variable if set, else the generic one.
std::optional<std::string> either(const EnvironmentLookup& env, const char* specific, const char* generic) {
    if (auto value = env(specific)) return value;
    return env(generic);
}

}  // namespace

// Each call reads the real environment at that moment and copies the value out.
EnvironmentLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

// Formats 16 random bytes as 32 lowercase hex digits grouped 8-4-4-4-12; the forced version and
// variant bits make it a version-4 UUID, and text holds its 36 characters plus the terminator.
std::string random_session_id() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char bytes[16];
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(byte(device));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Own settings alone decide whether reporting is on; the environment switch counts only when there
// are none. The session id and interval come from own settings when given, and a zero interval
// means the default.
InstanceSettings instance_settings(const std::optional<OtelSettings>& own, const EnvironmentLookup& env,
                                   const std::function<std::string()>& random_session_id) {
    InstanceSettings settings;
    // Only the single character "1" switches reporting on for the whole process; "true" does not.
    settings.enabled = own ? own->enable : env("ZAV_SDK_OTEL_ENABLE") == std::optional<std::string>("1");
    // The parameter shadows the free random_session_id, so callers can inject a fixed id; it is
    // called only when no id is given.
    settings.session_id = own && own->session_id ? *own->session_id : random_session_id();
    settings.export_interval = own && own->export_interval_ms != 0
                                   ? std::chrono::milliseconds(own->export_interval_ms)
                                   : kDefaultExportInterval;
    double db = kDefaultSnrSpeechThresholdDb;
    if (auto text = env("ZAV_SDK_OTEL_SNR_SPEECH_THRESHOLD")) db = parse_double(*text).value_or(db);
    // The threshold is read in decibels and stored as a power ratio: 10 dB gives 10^(10/10) = 10,
    // and 3 dB about 1.995; an unparseable value keeps the default.
    settings.snr_speech_threshold = static_cast<float>(std::pow(10.0, db / 10.0));
    return settings;
}

// The text is split on commas, and each member at its first '=', so a value may itself contain
// '='. For "a=1, b = x%2Cy,bad" the result is (a, 1) and (b, x,y), and bad is skipped. Trimming
// happens before decoding, so encoded spaces survive.
std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> members;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view member = text.substr(0, comma);
        // After the last member the remaining text is empty and the loop ends; an empty member
        // between two commas has no '=' and is skipped.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t equals = member.find('=');
        if (equals == std::string_view::npos) continue;
        std::string key = percent_decode(trim(member.substr(0, equals)));
        std::string value = percent_decode(trim(member.substr(equals + 1)));
        if (key.empty() || has_control_character(key) || has_control_character(value)) continue;
        members.emplace_back(std::move(key), std::move(value));
    }
    return members;
}

ExporterSettings exporter_settings(const EnvironmentLookup& env) {
    ExporterSettings settings;
    // A metrics-specific endpoint is used verbatim, and only a blank one falls through to the
    // generic variable; with neither, the default endpoint stays.
    if (auto endpoint = env("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"); endpoint && !trim(*endpoint).empty()) {
        settings.endpoint = std::string(trim(*endpoint));
    } else if (auto base = env("OTEL_EXPORTER_OTLP_ENDPOINT"); base && !trim(*base).empty()) {
        // The generic endpoint names the collector; each signal appends its own path.
        std::string url(trim(*base));
        // A base with or without a trailing slash gets exactly one '/' before v1/metrics.
        if (url.back() != '/') url.push_back('/');
        settings.endpoint = url + "v1/metrics";
    }

    // Headers of both variables apply; a key the metrics-specific one sets wins.
    std::map<std::string, std::string> headers;
    // The generic variable is merged first, so the metrics-specific one overwrites shared keys;
    // within one variable, a repeated key keeps its last value.
    for (const char* name : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_METRICS_HEADERS"}) {
        if (auto text = env(name)) {
            for (auto& [key, value] : parse_key_value_list(*text)) headers[key] = value;
        }
    }
    settings.headers = std::move(headers);

    if (auto text = either(env, "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
        // A zero, negative, fractional or malformed timeout keeps the default.
        if (auto ms = parse_unsigned(*text); ms && *ms > 0) settings.timeout = std::chrono::milliseconds(*ms);
    }
    if (auto text = either(env, "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
        // Once the variable is present, any value other than gzip, such as none, turns compression
        // off.
        settings.gzip = lower(trim(*text)) == "gzip";
    }
    // gRPC is not offered; any protocol other than http/json sends protocol buffers over HTTP.
    if (auto text = either(env, "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL")) {
        if (lower(trim(*text)) == "http/json") settings.protocol = OtlpProtocol::HttpJson;
    }
    // Our counters are synchronous, so both "delta" and "lowmemory" report them as deltas.
    if (auto text = env("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE")) {
        const std::string preference = lower(trim(*text));
        // Any other preference, cumulative included, leaves the default counter temporality.
        if (preference == "delta" || preference == "lowmemory")
            settings.counter_temporality = Temporality::Delta;
    }

    // service.name: OTEL_SERVICE_NAME, else the one in OTEL_RESOURCE_ATTRIBUTES, else the SDK's own.
    std::string service_name = "zav-sdk";
    std::vector<std::pair<std::string, std::string>> others;
    if (auto text = env("OTEL_RESOURCE_ATTRIBUTES")) {
        // A repeated service.name keeps its last value, while the other attributes keep their
        // order and any duplicates.
        for (auto& [key, value] : parse_key_value_list(*text)) {
            if (key == "service.name") {
                service_name = value;
            } else {
                others.emplace_back(key, value);
            }
        }
    }
    // An empty OTEL_SERVICE_NAME does not override, and service.name is appended ahead of the
    // other resource attributes.
    if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) service_name = *name;
    settings.resource.emplace_back("service.name", service_name);
    settings.resource.insert(settings.resource.end(), others.begin(), others.end());
    return settings;
}

}  // namespace zav::telemetry
