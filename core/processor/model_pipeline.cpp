/*
 * Turns model metadata into PipelineSettings and runs one model hop at a time through a fixed
 * order of steps. The hop is analysed into a spectrum, then turned into the delayed dry signal in
 * place. The runner then turns the spectrum into an optional probability, and the front end
 * synthesises the wet signal into wet_. Optional energy and clipping measurements follow, and the
 * two signals are then mixed. initialize must run before process_hop, since it builds the delay
 * line and, when the settings carry dynamic mixing, the gated mixer. reset clears the mixer and
 * routing state but leaves the delay line to reset_delay_line.
 */
#include "core/processor/model_pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <variant>

#include "libs/base/check.h"

namespace zav {

namespace {

// Only Symmetric maps to kSymmetric; every other symmetry becomes periodic.
dsp::StftSettings stft_settings(const zavmodel::StftConfig& config) {
    return dsp::StftSettings{
        .sample_rate = config.sample_rate,
        .fft_size = static_cast<std::size_t>(config.fft_size),
        .window_size = static_cast<std::size_t>(config.window_size),
        .hop_size = static_cast<std::size_t>(config.hop_size),
        .window_symmetry = config.window_symmetry == zavmodel::WindowSymmetry::Symmetric
                               ? dsp::WindowSymmetry::kSymmetric
                               : dsp::WindowSymmetry::kPeriodic,
    };
}

DynamicMixingConfig dynamic_mixing(const zavmodel::DynamicOaConfig& config) {
    return DynamicMixingConfig{
        .smoothing_time = config.smoothing_time.to_seconds(),
        .min_speech_duration = config.min_speech_duration.to_seconds(),
        .speech_hold_duration = config.speech_hold_duration.to_seconds(),
        .vad_threshold_low_clip = config.vad_threshold_low_clip,
        .vad_threshold_max = config.vad_threshold_max,
        .max_dry_wet = config.max_dry_wet,
        .routing_vad_threshold = config.routing_vad_threshold,
        .routing_min_duration = config.routing_min_duration.to_seconds(),
    };
}

// Without dynamic mixing, routing is built with threshold 0, limit 0 and disabled. Otherwise, for
// example, 0.5 s at 16000 Hz with a hop of 160 rounds to a limit of 50 hops.
SmartRouting make_routing(const PipelineSettings& settings, const MixerSwitches& switches) {
    if (!settings.dynamic_mixing) return SmartRouting(0.0f, 0, false);
    const DynamicMixingConfig& mixing = *settings.dynamic_mixing;
    // The routing limit counts model hops, so it is fixed at the model's own rate.
    const uint32_t limit =
        round_to_u32_saturating(mixing.routing_min_duration * static_cast<float>(settings.stft.sample_rate) /
                                static_cast<float>(settings.stft.hop_size));
    return SmartRouting(mixing.routing_vad_threshold, limit, !switches.smart_routing_disabled);
}

// For 10 samples, whole is 8: samples 0 to 7 go to the lanes and samples 8 and 9 to the tail sum.
// An empty span gives 0.
float energy(std::span<const float> samples) {
    // Eight running sums kept apart: they fill vector registers and do not wait for one another, where
    // a single sum makes every addition wait for the one before.
    constexpr std::size_t kLanes = 8;
    std::array<float, kLanes> lanes{};
    const std::size_t whole = samples.size() - samples.size() % kLanes;
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane)
            lanes[lane] += samples[i + lane] * samples[i + lane];
    }
    float sum = 0.0f;
    for (std::size_t i = whole; i < samples.size(); ++i) sum += samples[i] * samples[i];
    for (const float lane : lanes) sum += lane;
    return sum;
}

}  // namespace

// Enhancement48k metadata always uses the fixed kEnhancement48kStftConfig. Look-ahead comes only
// from the Enhancement, TSE and Vad types, and dynamic mixing only when dynamic_oa is present. The
// delay is zero-latency for the Vad, Analysis and Enrollment types.
PipelineSettings pipeline_settings(const zavmodel::ModelMetadata& metadata) {
    using namespace zavmodel;
    return std::visit(
        [](const auto& typed) {
            using Metadata = std::decay_t<decltype(typed)>;
            PipelineSettings settings;
            if constexpr (std::is_same_v<Metadata, Enhancement48kMetadata>) {
                settings.stft = stft_settings(kEnhancement48kStftConfig);
            } else {
                settings.stft = stft_settings(typed.stft);
            }
            if constexpr (std::is_same_v<Metadata, EnhancementMetadata> ||
                          std::is_same_v<Metadata, TseEnhancementMetadata> ||
                          std::is_same_v<Metadata, VadMetadata>) {
                settings.lookahead_frames = static_cast<std::size_t>(typed.lookahead_frames);
            }
            if constexpr (std::is_same_v<Metadata, EnhancementMetadata> ||
                          std::is_same_v<Metadata, TseEnhancementMetadata>) {
                if (typed.dynamic_oa) settings.dynamic_mixing = dynamic_mixing(*typed.dynamic_oa);
            }
            if constexpr (std::is_same_v<Metadata, VadMetadata>) {
                settings.vad = dsp::VadDefaults{
                    .speech_hold_duration = typed.vad.speech_hold_duration.to_seconds(),
                    .minimum_speech_duration = typed.vad.minimum_speech_duration.to_seconds(),
                    .sensitivity = typed.vad.sensitivity,
                };
            }
            settings.zero_latency_delay = std::is_same_v<Metadata, VadMetadata> ||
                                          std::is_same_v<Metadata, AnalysisMetadata> ||
                                          std::is_same_v<Metadata, EnrollmentMetadata>;
            return settings;
        },
        metadata);
}

