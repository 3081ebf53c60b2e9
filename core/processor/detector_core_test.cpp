/*
 * Exercises DetectorCore, the voice-activity core that feeds audio to a runner one model hop at a
 * time and publishes its speech decision through a shared VadShared object. Each case builds a
 * core from a named test model and a ScriptedRunner, whose probabilities follow a fixed script. It
 * then initializes the core with a rate, a block size and a variable-block flag, feeds noise in
 * block-sized calls, and reads back decisions, raw probabilities and forward counts. The cases
 * cover model defaults and delays, per-hop decisions at several rates, deferred parameters and
 * resets, reinitialization, refused models, runners and block sizes, and allocation-free
 * processing.
 */
#include "core/processor/detector_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/processor/tests/scripted_runner.h"
#include "core/processor/tests/scripted_vad_core.h"
#include "core/processor/tests/test_models.h"
#include "tests/support/allocation_counter.h"

namespace zav {
namespace {

using testing::load_test_model;
using testing::scripted_vad_core;
using testing::ScriptedRunner;
using testing::ScriptedVadCore;

// Fixed-seed uniform noise in [-0.5, 0.5), so the same seed always gives the same samples and
// every run of a case sees the same input.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> out(count);
    for (float& x : out) x = sample(random);
    return out;
}

// Feeds `input` in calls of `block` frames and returns the detector's published decision after each
// call as 'S' or '.'; the caller's audio is never written.
std::string run_vad(DetectorCore& core, const std::vector<float>& input, std::size_t block) {
    const dsp::VadShared& shared = *core.detector_shared();
    std::string decisions;
    // Only whole blocks are fed and a trailing partial block is dropped, so 4 × 160 frames fed in
    // blocks of 160 give a four-character string.
    for (std::size_t start = 0; start + block <= input.size(); start += block) {
        const std::vector<float> audio(input.begin() + static_cast<std::ptrdiff_t>(start),
                                       input.begin() + static_cast<std::ptrdiff_t>(start + block));
        const std::vector<float> original = audio;
        EXPECT_TRUE(core.process(audio).ok());
        EXPECT_EQ(audio, original);
        // One character per call, not per hop; the two coincide only when the block equals the
        // model hop.
        decisions += shared.speech_detected() ? 'S' : '.';
    }
    return decisions;
}

// The core is read before initialize, so these values come from the model metadata alone.
TEST(DetectorCore, CoreStartsWithTheModelDelayAndDefaults) {
    struct Case {
        const char* model;
        std::size_t base_delay;
        float hold, minimum, sensitivity;
        float max_hold;  // 300 model hops
    };
    // Each max_hold is 300 hops of the model's own hop: 300 × 160 / 16000 = 3.0 s for vad16, and
    // 300 × 16 / 16000 = 0.3 s for vad_small.
    const Case cases[] = {
        {"vad16", 160, 0.03f, 0.02f, 0.5f, 3.0f},
        {"vad48_lookahead2", 1440, 0.05f, 0.0f, 0.6f, 3.0f},
        {"vad_small", 16 + 2 * 16, 0.1f, 0.25f, 0.6f, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        ScriptedVadCore scripted = scripted_vad_core(c.model, {0.5f});
        const DetectorCore& core = scripted.core;
        // The core and its shared state must report the same delay.
        EXPECT_EQ(core.audio_delay(), c.base_delay);
        EXPECT_EQ(core.shared()->audio_delay(), c.base_delay);
        const dsp::VadShared& shared = *core.detector_shared();
        EXPECT_FLOAT_EQ(shared.get_parameter(dsp::VadParameter::SpeechHoldDuration), c.hold);
        EXPECT_FLOAT_EQ(shared.get_parameter(dsp::VadParameter::MinimumSpeechDuration), c.minimum);
        EXPECT_FLOAT_EQ(shared.get_parameter(dsp::VadParameter::Sensitivity), c.sensitivity);
        EXPECT_FLOAT_EQ(shared.max_hold(), c.max_hold);
    }
}

// vad16: sensitivity 0.5, minimum speech 2 hops, hold 3 hops (window 6, needed 3). The decisions are
// worked out by hand.
TEST(DetectorCore, DecidesEveryHop) {
    struct Case {
        uint32_t rate;
        std::size_t block;
        bool variable;
        std::size_t hop;
        std::size_t delay;  // D + (N − E) + look-ahead × E
    };
    // The hop is the model's 160 frames scaled to the caller's rate, for example 44100 × 160 /
    // 16000 = 441 and 22050 × 160 / 16000 = 220.
    const Case cases[] = {
        {16000, 160, false, 160, 160}, {16000, 100, false, 160, 300}, {44100, 441, false, 441, 441},
        {44100, 300, false, 441, 879}, {22050, 220, true, 220, 440},
    };
    const std::vector<float> script = {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f};
    // Traced with the script: hop 1 alone falls short of the two-hop minimum, hops 2 and 3 are
    // speech, quiet hops 4 to 6 are held, and hop 7 is released.
    const std::string expected = ".SSSSS.";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, block " + std::to_string(c.block));
        ScriptedVadCore scripted = scripted_vad_core("vad16", script);
        DetectorCore& core = scripted.core;
        ASSERT_TRUE(core.initialize({c.rate, c.block, c.variable}).ok());
        EXPECT_EQ(core.audio_delay(), c.delay);
        // One block beyond the seven scripted hops leaves room for calls that complete no hop.
        const std::vector<float> input = noise(c.hop * script.size() + c.block, 7);
        // Collect the decision after every completed hop: feed one hop's worth of frames at a time
        // through calls of the configured block size.
        const dsp::VadShared& shared = *core.detector_shared();
        std::string decisions;
        std::size_t hops_seen = 0;
        for (std::size_t start = 0; start + c.block <= input.size(); start += c.block) {
            std::vector<float> audio(input.begin() + static_cast<std::ptrdiff_t>(start),
                                     input.begin() + static_cast<std::ptrdiff_t>(start + c.block));
            ASSERT_TRUE(core.process(audio).ok());
            // A decision is recorded only when the runner ran forward, so the string stays per hop
            // even when a 100-frame block completes no 160-frame hop.
            if (scripted.network->forwards() > hops_seen) {
                // At most one hop completes per call in these configurations.
                ASSERT_EQ(scripted.network->forwards(), hops_seen + 1);
                hops_seen = scripted.network->forwards();
                decisions += shared.speech_detected() ? 'S' : '.';
                // Past the end of the script the index is clamped, so the runner is expected to
                // repeat its last value.
                EXPECT_EQ(shared.raw_probability(), script[std::min(hops_seen, script.size()) - 1]);
            }
        }
        // Only the first seven hops are compared, because the extra input may complete more.
        EXPECT_EQ(decisions.substr(0, expected.size()), expected);
        // Five speech hops of the caller's hop length.
        EXPECT_EQ(core.speech_samples(), 5 * c.hop);
    }
}

TEST(DetectorCore, RunnerSeesTheSpectrumOfTheAudio) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.5f});
    DetectorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({16000, 160, false}).ok());
    std::vector<float> silence(160, 0.0f);
    ASSERT_TRUE(core.process(silence).ok());
    EXPECT_EQ(scripted.network->newest_dc(), 0.0f);
    // A constant block: the newest frame's DC is the sum of the Hann-windowed samples, positive.
    std::vector<float> constant(160, 0.25f);
    ASSERT_TRUE(core.process(constant).ok());
    EXPECT_GT(scripted.network->newest_dc(), 0.0f);
    // The runner sees a window of 3 frames of 161 bins each.
    EXPECT_EQ(scripted.network->window_bins(), 161u);
    EXPECT_EQ(scripted.network->window_frames(), 3u);
}

