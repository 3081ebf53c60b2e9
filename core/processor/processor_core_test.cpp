#include "core/processor/processor_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/processor/tests/scoped_env.h"
#include "core/processor/tests/scripted_runner.h"
#include "core/processor/tests/scripted_vad_core.h"
#include "core/processor/tests/test_models.h"

namespace zav {
namespace {

using testing::load_test_model;
using testing::ScopedEnv;
using testing::scripted_vad_core;
using testing::ScriptedRunner;
using testing::ScriptedVadCore;

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> out(count);
    for (float& x : out) x = sample(random);
    return out;
}

// A core on `model` whose runner is a ScriptedRunner; the runner stays reachable through the pointer.
struct ScriptedCore {
    ScriptedRunner* runner;
    ProcessorCore core;
};

ScriptedCore scripted_core(const char* model, float spectrum_gain, std::vector<float> probabilities = {}) {
    auto runner = std::make_unique<ScriptedRunner>(spectrum_gain, std::move(probabilities));
    ScriptedRunner* raw = runner.get();
    auto core = ProcessorCore::create(load_test_model(model), std::move(runner));
    EXPECT_TRUE(core.ok());
    return ScriptedCore{raw, std::move(core).value()};
}

// Feeds `input` in calls of `block` frames and returns the detector's published decision after each
// call as 'S' or '.'; the output of every call must be the input delayed by `buffering` frames.
std::string run_vad(ProcessorCore& core, const std::vector<float>& input, std::size_t block,
                    std::size_t buffering) {
    const dsp::VadShared& shared = *core.pipeline().vad_detector()->shared();
    std::string decisions;
    for (std::size_t start = 0; start + block <= input.size(); start += block) {
        std::vector<float> audio(input.begin() + static_cast<std::ptrdiff_t>(start),
                                 input.begin() + static_cast<std::ptrdiff_t>(start + block));
        EXPECT_TRUE(core.process(audio).ok());
        for (std::size_t i = 0; i < block; ++i) {
            const std::size_t n = start + i;
            EXPECT_EQ(audio[i], n < buffering ? 0.0f : input[n - buffering]) << n;
        }
        decisions += shared.speech_detected() ? 'S' : '.';
    }
    return decisions;
}

TEST(ProcessorCore, CreationTakesDelayAndLevelsFromTheModel) {
    struct Case {
        const char* model;
        std::size_t base_delay;
        float level;
    };
    const Case cases[] = {
        {"pt48", 480, 1.0f},  {"pt16", 160, 1.0f},        {"pt48_lookahead2", 1440, 1.0f},
        {"pt48k", 480, 1.0f}, {"pt48_levels", 480, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        auto core = ProcessorCore::create(load_test_model(c.model));
        ASSERT_TRUE(core.ok()) << core.error().message;
        EXPECT_FALSE(core->initialized());
        EXPECT_EQ(core->audio_delay(), c.base_delay);
        EXPECT_EQ(core->shared()->audio_delay(), c.base_delay);
        EXPECT_EQ(core->shared()->enhancement_level(), c.level);
        EXPECT_FALSE(core->shared()->bypass());
    }
}

TEST(ProcessorCore, ReportsTheStreamItIsConfiguredFor) {
    auto core = ProcessorCore::create(load_test_model("pt16"));
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(core->sample_rate(), 16000u);  // the model's own until initialized
    EXPECT_EQ(core->block_size(), 160u);
    ASSERT_TRUE(core->initialize({44100, 512, true}).ok());
    EXPECT_EQ(core->sample_rate(), 44100u);
    EXPECT_EQ(core->block_size(), 512u);
    EXPECT_EQ(core->audio_delay(), 440u + 441u);
    std::vector<float> block(512, 0.1f);
    ASSERT_TRUE(core->process(block).ok());
    EXPECT_EQ(core->speech_samples(), 0u);  // enhancement runners classify nothing as speech
}

TEST(ProcessorCore, RefusesModelsItCannotRun) {
    // No runner for the pairing, arenas that cannot be made, framings the STFT cannot use.
    for (const char* model : {"vad_passthrough", "huge_arenas", "hop_beyond_fft", "window_beyond_fft"}) {
        SCOPED_TRACE(model);
        auto core = ProcessorCore::create(load_test_model(model));
        ASSERT_FALSE(core.ok());
        EXPECT_EQ(core.error().kind, ErrorKind::ModelTypeUnsupported);
    }
}

TEST(ProcessorCore, AnalysisAndEnrollmentRunnersDriveNoCore) {
    struct Case {
        RunnerKind kind;
        const char* model;
        bool accepted;
    };
    const Case cases[] = {
        {RunnerKind::Enhancement, "pt48", true}, {RunnerKind::TseEnhancement, "pt48", true},
        {RunnerKind::Vad, "vad16", true},        {RunnerKind::Analyzer, "pt48", false},
        {RunnerKind::Enrollment, "pt48", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("runner kind " + std::to_string(static_cast<int>(c.kind)));
        auto core =
            ProcessorCore::create(load_test_model(c.model),
                                  std::make_unique<ScriptedRunner>(1.0f, std::vector<float>{0.5f}, c.kind));
        ASSERT_EQ(core.ok(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(core->runner_kind(), c.kind);
        } else {
            EXPECT_EQ(core.error().kind, ErrorKind::ModelTypeUnsupported);
        }
    }
}

// A model whose detector or gated mixer needs a speech probability is refused at creation when its
// runner never produces one, instead of stopping the program on its first hop.
TEST(ProcessorCore, RefusesRunnersWithoutTheProbabilityTheModelNeeds) {
    struct Case {
        const char* name;
        const char* model;
        std::optional<std::vector<float>> script;  // nullopt: the runner build_streaming_runner makes
        bool skip_postprocessing;
        bool accepted;
    };
    const Case cases[] = {
        {"Passthrough network with dynamic mixing", "pt48_dynamic", std::nullopt, false, false},
        {"same, gated mixer switched off", "pt48_dynamic", std::nullopt, true, true},
        {"dynamic mixing, runner without probability", "pt48_dynamic", std::vector<float>{}, false, false},
        {"dynamic mixing, runner with probability", "pt48_dynamic", std::vector<float>{0.5f}, false, true},
        {"Passthrough network without dynamic mixing", "pt48", std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv skip("ZAV_SKIP_MODEL_POSTPROCESSING",
                             c.skip_postprocessing ? std::optional<std::string>("1") : std::nullopt);
        auto core = c.script ? ProcessorCore::create(load_test_model(c.model),
                                                     std::make_unique<ScriptedRunner>(1.0f, *c.script))
                             : ProcessorCore::create(load_test_model(c.model));
        ASSERT_EQ(core.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(core.error().kind, ErrorKind::ModelTypeUnsupported);
        }
    }
    // A voice-activity runner that produces no probability has nothing to feed the detector.
    auto vad =
        ProcessorCore::create(load_test_model("vad16"),
                              std::make_unique<ScriptedRunner>(1.0f, std::vector<float>{}, RunnerKind::Vad));
    ASSERT_FALSE(vad.ok());
    EXPECT_EQ(vad.error().kind, ErrorKind::ModelTypeUnsupported);
}

TEST(ProcessorCore, ProcessBeforeInitializeLeavesTheBuffer) {
    auto core = ProcessorCore::create(load_test_model("pt48"));
    ASSERT_TRUE(core.ok());
    std::vector<float> block = noise(480, 1);
    const std::vector<float> original = block;
    const RealtimeStatus status = core->process(block);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.kind(), ErrorKind::NotInitialized);
    EXPECT_EQ(block, original);
}

TEST(ProcessorCore, FailedInitializeLeavesTheCoreNotInitialized) {
    auto core = ProcessorCore::create(load_test_model("pt48"));
    ASSERT_TRUE(core.ok());
    ASSERT_TRUE(core->initialize({48000, 512, false}).ok());
    EXPECT_EQ(core->audio_delay(), 928u);
    const Status failed = core->initialize({7999, 512, false});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ErrorKind::AudioConfigUnsupported);
    EXPECT_FALSE(core->initialized());
    std::vector<float> block(512, 0.25f);
    EXPECT_EQ(core->process(block).kind(), ErrorKind::NotInitialized);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.25f; }));
}

