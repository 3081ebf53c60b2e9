/*
 * Builds and runs the real-time voice-activity engine. create checks the model type, the detector
 * settings, the runner's kind and the framing before constructing anything. initialize fits the
 * front end, detector, delay and speech counter to the caller's stream. Each process call then
 * applies parameter changes, honours a pending reset, runs every complete hop through the front
 * end, runner and detector, adds up the speech frames, and records call metrics when they are
 * enabled.
 */
#include "core/processor/detector_core.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/processor/model_pipeline.h"
#include "libs/base/check.h"
#include "libs/model-runner/runner_factory.h"

namespace zav {

Result<DetectorCore> DetectorCore::create(Ref<SharedModel> model) {
    // The type is checked before a runner is built, so a non-Vad model never gets a runner.
    if (model->type() != ModelType::Vad) {
        return Error{ErrorKind::ModelTypeUnsupported, "a detector needs a voice-activity model"};
    }
    auto runner = build_streaming_runner(model);
    if (!runner) return std::move(runner).error();
    // Both creation paths go through the same settings, runner and framing checks.
    return create(std::move(model), std::move(runner).value());
}

Result<DetectorCore> DetectorCore::create(Ref<SharedModel> model, std::unique_ptr<StreamingRunner> runner) {
    ZAV_CHECK(model && runner, "a detector needs a model and a runner");
    const PipelineSettings settings = pipeline_settings(model->container().metadata);
    if (!settings.vad)
        return Error{ErrorKind::ModelTypeUnsupported, "the model carries no detector settings"};
    // The detector stops the program on a hop without a probability.
    if (runner->kind() != RunnerKind::Vad || !runner->produces_speech_probability()) {
        return Error{ErrorKind::ModelTypeUnsupported, "a detector needs a voice-activity runner"};
    }
    if (Status framing = StreamFrontEnd::check_framing(settings.stft); !framing)
        return std::move(framing).error();
    return DetectorCore(std::move(model), std::move(runner), *settings.vad);
}

DetectorCore::DetectorCore(Ref<SharedModel> model, std::unique_ptr<StreamingRunner> runner,
                           const dsp::VadDefaults& defaults)
    : model_(std::move(model)),
      front_end_(pipeline_settings(model_->container().metadata).front_end()),
      detector_(defaults, front_end_.settings().stft.sample_rate, front_end_.settings().stft.hop_size),
      runner_(std::move(runner)),
      audio_delay_(front_end_.algorithmic_delay()),
      sample_rate_(model_->optimal_sample_rate()) {
    shared_ = Ref<ProcessorShared>::make(audio_delay_, 1.0f);
}

Status DetectorCore::register_metrics(const std::optional<telemetry::OtelSettings>& otel) {
    // The registration is kept only when it was created successfully.
    auto registration = telemetry::MetricsRegistration::create(otel, runner_->model_id(), true,
                                                               telemetry::process_environment());
    if (!registration) return std::move(registration).error();
    metrics_ = std::move(registration).value();
    return Ok{};
}

Status DetectorCore::initialize(const AudioConfig& config) {
    // The flag is cleared first, so any refusal below leaves the core uninitialized.
    initialized_ = false;
    if (Status configured = front_end_.configure(config); !configured) return configured;
    detector_.reconfigure(config.sample_rate, front_end_.hop_size());
    runner_->reset();
    // The published delay is the adapter's buffering latency plus the front end's algorithmic
    // delay.
    audio_delay_ = front_end_.buffering_latency() + front_end_.algorithmic_delay();
    shared_->set_audio_delay(audio_delay_);
    // The speech counter keeps meaning the same duration across a rate change.
    speech_samples_ = rescale_frames(speech_samples_, sample_rate_, config.sample_rate);
    sample_rate_ = config.sample_rate;
    // block_ sets the size cap checked at the top of process, and receives the drained output.
    block_.assign(config.block_size, 0.0f);
    initialized_ = true;
    return Ok{};
}

RealtimeStatus DetectorCore::process(std::span<const float> audio) {
    if (!initialized_) return ErrorKind::NotInitialized;
    // This check runs before any state changes. It also ensures the drain span below never exceeds
    // block_.
    if (audio.size() > block_.size()) return ErrorKind::AudioConfigMismatch;
    const bool metrics = metrics_ && metrics_->enabled();
    // The clock is read only when metrics are recorded.
    const telemetry::Clock::time_point start =
        metrics ? telemetry::Clock::now() : telemetry::Clock::time_point{};
    // Measurements describe this call only.
    measurements_ = HopMeasurements{};
    // Parameter changes take effect at a call boundary, never within a call.
    detector_.update_parameters();
    // The request is taken here, so one request causes one reset. Front-end buffers, runner state,
    // history and detector decisions are all cleared before this call's hops.
    if (shared_->take_reset_request()) {
        front_end_.reset_buffers();
        runner_->reset();
        front_end_.reset_history();
        detector_.reset();
    }

    BlockAdapter& adapter = front_end_.adapter();
    // A pending reset has already been carried out by this point, even if the block is now
    // refused.
    if (!adapter.accepts(audio.size())) return ErrorKind::AudioConfigMismatch;
    // For example, 960-frame blocks at hop 480 with empty rings are handled as two hops read
    // straight from `audio`, and the rings stay empty.
    if (adapter.passes_in_place(audio.size())) {
        // Whole hops and nothing buffered: the hops are read where they lie in the caller's block.
        const std::size_t hop_size = adapter.hop();
        for (std::size_t start = 0; start < audio.size(); start += hop_size) {
            detect_hop(audio.subspan(start, hop_size), metrics);
        }
    } else {
        // Otherwise the block waits in the input ring, and leftover samples wait for later calls.
        if (!adapter.push_input(audio)) return ErrorKind::AudioConfigMismatch;
        for (std::span<float> hop = adapter.next_hop(); !hop.empty(); hop = adapter.next_hop()) {
            detect_hop(hop, metrics);
            // The output ring keeps the adapter's bookkeeping; nobody reads the delayed audio.
            if (!adapter.push_output(hop)) return ErrorKind::AudioConfigMismatch;
        }
        // Taking audio.size() frames out keeps the output ring at D - (S mod H), so it neither
        // grows nor runs short.
        if (!adapter.pop_output(std::span<float>(block_.data(), audio.size()))) {
            return ErrorKind::AudioConfigMismatch;
        }
    }
    // The counter keeps running across calls and is only rescaled on a rate change.
    speech_samples_ += measurements_.speech_samples;
    if (metrics) {
        metrics_->record(telemetry::CallMeasurements{
            .start = start,
            .sample_rate = sample_rate_,
            .block_size = block_.size(),
            .audio_delay = audio_delay_,
            .enhancement_level = shared_->enhancement_level(),
            .bypass = shared_->bypass(),
            .speech_duration_ms = speech_samples_ * 1000 / sample_rate_,
            .input_clipping_samples = measurements_.input_clipping_samples,
        });
    }
    return {};
}

void DetectorCore::detect_hop(std::span<const float> hop, bool measure) {
    ZAV_CHECK(hop.size() == front_end_.hop_size(), "input must be exactly hop_size");
    if (measure) measurements_.input_clipping_samples += count_clipping(hop);
    // The hop is analyzed into the model spectrum, and the runner turns that into a speech
    // probability.
    const std::optional<float> probability = runner_->process(front_end_.analyze(hop));
    ZAV_CHECK(probability.has_value(), "a voice-activity runner must return a speech probability");
    // When the detector decides speech, the whole hop counts as speech frames.
    if (detector_.process(*probability)) measurements_.speech_samples += hop.size();
}

}  // namespace zav
