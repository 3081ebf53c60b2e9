#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/dsp/processors/vad/vad_detector.h"
#include "core/dsp/processors/vad/vad_shared.h"
#include "core/processor/audio_config.h"
#include "core/processor/hop_measurements.h"
#include "core/processor/processor_shared.h"
#include "core/processor/realtime_status.h"
#include "core/processor/stream_front_end.h"
#include "core/sdk-telemetry/metrics_registration.h"
#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runner.h"

namespace zav {

// The real-time engine behind a voice-activity handle: a voice-activity runner, the stream front end,
// the detector and the state shared with contexts. Every hop is analyzed, its speech probability
// computed and decided by the detector:
//
//   block ──copy──► front end ──hop──► model spectrum ──runner──► speech probability ──► detector ──► shared
//
// The caller's audio is only read: it is copied into a block kept here, which the front end then works
// on. create and initialize allocate; process allocates nothing, takes no lock and is meant for an audio
// thread. One thread at a time uses a core.
class DetectorCore {
  public:
    // Builds the model's runner and the detector at the model's own rate. ModelTypeUnsupported for a
    // model other than Vad, when no runner can be built for it, or its framing has a hop or window
    // longer than its FFT.
    static Result<DetectorCore> create(Ref<SharedModel> model);
    // As create, with a runner supplied by the caller (tests that script the probabilities).
    // ModelTypeUnsupported unless the model carries detector settings and the runner is a
    // voice-activity runner that produces a speech probability.
    static Result<DetectorCore> create(Ref<SharedModel> model, std::unique_ptr<StreamingRunner> runner);

    // Configures the caller's stream, discarding all buffered audio, model state and detector decisions,
    // and publishes the new prediction delay. AudioConfigUnsupported (and not initialized) when the
    // configuration is unusable.
    Status initialize(const AudioConfig& config);
    // Registers the core with the metrics subsystem as a dedicated detector under `otel`, or under the
    // environment's settings when there are none. Internal when it fails.
    Status register_metrics(const std::optional<telemetry::OtelSettings>& otel);
    // Applies the detector parameters contexts have stored, then feeds one block. NotInitialized, or
    // AudioConfigMismatch for a frame count the configuration does not accept; `audio` is only read.
    RealtimeStatus process(std::span<const float> audio);

    // The state shared with contexts: delay and reset requests.
    const Ref<ProcessorShared>& shared() const { return shared_; }
    // The detector's shared record: parameters and published decisions.
    const Ref<dsp::VadShared>& detector_shared() const { return detector_.shared(); }
    // The detector.
    const dsp::VadDetector& detector() const { return detector_; }
    // Whether the last initialize succeeded.
    bool initialized() const { return initialized_; }
    // Frames the prediction lags the input (the model's base delay before the first initialize).
    std::size_t audio_delay() const { return audio_delay_; }
    // The configured sample rate (the model's own before the first initialize).
    uint32_t sample_rate() const { return sample_rate_; }
    // Frames classified as speech since creation, at the configured rate.
    uint64_t speech_samples() const { return speech_samples_; }
    // Measurements of the latest processing call: the speech frames always, the clipped input samples
    // only while metrics are enabled.
    const HopMeasurements& last_measurements() const { return measurements_; }

  private:
    DetectorCore(Ref<SharedModel> model, std::unique_ptr<StreamingRunner> runner,
                 const dsp::VadDefaults& defaults);
    // Runs the model and the detector on one hop; counts its clipped samples when `measure` is set.
    void detect_hop(std::span<const float> hop, bool measure);

    Ref<SharedModel> model_;
    StreamFrontEnd front_end_;
    dsp::VadDetector detector_;
    std::unique_ptr<StreamingRunner> runner_;
    Ref<ProcessorShared> shared_;
    // Where the adapter's output ring is drained after each call (nobody reads it): block_size floats
    // once initialized.
    std::vector<float> block_;
    std::size_t audio_delay_;
    uint64_t speech_samples_ = 0;
    uint32_t sample_rate_;
    bool initialized_ = false;
    HopMeasurements measurements_;
    std::unique_ptr<telemetry::MetricsRegistration> metrics_;
};

}  // namespace zav