// The linear mix uses the level times the model's level scale: pt48_levels starts at 0.6 × 0.5 = 0.3.
TEST(ProcessorCore, LinearMixUsesTheScaledLevel) {
    struct Case {
        const char* model;
        float level;  // set through the shared state; negative keeps the model default
        double effective;
    };
    const Case cases[] = {
        {"pt48_levels", -1.0f, 0.3},
        {"pt48_levels", 1.0f, 0.5},
        {"pt48", -1.0f, 1.0},
        {"pt48", 0.3f, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " level " + std::to_string(c.level));
        ScriptedCore scripted = scripted_core(c.model, 0.25f);
        ProcessorCore& core = scripted.core;
        if (c.level >= 0.0f) {
            ASSERT_TRUE(core.shared()->set_parameter(ProcessorParameter::EnhancementLevel, c.level).ok());
        }
        ASSERT_TRUE(core.initialize({48000, 480, false}).ok());
        const std::vector<float> input = noise(480 * 20, 3);
        std::vector<float> out = input;
        for (std::size_t start = 0; start < out.size(); start += 480) {
            ASSERT_TRUE(core.process(std::span<float>(out).subspan(start, 480)).ok());
        }
        const double factor = 0.25 * c.effective + (1.0 - c.effective);
        for (std::size_t n = 480; n < out.size(); ++n)
            ASSERT_NEAR(out[n], factor * input[n - 480], 2e-6) << n;
    }
}