TEST(DetectorCore, ParametersApplyAtTheStartOfTheNextCall) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.45f});
    DetectorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({16000, 160, false}).ok());
    const dsp::VadDetector& detector = core.detector();
    dsp::VadShared& shared = *detector.shared();
    const std::vector<float> input = noise(160 * 4, 9);
    // 0.45 is below the default sensitivity 0.5.
    EXPECT_EQ(run_vad(core, input, 160), "....");
    // set_parameter only stores the value; the detector picks it up at the start of its next
    // process call.
    ASSERT_TRUE(shared.set_parameter(dsp::VadParameter::Sensitivity, 0.4f));
    ASSERT_TRUE(shared.set_parameter(dsp::VadParameter::MinimumSpeechDuration, 0.0f));
    EXPECT_EQ(detector.threshold(), 0.5f);  // stored, not yet applied
    // With threshold 0.4 the 0.45 hops count as speech, and with a minimum of 0 even the first hop
    // is speech, so there is no leading '.'.
    EXPECT_EQ(run_vad(core, input, 160), "SSSS");
    EXPECT_EQ(detector.threshold(), 0.4f);
    EXPECT_EQ(detector.min_speech_hops(), 0u);
}

TEST(DetectorCore, ResetRequestClearsRunnerAndDetectorAtTheNextCall) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.9f, 0.9f, 0.9f, 0.1f});
    DetectorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({16000, 160, false}).ok());
    const std::vector<float> input = noise(160 * 3, 11);
    EXPECT_EQ(run_vad(core, input, 160), ".SS");
    const std::size_t resets = scripted.network->resets();
    // The request only raises a flag; the clearing happens inside the next process call, before
    // its hop is judged.
    core.shared()->request_reset();
    // Without the reset the quiet fourth hop would be held as speech (3 of 6 flags set).
    EXPECT_EQ(run_vad(core, std::vector<float>(input.begin(), input.begin() + 160), 160), ".");
    EXPECT_EQ(scripted.network->resets(), resets + 1);
    // The call that serviced the request lowers the flag, so one request gives exactly one runner
    // reset.
    EXPECT_FALSE(core.shared()->reset_requested());
}

