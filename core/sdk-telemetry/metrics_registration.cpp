/*
 * Creates a metrics registration. Settings come from the instance's own options and the
 * environment. Only an enabled registration gets an HTTP client and a one-slot triple buffer,
 * whose writer end feeds the audio-thread updater and whose reader end feeds the export thread.
 * Both ends share the registration's acknowledgement counter. A disabled registration returns with
 * neither an updater nor a thread.
 */
#include "core/sdk-telemetry/metrics_registration.h"

#include <system_error>
#include <utility>

namespace zav::telemetry {

MetricsRegistration::MetricsRegistration(InstanceSettings settings) : settings_(std::move(settings)) {}

MetricsRegistration::~MetricsRegistration() {
    // The thread reads the acknowledgement counter; it stops before the counter goes.
    exporter_.reset();
}

Result<std::unique_ptr<MetricsRegistration>> MetricsRegistration::create(
    const std::optional<OtelSettings>& own, std::string model_id, bool vad, const EnvironmentLookup& env) {
    std::unique_ptr<MetricsRegistration> registration(
        new MetricsRegistration(instance_settings(own, env, random_session_id)));
    // When disabled, no client, buffer or thread is made, so record() finds no updater and returns
    // at once.
    if (!registration->enabled()) return registration;

    ExporterSettings exporter = exporter_settings(env);
    std::unique_ptr<OtlpHttpClient> client = OtlpHttpClient::create(exporter);
    if (!client) return Error{ErrorKind::Internal, "the HTTP client for metrics export cannot be set up"};
    auto ends = dsp::make_triple_buffer<MetricSnapshot>(1);
    // The updater exists before the thread starts; if starting fails, the error is returned and
    // the registration, updater included, is destroyed.
    registration->updater_.emplace(std::move(ends.writer), registration->acknowledged_calls_);
    try {
        // A thread that cannot start surfaces as std::system_error, which is caught and turned
        // into an Internal error instead of escaping create.
        registration->exporter_ = std::make_unique<ExportThread>(
            InstanceIdentity{registration->settings_.session_id, std::move(model_id), vad},
            std::move(exporter), registration->settings_.export_interval, std::move(ends.reader),
            registration->acknowledged_calls_, std::move(client));
    } catch (const std::system_error& error) {
        return Error{ErrorKind::Internal,
                     std::string("the metrics export thread cannot start: ") + error.what()};
    }
    return registration;
}

}  // namespace zav::telemetry
