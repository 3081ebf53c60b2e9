#include "core/processor/model_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/processor/tests/scoped_env.h"
#include "core/processor/tests/scripted_runner.h"
#include "core/processor/tests/test_models.h"
#include "tests/support/allocation_counter.h"

namespace zav {
namespace {

using testing::ScopedEnv;
using testing::ScriptedRunner;

constexpr const char* kMixerVariables[] = {
    "ZAV_DISABLE_SMART_MIXER_ROUTING",
    "ZAV_SKIP_MODEL_POSTPROCESSING",
    "ZAV_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP",
    "ZAV_SMOOTH_MIXER_VAD_THRESHOLD_MAX",
    "ZAV_SMOOTH_MIXER_MAX_DRY_WET",
    "ZAV_SMOOTH_MIXER_SMOOTHING_TIME",
};

// Every test starts from an environment without mixer variables, whatever the caller's shell holds.
class ModelPipelineTest : public ::testing::Test {
  protected:
    ModelPipelineTest() {
        for (const char* name : kMixerVariables)
            cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }

  private:
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// The mixing settings of the gated cases: routing latches on the 5th hop above 0.5, 2 consecutive speech
// hops open the gate, 480 smoothing samples at 48 kHz, wet share 0.8 at level 1.
DynamicMixingConfig mixing() {
    return zav::testing::hand_checked_mixing();
}

PipelineSettings settings(std::optional<DynamicMixingConfig> dynamic = std::nullopt,
                          std::size_t lookahead = 0, bool zero_latency = false) {
    PipelineSettings s;
    s.stft = dsp::StftSettings{48000, 960, 960, 480, dsp::WindowSymmetry::kPeriodic};
    s.lookahead_frames = lookahead;
    s.dynamic_mixing = dynamic;
    s.zero_latency_delay = zero_latency;
    return s;
}

std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-amplitude, amplitude);
    std::vector<float> out(count);
    for (float& x : out) x = sample(random);
    return out;
}

// x delayed by `delay` samples (zeros first).
double delayed(const std::vector<float>& x, std::size_t n, std::size_t delay) {
    return n < delay ? 0.0 : double{x[n - delay]};
}

// Runs `input` (a whole number of hops) through process_hop; returns the output.
std::vector<float> run(ModelPipeline& pipeline, StreamingRunner& runner, const std::vector<float>& input,
                       const MixInputs& inputs, HopMeasurements* measurements = nullptr) {
    HopMeasurements scratch;
    std::vector<float> out = input;
    const std::size_t hop = pipeline.hop_size();
    for (std::size_t start = 0; start + hop <= out.size(); start += hop) {
        pipeline.process_hop(std::span<float>(out).subspan(start, hop), runner, inputs,
                             measurements ? *measurements : scratch);
    }
    return out;
}

MixInputs level_inputs(float level) {
    return MixInputs{.level = level, .effective_level = level};
}

TEST_F(ModelPipelineTest, SettingsFollowTheModelMetadata) {
    zavmodel::StftConfig stft16{
        16000, 320, 256, zavmodel::WindowType::Hann, zavmodel::WindowSymmetry::Symmetric, 160};
    zavmodel::DynamicOaConfig oa;
    oa.smoothing_time = {0, 10'000'000};
    oa.speech_hold_duration = {1, 500'000'000};
    oa.max_dry_wet = 0.8f;
    zavmodel::EnhancementMetadata enhancement{.stft = stft16, .lookahead_frames = 2, .dynamic_oa = oa};
    zavmodel::VadMetadata vad{.stft = stft16,
                              .lookahead_frames = 1,
                              .vad = {.sensitivity = 0.7f,
                                      .minimum_speech_duration = {0, 250'000'000},
                                      .speech_hold_duration = {1, 500'000'000}}};
    zavmodel::AnalysisMetadata analysis{.stft = stft16};
    struct Case {
        const char* name;
        zavmodel::ModelMetadata metadata;
        std::size_t fft, window, hop;
        uint32_t rate;
        std::size_t lookahead;
        bool dynamic, zero_latency;
    };
    const Case cases[] = {
        {"Enhancement48k", zavmodel::Enhancement48kMetadata{}, 960, 960, 480, 48000, 0, false, false},
        {"Enhancement", enhancement, 320, 256, 160, 16000, 2, true, false},
        {"Vad", vad, 320, 256, 160, 16000, 1, false, true},
        {"Analysis", analysis, 320, 256, 160, 16000, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PipelineSettings s = pipeline_settings(c.metadata);
        EXPECT_EQ(s.stft.fft_size, c.fft);
        EXPECT_EQ(s.stft.window_size, c.window);
        EXPECT_EQ(s.stft.hop_size, c.hop);
        EXPECT_EQ(s.stft.sample_rate, c.rate);
        EXPECT_EQ(s.lookahead_frames, c.lookahead);
        EXPECT_EQ(s.dynamic_mixing.has_value(), c.dynamic);
        EXPECT_EQ(s.zero_latency_delay, c.zero_latency);
        EXPECT_EQ(s.vad.has_value(), std::string(c.name) == "Vad");
    }
    const PipelineSettings v = pipeline_settings(vad);
    EXPECT_EQ(v.vad->sensitivity, 0.7f);
    EXPECT_FLOAT_EQ(v.vad->minimum_speech_duration, 0.25f);
    EXPECT_FLOAT_EQ(v.vad->speech_hold_duration, 1.5f);
    const PipelineSettings s = pipeline_settings(enhancement);
    EXPECT_EQ(s.stft.window_symmetry, dsp::WindowSymmetry::kSymmetric);
    EXPECT_FLOAT_EQ(s.dynamic_mixing->smoothing_time, 0.01f);
    EXPECT_FLOAT_EQ(s.dynamic_mixing->speech_hold_duration, 1.5f);
    EXPECT_EQ(s.dynamic_mixing->max_dry_wet, 0.8f);
}

TEST_F(ModelPipelineTest, DelayIsFrameMinusHopPlusLookahead) {
    struct Case {
        uint32_t rate;
        std::size_t lookahead;
        std::size_t delay;
    };
    const Case cases[] = {
        {48000, 0, 480}, {48000, 2, 1440}, {16000, 0, 160}, {16000, 2, 480},
        {44100, 0, 441}, {22050, 0, 221},  {22050, 1, 441}, {96000, 0, 960},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, look-ahead " + std::to_string(c.lookahead));
        ModelPipeline pipeline(settings(std::nullopt, c.lookahead));
        pipeline.initialize(c.rate, 0);
        EXPECT_EQ(pipeline.pipeline_delay(), c.delay);
    }
}

TEST_F(ModelPipelineTest, LinearMixBlendsWetWithTheAlignedDry) {
    // The scripted runner scales every bin by 0.25, so wet = 0.25 × the input delayed by P and the
    // output must be (0.25 L + 1 − L) × the delayed input.
    for (const uint32_t rate : {48000u, 16000u, 22050u}) {
        for (const float level : {1.0f, 0.3f, 0.0f}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, level " + std::to_string(level));
            ModelPipeline pipeline(settings());
            pipeline.initialize(rate, 0);
            ScriptedRunner runner(0.25f, {});
            const std::size_t hop = pipeline.hop_size();
            const std::vector<float> input = noise(hop * 40, 0.5f, 11);
            const std::vector<float> out = run(pipeline, runner, input, level_inputs(level));
            const double factor = 0.25 * level + (1.0 - level);
            for (std::size_t n = 0; n < out.size(); ++n) {
                ASSERT_NEAR(out[n], factor * delayed(input, n, pipeline.pipeline_delay()), 2e-6)
                    << "sample " << n;
            }
        }
    }
}

TEST_F(ModelPipelineTest, BypassHopOnlyDelays) {
    for (const bool zero_latency : {false, true}) {
        SCOPED_TRACE(zero_latency ? "zero-latency delay" : "pipeline delay");
        ModelPipeline pipeline(settings(std::nullopt, 2, zero_latency));
        pipeline.initialize(48000, 448);
        const std::size_t delay = zero_latency ? 0 : pipeline.pipeline_delay();
        const std::vector<float> input = noise(480 * 10, 1.0f, 5);
        std::vector<float> out = input;
        for (std::size_t start = 0; start < out.size(); start += 480) {
            pipeline.bypass_hop(std::span<float>(out).subspan(start, 480));
        }
        for (std::size_t n = 0; n < out.size(); ++n)
            ASSERT_EQ(out[n], delayed(input, n, delay)) << "sample " << n;
    }
}

// Runs hop after hop, calling `check(hop_index, n, output, dry)` for every sample, dry being the input
// delayed by the pipeline delay.
template <class Check>
void run_gated(ModelPipeline& pipeline, StreamingRunner& runner, std::size_t hops, float level, Check check) {
    const std::size_t hop = pipeline.hop_size();
    const std::vector<float> input = noise(hop * hops, 0.5f, 17);
    const std::vector<float> out = run(pipeline, runner, input, level_inputs(level));
    for (std::size_t n = 0; n < out.size(); ++n)
        check(n / hop, n % hop, out[n], delayed(input, n, pipeline.pipeline_delay()));
}

TEST_F(ModelPipelineTest, RoutingMixesEvenlyThenTheGateFadesIn) {
    ModelPipeline pipeline(settings(mixing()));
    pipeline.initialize(48000, 0);
    ScriptedRunner runner(0.25f, {0.9f});
    const double c = std::pow(0.01, 1.0 / 480.0);
    run_gated(pipeline, runner, 8, 1.0f, [&](std::size_t hop, std::size_t k, float out, double dry) {
        double expected;
        if (hop < 4) {
            expected = 0.5 * 0.25 * dry + 0.5 * dry;  // routed: 4 hops above 0.5 do not exceed the limit of 4
        } else if (hop == 4) {
            expected = 0.0;  // gate takes over at gain 0; one speech hop of the two needed
        } else if (hop == 5) {
            const double gain = k + 1 < 480 ? 1.0 - std::pow(c, k + 1.0) : 1.0;
            expected = gain * (0.8 * 0.25 + 0.2) * dry;
        } else {
            expected = (0.8 * 0.25 + 0.2) * dry;
        }
        ASSERT_NEAR(out, expected, 1e-5) << "hop " << hop << " sample " << k;
    });
    EXPECT_TRUE(pipeline.routing().latched());
}

TEST_F(ModelPipelineTest, RoutingCounterRestartsWhenTheProbabilityFalls) {
    ModelPipeline pipeline(settings(mixing()));
    pipeline.initialize(48000, 0);
    // Three above, one at the threshold (not above), four above: still routed; the fifth above latches.
    ScriptedRunner runner(0.25f, {0.9f, 0.9f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f});
    const bool latched_after[] = {false, false, false, false, false, false, false, false, true};
    const std::vector<float> input = noise(480 * 9, 0.5f, 23);
    std::vector<float> out = input;
    for (std::size_t hop = 0; hop < 9; ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop + 1));
        HopMeasurements measurements;
        pipeline.process_hop(std::span<float>(out).subspan(hop * 480, 480), runner, level_inputs(1.0f),
                             measurements);
        EXPECT_EQ(pipeline.routing().latched(), latched_after[hop]);
        for (std::size_t k = 0; k < 480; ++k) {
            const std::size_t n = hop * 480 + k;
            const double expected = latched_after[hop] ? 0.0 : 0.625 * delayed(input, n, 480);
            ASSERT_NEAR(out[n], expected, 1e-5) << "sample " << k;
        }
    }
}

