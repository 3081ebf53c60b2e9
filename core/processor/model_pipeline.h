#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/dsp/processors/vad/vad_detector.h"
#include "core/dsp/ringbuffer/delay_line.h"
#include "core/dsp/stft/virtual_rate.h"
#include "core/processor/hop_measurements.h"
#include "core/processor/mixer_environment.h"
#include "core/processor/output_mixer.h"
#include "core/processor/stream_front_end.h"
#include "libs/model-runner/runner.h"
#include "libs/zavmodel/metadata.h"

namespace zav {

// What the stream handles take from a model: framing, look-ahead, the optional dynamic mixing settings
// and, for voice-activity models, the detector defaults.
struct PipelineSettings {
    dsp::StftSettings stft{};
    std::size_t lookahead_frames = 0;
    std::optional<DynamicMixingConfig> dynamic_mixing;
    // Present for Vad models: the defaults of the model's VadConfig, from which the detector is built.
    std::optional<dsp::VadDefaults> vad;
    // Voice-activity, analysis and enrollment models pass no audio on, so their dry path is not delayed.
    bool zero_latency_delay = false;

    // The front end's part.
    FrontEndSettings front_end() const { return {stft, lookahead_frames}; }
};

// The pipeline settings a model's metadata implies (Enhancement48k: fixed 48 kHz framing, no look-ahead,
// no dynamic mixing).
PipelineSettings pipeline_settings(const zavmodel::ModelMetadata& metadata);

// Per-hop inputs from the processor.
struct MixInputs {
    bool measurements_enabled = false;  // fill HopMeasurements (only metrics read them)
    float snr_speech_threshold = 0.0f;  // mean wet power from which a hop counts in the SNR sums
    float level = 1.0f;                 // the EnhancementLevel parameter as set
    float effective_level = 1.0f;       // 0 when bypassed, else level × the model's level scale
};

// Turns one hop of caller audio into one hop of output, with the STFT of the processor's front end:
//
//   hop ──analyze──► model spectrum ──runner──► model spectrum ──synthesize──► wet ─┐
//    └──────────────── delay line (P samples, in place) ─────────────► dry ──mix──┴─► hop
//
// P = (N − E) + look-ahead × E is the model's algorithmic delay at the caller's rate, so the dry copy
// lines up with the synthesized hop. Bypassed hops take only the delay line, so enhanced and bypassed
// audio stay aligned. The mix is linear in the effective level, or gated (with a smart routing phase
// first) for models with dynamic mixing settings. Construction and initialize allocate; process_hop,
// bypass_hop and reset do not.
class ModelPipeline {
  public:
    // A pipeline at the model's own rate (no delay line until initialize). Reads the two switch variables
    // ZAV_DISABLE_SMART_MIXER_ROUTING and ZAV_SKIP_MODEL_POSTPROCESSING.
    explicit ModelPipeline(const PipelineSettings& settings);

    // Rebuilds everything for caller rate `rate`, hop `hop`, algorithmic delay `delay` (P) and buffering
    // latency `buffering_latency`: delay line (capacity 3E + D + P), wet buffer, and the gated mixer with
    // the ZAV_SMOOTH_MIXER_* overrides.
    void initialize(uint32_t rate, std::size_t hop, std::size_t delay, std::size_t buffering_latency);
    // Enhances one hop of hop_size() samples in place with `front_end`'s STFT and `runner`, adding to
    // `measurements`.
    void process_hop(std::span<float> hop, StreamFrontEnd& front_end, StreamingRunner& runner,
                     const MixInputs& inputs, HopMeasurements& measurements);
    // Passes one hop through the delay line only.
    void bypass_hop(std::span<float> hop);
    // Clears the mixer decisions and gain, and the routing phase. Leaves the delay line.
    void reset();
    // Refills the delay line with its delay's worth of zeros.
    void reset_delay_line();

    // E, the hop at the current rate.
    std::size_t hop_size() const { return wet_.size(); }
    // The gated mixer, when the model has one and initialize has run.
    const GatedMixer* gated_mixer() const { return gated_ ? &*gated_ : nullptr; }
    // The routing phase ahead of the gated mixer.
    const SmartRouting& routing() const { return routing_; }
    // Whether the gated mixer is bypassed in favour of the linear mix.
    bool skips_postprocessing() const { return switches_.skip_postprocessing; }
    // Whether every hop needs a speech probability from the runner: for the gated mixer, unless
    // ZAV_SKIP_MODEL_POSTPROCESSING replaces it by the linear mix.
    bool needs_speech_probability() const {
        return settings_.dynamic_mixing.has_value() && !switches_.skip_postprocessing;
    }

  private:
    void mix(std::span<float> hop, std::optional<float> probability, const MixInputs& inputs);

    PipelineSettings settings_;
    MixerSwitches switches_;
    std::optional<dsp::DelayLine> delay_line_;
    std::vector<float> wet_;
    std::optional<GatedMixer> gated_;
    SmartRouting routing_;
};

}  // namespace zav
