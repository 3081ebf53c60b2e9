#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/processor/audio_config.h"
#include "core/processor/hop_measurements.h"
#include "core/processor/model_pipeline.h"
#include "core/processor/processor_shared.h"
#include "core/processor/realtime_status.h"
#include "core/processor/stream_front_end.h"
#include "core/sdk-telemetry/metrics_registration.h"
#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runner.h"
#include "libs/model-runner/runner_factory.h"

namespace zav {

// The real-time engine behind a processor handle: an enhancement runner, the stream front end, the model
// pipeline and the parameter state shared with contexts. Every hop is enhanced (or bypassed) and mixed.
// create and initialize allocate; process allocates nothing, takes no lock and is meant for an audio
// thread. One thread at a time uses a core.
class ProcessorCore {
  public:
    // Builds the model's runner and the pipeline at the model's own rate. ModelTypeUnsupported when no
    // runner can be built for the model, its runner kind cannot drive a processor (analysis,
    // enrollment), its framing has a hop or window longer than its FFT, or the pipeline needs a speech
    // probability (detector, gated mixer) that the runner never produces.
    static Result<ProcessorCore> create(Ref<SharedModel> model);
    // As create, with a runner supplied by the caller instead of the one build_streaming_runner makes (tests
    // that script the runner's output, and runners built elsewhere).
    static Result<ProcessorCore> create(Ref<SharedModel> model, std::unique_ptr<StreamingRunner> runner);

    // Configures the caller's stream, discarding all buffered audio and model state, and publishes the
    // new audio delay. AudioConfigUnsupported (and not initialized) when the configuration is unusable.
    Status initialize(const AudioConfig& config);
    // Registers the core with the metrics subsystem under `otel`, or under the environment's settings
    // when there are none. Internal when it fails.
    Status register_metrics(const std::optional<telemetry::OtelSettings>& otel);
    // Processes one block in place. NotInitialized leaves `audio` untouched; AudioConfigMismatch (a frame
    // count the configuration does not accept) zeroes it.
    RealtimeStatus process(std::span<float> audio);

    // The state shared with contexts.
    const Ref<ProcessorShared>& shared() const { return shared_; }
    // Whether the last initialize succeeded.
    bool initialized() const { return initialized_; }
    // Frames the output lags the input (base delay of the model before the first initialize).
    std::size_t audio_delay() const { return audio_delay_; }
    // The configured sample rate (the model's own before the first initialize).
    uint32_t sample_rate() const { return sample_rate_; }
    // The configured block size (the model hop before the first initialize).
    std::size_t block_size() const { return configured_block_size_; }
    // Which kind of runner drives the core.
    RunnerKind runner_kind() const { return runner_->kind(); }
    // Measurements of the latest processing call; all zero unless metrics are enabled.
    const HopMeasurements& last_measurements() const { return measurements_; }
    // The pipeline.
    const ModelPipeline& pipeline() const { return pipeline_; }

  private:
    ProcessorCore(Ref<SharedModel> model, std::unique_ptr<StreamingRunner> runner);

    // Speech power threshold of the SNR measurement before registration: -40 dB, the metrics default.
    static constexpr float kSnrSpeechThreshold = 1e-4f;

    Ref<SharedModel> model_;
    StreamFrontEnd front_end_;
    ModelPipeline pipeline_;
    std::unique_ptr<StreamingRunner> runner_;
    Ref<ProcessorShared> shared_;
    std::size_t configured_block_size_;
    std::size_t audio_delay_;
    uint32_t sample_rate_;
    float level_scale_ = 1.0f;
    bool model_ran_ = false;
    bool initialized_ = false;
    // The latest call's measurements, taken only while metrics are enabled (nothing else reads them, and
    // they cost passes over every hop); all zero otherwise.
    HopMeasurements measurements_;
    std::unique_ptr<telemetry::MetricsRegistration> metrics_;
};

}  // namespace zav