TEST(ProcessorCore, MeasuresEveryCallAfresh) {
    auto core = ProcessorCore::create(load_test_model("pt48"));
    ASSERT_TRUE(core.ok());
    ASSERT_TRUE(core->initialize({48000, 240, false}).ok());
    std::vector<float> block(240, 0.25f);
    block[3] = 1.0f;
    block[7] = -1.5f;
    // The first call completes no hop, the second completes one holding both clipped samples.
    ASSERT_TRUE(core->process(block).ok());
    EXPECT_EQ(core->last_measurements().input_clipping_samples, 0u);
    std::vector<float> quiet(240, 0.25f);
    ASSERT_TRUE(core->process(quiet).ok());
    EXPECT_EQ(core->last_measurements().input_clipping_samples, 2u);
    EXPECT_EQ(core->last_measurements().signal_energy, 0.0);  // the wet hop still holds the delay's zeros
    // The fourth call completes the second hop, whose wet part is the first hop's input.
    ASSERT_TRUE(core->process(quiet).ok());
    ASSERT_TRUE(core->process(quiet).ok());
    EXPECT_EQ(core->last_measurements().input_clipping_samples, 0u);
    EXPECT_GT(core->last_measurements().signal_energy, 0.0);
    // Bypassed hops are not measured.
    ASSERT_TRUE(core->shared()->set_parameter(ProcessorParameter::Bypass, 1.0f).ok());
    ASSERT_TRUE(core->process(block).ok());
    ASSERT_TRUE(core->process(block).ok());
    EXPECT_EQ(core->last_measurements().input_clipping_samples, 0u);
    EXPECT_EQ(core->last_measurements().signal_energy, 0.0);
}

TEST(ProcessorCore, RunnerRestartsCleanAfterEveryStretchWithoutTheModel) {
    for (const bool use_bypass : {true, false}) {
        SCOPED_TRACE(use_bypass ? "bypass" : "level 0");
        ScriptedCore scripted = scripted_core("pt48", 1.0f);
        ProcessorCore& core = scripted.core;
        ASSERT_TRUE(core.initialize({48000, 480, false}).ok());
        const std::size_t resets_after_initialize = scripted.runner->resets();
        std::vector<float> block(480, 0.1f);
        ASSERT_TRUE(core.process(block).ok());
        EXPECT_EQ(scripted.runner->frames(), 1u);
        if (use_bypass) {
            ASSERT_TRUE(core.shared()->set_parameter(ProcessorParameter::Bypass, 1.0f).ok());
        } else {
            ASSERT_TRUE(core.shared()->set_parameter(ProcessorParameter::EnhancementLevel, 0.0f).ok());
        }
        for (int call = 0; call < 3; ++call) ASSERT_TRUE(core.process(block).ok());
        EXPECT_EQ(scripted.runner->frames(), 1u);                           // not run while stopped
        EXPECT_EQ(scripted.runner->resets(), resets_after_initialize + 1);  // once, on the first stopped call
        ASSERT_TRUE(core.shared()->set_parameter(ProcessorParameter::Bypass, 0.0f).ok());
        ASSERT_TRUE(core.shared()->set_parameter(ProcessorParameter::EnhancementLevel, 1.0f).ok());
        ASSERT_TRUE(core.process(block).ok());
        EXPECT_EQ(scripted.runner->frames(), 2u);
        EXPECT_EQ(scripted.runner->resets(), resets_after_initialize + 1);
    }
}

