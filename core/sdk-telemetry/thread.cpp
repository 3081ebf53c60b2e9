#include "core/sdk-telemetry/thread.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace zav::telemetry {

namespace {

uint64_t unix_now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

ExportThread::ExportThread(InstanceIdentity identity, ExporterSettings settings,
                           std::chrono::milliseconds interval, dsp::TripleBufferReader<MetricSnapshot> reader,
                           std::atomic<uint64_t>& acknowledged_calls, std::unique_ptr<OtlpHttpClient> client)
    : identity_(std::move(identity)),
      settings_(std::move(settings)),
      interval_(interval),
      registration_unix_ns_(unix_now_ns()),
      reader_(std::move(reader)),
      acknowledged_calls_(acknowledged_calls),
      client_(std::move(client)),
      previous_export_unix_ns_(registration_unix_ns_) {
    thread_ = std::thread([this] { run(); });
}

ExportThread::~ExportThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cancel_.store(true, std::memory_order_release);
    wake_.notify_all();
    thread_.join();
}

void ExportThread::run() {
    pthread_setname_np(pthread_self(), "zav-metrics");
    auto next = std::chrono::steady_clock::now() + interval_;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
        }
        export_once(settings_.timeout, cancel_);
        // A send that outlasted the interval skips the ticks it missed instead of exporting in a burst.
        next += interval_;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now + interval_;
    }
    // What was folded since the last export still leaves, within a bound the destroying thread accepts.
    const std::atomic<bool> never{false};
    export_once(std::min(settings_.timeout, kFinalExportTimeout), never);
}

void ExportThread::export_once(std::chrono::milliseconds timeout, const std::atomic<bool>& cancel) {
    const dsp::TripleBufferSlot<MetricSnapshot>& slot = reader_.take_latest();
    // Before the first processing call nothing is published: the stream settings read as zero.
    const MetricSnapshot current = slot.length() > 0 ? slot.valid()[0] : MetricSnapshot{};
    const uint64_t now_ns = unix_now_ns();
    const ExportContext context{
        .identity = &identity_,
        .resource = &settings_.resource,
        .counter_temporality = settings_.counter_temporality,
        .registration_unix_ns = registration_unix_ns_,
        .previous_export_unix_ns = previous_export_unix_ns_,
        .now_unix_ns = now_ns,
    };
    const otlp::ExportMetricsServiceRequest request = build_request(current, previous_, context);
    // The interval quantities start again from this snapshot, whether or not the send succeeds.
    previous_ = current;
    previous_export_unix_ns_ = now_ns;
    acknowledged_calls_.store(current.calls, std::memory_order_release);

    const std::string body = encode_request(request, settings_);
    if (!body.empty()) client_->post(body, timeout, cancel);
}

}  // namespace zav::telemetry
