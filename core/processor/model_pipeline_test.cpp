/*
 * Checks ModelPipeline against hand-computed outputs, driving it through a Rig that pairs it with
 * the StreamFrontEnd whose STFT it uses, and a ScriptedRunner whose wet path is the input scaled
 * by a fixed factor. Because that runner makes the wet signal a known multiple of the delayed
 * input, each expected output sample can be computed from the input and the algorithmic delay. The
 * tests cover settings derived from metadata, linear and gated mixing, smart routing, the
 * environment switches and overrides, reset, measurements and allocation-free processing. Each
 * test begins by calling Rig::initialize, which configures the front end before it initializes the
 * pipeline with the front end's hop and delay.
 */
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

// The six environment variables that ModelPipeline and its gated mixer read. The fixture unsets
// all of them so that a developer's shell cannot change the results.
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
    // Each ScopedEnv built with nullopt removes one variable for as long as the fixture lives.
    // Tests that need a variable set it afterwards with their own ScopedEnv.
    ModelPipelineTest() {
        for (const char* name : kMixerVariables)
            cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }

  private:
    // The guards are held by the fixture, so the variables stay cleared for the whole test body.
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// The mixing settings of the gated cases: routing latches on the 5th hop above 0.5, 2 consecutive speech
// hops open the gate, 480 smoothing samples at 48 kHz, wet share 0.8 at level 1.
DynamicMixingConfig mixing() {
    // The hand-checked values that the gated tests' arithmetic relies on. If that config changes,
    // the expected numbers below must change with it.
    return zav::testing::hand_checked_mixing();
}

PipelineSettings settings(std::optional<DynamicMixingConfig> dynamic = std::nullopt,
                          std::size_t lookahead = 0, bool zero_latency = false) {
    PipelineSettings s;
    // 48 kHz with N = 960 and E = 480, so with no look-ahead P = (960 − 480) + 0 × 480 = 480
    // samples. With a look-ahead of 2, P = 480 + 2 × 480 = 1440.
    s.stft = dsp::StftSettings{48000, 960, 960, 480, dsp::WindowSymmetry::kPeriodic};
    s.lookahead_frames = lookahead;
    s.dynamic_mixing = dynamic;
    s.zero_latency_delay = zero_latency;
    return s;
}

// A pipeline with the front end whose STFT it works with, as a processor core holds them; blocks of one
// hop, so the front end adds no buffering of its own.
struct Rig {
    // The front end is built before the pipeline because members are initialized in declaration
    // order, and initialize reads the front end's hop and delay.
    explicit Rig(const PipelineSettings& s) : front(s.front_end()), pipeline(s) {}

    // Configures both for `rate`, the delay line sized for `buffering_latency` more frames.
    void initialize(uint32_t rate, std::size_t buffering_latency) {
        const zav::dsp::StftSettings& stft = front.settings().stft;
        // Scales the model hop to the caller rate with integer division. At 16 kHz this gives 160,
        // at 44.1 kHz 441, and at 22.05 kHz 220 (from 220.5). The block size therefore equals one
        // hop and the front end adds no buffering.
        const std::size_t hop = stft.hop_size * rate / stft.sample_rate;
        ASSERT_TRUE(front.configure(AudioConfig{rate, hop, false}).ok());
        // The pipeline takes the front end's hop and algorithmic delay, not the value computed
        // above, so both always agree on E and P.
        pipeline.initialize(rate, front.hop_size(), front.algorithmic_delay(), buffering_latency);
    }
    // Clears the STFT history and the pipeline, as a processor's reset does.
    void reset() {
        front.reset_history();
        pipeline.reset();
    }

    StreamFrontEnd front;
    ModelPipeline pipeline;
};

std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-amplitude, amplitude);
    std::vector<float> out(count);
    for (float& x : out) x = sample(random);
    return out;
}

// x delayed by `delay` samples (zeros first).
double delayed(const std::vector<float>& x, std::size_t n, std::size_t delay) {
    // The reference dry signal: zeros while the delay line is still draining its initial fill,
    // then the input shifted by `delay` samples.
    return n < delay ? 0.0 : double{x[n - delay]};
}