TEST(ProcessorCore, TwoResetRequestsCauseOneReset) {
    ScriptedCore scripted = scripted_core("pt48", 1.0f);
    ProcessorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({48000, 480, false}).ok());
    const std::size_t before = scripted.runner->resets();
    core.shared()->request_reset();
    core.shared()->request_reset();
    std::vector<float> block(480, 0.1f);
    ASSERT_TRUE(core.process(block).ok());
    ASSERT_TRUE(core.process(block).ok());
    EXPECT_EQ(scripted.runner->resets(), before + 1);
    EXPECT_FALSE(core.shared()->reset_requested());
}

TEST(ProcessorCore, ResetRequestWaitsForInitialization) {
    ScriptedCore scripted = scripted_core("pt48", 1.0f);
    ProcessorCore& core = scripted.core;
    core.shared()->request_reset();
    std::vector<float> block(480, 0.1f);
    EXPECT_EQ(core.process(block).kind(), ErrorKind::NotInitialized);
    EXPECT_TRUE(core.shared()->reset_requested());
    ASSERT_TRUE(core.initialize({48000, 480, false}).ok());
    ASSERT_TRUE(core.process(block).ok());
    EXPECT_FALSE(core.shared()->reset_requested());
}

TEST(ProcessorCore, GatedModelRoutesThenGatesWithTheRawLevel) {
    // pt48_dynamic: routing latches on the 5th hop above 0.5; 2 speech hops open the gate; threshold
    // sqrt(level) × 0.6 clipped at 0.2; wet share 0.8 × level. With level 0.25 the threshold is 0.3.
    ScriptedCore scripted =
        scripted_core("pt48_dynamic", 0.25f, {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.35f, 0.35f});
    ProcessorCore& core = scripted.core;
    ASSERT_TRUE(core.shared()->set_parameter(ProcessorParameter::EnhancementLevel, 0.25f).ok());
    ASSERT_TRUE(core.initialize({48000, 480, false}).ok());
    const std::vector<float> input = noise(480 * 9, 5);
    std::vector<float> out = input;
    for (std::size_t start = 0; start < out.size(); start += 480) {
        ASSERT_TRUE(core.process(std::span<float>(out).subspan(start, 480)).ok());
    }
    const GatedMixer* mixer = core.pipeline().gated_mixer();
    ASSERT_NE(mixer, nullptr);
    EXPECT_FLOAT_EQ(mixer->threshold(), 0.3f);
    EXPECT_FLOAT_EQ(mixer->wet_share(), 0.2f);
    EXPECT_TRUE(mixer->speech());  // 0.35 is above 0.3: it would not be above the level-1 threshold 0.6
    // Output hop h is input hop h−1 (delay 480) mixed by hop h's decision.
    for (std::size_t n = 480; n < 4 * 480; ++n) ASSERT_NEAR(out[n], 0.625 * input[n - 480], 1e-5) << n;
    for (std::size_t n = 4 * 480; n < 5 * 480; ++n) ASSERT_NEAR(out[n], 0.0, 1e-6) << n;
}

