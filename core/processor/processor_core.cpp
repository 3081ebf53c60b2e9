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
    float level = 1.0f;
    float scale = 1.0f;
};

LevelDefaults level_defaults(const zavmodel::ModelMetadata& metadata) {
    return std::visit(
        [](const auto& typed) {
            using Metadata = std::decay_t<decltype(typed)>;
            LevelDefaults defaults;
            if constexpr (std::is_same_v<Metadata, zavmodel::EnhancementMetadata> ||
                          std::is_same_v<Metadata, zavmodel::TseEnhancementMetadata>) {
                defaults.level = typed.default_enhancement_level.value_or(1.0f);
                defaults.scale = typed.enhancement_level_scale.value_or(1.0f);
            }
            return defaults;
        },
        metadata);
}

// The STFT treats a framing whose hop or window does not fit its FFT as a broken invariant and stops the
// program. Such a file parses, so it is refused here, while a status can still be returned.
Status check_framing(const zavmodel::StftConfig& stft) {
    if (stft.fft_size == 0 || stft.hop_size == 0 || stft.hop_size > stft.fft_size || stft.window_size == 0 ||
        stft.window_size > stft.fft_size) {
        return Error{ErrorKind::ModelTypeUnsupported, "model framing needs 1 <= hop, window <= fft_size"};
    }
    return Ok{};
}

// Refuses `audio` for a frame count the configuration does not accept: a mis-sized call must never pass
// stale or unprocessed audio on.
RealtimeStatus mismatch(std::span<float> audio) {
    std::fill(audio.begin(), audio.end(), 0.0f);
    return ErrorKind::AudioConfigMismatch;
}

}  // namespace

Result<ProcessorCore> ProcessorCore::create(Ref<SharedModel> model) {
    // Whatever keeps the runner from being built (a network this build lacks, records that do not fit,
    // arenas that cannot be made) means the model cannot drive a processor.
    auto runner = build_runner(model);
    if (!runner) return Error{ErrorKind::ModelTypeUnsupported, std::move(runner).error().message};
    return create(std::move(model), std::move(runner).value());
}

Result<ProcessorCore> ProcessorCore::create(Ref<SharedModel> model, std::unique_ptr<Runner> runner) {
    ZAV_CHECK(model && runner, "a processor needs a model and a runner");
    const RunnerKind kind = runner->kind();
    // Analysis and enrollment runners feed the analysis pair, never a processing loop.
    if (kind == RunnerKind::Analyzer || kind == RunnerKind::Enrollment) {
        return Error{ErrorKind::ModelTypeUnsupported, "this runner kind cannot drive a processor"};
    }
    if (Status framing = check_framing(model->stft_config()); !framing) return std::move(framing).error();
    ProcessorCore core(std::move(model), std::move(runner));
    // The detector and the gated mixer stop the program on a hop without a probability, so a model
    // whose network never produces one (Passthrough or FastEnhancer with dynamic mixing settings) is
    // refused while a status can still be returned.
    if (core.pipeline_.needs_speech_probability() && !core.runner_->produces_speech_probability()) {
        return Error{
            ErrorKind::ModelTypeUnsupported,
            "the model's mixing or detection needs a speech probability its network does not produce"};
    }
    return core;
}

ProcessorCore::ProcessorCore(Ref<SharedModel> model, std::unique_ptr<Runner> runner)
    : model_(std::move(model)),
      pipeline_(pipeline_settings(model_->container().metadata)),
      runner_(std::move(runner)),
      configured_block_size_(static_cast<std::size_t>(model_->stft_config().hop_size)),
      audio_delay_(pipeline_.pipeline_delay()),
      sample_rate_(model_->optimal_sample_rate()) {
    const LevelDefaults defaults = level_defaults(model_->container().metadata);
    level_scale_ = defaults.scale;
    shared_ = Ref<ProcessorShared>::make(audio_delay_, defaults.level);
}

Status ProcessorCore::register_metrics(const std::optional<telemetry::OtelSettings>& otel, bool vad) {
    auto registration = telemetry::MetricsRegistration::create(otel, runner_->model_id(), vad,
                                                               telemetry::process_environment());
    if (!registration) return std::move(registration).error();
    metrics_ = std::move(registration).value();
    return Ok{};
}