// Runs `input` (a whole number of hops) through process_hop; returns the output.
std::vector<float> run(Rig& rig, StreamingRunner& runner, const std::vector<float>& input,
                       const MixInputs& inputs, HopMeasurements* measurements = nullptr) {
    ModelPipeline& pipeline = rig.pipeline;
    HopMeasurements scratch;
    // The output starts as a copy of the input because process_hop works in place.
    std::vector<float> out = input;
    const std::size_t hop = pipeline.hop_size();
    // A trailing partial hop is left as the input. The callers pass whole numbers of hops, so
    // every sample is processed.
    for (std::size_t start = 0; start + hop <= out.size(); start += hop) {
        pipeline.process_hop(std::span<float>(out).subspan(start, hop), rig.front, runner, inputs,
                             measurements ? *measurements : scratch);
    }
    return out;
}

MixInputs level_inputs(float level) {
    // Leaves measurements off and the SNR threshold at 0, with the effective level equal to the
    // level, as if not bypassed.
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
        // Each case converts one metadata variant and compares the framing, look-ahead and which
        // optional parts are present. Only Vad carries detector defaults, and the Vad and Analysis
        // cases take a zero-latency dry path.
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
    // The {0, 250'000'000} duration becomes 0.25 s, and {1, 500'000'000} below becomes 1.5 s.
    EXPECT_FLOAT_EQ(v.vad->minimum_speech_duration, 0.25f);
    EXPECT_FLOAT_EQ(v.vad->speech_hold_duration, 1.5f);
    const PipelineSettings s = pipeline_settings(enhancement);
    EXPECT_EQ(s.stft.window_symmetry, dsp::WindowSymmetry::kSymmetric);
    // The smoothing time {0, 10'000'000} becomes 0.01 s. At 48 kHz that is the 480 smoothing
    // samples the gated tests use.
    EXPECT_FLOAT_EQ(s.dynamic_mixing->smoothing_time, 0.01f);
    EXPECT_FLOAT_EQ(s.dynamic_mixing->speech_hold_duration, 1.5f);
    EXPECT_EQ(s.dynamic_mixing->max_dry_wet, 0.8f);
}

TEST_F(ModelPipelineTest, LinearMixBlendsWetWithTheAlignedDry) {
    // The scripted runner scales every bin by 0.25, so wet = 0.25 × the input delayed by P and the
    // output must be (0.25 L + 1 − L) × the delayed input.
    for (const uint32_t rate : {48000u, 16000u, 22050u}) {
        for (const float level : {1.0f, 0.3f, 0.0f}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, level " + std::to_string(level));
            Rig rig(settings());
            ModelPipeline& pipeline = rig.pipeline;
            rig.initialize(rate, 0);
            ScriptedRunner runner(0.25f, {});
            const std::size_t hop = pipeline.hop_size();
            const std::vector<float> input = noise(hop * 40, 0.5f, 11);
            const std::vector<float> out = run(rig, runner, input, level_inputs(level));
            // For example, level 1 gives 0.25, level 0.3 gives 0.075 + 0.7 = 0.775, and level 0
            // gives 1, so the output is the pure delayed dry signal.
            const double factor = 0.25 * level + (1.0 - level);
            for (std::size_t n = 0; n < out.size(); ++n) {
                ASSERT_NEAR(out[n], factor * delayed(input, n, rig.front.algorithmic_delay()), 2e-6)
                    << "sample " << n;
            }
        }
    }
}

