/*
 * Tests how instance and exporter settings are derived from a caller's own settings and an
 * environment table. Every case builds its variables with testing::environment, so no process
 * variable is read, and SCOPED_TRACE names the failing row. Instance cases pass fixed_id as the
 * session generator, so a generated identifier shows up as the exact text "generated". Exporter
 * cases check that metrics-specific variables win over generic ones. They also cover fallbacks for
 * unset, empty or unparsable values, header filtering and the order of resource attributes.
 */
#include "core/sdk-telemetry/settings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/sdk-telemetry/tests/environment.h"

namespace zav::telemetry {
namespace {

using testing::environment;

// Stands in for random_session_id, so a test can tell a generated identifier from a given one by
// exact comparison.
std::string fixed_id() {
    return "generated";
}

// One row of the enable table; `variable` is the value of ZAV_SDK_OTEL_ENABLE, or nullopt to leave
// it unset.
struct EnableCase {
    const char* name;
    std::optional<OtelSettings> own;
    std::optional<std::string> variable;
    bool enabled;
};

// When the caller's settings are present, their `enable` alone decides, whatever the variable
// says. Without them only the exact text "1" enables, so "true", " 1", "11" and the empty string
// all leave telemetry off.
TEST(InstanceSettings, EnabledFollowsOwnSettingsElseOnlyTheSingleCharacterOne) {
    const EnableCase cases[] = {
        {"no record, unset", std::nullopt, std::nullopt, false},
        {"no record, 1", std::nullopt, "1", true},
        {"no record, true", std::nullopt, "true", false},
        {"no record, 0", std::nullopt, "0", false},
        {"no record, 1 with space", std::nullopt, " 1", false},
        {"no record, 11", std::nullopt, "11", false},
        {"no record, empty", std::nullopt, "", false},
        {"record off overrides 1", OtelSettings{.enable = false}, "1", false},
        {"record on without variable", OtelSettings{.enable = true}, std::nullopt, true},
        {"record on overrides 0", OtelSettings{.enable = true}, "0", true},
    };
    for (const EnableCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> variables;
        // An unset case leaves the key out of the map, which the lookup reports as nullopt rather
        // than as an empty value.
        if (c.variable) variables["ZAV_SDK_OTEL_ENABLE"] = *c.variable;
        EXPECT_EQ(instance_settings(c.own, environment(variables), fixed_id).enabled, c.enabled);
    }
}

// Without the caller's settings, or with export_interval_ms 0, the interval falls back to
// kDefaultExportInterval; any non-zero value, even 1 ms, is taken as given.
TEST(InstanceSettings, IntervalZeroOrAbsentMeansSixtySeconds) {
    const struct {
        const char* name;
        std::optional<OtelSettings> own;
        std::chrono::milliseconds interval;
    } cases[] = {
        {"no record", std::nullopt, std::chrono::milliseconds(60'000)},
        {"0", OtelSettings{.enable = true, .export_interval_ms = 0}, std::chrono::milliseconds(60'000)},
        {"500", OtelSettings{.enable = true, .export_interval_ms = 500}, std::chrono::milliseconds(500)},
        {"1", OtelSettings{.enable = true, .export_interval_ms = 1}, std::chrono::milliseconds(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(instance_settings(c.own, environment({}), fixed_id).export_interval, c.interval);
    }
}

// A given session_id is kept; the generator supplies one both when the settings lack it and when
// there are no settings at all.
TEST(InstanceSettings, SessionIdentifierIsGivenOrGenerated) {
    EXPECT_EQ(instance_settings(OtelSettings{.enable = true, .session_id = "abc"}, environment({}), fixed_id)
                  .session_id,
              "abc");
    EXPECT_EQ(instance_settings(OtelSettings{.enable = true}, environment({}), fixed_id).session_id,
              "generated");
    EXPECT_EQ(instance_settings(std::nullopt, environment({}), fixed_id).session_id, "generated");
}

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
bool is_version_four_uuid(const std::string& text) {
    // 36 is 32 hex digits plus the four hyphens checked at offsets 8, 13, 18 and 23.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        // A hyphen must stand at exactly those offsets and nowhere else; upper-case hex digits
        // fail the range check.
        if (hyphen != (c == '-')) return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Offset 14 holds the version digit and offset 19 the variant digit, which may only be 8, 9, a
    // or b.
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

// Two calls must give different identifiers. The third check shows the validator rejects a
// malformed 40-character string, so the positive checks mean something.
TEST(InstanceSettings, RandomSessionIdentifiersAreDistinctVersionFourUuids) {
    const std::string first = random_session_id();
    const std::string second = random_session_id();
    EXPECT_TRUE(is_version_four_uuid(first)) << first;
    EXPECT_TRUE(is_version_four_uuid(second)) << second;
    EXPECT_FALSE(is_version_four_uuid("0123456789ab-cdef-4123-8123-456789abcdef"));
    EXPECT_NE(first, second);
}

// The variable is read in decibels and stored as power 10^(dB/10): -30 gives 1e-3, 10.0 gives 10,
// and -25.5 gives 10^-2.55. Non-numeric text, a trailing unit as in "-30dB", the empty string and
// "inf" all fall back to -40 dB, that is 1e-4.
TEST(InstanceSettings, SnrThresholdIsPowerOfDecibelsWithMinusFortyFallback) {
    const struct {
        const char* name;
        std::optional<std::string> variable;
        double power;
    } cases[] = {
        {"unset", std::nullopt, 1e-4}, {"-40", "-40", 1e-4},
        {"-30", "-30", 1e-3},          {"0", "0", 1.0},
        {"10.0", "10.0", 10.0},        {"-25.5", "-25.5", std::pow(10.0, -2.55)},
        {"garbage", "loud", 1e-4},     {"trailing", "-30dB", 1e-4},
        {"empty", "", 1e-4},           {"inf", "inf", 1e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> variables;
        if (c.variable) variables["ZAV_SDK_OTEL_SNR_SPEECH_THRESHOLD"] = *c.variable;
        // The tolerance is relative, a millionth of the expected power, because the stored value
        // is a float.
        EXPECT_NEAR(instance_settings(std::nullopt, environment(variables), fixed_id).snr_speech_threshold,
                    c.power, c.power * 1e-6);
    }
}

// A generic endpoint gets "/v1/metrics" appended, with no doubled slash when it already ends in
// '/'. The metrics-specific endpoint is used verbatim and wins when both are set, and an empty
// generic value counts as unset.
TEST(ExporterSettings, EndpointDefaultsToLocalCollectorAndGenericOneGetsThePath) {
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* endpoint;
    } cases[] = {
        {"default", {}, "http://localhost:4318/v1/metrics"},
        {"generic",
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}},
         "http://collector:4318/v1/metrics"},
        {"generic with slash",
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1/base/"}},
         "http://c:1/base/v1/metrics"},
        {"specific as is",
         {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://c:2/custom"}},
         "http://c:2/custom"},
        {"specific wins",
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"},
          {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://b:2/m"}},
         "http://b:2/m"},
        {"empty generic ignored", {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}, "http://localhost:4318/v1/metrics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exporter_settings(environment(c.variables)).endpoint, c.endpoint);
    }
}

// Both lists are parsed and merged by key, with the metrics-specific list overriding. So api-key
// ends as "specific" and tenant's %20 decodes to a space. "broken" lacks '=' and "=novalue" has an
// empty key, so both are skipped. x-inject is dropped because its value decodes to a carriage
// return and line feed.
TEST(ExporterSettings, HeadersMergeWithMetricsSpecificWinningAndUnsafeOnesDropped) {
    const ExporterSettings settings = exporter_settings(environment({
        {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=generic, tenant=a%20b,broken,=novalue"},
        {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "api-key=specific,x-inject=a%0D%0AHost: evil"},
    }));
    const std::map<std::string, std::string> expected{{"api-key", "specific"}, {"tenant", "a b"}};
    EXPECT_EQ(settings.headers, expected);
}

// Each setting prefers its METRICS variable over the generic one, and an unparsable timeout keeps
// 10 s while "grpc" keeps http/protobuf. For temporality, "Delta" and "lowmemory" both select
// Delta counters, while "cumulative" keeps the default.
TEST(ExporterSettings, TimeoutCompressionProtocolAndTemporalityFollowTheirVariables) {
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        std::chrono::milliseconds timeout;
        bool gzip;
        OtlpProtocol protocol;
        Temporality temporality;
    } cases[] = {
        {"defaults",
         {},
         std::chrono::milliseconds(10'000),
         false,
         OtlpProtocol::HttpProtobuf,
         Temporality::Cumulative},
        {"generic",
         {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
          {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
          {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
         std::chrono::milliseconds(2500),
         true,
         OtlpProtocol::HttpJson,
         Temporality::Cumulative},
        {"specific wins",
         {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
          {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "700"},
          {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
          {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "none"},
          {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
          {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf"}},
         std::chrono::milliseconds(700),
         false,
         OtlpProtocol::HttpProtobuf,
         Temporality::Cumulative},
        {"unparsable timeout",
         {{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}},
         std::chrono::milliseconds(10'000),
         false,
         OtlpProtocol::HttpProtobuf,
         Temporality::Cumulative},
        {"grpc falls back",
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
         std::chrono::milliseconds(10'000),
         false,
         OtlpProtocol::HttpProtobuf,
         Temporality::Cumulative},
        {"delta",
         {{"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "Delta"}},
         std::chrono::milliseconds(10'000),
         false,
         OtlpProtocol::HttpProtobuf,
         Temporality::Delta},
        {"lowmemory",
         {{"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "lowmemory"}},
         std::chrono::milliseconds(10'000),
         false,
         OtlpProtocol::HttpProtobuf,
         Temporality::Delta},
        {"cumulative",
         {{"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "cumulative"}},
         std::chrono::milliseconds(10'000),
         false,
         OtlpProtocol::HttpProtobuf,
         Temporality::Cumulative},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ExporterSettings settings = exporter_settings(environment(c.variables));
        EXPECT_EQ(settings.timeout, c.timeout);
        EXPECT_EQ(settings.gzip, c.gzip);
        EXPECT_EQ(settings.protocol, c.protocol);
        EXPECT_EQ(settings.counter_temporality, c.temporality);
    }
}

// OTEL_SERVICE_NAME beats a service.name inside OTEL_RESOURCE_ATTRIBUTES, which beats the default
// "zav-sdk". service.name goes first, and the other attributes follow in listed order with
// percent-decoded values, so "h%2C1" becomes "h,1".
TEST(ExporterSettings, ServiceNameComesFromServiceVariableThenResourceThenDefault) {
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        Attributes resource;
    } cases[] = {
        {"default", {}, {{"service.name", "zav-sdk"}}},
        {"resource attributes",
         {{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod,service.name=from-resource"}},
         {{"service.name", "from-resource"}, {"deployment.environment", "prod"}}},
        {"service name wins",
         {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-resource,host.name=h%2C1"},
          {"OTEL_SERVICE_NAME", "from-variable"}},
         {{"service.name", "from-variable"}, {"host.name", "h,1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exporter_settings(environment(c.variables)).resource, c.resource);
    }
}

}  // namespace
}  // namespace zav::telemetry