// make_routing reads the members settings_ and switches_, so both must be declared before routing_
// in the class. The switches are read from the environment here, once per pipeline.
ModelPipeline::ModelPipeline(const PipelineSettings& settings)
    : settings_(settings),
      switches_(read_mixer_switches()),
      wet_(settings.stft.hop_size, 0.0f),
      routing_(make_routing(settings_, switches_)) {}

void ModelPipeline::initialize(uint32_t rate, std::size_t hop, std::size_t delay,
                               std::size_t buffering_latency) {
    // The first argument is 3 × hop + buffering_latency + delay, for example 640 for hop 160,
    // latency 0 and delay 160. The delay itself is forced to 0 for zero-latency model types.
    delay_line_.emplace(3 * hop + buffering_latency + delay, settings_.zero_latency_delay ? 0 : delay);
    wet_.assign(hop, 0.0f);
    // The gated mixer is rebuilt on every initialize, rereading the override variables at the new
    // rate and hop.
    if (settings_.dynamic_mixing) gated_.emplace(apply_mixer_overrides(*settings_.dynamic_mixing), rate, hop);
}

void ModelPipeline::process_hop(std::span<float> hop, StreamFrontEnd& front_end, StreamingRunner& runner,
                                const MixInputs& inputs, HopMeasurements& measurements) {
    // Input clipping must be counted here, before the delay line overwrites the hop.
    if (inputs.measurements_enabled) measurements.input_clipping_samples += count_clipping(hop);
    ZAV_CHECK(hop.size() == wet_.size(), "input must be exactly hop_size");
    // The spectrum is taken before the delay line turns the hop into the dry signal in place.
    const std::span<std::complex<float>> spectrum = front_end.analyze(hop);
    // From here on the hop holds the delayed dry signal, which the measurements and the mix use.
    bypass_hop(hop);
    const std::optional<float> probability = runner.process(spectrum);
    front_end.synthesize(wet_);
    if (inputs.measurements_enabled) {
        ZAV_CHECK(wet_.size() == hop.size(), "signal and input_mixture must have the same length");
        const float wet_energy = energy(wet_);
        const float dry_energy = energy(hop);
        // The threshold compares mean wet power per sample: for example, a wet energy of 1.6 over
        // 160 samples gives 0.01. The noise term is clamped at 0 when the wet signal is louder
        // than the dry one.
        if (inputs.snr_speech_threshold <= wet_energy / static_cast<float>(wet_.size())) {
            measurements.signal_energy += wet_energy;
            measurements.noise_energy += std::max(dry_energy - wet_energy, 0.0f);
        }
    }
    mix(hop, probability, inputs);
    // Output clipping is counted on wet_ after mixing.
    if (inputs.measurements_enabled) measurements.output_clipping_samples += count_clipping(wet_);
}

void ModelPipeline::mix(std::span<float> hop, std::optional<float> probability, const MixInputs& inputs) {
    // Without a gated mixer, or with postprocessing skipped, the mix is linear at the effective
    // level and needs no probability.
    if (!gated_ || switches_.skip_postprocessing) {
        mix_linear(wet_, hop, inputs.effective_level);
        return;
    }
    ZAV_CHECK(probability.has_value(), "Model should have a VAD output");
    const bool routed = routing_.route(*probability);
    // Parameters follow the level on every hop, even while routed, so they are current when gating
    // starts.
    gated_->update_parameters(inputs.level);
    if (routed) {
        // Until the model has shown sustained speech the output is an even blend, ungated.
        mix_linear(wet_, hop, 0.5f);
        return;
    }
    // decide runs only on unrouted hops, so the gated decision does not advance while routing
    // holds the even blend.
    gated_->decide(*probability);
    gated_->mix(wet_, hop);
}

void ModelPipeline::bypass_hop(std::span<float> hop) {
    // This check fires if process_hop is reached before initialize.
    ZAV_CHECK(delay_line_.has_value(), "the pipeline must be initialized before processing");
    delay_line_->process(hop);
}

// The delay line keeps its contents here; only reset_delay_line clears it.
void ModelPipeline::reset() {
    if (gated_) gated_->reset();
    routing_.reset();
}

void ModelPipeline::reset_delay_line() {
    // This is a no-op before the first initialize.
    if (delay_line_) delay_line_->reset();
}

}  // namespace zav
