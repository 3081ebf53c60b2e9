/*
 * Tests request encoding in its protobuf, gzip and JSON forms, and the HTTP client against a
 * loopback collector. The client cases cover delivery of the body and headers, an error status, a
 * port with no listener, a scheme other than HTTP, and cancelling a request that gets no answer.
 * gunzip uses the same window bits as the gzip helper so compressed bodies can be checked.
 */
#include "core/sdk-telemetry/otlp_http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "core/sdk-telemetry/tests/loopback_collector.h"

namespace zav::telemetry {
namespace {

using testing::LoopbackCollector;

// The output buffer is fixed at 50 times the input plus 1024 bytes, and one inflate with Z_FINISH
// must reach Z_STREAM_END within it, which the small sample request does.
std::string gunzip(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out(data.size() * 50 + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// This builds a single cumulative sum with one zero data point, so the JSON form must show an
// enumeration value and a zero integer.
otlp::ExportMetricsServiceRequest sample_request() {
    otlp::ExportMetricsServiceRequest request;
    otlp::Metric& metric = *request.add_resource_metrics()->add_scope_metrics()->add_metrics();
    metric.set_name("experimental.audio.input_clipping_samples");
    metric.mutable_sum()->set_aggregation_temporality(otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
    metric.mutable_sum()->add_data_points()->set_as_int(0);
    return request;
}

TEST(EncodeRequest, ProtobufJsonAndGzipForms) {
    const otlp::ExportMetricsServiceRequest request = sample_request();
    ExporterSettings settings;

    otlp::ExportMetricsServiceRequest decoded;
    // Parsing the result as protocol buffers checks that default settings give an uncompressed
    // protobuf body.
    ASSERT_TRUE(decoded.ParseFromString(encode_request(request, settings)));
    // Comparing serialisations checks that the round trip kept every field.
    EXPECT_EQ(decoded.SerializeAsString(), request.SerializeAsString());

    settings.gzip = true;
    ASSERT_TRUE(decoded.ParseFromString(gunzip(encode_request(request, settings))));
    EXPECT_EQ(decoded.SerializeAsString(), request.SerializeAsString());

    settings.gzip = false;
    settings.protocol = OtlpProtocol::HttpJson;
    const std::string json = encode_request(request, settings);
    // OTLP's JSON mapping: camel-case field names, enumerations as numbers, a zero value still present
    // because it is the chosen member of its oneof.
    EXPECT_NE(json.find("\"resourceMetrics\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"aggregationTemporality\":2"), std::string::npos) << json;
    // Protobuf's JSON mapping writes 64-bit integers as quoted strings, hence "0" in quotes.
    EXPECT_NE(json.find("\"asInt\":\"0\""), std::string::npos) << json;
}

TEST(OtlpHttpClient, PostsBodyWithContentTypeAndConfiguredHeaders) {
    LoopbackCollector collector;
    ExporterSettings settings;
    settings.endpoint = collector.base_url() + "/v1/metrics";
    // A configured header must arrive alongside the content type.
    settings.headers = {{"api-key", "secret"}};
    auto client = OtlpHttpClient::create(settings);
    ASSERT_TRUE(client);
    const std::atomic<bool> cancel{false};
    EXPECT_TRUE(client->post("payload", std::chrono::milliseconds(5'000), cancel));
    const auto requests = collector.received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/metrics");
    EXPECT_EQ(requests[0].body, "payload");
    // With default settings the content type is the protobuf one and no Content-Encoding header is
    // sent.
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-protobuf");
    EXPECT_EQ(requests[0].headers.at("api-key"), "secret");
    EXPECT_EQ(requests[0].headers.count("content-encoding"), 0u);
}

TEST(OtlpHttpClient, FailuresAreReportedAsFalse) {
    const std::atomic<bool> cancel{false};
    ExporterSettings settings;
    {
        SCOPED_TRACE("collector answers 500");
        // The collector returns 500, so the transfer itself completes but post's 2xx check fails.
        LoopbackCollector collector(500);
        settings.endpoint = collector.base_url() + "/v1/metrics";
        EXPECT_FALSE(OtlpHttpClient::create(settings)->post("x", std::chrono::milliseconds(5'000), cancel));
    }
    {
        SCOPED_TRACE("nobody listens");
        uint16_t closed_port;
        {
            // The collector is destroyed at the end of this scope, leaving a port number that
            // nothing listens on any more.
            LoopbackCollector gone;
            closed_port = gone.port();
        }
        settings.endpoint = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/metrics";
        EXPECT_FALSE(OtlpHttpClient::create(settings)->post("x", std::chrono::milliseconds(5'000), cancel));
    }
    {
        SCOPED_TRACE("scheme other than http");
        // The http,https restriction set in create makes libcurl refuse the file scheme, so the
        // transfer fails without reading the file.
        settings.endpoint = "file:///etc/hostname";
        EXPECT_FALSE(OtlpHttpClient::create(settings)->post("x", std::chrono::milliseconds(5'000), cancel));
    }
}

TEST(OtlpHttpClient, CancellingAbandonsARequestTheCollectorNeverAnswers) {
    LoopbackCollector silent(0);
    ExporterSettings settings;
    settings.endpoint = silent.base_url() + "/v1/metrics";
    auto client = OtlpHttpClient::create(settings);
    std::atomic<bool> cancel{false};
    // The cancel is raised only after the collector has received the request, so post is already
    // waiting in its polling loop.
    std::thread canceller([&] {
        silent.wait_for(1, std::chrono::milliseconds(10'000));
        cancel = true;
    });
    // Without the cancel this would wait for the full minute.
    EXPECT_FALSE(client->post("x", std::chrono::milliseconds(60'000), cancel));
    canceller.join();
    // Exactly one request arrived, so cancelling sent nothing further.
    EXPECT_EQ(silent.received().size(), 1u);
}

}  // namespace
}  // namespace zav::telemetry