Status ProcessorCore::initialize(const AudioConfig& config) {
    initialized_ = false;
    const zavmodel::StftConfig& stft = model_->stft_config();
    auto adapter = BlockAdapter::configure(config, static_cast<std::size_t>(stft.hop_size), stft.sample_rate);
    if (!adapter) return std::move(adapter).error();
    adapter_.emplace(std::move(adapter).value());
    pipeline_.initialize(config.sample_rate, adapter_->buffering_latency());
    ZAV_CHECK(pipeline_.hop_size() == adapter_->hop(), "the pipeline hop must match the block adapter hop");
    runner_->reset();
    audio_delay_ = adapter_->buffering_latency() + pipeline_.pipeline_delay();
    shared_->set_audio_delay(audio_delay_);
    // The speech counter keeps meaning the same duration across a rate change.
    speech_samples_ = rescale_frames(speech_samples_, sample_rate_, config.sample_rate);
    sample_rate_ = config.sample_rate;
    configured_block_size_ = config.block_size;
    initialized_ = true;
    return Ok{};
}

RealtimeStatus ProcessorCore::process(std::span<float> audio) {
    if (!initialized_) return ErrorKind::NotInitialized;
    const bool metrics = metrics_ && metrics_->enabled();
    const telemetry::Clock::time_point start =
        metrics ? telemetry::Clock::now() : telemetry::Clock::time_point{};
    const bool detects = runner_->kind() == RunnerKind::Vad;
    const bool has_detector = pipeline_.vad_detector() != nullptr;
    // Only a Vad model's metadata gives the pipeline a detector; a voice-activity runner without one has
    // nothing to hand its probabilities to.
    if (detects && !has_detector) return ErrorKind::Internal;
    measurements_ = HopMeasurements{};
    const float level = shared_->enhancement_level();
    const bool bypass = shared_->bypass();
    const float effective_level = bypass ? 0.0f : level * level_scale_;
    // Parameter changes take effect at a call boundary, never within a call.
    pipeline_.update_vad_parameters();
    // A detector decides every hop: bypass and level concern enhancement only.
    const bool run = has_detector || (!detects && effective_level > 0.0f);

    if (shared_->take_reset_request()) {
        adapter_->reset();
        pipeline_.reset_delay_line();
        runner_->reset();
        pipeline_.reset();
    } else if (!run && model_ran_) {
        // The model starts from a clean state after every stretch it did not run.
        runner_->reset();
        pipeline_.reset();
        model_ran_ = false;
    }

    BlockAdapter& adapter = *adapter_;
    if (!adapter.accepts(audio.size())) return mismatch(audio);
    if (!adapter.push_input(audio)) return mismatch(audio);
    const MixInputs inputs{
        .measurements_enabled = true,
        .snr_speech_threshold = metrics_ ? metrics_->settings().snr_speech_threshold : kSnrSpeechThreshold,
        .level = level,
        .effective_level = effective_level,
    };
    for (std::span<float> hop = adapter.next_hop(); !hop.empty(); hop = adapter.next_hop()) {
        if (detects) {
            model_ran_ = true;
            pipeline_.detect_hop(hop, *runner_, inputs, measurements_);
        } else if (run) {
            model_ran_ = true;
            pipeline_.process_hop(hop, *runner_, inputs, measurements_);
        } else {
            pipeline_.bypass_hop(hop);
        }
        if (!adapter.push_output(hop)) return mismatch(audio);
    }
    if (!adapter.pop_output(audio)) return mismatch(audio);
    speech_samples_ += measurements_.speech_samples;
    if (metrics) {
        metrics_->record(telemetry::CallMeasurements{
            .start = start,
            .sample_rate = sample_rate_,
            .block_size = configured_block_size_,
            .audio_delay = audio_delay_,
            .enhancement_level = level,
            .bypass = bypass,
            .speech_duration_ms = sample_rate_ == 0 ? 0 : speech_samples_ * 1000 / sample_rate_,
            .input_clipping_samples = measurements_.input_clipping_samples,
            .output_clipping_samples = measurements_.output_clipping_samples,
            .signal_energy = measurements_.signal_energy,
            .noise_energy = measurements_.noise_energy,
        });
    }
    return {};
}

}  // namespace zav
