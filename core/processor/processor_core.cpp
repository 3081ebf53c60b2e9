/*
 * Builds and drives the real-time processing core. create refuses, before any core exists, a model
 * whose type, runner kind or STFT framing it cannot use, and a pipeline whose need for a speech
 * probability the runner cannot meet. The constructor wires the model, front end, pipeline and
 * runner, and seeds the shared state with the model's base delay and default level. initialize
 * configures the front end for the caller's stream and sizes the pipeline to it. process then
 * reads level and bypass from the shared state, applies pending resets and feeds whole hops
 * through the pipeline, either in place or through the block adapter's rings, recording metrics
 * when enabled.
 */
#include "core/processor/processor_core.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/base/check.h"

namespace zav {

namespace {

// The two level values only enhancement metadata carries: the default level and the level scale.
struct LevelDefaults {
    // These defaults of 1 stand for any metadata alternative other than the two enhancement kinds,
    // and for optional fields that are absent.
    float level = 1.0f;
    float scale = 1.0f;
};

LevelDefaults level_defaults(const zavmodel::ModelMetadata& metadata) {
    return std::visit(
        [](const auto& typed) {
            using Metadata = std::decay_t<decltype(typed)>;
            LevelDefaults defaults;
            // if constexpr compiles the field reads only for the two enhancement alternatives of
            // the variant.
            if constexpr (std::is_same_v<Metadata, zavmodel::EnhancementMetadata> ||
                          std::is_same_v<Metadata, zavmodel::TseEnhancementMetadata>) {
                defaults.level = typed.default_enhancement_level.value_or(1.0f);
                defaults.scale = typed.enhancement_level_scale.value_or(1.0f);
            }
            return defaults;
        },
        metadata);
}

// Refuses `audio` for a frame count the configuration does not accept: a mis-sized call must never pass
// stale or unprocessed audio on.
RealtimeStatus mismatch(std::span<float> audio) {
    // The whole block is zeroed, not only a part, so no input passes through unprocessed.
    std::fill(audio.begin(), audio.end(), 0.0f);
    return ErrorKind::AudioConfigMismatch;
}

}  // namespace

Result<ProcessorCore> ProcessorCore::create(Ref<SharedModel> model) {
    // Only the two enhancement model types get a runner built here; anything else is refused
    // before building.
    if (model->type() != ModelType::Enhancement && model->type() != ModelType::Enhancement48k) {
        return Error{ErrorKind::ModelTypeUnsupported, "a processor needs an enhancement model"};
    }
    auto runner = build_streaming_runner(model);
    if (!runner) return std::move(runner).error();
    return create(std::move(model), std::move(runner).value());
}

Result<ProcessorCore> ProcessorCore::create(Ref<SharedModel> model, std::unique_ptr<StreamingRunner> runner) {
    // A null model or runner stops the program here instead of returning an error.
    ZAV_CHECK(model && runner, "a processor needs a model and a runner");
    const RunnerKind kind = runner->kind();
    // Voice-activity runners drive a detector core; analysis and enrollment runners feed the analysis
    // pair, never a processing loop.
    if (kind != RunnerKind::Enhancement && kind != RunnerKind::TseEnhancement) {
        return Error{ErrorKind::ModelTypeUnsupported, "this runner kind cannot drive a processor"};
    }
    // Framing is checked before construction, because the constructor builds the front end and
    // pipeline from these same settings.
    if (Status framing = StreamFrontEnd::check_framing(pipeline_settings(model->container().metadata).stft);
        !framing) {
        return std::move(framing).error();
    }
    // The core is built first because the probability requirement is asked of the constructed
    // pipeline.
    ProcessorCore core(std::move(model), std::move(runner));
    // The gated mixer stops the program on a hop without a probability, so a model whose network never
    // produces one (Passthrough or FastEnhancer with dynamic mixing settings) is refused while a status
    // can still be returned.
    if (core.pipeline_.needs_speech_probability() && !core.runner_->produces_speech_probability()) {
        return Error{ErrorKind::ModelTypeUnsupported,
                     "the model's mixing needs a speech probability its network does not produce"};
    }
    return core;
}

ProcessorCore::ProcessorCore(Ref<SharedModel> model, std::unique_ptr<StreamingRunner> runner)
    : model_(std::move(model)),
      front_end_(pipeline_settings(model_->container().metadata).front_end()),
      pipeline_(pipeline_settings(model_->container().metadata)),
      runner_(std::move(runner)),
      configured_block_size_(static_cast<std::size_t>(model_->stft_config().hop_size)),
      audio_delay_(front_end_.algorithmic_delay()),
      sample_rate_(model_->optimal_sample_rate()) {
    const LevelDefaults defaults = level_defaults(model_->container().metadata);
    level_scale_ = defaults.scale;
    // The level scale stays in the core; the shared state carries only the raw default level that
    // contexts see and set.
    shared_ = Ref<ProcessorShared>::make(audio_delay_, defaults.level);
}

Status ProcessorCore::register_metrics(const std::optional<telemetry::OtelSettings>& otel) {
    auto registration = telemetry::MetricsRegistration::create(otel, runner_->model_id(), false,
                                                               telemetry::process_environment());
    if (!registration) return std::move(registration).error();
    metrics_ = std::move(registration).value();
    return Ok{};
}

Status ProcessorCore::initialize(const AudioConfig& config) {
    // Cleared first, so a failed configure leaves process returning NotInitialized until a later
    // initialize succeeds.
    initialized_ = false;
    if (Status configured = front_end_.configure(config); !configured) return configured;
    const std::size_t hop = front_end_.hop_size();
    pipeline_.initialize(config.sample_rate, hop, front_end_.algorithmic_delay(),
                         front_end_.buffering_latency());
    runner_->reset();
    // The published delay adds block buffering to the algorithmic delay; the tests expect 928
    // frames for pt48 at 48 kHz with 512-frame blocks.
    audio_delay_ = front_end_.buffering_latency() + front_end_.algorithmic_delay();
    shared_->set_audio_delay(audio_delay_);
    sample_rate_ = config.sample_rate;
    configured_block_size_ = config.block_size;
    initialized_ = true;
    return Ok{};
}

RealtimeStatus ProcessorCore::process(std::span<float> audio) {
    // Returns before reading the shared state, so the buffer and any pending reset request stay
    // untouched.
    if (!initialized_) return ErrorKind::NotInitialized;
    const bool metrics = metrics_ && metrics_->enabled();
    // The clock is read only when metrics are enabled.
    const telemetry::Clock::time_point start =
        metrics ? telemetry::Clock::now() : telemetry::Clock::time_point{};
    // Zeroed every call, so the measurements describe this call alone.
    measurements_ = HopMeasurements{};
    const float level = shared_->enhancement_level();
    const bool bypass = shared_->bypass();
    // Bypass forces 0; otherwise the raw level is scaled, for example 0.6 × 0.5 = 0.3 for
    // pt48_levels at its defaults.
    const float effective_level = bypass ? 0.0f : level * level_scale_;
    // A level of 0 or below runs no model and takes the bypass path for every hop.
    const bool run = effective_level > 0.0f;

    // take_reset_request consumes the request, so two requests before one call cause a single
    // reset.
    if (shared_->take_reset_request()) {
        front_end_.reset_buffers();
        pipeline_.reset_delay_line();
        runner_->reset();
        front_end_.reset_history();
        pipeline_.reset();
    } else if (!run && model_ran_) {
        // The model starts from a clean state after every stretch it did not run.
        runner_->reset();
        front_end_.reset_history();
        pipeline_.reset();
        model_ran_ = false;
    }

    BlockAdapter& adapter = front_end_.adapter();
    // Checked before anything is pushed into the rings, so a refused block leaves the buffered
    // state as it was.
    if (!adapter.accepts(audio.size())) return mismatch(audio);
    const MixInputs inputs{
        .measurements_enabled = metrics,
        .snr_speech_threshold = metrics_ ? metrics_->settings().snr_speech_threshold : kSnrSpeechThreshold,
        .level = level,
        .effective_level = effective_level,
    };
    const auto process_hop = [&](std::span<float> hop) {
        if (run) {
            model_ran_ = true;
            pipeline_.process_hop(hop, front_end_, *runner_, inputs, measurements_);
        } else {
            pipeline_.bypass_hop(hop);
        }
    };
    // The in-place path produces the same stream as the rings, as the tests check sample by
    // sample.
    if (adapter.passes_in_place(audio.size())) {
        // Whole hops and nothing buffered: the rings would only copy the block in and out again.
        const std::size_t hop_size = adapter.hop();
        for (std::size_t start = 0; start < audio.size(); start += hop_size) {
            process_hop(audio.subspan(start, hop_size));
        }
    } else {
        if (!adapter.push_input(audio)) return mismatch(audio);
        // next_hop returns an empty span once fewer than a hop's frames are buffered, which ends
        // the loop.
        for (std::span<float> hop = adapter.next_hop(); !hop.empty(); hop = adapter.next_hop()) {
            process_hop(hop);
            if (!adapter.push_output(hop)) return mismatch(audio);
        }
        // Fills the caller's block from the output ring, which lags the input by the buffering
        // latency.
        if (!adapter.pop_output(audio)) return mismatch(audio);
    }
    if (metrics) {
        metrics_->record(telemetry::CallMeasurements{
            .start = start,
            .sample_rate = sample_rate_,
            .block_size = configured_block_size_,
            .audio_delay = audio_delay_,
            .enhancement_level = level,
            .bypass = bypass,
            .speech_duration_ms = 0,  // only a detector classifies speech
            .input_clipping_samples = measurements_.input_clipping_samples,
            .output_clipping_samples = measurements_.output_clipping_samples,
            .signal_energy = measurements_.signal_energy,
            .noise_energy = measurements_.noise_energy,
        });
    }
    // A default RealtimeStatus is success.
    return {};
}

}  // namespace zav
