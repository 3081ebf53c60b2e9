#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/dsp/ringbuffer/triple_buffer.h"
#include "core/sdk-telemetry/otlp_http.h"
#include "core/sdk-telemetry/settings.h"
#include "core/sdk-telemetry/updater.h"
#include "core/sdk-telemetry/user_metrics.h"

namespace zav::telemetry {

// Longest a final export may take while an instance is destroyed, whatever the configured timeout.
inline constexpr std::chrono::milliseconds kFinalExportTimeout{1'000};

// The background thread that exports one instance's metrics: once per interval it takes the newest
// snapshot, builds the request and sends it. A failed send is dropped; the next interval sends fresh
// values. Destruction cancels a send in progress, makes one final export bounded by
// kFinalExportTimeout, and joins.
class ExportThread {
  public:
    // Starts the thread; throws std::system_error when it cannot.
    ExportThread(InstanceIdentity identity, ExporterSettings settings, std::chrono::milliseconds interval,
                 dsp::TripleBufferReader<MetricSnapshot> reader, std::atomic<uint64_t>& acknowledged_calls,
                 std::unique_ptr<OtlpHttpClient> client);
    ~ExportThread();
    ExportThread(const ExportThread&) = delete;
    ExportThread& operator=(const ExportThread&) = delete;

  private:
    void run();
    void export_once(std::chrono::milliseconds timeout, const std::atomic<bool>& cancel);

    const InstanceIdentity identity_;
    const ExporterSettings settings_;
    const std::chrono::milliseconds interval_;
    const uint64_t registration_unix_ns_;
    // Exporter-thread state: the reader end and what the previous export sent.
    dsp::TripleBufferReader<MetricSnapshot> reader_;
    std::atomic<uint64_t>& acknowledged_calls_;
    std::unique_ptr<OtlpHttpClient> client_;
    MetricSnapshot previous_;
    uint64_t previous_export_unix_ns_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;            // guarded by mutex_
    std::atomic<bool> cancel_{false};  // abandons an interval export in progress
    std::thread thread_;
};

}  // namespace zav::telemetry
