#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/sdk-telemetry/settings.h"
#include "core/sdk-telemetry/thread.h"
#include "core/sdk-telemetry/updater.h"
#include "libs/base/error.h"

namespace zav::telemetry {

// One processor's or detector's membership in the metrics subsystem, from its creation to its
// destruction. An enabled registration owns the audio-thread updater and the instance's export thread;
// a disabled one records nothing and runs no thread.
class MetricsRegistration {
  public:
    // Registers an instance of model `model_id` (`vad`: a dedicated voice-activity detector) with its
    // own settings, if any, and the environment. Internal when the exporter cannot be set up.
    static Result<std::unique_ptr<MetricsRegistration>> create(const std::optional<OtelSettings>& own,
                                                               std::string model_id, bool vad,
                                                               const EnvironmentLookup& env);
    // Ends the registration: a final export, bounded in time, then the export thread stops.
    ~MetricsRegistration();
    MetricsRegistration(const MetricsRegistration&) = delete;
    MetricsRegistration& operator=(const MetricsRegistration&) = delete;

    // The instance's effective settings.
    const InstanceSettings& settings() const { return settings_; }
    bool enabled() const { return settings_.enabled; }

    // Audio thread, after each successful processing call: folds the call in and publishes the snapshot.
    // Does nothing when disabled; never allocates, locks or waits.
    void record(const CallMeasurements& call) {
        if (updater_) updater_->record(call, Clock::now());
    }

  private:
    explicit MetricsRegistration(InstanceSettings settings);

    InstanceSettings settings_;
    std::atomic<uint64_t> acknowledged_calls_{0};
    std::optional<MetricsUpdater> updater_;
    std::unique_ptr<ExportThread> exporter_;
};

}  // namespace zav::telemetry