TEST_F(ModelPipelineTest, BypassHopOnlyDelays) {
    for (const bool zero_latency : {false, true}) {
        SCOPED_TRACE(zero_latency ? "zero-latency delay" : "pipeline delay");
        Rig rig(settings(std::nullopt, 2, zero_latency));
        ModelPipeline& pipeline = rig.pipeline;
        // The buffering latency of 448 only adds capacity to the delay line. The delay the output
        // shows is still P (1440 here with a look-ahead of 2), or 0 for a zero-latency model.
        rig.initialize(48000, 448);
        const std::size_t delay = zero_latency ? 0 : rig.front.algorithmic_delay();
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
void run_gated(Rig& rig, StreamingRunner& runner, std::size_t hops, float level, Check check) {
    const std::size_t hop = rig.pipeline.hop_size();
    const std::vector<float> input = noise(hop * hops, 0.5f, 17);
    const std::vector<float> out = run(rig, runner, input, level_inputs(level));
    for (std::size_t n = 0; n < out.size(); ++n)
        check(n / hop, n % hop, out[n], delayed(input, n, rig.front.algorithmic_delay()));
}

TEST_F(ModelPipelineTest, RoutingMixesEvenlyThenTheGateFadesIn) {
    Rig rig(settings(mixing()));
    ModelPipeline& pipeline = rig.pipeline;
    rig.initialize(48000, 0);
    ScriptedRunner runner(0.25f, {0.9f});
    // The gated mixer's smoothing coefficient 0.01^(1/S) with S = 480. Starting from gain 0, the
    // gain after m samples is 1 − c^m, and on the 480th sample the countdown reaches 0 and the
    // gain snaps to exactly 1.
    const double c = std::pow(0.01, 1.0 / 480.0);
    run_gated(rig, runner, 8, 1.0f, [&](std::size_t hop, std::size_t k, float out, double dry) {
        double expected;
        if (hop < 4) {
            // While routed, the output is an even blend, 0.5 × 0.25 + 0.5 = 0.625 times dry. On
            // the fifth hop the counter reaches 5, which exceeds the limit of 4, so routing
            // latches.
            expected = 0.5 * 0.25 * dry + 0.5 * dry;  // routed: 4 hops above 0.5 do not exceed the limit of 4
        } else if (hop == 4) {
            expected = 0.0;  // gate takes over at gain 0; one speech hop of the two needed
        } else if (hop == 5) {
            const double gain = k + 1 < 480 ? 1.0 - std::pow(c, k + 1.0) : 1.0;
            // Gated blend with a wet share of 0.8: 0.8 × 0.25 + 0.2 = 0.4 times dry, scaled by the
            // gain as it fades in.
            expected = gain * (0.8 * 0.25 + 0.2) * dry;
        } else {
            expected = (0.8 * 0.25 + 0.2) * dry;
        }
        ASSERT_NEAR(out, expected, 1e-5) << "hop " << hop << " sample " << k;
    });
    EXPECT_TRUE(pipeline.routing().latched());
}

TEST_F(ModelPipelineTest, RoutingCounterRestartsWhenTheProbabilityFalls) {
    Rig rig(settings(mixing()));
    ModelPipeline& pipeline = rig.pipeline;
    rig.initialize(48000, 0);
    // Three above, one at the threshold (not above), four above: still routed; the fifth above latches.
    ScriptedRunner runner(0.25f, {0.9f, 0.9f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f});
    const bool latched_after[] = {false, false, false, false, false, false, false, false, true};
    const std::vector<float> input = noise(480 * 9, 0.5f, 23);
    std::vector<float> out = input;
    for (std::size_t hop = 0; hop < 9; ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop + 1));
        HopMeasurements measurements;
        pipeline.process_hop(std::span<float>(out).subspan(hop * 480, 480), rig.front, runner,
                             level_inputs(1.0f), measurements);
        EXPECT_EQ(pipeline.routing().latched(), latched_after[hop]);
        for (std::size_t k = 0; k < 480; ++k) {
            const std::size_t n = hop * 480 + k;
            // Unlatched hops give 0.625 times the input delayed by P = 480. The latching hop is
            // silent because the gate starts at gain 0 with only one speech hop.
            const double expected = latched_after[hop] ? 0.0 : 0.625 * delayed(input, n, 480);
            ASSERT_NEAR(out[n], expected, 1e-5) << "sample " << k;
        }
    }
}