TEST_F(ModelPipelineTest, DisabledRoutingGatesFromTheFirstHop) {
    const ScopedEnv disable("ZAV_DISABLE_SMART_MIXER_ROUTING", "");
    ModelPipeline pipeline(settings(mixing()));
    pipeline.initialize(48000, 0);
    ScriptedRunner runner(0.25f, {0.9f});
    const double c = std::pow(0.01, 1.0 / 480.0);
    run_gated(pipeline, runner, 3, 1.0f, [&](std::size_t hop, std::size_t k, float out, double dry) {
        const double gain = hop == 0   ? 0.0
                            : hop == 1 ? (k + 1 < 480 ? 1.0 - std::pow(c, k + 1.0) : 1.0)
                                       : 1.0;
        ASSERT_NEAR(out, gain * 0.4 * dry, 1e-5) << "hop " << hop << " sample " << k;
    });
    EXPECT_FALSE(pipeline.routing().latched());
}

TEST_F(ModelPipelineTest, SkipPostprocessingUsesTheLinearMix) {
    for (const char* value : {"", "1"}) {
        SCOPED_TRACE(std::string("value \"") + value + "\"");
        const ScopedEnv skip("ZAV_SKIP_MODEL_POSTPROCESSING", value);
        ModelPipeline pipeline(settings(mixing()));
        pipeline.initialize(48000, 0);
        EXPECT_TRUE(pipeline.skips_postprocessing());
        ScriptedRunner runner(0.25f, {0.9f});
        run_gated(pipeline, runner, 6, 0.6f, [&](std::size_t hop, std::size_t k, float out, double dry) {
            ASSERT_NEAR(out, (0.6 * 0.25 + 0.4) * dry, 1e-5) << "hop " << hop << " sample " << k;
        });
    }
}