TEST(ProcessorCore, VadCoreStartsWithTheModelDelayAndDefaults) {
    struct Case {
        const char* model;
        std::size_t base_delay;
        float hold, minimum, sensitivity;
        float max_hold;  // 300 model hops
    };
    const Case cases[] = {
        {"vad16", 160, 0.03f, 0.02f, 0.5f, 3.0f},
        {"vad48_lookahead2", 1440, 0.05f, 0.0f, 0.6f, 3.0f},
        {"vad_small", 16 + 2 * 16, 0.1f, 0.25f, 0.6f, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        ScriptedVadCore scripted = scripted_vad_core(c.model, {0.5f});
        const ProcessorCore& core = scripted.core;
        EXPECT_EQ(core.runner_kind(), RunnerKind::Vad);
        EXPECT_EQ(core.audio_delay(), c.base_delay);
        EXPECT_EQ(core.shared()->audio_delay(), c.base_delay);
        const dsp::VadDetector* detector = core.pipeline().vad_detector();
        ASSERT_NE(detector, nullptr);
        const dsp::VadShared& shared = *detector->shared();
        EXPECT_FLOAT_EQ(shared.get_parameter(dsp::VadParameter::SpeechHoldDuration), c.hold);
        EXPECT_FLOAT_EQ(shared.get_parameter(dsp::VadParameter::MinimumSpeechDuration), c.minimum);
        EXPECT_FLOAT_EQ(shared.get_parameter(dsp::VadParameter::Sensitivity), c.sensitivity);
        EXPECT_FLOAT_EQ(shared.max_hold(), c.max_hold);
    }
}

// vad16: sensitivity 0.5, minimum speech 2 hops, hold 3 hops (window 6, needed 3). The decisions are
// worked out by hand; the audio passes on delayed by the buffering latency only, since nothing of the
// model's own delay applies to audio a detector does not change.
TEST(ProcessorCore, VadCoreDecidesEveryHopAndPassesTheAudioOn) {
    struct Case {
        uint32_t rate;
        std::size_t block;
        bool variable;
        std::size_t hop;
        std::size_t buffering;  // D
        std::size_t delay;      // D + (N − E) + look-ahead × E
    };
    const Case cases[] = {
        {16000, 160, false, 160, 0, 160},  {16000, 100, false, 160, 140, 300},
        {44100, 441, false, 441, 0, 441},  {44100, 300, false, 441, 438, 879},
        {22050, 220, true, 220, 219, 440},
    };
    const std::vector<float> script = {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f};
    const std::string expected = ".SSSSS.";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, block " + std::to_string(c.block));
        ScriptedVadCore scripted = scripted_vad_core("vad16", script);
        ProcessorCore& core = scripted.core;
        ASSERT_TRUE(core.initialize({c.rate, c.block, c.variable}).ok());
        EXPECT_EQ(core.audio_delay(), c.delay);
        const std::vector<float> input = noise(c.hop * script.size() + c.block, 7);
        // Collect the decision after every completed hop: feed one hop's worth of frames at a time
        // through calls of the configured block size.
        const dsp::VadShared& shared = *core.pipeline().vad_detector()->shared();
        std::string decisions;
        std::vector<float> output;
        std::size_t hops_seen = 0;
        for (std::size_t start = 0; start + c.block <= input.size(); start += c.block) {
            std::vector<float> audio(input.begin() + static_cast<std::ptrdiff_t>(start),
                                     input.begin() + static_cast<std::ptrdiff_t>(start + c.block));
            ASSERT_TRUE(core.process(audio).ok());
            output.insert(output.end(), audio.begin(), audio.end());
            if (scripted.network->forwards() > hops_seen) {
                // At most one hop completes per call in these configurations.
                ASSERT_EQ(scripted.network->forwards(), hops_seen + 1);
                hops_seen = scripted.network->forwards();
                decisions += shared.speech_detected() ? 'S' : '.';
                EXPECT_EQ(shared.raw_probability(), script[std::min(hops_seen, script.size()) - 1]);
            }
        }
        EXPECT_EQ(decisions.substr(0, expected.size()), expected);
        for (std::size_t n = 0; n < output.size(); ++n) {
            ASSERT_EQ(output[n], n < c.buffering ? 0.0f : input[n - c.buffering]) << n;
        }
        // Five speech hops of the caller's hop length.
        EXPECT_EQ(core.speech_samples(), 5 * c.hop);
    }
}