TEST(DetectorCore, ReinitializationReconfiguresTheDetector) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.9f});
    DetectorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({16000, 160, false}).ok());
    const dsp::VadDetector& detector = core.detector();
    EXPECT_EQ(run_vad(core, noise(160 * 3, 13), 160), ".SS");
    // 22050 Hz: hop floor(22050 × 160 / 16000) = 220, so 300 hops last 2.9931973 s.
    ASSERT_TRUE(core.initialize({22050, 220, false}).ok());
    EXPECT_EQ(detector.sample_rate(), 22050u);
    EXPECT_EQ(detector.hop(), 220u);
    EXPECT_FLOAT_EQ(detector.shared()->max_hold(), 2.9931973f);
    // Reinitialization clears the decision, the raw probability and the consecutive-speech count.
    EXPECT_FALSE(detector.shared()->speech_detected());
    EXPECT_EQ(detector.shared()->raw_probability(), 0.0f);
    EXPECT_EQ(detector.consecutive(), 0u);
    // The script is used up and keeps returning 0.9, yet the first hop is again '.', because the
    // two-hop minimum is counted afresh.
    EXPECT_EQ(run_vad(core, noise(220 * 2, 17), 220), ".S");
}

TEST(DetectorCore, RefusesWhatCannotDriveADetector) {
    struct Case {
        const char* name;
        const char* model;
        std::vector<float> script;
        RunnerKind kind;
    };
    const Case cases[] = {
        // Only a Vad model's metadata carries the detector settings.
        {"model without detector settings", "pt48", {0.5f}, RunnerKind::Vad},
        // The detector needs a probability every hop.
        {"runner without a probability", "vad16", {}, RunnerKind::Vad},
        {"enhancement runner", "vad16", {0.5f}, RunnerKind::Enhancement},
    };
    // Every refusal path reports ModelTypeUnsupported, whether the fault lies in the model, the
    // runner's output or the runner's kind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = DetectorCore::create(load_test_model(c.model),
                                         std::make_unique<ScriptedRunner>(1.0f, c.script, c.kind));
        ASSERT_FALSE(core.ok());
        EXPECT_EQ(core.error().kind, ErrorKind::ModelTypeUnsupported);
    }
    // Without an explicit runner, creation from these models alone is refused the same way.
    for (const char* model : {"pt48", "vad_passthrough"}) {
        SCOPED_TRACE(model);
        auto core = DetectorCore::create(load_test_model(model));
        ASSERT_FALSE(core.ok());
        EXPECT_EQ(core.error().kind, ErrorKind::ModelTypeUnsupported);
    }
}

TEST(DetectorCore, FrameCountsBeyondTheBlockAreRefused) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.9f});
    DetectorCore& core = scripted.core;
    const std::vector<float> audio = noise(321, 23);
    // Processing before initialize is refused rather than run.
    EXPECT_EQ(core.process(audio).kind(), ErrorKind::NotInitialized);
    ASSERT_TRUE(core.initialize({16000, 320, true}).ok());
    // 321 frames exceed the configured block of 320, even with variable blocks allowed.
    EXPECT_EQ(core.process(audio).kind(), ErrorKind::AudioConfigMismatch);
    EXPECT_TRUE(core.process(std::span<const float>(audio).first(100)).ok());
    // 100 frames fall short of a 160-frame hop, so the runner has not run.
    EXPECT_EQ(scripted.network->forwards(), 0u);
}

TEST(DetectorCore, ProcessingAllocatesNothing) {
    ScriptedVadCore scripted = scripted_vad_core("vad16", {0.9f, 0.1f});
    DetectorCore& core = scripted.core;
    ASSERT_TRUE(core.initialize({44100, 300, true}).ok());
    const std::vector<float> audio = noise(300, 29);
    // The scope opens after the core and the audio are built, so it counts only what the loop's
    // process, parameter and reset calls allocate.
    const zav::testing::AllocationScope allocations;
    for (int i = 0; i < 500; ++i) {
        core.detector_shared()->set_parameter(dsp::VadParameter::Sensitivity, i % 2 ? 0.4f : 0.6f);
        if (i % 100 == 7) core.shared()->request_reset();
        // Block sizes cycle through 1 to 300 frames, with the sensitivity changing every call and
        // a reset requested at i = 7, 107, 207 and so on.
        ASSERT_TRUE(core.process(std::span<const float>(audio).first(1 + i % 300)).ok());
    }
    EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace zav