TEST_F(ModelPipelineTest, DisabledRoutingGatesFromTheFirstHop) {
    // The variable only needs to be present; this test does not set a meaningful value.
    const ScopedEnv disable("ZAV_DISABLE_SMART_MIXER_ROUTING", "");
    Rig rig(settings(mixing()));
    ModelPipeline& pipeline = rig.pipeline;
    rig.initialize(48000, 0);
    ScriptedRunner runner(0.25f, {0.9f});
    const double c = std::pow(0.01, 1.0 / 480.0);
    run_gated(rig, runner, 3, 1.0f, [&](std::size_t hop, std::size_t k, float out, double dry) {
        // With routing off, the gate decides from the first hop. Hop 0 has one speech hop of the
        // two needed and stays silent, hop 1 fades in along 1 − c^(k+1), and later hops carry the
        // full 0.4 blend.
        const double gain = hop == 0   ? 0.0
                            : hop == 1 ? (k + 1 < 480 ? 1.0 - std::pow(c, k + 1.0) : 1.0)
                                       : 1.0;
        ASSERT_NEAR(out, gain * 0.4 * dry, 1e-5) << "hop " << hop << " sample " << k;
    });
    EXPECT_FALSE(pipeline.routing().latched());
}

TEST_F(ModelPipelineTest, SkipPostprocessingUsesTheLinearMix) {
    // Both values switch the gated mixer off, as the check on skips_postprocessing shows.
    for (const char* value : {"", "1"}) {
        SCOPED_TRACE(std::string("value \"") + value + "\"");
        const ScopedEnv skip("ZAV_SKIP_MODEL_POSTPROCESSING", value);
        Rig rig(settings(mixing()));
        ModelPipeline& pipeline = rig.pipeline;
        rig.initialize(48000, 0);
        EXPECT_TRUE(pipeline.skips_postprocessing());
        ScriptedRunner runner(0.25f, {0.9f});
        run_gated(rig, runner, 6, 0.6f, [&](std::size_t hop, std::size_t k, float out, double dry) {
            // Linear mix at level 0.6: 0.6 × 0.25 + 0.4 = 0.55 times dry, with no gate or routing
            // phase at any hop, even though probabilities are supplied.
            ASSERT_NEAR(out, (0.6 * 0.25 + 0.4) * dry, 1e-5) << "hop " << hop << " sample " << k;
        });
    }
}