TEST(ProcessorCore, VadRunnerSeesTheSpectrumOfTheAudio) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.5f});
    ProcessorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({16000, 160, false}).ok());
    std::vector<float> silence(160, 0.0f);
    ASSERT_TRUE(core.process(silence).ok());
    EXPECT_EQ(scripted.network->newest_dc(), 0.0f);
    // A constant block: the newest frame's DC is the sum of the Hann-windowed samples, positive.
    std::vector<float> constant(160, 0.25f);
    ASSERT_TRUE(core.process(constant).ok());
    EXPECT_GT(scripted.network->newest_dc(), 0.0f);
    EXPECT_EQ(scripted.network->window_bins(), 161u);
    EXPECT_EQ(scripted.network->window_frames(), 3u);
}

TEST(ProcessorCore, VadParametersApplyAtTheStartOfTheNextCall) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.45f});
    ProcessorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({16000, 160, false}).ok());
    const dsp::VadDetector& detector = *core.pipeline().vad_detector();
    dsp::VadShared& shared = *detector.shared();
    const std::vector<float> input = noise(160 * 4, 9);
    // 0.45 is below the default sensitivity 0.5.
    EXPECT_EQ(run_vad(core, input, 160, 0), "....");
    ASSERT_TRUE(shared.set_parameter(dsp::VadParameter::Sensitivity, 0.4f));
    ASSERT_TRUE(shared.set_parameter(dsp::VadParameter::MinimumSpeechDuration, 0.0f));
    EXPECT_EQ(detector.threshold(), 0.5f);  // stored, not yet applied
    EXPECT_EQ(run_vad(core, input, 160, 0), "SSSS");
    EXPECT_EQ(detector.threshold(), 0.4f);
    EXPECT_EQ(detector.min_speech_hops(), 0u);
}

TEST(ProcessorCore, VadResetRequestClearsRunnerAndDetectorAtTheNextCall) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.9f, 0.9f, 0.9f, 0.1f});
    ProcessorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({16000, 160, false}).ok());
    const std::vector<float> input = noise(160 * 3, 11);
    EXPECT_EQ(run_vad(core, input, 160, 0), ".SS");
    const std::size_t resets = scripted.network->resets();
    core.shared()->request_reset();
    // Without the reset the quiet fourth hop would be held as speech (3 of 6 flags set).
    EXPECT_EQ(run_vad(core, std::vector<float>(input.begin(), input.begin() + 160), 160, 0), ".");
    EXPECT_EQ(scripted.network->resets(), resets + 1);
    EXPECT_FALSE(core.shared()->reset_requested());
}

TEST(ProcessorCore, VadReinitializationReconfiguresTheDetector) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.9f});
    ProcessorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({16000, 160, false}).ok());
    const dsp::VadDetector& detector = *core.pipeline().vad_detector();
    EXPECT_EQ(run_vad(core, noise(160 * 3, 13), 160, 0), ".SS");
    // 22050 Hz: hop floor(22050 × 160 / 16000) = 220, so 300 hops last 2.9931973 s.
    ASSERT_TRUE(core.initialize({22050, 220, false}).ok());
    EXPECT_EQ(detector.sample_rate(), 22050u);
    EXPECT_EQ(detector.hop(), 220u);
    EXPECT_FLOAT_EQ(detector.shared()->max_hold(), 2.9931973f);
    EXPECT_FALSE(detector.shared()->speech_detected());
    EXPECT_EQ(detector.shared()->raw_probability(), 0.0f);
    EXPECT_EQ(detector.consecutive(), 0u);
    EXPECT_EQ(run_vad(core, noise(220 * 2, 17), 220, 0), ".S");
}

TEST(ProcessorCore, VadRunnerWithoutADetectorFailsInternally) {
    // Only a Vad model's metadata gives the pipeline a detector.
    auto core = ProcessorCore::create(
        load_test_model("pt48"),
        std::make_unique<ScriptedRunner>(1.0f, std::vector<float>{0.5f}, RunnerKind::Vad));
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(core->pipeline().vad_detector(), nullptr);
    ASSERT_TRUE(core->initialize({48000, 480, false}).ok());
    std::vector<float> block = noise(480, 19);
    const std::vector<float> original = block;
    const RealtimeStatus status = core->process(block);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.kind(), ErrorKind::Internal);
    EXPECT_EQ(block, original);
}

}  // namespace
}  // namespace zav
