#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/sdk-telemetry/otlp_metrics.pb.h"
#include "core/sdk-telemetry/settings.h"

namespace zav::telemetry {

// The request body in the configured protocol (protocol buffers or OTLP's JSON mapping), gzipped when
// asked for. Empty when the request cannot be serialised.
std::string encode_request(const otlp::ExportMetricsServiceRequest& request,
                           const ExporterSettings& settings);

// Compresses `data` into the gzip format; empty on failure.
std::string gzip(const std::string& data);

// Sends OTLP requests to one endpoint over HTTP(S) with libcurl. Used by one thread at a time.
class OtlpHttpClient {
  public:
    // Nullptr when libcurl cannot be set up.
    static std::unique_ptr<OtlpHttpClient> create(const ExporterSettings& settings);
    ~OtlpHttpClient();
    OtlpHttpClient(const OtlpHttpClient&) = delete;
    OtlpHttpClient& operator=(const OtlpHttpClient&) = delete;

    // POSTs `body`; true when the collector answered with a 2xx status within `timeout`. Gives up as
    // soon as `cancel` becomes true (checked every few milliseconds).
    bool post(const std::string& body, std::chrono::milliseconds timeout, const std::atomic<bool>& cancel);

  private:
    struct Handles;
    explicit OtlpHttpClient(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace zav::telemetry