TEST_F(ModelPipelineTest, MixerOverridesAreReadAtEveryInitialization) {
    const ScopedEnv disable("ZAV_DISABLE_SMART_MIXER_ROUTING", "1");
    Rig rig(settings(mixing()));
    ModelPipeline& pipeline = rig.pipeline;
    {
        const ScopedEnv wet("ZAV_SMOOTH_MIXER_MAX_DRY_WET", "0.5");
        const ScopedEnv smoothing("ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "0");
        // The overrides are read inside initialize, so they only need to exist during this call.
        // Setting the smoothing time to 0 makes the gate switch instantly.
        rig.initialize(48000, 0);
    }
    ASSERT_NE(pipeline.gated_mixer(), nullptr);
    EXPECT_EQ(pipeline.gated_mixer()->smoothing_samples(), 0);
    ScriptedRunner runner(0.25f, {0.9f});
    // Instant gate: silent for the first hop (one speech hop of two), then the full blend at once.
    run_gated(rig, runner, 3, 1.0f, [&](std::size_t hop, std::size_t k, float out, double dry) {
        // With a wet share of 0.5 the blend is 0.5 × 0.25 + 0.5 = 0.625 times dry, applied in full
        // from hop 1 onward because there is no fade.
        ASSERT_NEAR(out, hop == 0 ? 0.0 : (0.5 * 0.25 + 0.5) * dry, 1e-5) << "hop " << hop << " sample " << k;
    });
    // The variables are gone: the next initialization takes the model's values again.
    rig.initialize(48000, 0);
    EXPECT_EQ(pipeline.gated_mixer()->smoothing_samples(), 480);
    EXPECT_EQ(pipeline.gated_mixer()->wet_share(), 0.8f);
    {
        const ScopedEnv smoothing("ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "-1");
        rig.initialize(16000, 0);
    }
    // A smoothing time of −1 is rejected, so the model's 0.01 s applies, which is 0.01 × 16000 =
    // 160 samples at this rate.
    EXPECT_EQ(pipeline.gated_mixer()->smoothing_samples(), 160);  // unusable value ignored
}

TEST_F(ModelPipelineTest, ResetClearsMixerAndRoutingButNotTheDelayLine) {
    Rig rig(settings(mixing()));
    ModelPipeline& pipeline = rig.pipeline;
    rig.initialize(48000, 0);
    ScriptedRunner runner(0.25f, {0.9f});
    const std::vector<float> input = noise(480 * 8, 0.5f, 29);
    const std::vector<float> out = run(rig, runner, input, level_inputs(1.0f));
    ASSERT_TRUE(pipeline.routing().latched());
    // After eight hops, with latching on the fifth, the gate has faded almost fully in. This makes
    // the zero gain after reset a real change.
    ASSERT_GT(pipeline.gated_mixer()->gain(), 0.9f);
    rig.reset();
    EXPECT_FALSE(pipeline.routing().latched());
    EXPECT_EQ(pipeline.routing().counter(), 0u);
    EXPECT_EQ(pipeline.gated_mixer()->gain(), 0.0f);
    EXPECT_FALSE(pipeline.gated_mixer()->speech());
    // The delay line still holds the last 480 input samples.
    std::vector<float> hop(480, 0.0f);
    pipeline.bypass_hop(hop);
    // With P = 480, equal to one hop, the delay line holds exactly the final input hop. A hop of
    // zeros pushes those samples out unchanged.
    for (std::size_t k = 0; k < 480; ++k) ASSERT_EQ(hop[k], input[input.size() - 480 + k]);
    pipeline.reset_delay_line();
    std::vector<float> after(480, 1.0f);
    pipeline.bypass_hop(after);
    // After reset_delay_line the line holds zeros, so a hop of ones comes out as zeros.
    for (const float x : after) ASSERT_EQ(x, 0.0f);
}

TEST_F(ModelPipelineTest, MeasuresClippingAndSpeechEnergies) {
    Rig rig(settings());
    rig.initialize(48000, 0);
    ScriptedRunner runner(0.25f, {});
    // Hops alternate loud and quiet; a few loud samples clip at the input and, after the 0.25 scaling,
    // some stay far above 1 at the output.
    const std::size_t hops = 12;
    std::vector<float> input = noise(480 * hops, 0.5f, 31);
    for (std::size_t hop = 1; hop < hops; hop += 2) {
        // Odd hops are scaled to amplitude 0.001. Their mean wet power (about 2e-8) stays far
        // below the 1e-4 threshold, so only the loud hops enter the SNR sums.
        for (std::size_t k = 0; k < 480; ++k) input[hop * 480 + k] *= 0.002f;
    }
    const std::pair<std::size_t, float> loud[] = {
        {100, 1.0f}, {101, -1.0f}, {102, 6.0f}, {103, -8.0f}, {2000, 12.0f}};
    for (const auto& [n, value] : loud) input[n] = value;
    const MixInputs inputs{
        .measurements_enabled = true, .snr_speech_threshold = 1e-4f, .level = 1.0f, .effective_level = 1.0f};
    HopMeasurements measurements;
    run(rig, runner, input, inputs, &measurements);

    // Samples of exactly ±1.0 count as clipped, so the count is 5 and includes 1.0 and −1.0. The
    // rest of the noise stays within ±0.5.
    EXPECT_EQ(measurements.input_clipping_samples, 5u);
    // The samples 1.0 and −1.0 become ±0.25 at the output and no longer clip.
    EXPECT_EQ(measurements.output_clipping_samples, 3u);  // 0.25 × {6, −8, 12}
    double signal = 0.0, noise_energy = 0.0;
    for (std::size_t hop = 0; hop < hops; ++hop) {
        double wet = 0.0, dry = 0.0;
        for (std::size_t k = 0; k < 480; ++k) {
            // The reference shifts by 480 because wet and dry are both compared at the output, one
            // hop after the input.
            const double d = delayed(input, hop * 480 + k, 480);
            dry += d * d;
            wet += 0.0625 * d * d;
        }
        // A hop counts when its mean wet power reaches the threshold. Its noise term is the dry
        // energy above the wet energy, clamped at 0.
        if (wet / 480.0 >= 1e-4) {
            signal += wet;
            noise_energy += std::max(dry - wet, 0.0);
        }
    }
    ASSERT_GT(signal, 0.0);
    EXPECT_NEAR(measurements.signal_energy, signal, 1e-4 * signal);
    EXPECT_NEAR(measurements.noise_energy, noise_energy, 1e-4 * noise_energy);

    HopMeasurements disabled;
    // The rig continues from the previous run without a reset. Only the fresh HopMeasurements are
    // checked, and they must stay untouched when measurements are off.
    run(rig, runner, input, level_inputs(1.0f), &disabled);
    EXPECT_EQ(disabled.input_clipping_samples, 0u);
    EXPECT_EQ(disabled.signal_energy, 0.0);
}

TEST_F(ModelPipelineTest, ProcessingAllocatesNothing) {
    for (const bool gated : {false, true}) {
        SCOPED_TRACE(gated ? "gated" : "linear");
        Rig rig(settings(gated ? std::optional(mixing()) : std::nullopt));
        ModelPipeline& pipeline = rig.pipeline;
        // At 44.1 kHz the hop is 441 samples, and a buffering latency of 477 gives a delay line
        // that is not a multiple of the hop.
        rig.initialize(44100, 477);
        // The probabilities include values below the threshold, so routing resets, the gate closes
        // and the gate reopens all happen inside the counted scope.
        ScriptedRunner runner(0.5f, {0.9f, 0.1f, 0.9f, 0.9f, 0.3f, 0.9f});
        std::vector<float> hop = noise(pipeline.hop_size(), 0.5f, 37);
        HopMeasurements measurements;
        const MixInputs inputs{.measurements_enabled = true,
                               .snr_speech_threshold = 1e-4f,
                               .level = 0.7f,
                               .effective_level = 0.7f};
        // Counts heap allocations only from here on. The allocations made by construction and
        // initialize come before this point and are not counted.
        const zav::testing::AllocationScope allocations;
        for (int i = 0; i < 2000; ++i) {
            pipeline.process_hop(hop, rig.front, runner, inputs, measurements);
            if (i % 100 == 7) pipeline.bypass_hop(hop);
            // Bypass and reset are mixed into the loop so those paths are also proven
            // allocation-free.
            if (i % 500 == 3) rig.reset();
        }
        EXPECT_EQ(allocations.count(), 0u);
    }
}

TEST_F(ModelPipelineTest, GatedPathNeedsAProbability) {
    Rig rig(settings(mixing()));
    ModelPipeline& pipeline = rig.pipeline;
    rig.initialize(48000, 0);
    ScriptedRunner runner(1.0f, {});
    std::vector<float> hop(480, 0.1f);
    HopMeasurements measurements;
    // The runner is given no probabilities, so the gated path has nothing to decide with and must
    // stop with this check message instead of mixing.
    EXPECT_DEATH(pipeline.process_hop(hop, rig.front, runner, level_inputs(1.0f), measurements),
                 "Model should have a VAD output");
}

TEST_F(ModelPipelineTest, NeedsAProbabilityForTheGatedMixer) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv skip("ZAV_SKIP_MODEL_POSTPROCESSING",
                             c.skip_postprocessing ? std::optional<std::string>("") : std::nullopt);
        // The pipeline is never initialized here: needs_speech_probability depends only on the
        // settings and the switches read at construction.
        Rig rig(c.settings);
        ModelPipeline& pipeline = rig.pipeline;
        EXPECT_EQ(pipeline.needs_speech_probability(), c.needed);
    }
}

}  // namespace
}  // namespace zav
