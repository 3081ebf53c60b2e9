/*
 * Tests ProcessorCore on test models loaded by name. They cover what creation takes from the model
 * and which models or runners it refuses, how initialize and process guard the stream, and linear
 * mixing with the scaled level. They also cover per-call metrics, equality of the in-place and
 * ring paths, runner resets on stopped stretches and on request, and a gated model routing and
 * then gating. Most cases give the core a ScriptedRunner, created with a spectrum gain and a list
 * of probabilities, and keep a raw pointer to it to count frames and resets.
 */
#include "core/processor/processor_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/processor/tests/scoped_env.h"
#include "core/processor/tests/scripted_runner.h"
#include "core/processor/tests/test_models.h"
#include "core/sdk-telemetry/settings.h"

namespace zav {
namespace {

using testing::load_test_model;
using testing::ScopedEnv;
using testing::ScriptedRunner;

std::vector<float> noise(std::size_t count, unsigned seed) {
    // A fixed seed gives each test the same noise on every run, and different seeds give different
    // tests independent signals.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> out(count);
    for (float& x : out) x = sample(random);
    return out;
}

// A core on `model` whose runner is a ScriptedRunner; the runner stays reachable through the pointer.
struct ScriptedCore {
    // Points into the runner the core now owns; it stays valid as long as the core does.
    ScriptedRunner* runner;
    ProcessorCore core;
};

ScriptedCore scripted_core(const char* model, float spectrum_gain, std::vector<float> probabilities = {}) {
    auto runner = std::make_unique<ScriptedRunner>(spectrum_gain, std::move(probabilities));
    // Taken before the move, after which runner no longer holds the object.
    ScriptedRunner* raw = runner.get();
    auto core = ProcessorCore::create(load_test_model(model), std::move(runner));
    // A failed create is reported in the calling test.
    EXPECT_TRUE(core.ok());
    return ScriptedCore{raw, std::move(core).value()};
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
        // pt48_levels carries a default enhancement level of 0.6; the other models use the default
        // of 1.
        EXPECT_EQ(core->shared()->enhancement_level(), c.level);
        EXPECT_FALSE(core->shared()->bypass());
    }
}

TEST(ProcessorCore, ReportsTheStreamItIsConfiguredFor) {
    auto core = ProcessorCore::create(load_test_model("pt16"));
    ASSERT_TRUE(core.ok());
    // Before initialize the core reports the model's own rate and hop.
    EXPECT_EQ(core->sample_rate(), 16000u);  // the model's own until initialized
    EXPECT_EQ(core->block_size(), 160u);
    ASSERT_TRUE(core->initialize({44100, 512, true}).ok());
    EXPECT_EQ(core->sample_rate(), 44100u);
    EXPECT_EQ(core->block_size(), 512u);
    // The delay now adds block buffering at the caller's 44.1 kHz to the algorithmic delay, so it
    // differs from the model's base delay.
    EXPECT_EQ(core->audio_delay(), 440u + 441u);
    std::vector<float> block(512, 0.1f);
    ASSERT_TRUE(core->process(block).ok());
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

TEST(ProcessorCore, OnlyEnhancementRunnersDriveAProcessor) {
    struct Case {
        RunnerKind kind;
        const char* model;
        bool accepted;
    };
    const Case cases[] = {
        {RunnerKind::Enhancement, "pt48", true}, {RunnerKind::TseEnhancement, "pt48", true},
        {RunnerKind::Vad, "vad16", false},       {RunnerKind::Analyzer, "pt48", false},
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

// A model whose gated mixer needs a speech probability is refused at creation when its
// runner never produces one, instead of stopping the program on its first hop.
TEST(ProcessorCore, RefusesRunnersWithoutTheProbabilityTheModelNeeds) {
    struct Case {
        const char* name;
        const char* model;
        // An empty script makes a runner that produces no probability.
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
        // Setting this variable to "1" switches off the model's postprocessing, so no gated mixer
        // is built and no probability is needed. nullopt leaves the variable unset for the case.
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
}

TEST(ProcessorCore, ProcessBeforeInitializeLeavesTheBuffer) {
    auto core = ProcessorCore::create(load_test_model("pt48"));
    ASSERT_TRUE(core.ok());
    std::vector<float> block = noise(480, 1);
    const std::vector<float> original = block;
    const RealtimeStatus status = core->process(block);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.kind(), ErrorKind::NotInitialized);
    // NotInitialized must leave every sample exactly as it was.
    EXPECT_EQ(block, original);
}

TEST(ProcessorCore, FailedInitializeLeavesTheCoreNotInitialized) {
    auto core = ProcessorCore::create(load_test_model("pt48"));
    ASSERT_TRUE(core.ok());
    ASSERT_TRUE(core->initialize({48000, 512, false}).ok());
    // Delay of the first, successful configuration before the failing one.
    EXPECT_EQ(core->audio_delay(), 928u);
    const Status failed = core->initialize({7999, 512, false});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ErrorKind::AudioConfigUnsupported);
    EXPECT_FALSE(core->initialized());
    std::vector<float> block(512, 0.25f);
    EXPECT_EQ(core->process(block).kind(), ErrorKind::NotInitialized);
    // The block keeps its values, as no audio passes while the core is not initialized.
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
        // Wet is the input times 0.25, so the blend is 0.25 × e + (1 − e). For the default
        // pt48_levels row that is 0.25 × 0.3 + 0.7 = 0.775. Output sample n is the input one hop
        // (480 frames) earlier, so the first hop, which holds only the delay, is skipped.
        const double factor = 0.25 * c.effective + (1.0 - c.effective);
        for (std::size_t n = 480; n < out.size(); ++n)
            ASSERT_NEAR(out[n], factor * input[n - 480], 2e-6) << n;
    }
}

// Metrics on (exported once a minute to a closed loopback port, so never in practice): the core measures.
void enable_metrics(ProcessorCore& core) {
    // The variables hold only during registration. Leaving ZAV_SDK_OTEL_ENABLE unset keeps the
    // environment from overriding the enable passed in.
    const ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9");
    const ScopedEnv enable("ZAV_SDK_OTEL_ENABLE", std::nullopt);
    ASSERT_TRUE(
        core.register_metrics(telemetry::OtelSettings{.enable = true, .export_interval_ms = 60'000}).ok());
}

TEST(ProcessorCore, MeasuresEveryCallAfresh) {
    auto core = ProcessorCore::create(load_test_model("pt48"));
    ASSERT_TRUE(core.ok());
    enable_metrics(core.value());
    // Blocks of 240 are half a hop, so a hop completes on every second call.
    ASSERT_TRUE(core->initialize({48000, 240, false}).ok());
    std::vector<float> block(240, 0.25f);
    block[3] = 1.0f;
    block[7] = -1.5f;
    // The first call completes no hop, the second completes one holding both clipped samples.
    ASSERT_TRUE(core->process(block).ok());
    EXPECT_EQ(core->last_measurements().input_clipping_samples, 0u);
    std::vector<float> quiet(240, 0.25f);
    ASSERT_TRUE(core->process(quiet).ok());
    // Both 1.0 and −1.5 count as clipped, while 0.25 does not.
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

TEST(ProcessorCore, MeasuresNothingWithoutMetrics) {
    auto core = ProcessorCore::create(load_test_model("pt48"));
    ASSERT_TRUE(core.ok());
    // No register_metrics call, so the core has no metrics and measures nothing.
    ASSERT_TRUE(core->initialize({48000, 480, false}).ok());
    std::vector<float> block(480, 0.25f);
    for (int call = 0; call < 3; ++call) {
        block[3] = 1.0f;
        ASSERT_TRUE(core->process(block).ok());
        EXPECT_EQ(core->last_measurements().input_clipping_samples, 0u);
        EXPECT_EQ(core->last_measurements().signal_energy, 0.0);
    }
}

// Blocks of whole hops are processed in place while nothing is buffered, other blocks through the
// rings; both give the same stream once each is aligned by its own delay.
TEST(ProcessorCore, InPlaceAndRingPathsGiveTheSameStream) {
    struct Case {
        const char* name;
        AudioConfig config;
    };
    const Case cases[] = {
        {"one hop per block (in place)", {48000, 480, false}},
        {"two hops per block (in place)", {48000, 960, false}},
        {"odd block (rings)", {48000, 160, false}},
        {"variable block (rings)", {48000, 480, true}},
    };
    const std::vector<float> input = noise(480 * 24, 11);
    std::vector<float> reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCore scripted = scripted_core("pt48", 0.5f);
        ProcessorCore& core = scripted.core;
        ASSERT_TRUE(core.initialize(c.config).ok());
        std::vector<float> out = input;
        for (std::size_t start = 0; start < out.size(); start += c.config.block_size) {
            ASSERT_TRUE(core.process(std::span<float>(out).subspan(start, c.config.block_size)).ok());
        }
        // Drop each stream's own delay so that sample n is the output for input sample n.
        const std::vector<float> aligned(out.begin() + static_cast<std::ptrdiff_t>(core.audio_delay()),
                                         out.end() - static_cast<std::ptrdiff_t>(1440 - core.audio_delay()));
        if (reference.empty()) {
            reference = aligned;
            continue;
        }
        ASSERT_EQ(aligned.size(), reference.size());
        // Exact equality: the two paths must give bit-identical samples, not merely close ones.
        for (std::size_t n = 0; n < aligned.size(); ++n) ASSERT_EQ(aligned[n], reference[n]) << n;
    }
}

TEST(ProcessorCore, RunnerRestartsCleanAfterEveryStretchWithoutTheModel) {
    for (const bool use_bypass : {true, false}) {
        SCOPED_TRACE(use_bypass ? "bypass" : "level 0");
        ScriptedCore scripted = scripted_core("pt48", 1.0f);
        ProcessorCore& core = scripted.core;
        ASSERT_TRUE(core.initialize({48000, 480, false}).ok());
        // initialize resets the runner itself, so counting starts from here.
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
        // Only the first stopped call resets, because model_ran_ is cleared then.
        EXPECT_EQ(scripted.runner->resets(), resets_after_initialize + 1);  // once, on the first stopped call
        ASSERT_TRUE(core.shared()->set_parameter(ProcessorParameter::Bypass, 0.0f).ok());
        // Both controls are restored, so the effective level is positive and the model runs again.
        ASSERT_TRUE(core.shared()->set_parameter(ProcessorParameter::EnhancementLevel, 1.0f).ok());
        ASSERT_TRUE(core.process(block).ok());
        EXPECT_EQ(scripted.runner->frames(), 2u);
        // Resuming runs the model without another reset.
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
    // The request was consumed by the first call, so the second call saw none.
    EXPECT_FALSE(core.shared()->reset_requested());
}

TEST(ProcessorCore, ResetRequestWaitsForInitialization) {
    ScriptedCore scripted = scripted_core("pt48", 1.0f);
    ProcessorCore& core = scripted.core;
    core.shared()->request_reset();
    std::vector<float> block(480, 0.1f);
    EXPECT_EQ(core.process(block).kind(), ErrorKind::NotInitialized);
    // The request stays pending while process refuses to run.
    EXPECT_TRUE(core.shared()->reset_requested());
    ASSERT_TRUE(core.initialize({48000, 480, false}).ok());
    ASSERT_TRUE(core.process(block).ok());
    // Consumed by the first call after a successful initialize.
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
    // The gate uses the raw level: sqrt(0.25) × 0.6 = 0.3 and 0.8 × 0.25 = 0.2.
    EXPECT_FLOAT_EQ(mixer->threshold(), 0.3f);
    EXPECT_FLOAT_EQ(mixer->wet_share(), 0.2f);
    EXPECT_TRUE(mixer->speech());  // 0.35 is above 0.3: it would not be above the level-1 threshold 0.6
    // Output hop h is input hop h−1 (delay 480) mixed by hop h's decision.
    for (std::size_t n = 480; n < 4 * 480; ++n) ASSERT_NEAR(out[n], 0.625 * input[n - 480], 1e-5) << n;
    // The fifth hop latches routing, so it is gated and comes out silent.
    for (std::size_t n = 4 * 480; n < 5 * 480; ++n) ASSERT_NEAR(out[n], 0.0, 1e-6) << n;
}

}  // namespace
}  // namespace zav