TEST_F(ModelPipelineTest, MixerOverridesAreReadAtEveryInitialization) {
    const ScopedEnv disable("ZAV_DISABLE_SMART_MIXER_ROUTING", "1");
    ModelPipeline pipeline(settings(mixing()));
    {
        const ScopedEnv wet("ZAV_SMOOTH_MIXER_MAX_DRY_WET", "0.5");
        const ScopedEnv smoothing("ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "0");
        pipeline.initialize(48000, 0);
    }
    ASSERT_NE(pipeline.gated_mixer(), nullptr);
    EXPECT_EQ(pipeline.gated_mixer()->smoothing_samples(), 0);
    ScriptedRunner runner(0.25f, {0.9f});
    // Instant gate: silent for the first hop (one speech hop of two), then the full blend at once.
    run_gated(pipeline, runner, 3, 1.0f, [&](std::size_t hop, std::size_t k, float out, double dry) {
        ASSERT_NEAR(out, hop == 0 ? 0.0 : (0.5 * 0.25 + 0.5) * dry, 1e-5) << "hop " << hop << " sample " << k;
    });
    // The variables are gone: the next initialization takes the model's values again.
    pipeline.initialize(48000, 0);
    EXPECT_EQ(pipeline.gated_mixer()->smoothing_samples(), 480);
    EXPECT_EQ(pipeline.gated_mixer()->wet_share(), 0.8f);
    {
        const ScopedEnv smoothing("ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "-1");
        pipeline.initialize(16000, 0);
    }
    EXPECT_EQ(pipeline.gated_mixer()->smoothing_samples(), 160);  // unusable value ignored
}

TEST_F(ModelPipelineTest, ResetClearsMixerAndRoutingButNotTheDelayLine) {
    ModelPipeline pipeline(settings(mixing()));
    pipeline.initialize(48000, 0);
    ScriptedRunner runner(0.25f, {0.9f});
    const std::vector<float> input = noise(480 * 8, 0.5f, 29);
    const std::vector<float> out = run(pipeline, runner, input, level_inputs(1.0f));
    ASSERT_TRUE(pipeline.routing().latched());
    ASSERT_GT(pipeline.gated_mixer()->gain(), 0.9f);
    pipeline.reset();
    EXPECT_FALSE(pipeline.routing().latched());
    EXPECT_EQ(pipeline.routing().counter(), 0u);
    EXPECT_EQ(pipeline.gated_mixer()->gain(), 0.0f);
    EXPECT_FALSE(pipeline.gated_mixer()->speech());
    // The delay line still holds the last 480 input samples.
    std::vector<float> hop(480, 0.0f);
    pipeline.bypass_hop(hop);
    for (std::size_t k = 0; k < 480; ++k) ASSERT_EQ(hop[k], input[input.size() - 480 + k]);
    pipeline.reset_delay_line();
    std::vector<float> after(480, 1.0f);
    pipeline.bypass_hop(after);
    for (const float x : after) ASSERT_EQ(x, 0.0f);
}

TEST_F(ModelPipelineTest, MeasuresClippingAndSpeechEnergies) {
    ModelPipeline pipeline(settings());
    pipeline.initialize(48000, 0);
    ScriptedRunner runner(0.25f, {});
    // Hops alternate loud and quiet; a few loud samples clip at the input and, after the 0.25 scaling,
    // some stay far above 1 at the output.
    const std::size_t hops = 12;
    std::vector<float> input = noise(480 * hops, 0.5f, 31);
    for (std::size_t hop = 1; hop < hops; hop += 2) {
        for (std::size_t k = 0; k < 480; ++k) input[hop * 480 + k] *= 0.002f;
    }
    const std::pair<std::size_t, float> loud[] = {
        {100, 1.0f}, {101, -1.0f}, {102, 6.0f}, {103, -8.0f}, {2000, 12.0f}};
    for (const auto& [n, value] : loud) input[n] = value;
    const MixInputs inputs{
        .measurements_enabled = true, .snr_speech_threshold = 1e-4f, .level = 1.0f, .effective_level = 1.0f};
    HopMeasurements measurements;
    run(pipeline, runner, input, inputs, &measurements);

    EXPECT_EQ(measurements.input_clipping_samples, 5u);
    EXPECT_EQ(measurements.output_clipping_samples, 3u);  // 0.25 × {6, −8, 12}
    double signal = 0.0, noise_energy = 0.0;
    for (std::size_t hop = 0; hop < hops; ++hop) {
        double wet = 0.0, dry = 0.0;
        for (std::size_t k = 0; k < 480; ++k) {
            const double d = delayed(input, hop * 480 + k, 480);
            dry += d * d;
            wet += 0.0625 * d * d;
        }
        if (wet / 480.0 >= 1e-4) {
            signal += wet;
            noise_energy += std::max(dry - wet, 0.0);
        }
    }
    ASSERT_GT(signal, 0.0);
    EXPECT_NEAR(measurements.signal_energy, signal, 1e-4 * signal);
    EXPECT_NEAR(measurements.noise_energy, noise_energy, 1e-4 * noise_energy);

    HopMeasurements disabled;
    run(pipeline, runner, input, level_inputs(1.0f), &disabled);
    EXPECT_EQ(disabled.input_clipping_samples, 0u);
    EXPECT_EQ(disabled.signal_energy, 0.0);
}

TEST_F(ModelPipelineTest, ProcessingAllocatesNothing) {
    for (const bool gated : {false, true}) {
        SCOPED_TRACE(gated ? "gated" : "linear");
        ModelPipeline pipeline(settings(gated ? std::optional(mixing()) : std::nullopt));
        pipeline.initialize(44100, 477);
        ScriptedRunner runner(0.5f, {0.9f, 0.1f, 0.9f, 0.9f, 0.3f, 0.9f});
        std::vector<float> hop = noise(pipeline.hop_size(), 0.5f, 37);
        HopMeasurements measurements;
        const MixInputs inputs{.measurements_enabled = true,
                               .snr_speech_threshold = 1e-4f,
                               .level = 0.7f,
                               .effective_level = 0.7f};
        const zav::testing::AllocationScope allocations;
        for (int i = 0; i < 2000; ++i) {
            pipeline.process_hop(hop, runner, inputs, measurements);
            if (i % 100 == 7) pipeline.bypass_hop(hop);
            if (i % 500 == 3) pipeline.reset();
        }
        EXPECT_EQ(allocations.count(), 0u);
    }
}

TEST_F(ModelPipelineTest, GatedPathNeedsAProbability) {
    ModelPipeline pipeline(settings(mixing()));
    pipeline.initialize(48000, 0);
    ScriptedRunner runner(1.0f, {});
    std::vector<float> hop(480, 0.1f);
    HopMeasurements measurements;
    EXPECT_DEATH(pipeline.process_hop(hop, runner, level_inputs(1.0f), measurements),
                 "Model should have a VAD output");
}

TEST_F(ModelPipelineTest, NeedsAProbabilityForTheDetectorAndTheGatedMixer) {
    PipelineSettings detector = settings(std::nullopt, 0, true);
    detector.vad =
        dsp::VadDefaults{.speech_hold_duration = 0.1f, .minimum_speech_duration = 0.0f, .sensitivity = 0.5f};
    struct Case {
        const char* name;
        PipelineSettings settings;
        bool skip_postprocessing;
        bool needed;
    };
    const Case cases[] = {
        {"linear mix", settings(), false, false},
        {"gated mixer", settings(mixing()), false, true},
        {"gated mixer skipped", settings(mixing()), true, false},
        {"detector", detector, false, true},
        {"detector, post-processing skipped", detector, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv skip("ZAV_SKIP_MODEL_POSTPROCESSING",
                             c.skip_postprocessing ? std::optional<std::string>("") : std::nullopt);
        const ModelPipeline pipeline(c.settings);
        EXPECT_EQ(pipeline.needs_speech_probability(), c.needed);
        EXPECT_EQ(pipeline.vad_detector() != nullptr, c.settings.vad.has_value());
    }
}

// Hold 0 and minimum 0 at threshold 0.5: each hop's decision is its own probability above 0.5.
TEST_F(ModelPipelineTest, DetectHopDecidesAndLeavesTheHopAlone) {
    PipelineSettings s = settings(std::nullopt, 0, true);
    s.vad =
        dsp::VadDefaults{.speech_hold_duration = 0.0f, .minimum_speech_duration = 0.0f, .sensitivity = 0.5f};
    ModelPipeline pipeline(s);
    pipeline.initialize(44100, 0);
    ASSERT_EQ(pipeline.hop_size(), 441u);
    const dsp::VadShared& shared = *pipeline.vad_detector()->shared();
    ScriptedRunner runner(0.0f, {0.9f, 0.2f, 0.7f, 0.5f});
    std::vector<float> hop = noise(441, 0.5f, 41);
    hop[0] = 1.5f;
    hop[3] = -1.0f;
    const std::vector<float> original = hop;
    HopMeasurements measurements;
    const MixInputs inputs{.measurements_enabled = true};
    std::string decisions;
    for (int i = 0; i < 4; ++i) {
        pipeline.detect_hop(hop, runner, inputs, measurements);
        ASSERT_EQ(hop, original);
        decisions += shared.speech_detected() ? 'S' : '.';
    }
    EXPECT_EQ(decisions, "S.S.");
    EXPECT_EQ(shared.raw_probability(), 0.5f);
    EXPECT_EQ(measurements.speech_samples, 2u * 441u);
    EXPECT_EQ(measurements.input_clipping_samples, 4u * 2u);
    EXPECT_EQ(measurements.output_clipping_samples, 0u);
    pipeline.detect_hop(hop, runner, MixInputs{}, measurements);
    EXPECT_EQ(measurements.input_clipping_samples, 4u * 2u);  // not counted while measurements are off
    // The pipeline reset clears the published outputs; a reinitialization does too.
    runner = ScriptedRunner(0.0f, {0.9f});
    pipeline.detect_hop(hop, runner, inputs, measurements);
    ASSERT_TRUE(shared.speech_detected());
    pipeline.reset();
    EXPECT_FALSE(shared.speech_detected());
    EXPECT_EQ(shared.raw_probability(), 0.0f);
    pipeline.detect_hop(hop, runner, inputs, measurements);
    pipeline.initialize(48000, 0);
    EXPECT_FALSE(shared.speech_detected());
    EXPECT_EQ(shared.raw_probability(), 0.0f);
    EXPECT_EQ(pipeline.vad_detector()->hop(), 480u);

    std::vector<float> hop48 = noise(480, 0.5f, 43);
    const zav::testing::AllocationScope allocations;
    for (int i = 0; i < 2000; ++i) {
        pipeline.update_vad_parameters();
        pipeline.detect_hop(hop48, runner, inputs, measurements);
        if (i % 500 == 3) pipeline.reset();
    }
    EXPECT_EQ(allocations.count(), 0u);
}

TEST_F(ModelPipelineTest, DetectHopNeedsADetector) {
    ModelPipeline pipeline(settings());
    pipeline.initialize(48000, 0);
    ScriptedRunner runner(1.0f, {0.5f});
    std::vector<float> hop(480, 0.1f);
    HopMeasurements measurements;
    EXPECT_DEATH(pipeline.detect_hop(hop, runner, MixInputs{}, measurements),
                 "VAD models should have a VAD context");
}

}  // namespace
}  // namespace zav
