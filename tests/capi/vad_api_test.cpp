/*
 * Tests the voice-activity C functions: handles, contexts, initialization and processing. Most
 * tests build the detector with scripted_vad, giving it probabilities one per hop, and some keep a
 * ScriptedVadNetwork pointer to count forward and reset calls on the network. The cases check
 * several behaviours. Null arguments and the wrong model family are refused without writing
 * outputs. Creation from a file follows whether the network can be built. Published decisions,
 * probabilities and delays match hand-worked tables. Parameters are range-checked and shared by
 * all contexts of a handle. Changes and resets are seen at the stated moment. Contexts outlive
 * their handle. Initialization and frame counts decide which calls run. The caller's audio is
 * never written.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capi/vad_handles.h"
#include "core/processor/tests/test_models.h"
#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"
#include "tests/capi/vad_test_support.h"

namespace zav::testing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// vad16 (16 kHz, hop 160): sensitivity 0.5, minimum speech 20 ms (2 hops), hold 30 ms (3 hops: window
// 6, needed 3). This script and its decisions, one hop per call, are worked out by hand.
const std::vector<float> kVad16Script = {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f};
// '.' marks no speech and 'S' speech, one character per call. Hop 1 at 0.9 is still short of the
// two-hop minimum, hops 2–3 are speech, hops 4–6 at 0.1 are held for three hops, and hop 7 ends
// the hold.
const std::string kVad16Decisions = ".SSSSS.";

TEST(VadApi, NullPointersReturnOneAndChangeNothing) {
    // A separate model for the two creation cases, which need a model that is not null.
    const ModelHandle model = load_model("vad16");
    ScriptedVadNetwork* network = nullptr;
    const VadHandle vad = scripted_vad("vad16", {0.9f}, &network);
    ASSERT_NE(vad, nullptr);
    ASSERT_EQ(zav_vad_initialize(vad.get(), 16000, 160, 0), ZAV_STATUS_SUCCESS);
    const VadContextHandle context = create_vad_context(vad.get());
    ASSERT_NE(context, nullptr);
    const std::vector<float> audio(160, 0.5f);
    // The out variables start as the live handles, so any write, even of null, would change them.
    ZavVad* vad_out = vad.get();
    ZavVadContext* context_out = context.get();
    // Sentinel values that no call in the table is allowed to overwrite.
    float value = -3.0f;
    std::size_t frames = 12345;
    uint8_t flag = 7;
    const std::pair<const char*, std::function<ZavStatus()>> cases[] = {
        {"create: out", [&] { return zav_vad_create(nullptr, model.get(), nullptr); }},
        {"create: model", [&] { return zav_vad_create(&vad_out, nullptr, nullptr); }},
        {"initialize: handle", [&] { return zav_vad_initialize(nullptr, 16000, 160, 0); }},
        {"process: handle", [&] { return zav_vad_process(nullptr, audio.data(), audio.size()); }},
        {"process: audio", [&] { return zav_vad_process(vad.get(), nullptr, audio.size()); }},
        {"context create: out", [&] { return zav_vad_context_create(nullptr, vad.get()); }},
        {"context create: handle", [&] { return zav_vad_context_create(&context_out, nullptr); }},
        {"reset", [&] { return zav_vad_context_reset(nullptr); }},
        {"set: context", [&] { return zav_vad_context_set_parameter(nullptr, 1, 0.5f); }},
        {"get: context", [&] { return zav_vad_context_get_parameter(nullptr, 1, &value); }},
        {"get: out", [&] { return zav_vad_context_get_parameter(context.get(), 1, nullptr); }},
        {"delay: context", [&] { return zav_vad_context_get_prediction_delay(nullptr, &frames); }},
        {"delay: out", [&] { return zav_vad_context_get_prediction_delay(context.get(), nullptr); }},
        {"speech: context", [&] { return zav_vad_context_is_speech_detected(nullptr, &flag); }},
        {"speech: out", [&] { return zav_vad_context_is_speech_detected(context.get(), nullptr); }},
        {"probability: context", [&] { return zav_vad_context_get_raw_vad_probability(nullptr, &value); }},
        {"probability: out", [&] { return zav_vad_context_get_raw_vad_probability(context.get(), nullptr); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        // After every case all five outputs must still hold their starting values.
        EXPECT_EQ(call(), ZAV_STATUS_NULL_POINTER);
        EXPECT_EQ(vad_out, vad.get());
        EXPECT_EQ(context_out, context.get());
        EXPECT_EQ(value, -3.0f);
        EXPECT_EQ(frames, 12345u);
        EXPECT_EQ(flag, 7);
    }
    // Nothing reached the detector.
    EXPECT_EQ(network->forwards(), 0u);
    // The null-context set call left the default sensitivity of 0.5 in place.
    EXPECT_EQ(vad_parameter(context.get(), ZAV_VAD_PARAMETER_SENSITIVITY), 0.5f);
    // Destroying null handles must simply return.
    zav_vad_destroy(nullptr);
    zav_vad_context_destroy(nullptr);
}

TEST(VadApi, EachHandleFamilyRefusesTheOthersModels) {
    // Processor models offered to the detector are refused.
    for (const char* name : {"pt48", "pt16", "pt48k", "pt48_dynamic", "pt48_lookahead2"}) {
        SCOPED_TRACE(std::string("zav_vad_create with ") + name);
        const ModelHandle model = load_model(name);
        // The pointer is set to point at itself, a value no successful create could produce, so
        // any write to it would be seen.
        ZavVad* vad = reinterpret_cast<ZavVad*>(&vad);
        EXPECT_EQ(zav_vad_create(&vad, model.get(), nullptr), ZAV_STATUS_MODEL_TYPE_UNSUPPORTED);
        EXPECT_EQ(vad, reinterpret_cast<ZavVad*>(&vad));
    }
    // Vad models whose network no voice-activity runner accepts, or whose network reads other bins.
    for (const char* name : {"vad_passthrough", "vad_fft_mismatch"}) {
        SCOPED_TRACE(std::string("zav_vad_create with ") + name);
        const ModelHandle model = load_model(name);
        ZavVad* vad = nullptr;
        // These are detector models, but the network is refused, so the out pointer must stay
        // null.
        EXPECT_EQ(zav_vad_create(&vad, model.get(), nullptr), ZAV_STATUS_MODEL_TYPE_UNSUPPORTED);
        EXPECT_EQ(vad, nullptr);
    }
    // The reverse direction: detector models are refused by zav_processor_create.
    for (const char* name : {"vad16", "vad_small", "vad48_lookahead2"}) {
        SCOPED_TRACE(std::string("zav_processor_create with ") + name);
        const ModelHandle model = load_model(name);
        ZavProcessor* processor = nullptr;
        EXPECT_EQ(zav_processor_create(&processor, model.get(), nullptr), ZAV_STATUS_MODEL_TYPE_UNSUPPORTED);
        EXPECT_EQ(processor, nullptr);
    }
}

// Whether a VAD model file yields a handle depends only on the voice-activity network plug point. Once
// the network is part of the build, the handle runs end to end (and outlives its model handle).
TEST(VadApi, CreationFromAFileFollowsTheNetworkPlugPoint) {
    struct Case {
        const char* model;
        uint32_t rate;
        std::size_t block;
        // Expected prediction delay once initialized at this rate and block.
        std::size_t delay;
    };
    const Case cases[] = {
        {"vad16", 16000, 160, 160}, {"vad_small", 16000, 16, 48}, {"vad48_lookahead2", 48000, 480, 1440}};
    const ZavOtelConfig otel{1, "session \xff", 250};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // Asks the network builder directly whether this model's network can be built; that answer
        // decides whether the C call must fail or succeed.
        const bool network_available = build_vad_network(load_test_model(c.model)->container().network).ok();
        ModelHandle model = load_model(c.model);
        ZavVad* raw = nullptr;
        const ZavStatus status = zav_vad_create(&raw, model.get(), &otel);
        if (!network_available) {
            EXPECT_EQ(status, ZAV_STATUS_MODEL_TYPE_UNSUPPORTED);
            EXPECT_EQ(raw, nullptr);
            continue;
        }
        ASSERT_EQ(status, ZAV_STATUS_SUCCESS);
        const VadHandle vad(raw);
        // The model handle is destroyed before any use of the detector, so every step below relies
        // on the detector alone.
        model.reset();
        const VadContextHandle context = create_vad_context(vad.get());
        // A process call before initialization is refused with NOT_INITIALIZED.
        EXPECT_EQ(zav_vad_process(vad.get(), std::vector<float>(c.block).data(), c.block),
                  ZAV_STATUS_NOT_INITIALIZED);
        ASSERT_EQ(zav_vad_initialize(vad.get(), c.rate, c.block, 0), ZAV_STATUS_SUCCESS);
        EXPECT_EQ(prediction_delay(context.get()), c.delay);
        const std::vector<float> input = noise(c.block * 50, 0.5f, 3);
        const std::vector<float> original = input;
        // Fifty calls of one block each, every one checking that the published probability lies in
        // [0, 1].
        for (std::size_t start = 0; start < input.size(); start += c.block) {
            ASSERT_EQ(zav_vad_process(vad.get(), input.data() + start, c.block), ZAV_STATUS_SUCCESS);
            const float p = raw_probability(context.get());
            EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        }
        // The input, compared with its untouched copy, must be unchanged after all fifty calls.
        EXPECT_EQ(input, original);
    }
}

TEST(VadApi, ContextsReportEveryHopsDecisionAndProbability) {
    struct Case {
        const char* model;
        uint32_t rate;
        std::size_t block;
        bool variable;
        std::vector<float> script;
        std::string expected;
    };
    // vad48_lookahead2: sensitivity 0.6, no minimum, hold 50 ms (5 hops: window 10, needed 5). Five
    // hops at 0.9 are held for five hops at 0.5; the sixth drops the first flag from the window.
    const std::vector<float> vad48_script = {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.5f,
                                             0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    // Ten hops of speech (five at 0.9, five held), then the eleventh ends the hold.
    const std::string vad48_decisions = "SSSSSSSSSS.";
    const Case cases[] = {
        {"vad16", 16000, 160, false, kVad16Script, kVad16Decisions},
        {"vad16", 44100, 441, false, kVad16Script, kVad16Decisions},
        {"vad16", 8000, 80, false, kVad16Script, kVad16Decisions},
        {"vad16", 11025, 110, true, kVad16Script, kVad16Decisions},  // hop 110: 2.0045 → 2 and 3.007 → 3 hops
        {"vad48_lookahead2", 48000, 480, false, vad48_script, vad48_decisions},
        {"vad48_lookahead2", 16000, 160, false, vad48_script, vad48_decisions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " @ " + std::to_string(c.rate) + " Hz, block " +
                     std::to_string(c.block));
        const VadHandle vad = scripted_vad(c.model, c.script);
        ASSERT_NE(vad, nullptr);
        const VadContextHandle context = create_vad_context(vad.get());
        ASSERT_EQ(zav_vad_initialize(vad.get(), c.rate, c.block, c.variable ? 1 : 0), ZAV_STATUS_SUCCESS);
        // Before any processing a context reports no speech and a probability of 0.
        EXPECT_FALSE(speech_detected(context.get()));
        EXPECT_EQ(raw_probability(context.get()), 0.0f);
        // The block equals the hop, so every call completes exactly one hop.
        const std::vector<float> input = noise(c.block, 0.5f, 5);
        std::string decided;
        for (std::size_t hop = 0; hop < c.script.size(); ++hop) {
            ASSERT_EQ(zav_vad_process(vad.get(), input.data(), c.block), ZAV_STATUS_SUCCESS);
            decided += speech_detected(context.get()) ? 'S' : '.';
            // Exact equality: the raw probability is published as the script gave it.
            EXPECT_EQ(raw_probability(context.get()), c.script[hop]);
        }
        EXPECT_EQ(decided, c.expected);
    }
}

TEST(VadApi, PredictionDelayIsTheCoreAudioDelay) {
    struct Case {
        const char* model;
        uint32_t rate;
        std::size_t block;
        bool variable;
        // Every buffering term in the table equals the hop minus gcd(block, hop) for fixed blocks
        // (160 − gcd(100, 160) = 140; 441 − gcd(512, 441) = 440) and the hop minus one for
        // variable blocks. vad48_lookahead2 adds two hops of look-ahead (960 at 48 kHz, 882 at
        // 44.1 kHz).
        std::size_t delay;  // buffering latency D + (N − E) + look-ahead × E
    };
    const Case cases[] = {
        {"vad16", 16000, 160, false, 0 + 160},
        {"vad16", 16000, 100, false, 140 + 160},
        {"vad16", 44100, 512, false, 440 + 441},
        {"vad16", 44100, 512, true, 440 + 441},
        {"vad16", 8000, 80, false, 0 + 80},
        {"vad16", 8000, 7, false, 79 + 80},
        {"vad48_lookahead2", 48000, 480, false, 0 + 480 + 960},
        {"vad48_lookahead2", 48000, 13, false, 479 + 480 + 960},
        {"vad48_lookahead2", 16000, 160, false, 0 + 160 + 320},
        {"vad48_lookahead2", 44100, 441, true, 440 + 441 + 882},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " @ " + std::to_string(c.rate) + " Hz, block " +
                     std::to_string(c.block) + (c.variable ? " variable" : " fixed"));
        const VadHandle vad = scripted_vad(c.model, {0.5f});
        ASSERT_NE(vad, nullptr);
        const VadContextHandle context = create_vad_context(vad.get());
        // Before initialization: the model's own delay.
        EXPECT_EQ(prediction_delay(context.get()), std::string(c.model) == "vad16" ? 160u : 1440u);
        ASSERT_EQ(zav_vad_initialize(vad.get(), c.rate, c.block, c.variable ? 1 : 0), ZAV_STATUS_SUCCESS);
        EXPECT_EQ(prediction_delay(context.get()), c.delay);
    }
}

TEST(VadApi, ParametersFollowTheirRangesAndAreStoredUnchanged) {
    const VadHandle vad = scripted_vad("vad16", {0.9f});
    ASSERT_NE(vad, nullptr);
    const VadContextHandle context = create_vad_context(vad.get());
    const VadContextHandle other = create_vad_context(vad.get());
    // The defaults are a 30 ms hold, 0.5 sensitivity and 20 ms minimum speech.
    EXPECT_EQ(vad_parameter(context.get(), ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION), 0.03f);
    EXPECT_EQ(vad_parameter(context.get(), ZAV_VAD_PARAMETER_SENSITIVITY), 0.5f);
    EXPECT_EQ(vad_parameter(context.get(), ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION), 0.02f);
    struct Case {
        uint32_t id;
        float value;
        ZavStatus status;
    };
    // The maximum hold of vad16 is 300 hops of 10 ms.
    const Case cases[] = {
        {ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION, 0.0312345f, ZAV_STATUS_SUCCESS},
        {ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION, 3.0f, ZAV_STATUS_SUCCESS},
        {ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION, std::nextafter(3.0f, 4.0f),
         ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
        {ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION, -0.01f, ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
        {ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION, kNaN, ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
        {ZAV_VAD_PARAMETER_SENSITIVITY, 0.0f, ZAV_STATUS_SUCCESS},
        {ZAV_VAD_PARAMETER_SENSITIVITY, 1.0f, ZAV_STATUS_SUCCESS},
        {ZAV_VAD_PARAMETER_SENSITIVITY, 0.123457f, ZAV_STATUS_SUCCESS},
        {ZAV_VAD_PARAMETER_SENSITIVITY, 1.01f, ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
        {ZAV_VAD_PARAMETER_SENSITIVITY, kNaN, ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
        {ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 1.0f, ZAV_STATUS_SUCCESS},
        {ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.777f, ZAV_STATUS_SUCCESS},
        {ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 1.5f, ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
        {ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, -std::numeric_limits<float>::infinity(),
         ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
        {ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, kNaN, ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.value));
        const float before = vad_parameter(context.get(), c.id);
        EXPECT_EQ(zav_vad_context_set_parameter(context.get(), c.id, c.value), c.status);
        // A refused write must leave the previous value, whatever the case before it stored.
        const float expected = c.status == ZAV_STATUS_SUCCESS ? c.value : before;
        EXPECT_EQ(vad_parameter(context.get(), c.id), expected);
        EXPECT_EQ(vad_parameter(other.get(), c.id), expected);  // one shared record
    }
    // Ids beyond the three name no parameter: refused by both functions, nothing written.
    for (const uint32_t id : {3u, 4u, 1000u, std::numeric_limits<uint32_t>::max()}) {
        SCOPED_TRACE("id " + std::to_string(id));
        EXPECT_EQ(zav_vad_context_set_parameter(context.get(), id, 0.5f), ZAV_STATUS_PARAMETER_OUT_OF_RANGE);
        float value = -1.0f;
        EXPECT_EQ(zav_vad_context_get_parameter(context.get(), id, &value),
                  ZAV_STATUS_PARAMETER_OUT_OF_RANGE);
        // The refused get must leave the output untouched.
        EXPECT_EQ(value, -1.0f);
    }
    // 0.777 was the last accepted minimum; the refused writes after it (1.5, −infinity, NaN) and
    // the id loop changed nothing.
    EXPECT_EQ(vad_parameter(context.get(), ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION), 0.777f);
}

TEST(VadApi, MaximumHoldFollowsTheConfiguredStream) {
    const VadHandle vad = scripted_vad("vad16", {0.9f});
    ASSERT_NE(vad, nullptr);
    const VadContextHandle context = create_vad_context(vad.get());
    const uint32_t hold = ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION;
    // 22050 Hz: hop 220 (of 220.5), so 300 hops last 2.99320 s.
    ASSERT_EQ(zav_vad_initialize(vad.get(), 22050, 220, 0), ZAV_STATUS_SUCCESS);
    // 300 × 220 / 22050 = 2.99320 s, so both 3.0 and 2.995 are over the limit and 2.993 is under
    // it.
    EXPECT_EQ(zav_vad_context_set_parameter(context.get(), hold, 3.0f), ZAV_STATUS_PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(zav_vad_context_set_parameter(context.get(), hold, 2.995f), ZAV_STATUS_PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(zav_vad_context_set_parameter(context.get(), hold, 2.993f), ZAV_STATUS_SUCCESS);
    ASSERT_EQ(zav_vad_initialize(vad.get(), 16000, 160, 0), ZAV_STATUS_SUCCESS);
    // Re-initializing at 16000 Hz makes 300 hops of 160 frames exactly 3.0 s again.
    EXPECT_EQ(zav_vad_context_set_parameter(context.get(), hold, 3.0f), ZAV_STATUS_SUCCESS);
    EXPECT_EQ(vad_parameter(context.get(), hold), 3.0f);
}

TEST(VadApi, ParameterChangesTakeEffectAtTheNextCall) {
    const VadHandle vad = scripted_vad("vad16", {0.9f});
    ASSERT_NE(vad, nullptr);
    const VadContextHandle context = create_vad_context(vad.get());
    ASSERT_EQ(zav_vad_initialize(vad.get(), 16000, 160, 0), ZAV_STATUS_SUCCESS);
    const std::vector<float> input = noise(160 * 3, 0.5f, 7);
    // With a constant 0.9, the two-hop minimum makes the first call '.' and the next two 'S'.
    EXPECT_EQ(decisions(vad.get(), context.get(), input, 160), ".SS");
    ASSERT_EQ(zav_vad_context_set_parameter(context.get(), ZAV_VAD_PARAMETER_SENSITIVITY, 0.95f),
              ZAV_STATUS_SUCCESS);
    // The published decision stays until a hop is decided under the new threshold.
    EXPECT_TRUE(speech_detected(context.get()));
    // Under threshold 0.95 the 0.9 hops no longer count as speech, and all three calls come out
    // '.'.
    EXPECT_EQ(decisions(vad.get(), context.get(), input, 160), "...");
    ASSERT_EQ(zav_vad_context_set_parameter(context.get(), ZAV_VAD_PARAMETER_SENSITIVITY, 0.5f),
              ZAV_STATUS_SUCCESS);
    ASSERT_EQ(zav_vad_context_set_parameter(context.get(), ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.0f),
              ZAV_STATUS_SUCCESS);
    // Back at 0.5 with no minimum, the very first hop is already speech.
    EXPECT_EQ(decisions(vad.get(), context.get(), input, 160), "SSS");
}

TEST(VadApi, ResetIsVisibleBeforeTheNextCall) {
    ScriptedVadNetwork* network = nullptr;
    const VadHandle vad = scripted_vad("vad16", {0.9f}, &network);
    ASSERT_NE(vad, nullptr);
    const VadContextHandle context = create_vad_context(vad.get());
    const VadContextHandle other = create_vad_context(vad.get());
    ASSERT_EQ(zav_vad_initialize(vad.get(), 16000, 160, 0), ZAV_STATUS_SUCCESS);
    const std::vector<float> input = noise(160 * 3, 0.5f, 9);
    ASSERT_EQ(decisions(vad.get(), context.get(), input, 160), ".SS");
    // The other context reads the same published probability.
    ASSERT_EQ(raw_probability(other.get()), 0.9f);
    const std::size_t resets = network->resets();
    ASSERT_EQ(zav_vad_context_reset(context.get()), ZAV_STATUS_SUCCESS);
    // A reset through one context clears the published values for every context of the handle,
    // right away.
    for (const ZavVadContext* reader : {context.get(), other.get()}) {
        EXPECT_FALSE(speech_detected(reader));
        EXPECT_EQ(raw_probability(reader), 0.0f);
    }
    EXPECT_EQ(network->resets(), resets);  // the runner itself is reset by the next call
    // The handle stays initialized; the next call starts from a clear detector (the minimum speech of
    // two hops has to be met again) and a reset runner.
    EXPECT_EQ(decisions(vad.get(), context.get(), input, 160), ".SS");
    EXPECT_EQ(network->resets(), resets + 1);
    EXPECT_EQ(vad_parameter(context.get(), ZAV_VAD_PARAMETER_SENSITIVITY), 0.5f);
}

TEST(VadApi, ContextsOutliveTheHandle) {
    VadHandle vad = scripted_vad("vad16", {0.9f});
    ASSERT_NE(vad, nullptr);
    VadContextHandle first = create_vad_context(vad.get());
    ASSERT_EQ(zav_vad_initialize(vad.get(), 16000, 160, 0), ZAV_STATUS_SUCCESS);
    // A context made before a re-initialization at another rate follows it.
    const VadContextHandle second = create_vad_context(vad.get());
    ASSERT_EQ(zav_vad_initialize(vad.get(), 22050, 220, 0), ZAV_STATUS_SUCCESS);
    EXPECT_EQ(prediction_delay(first.get()), 0u + 221u);
    // The first context sees the 22050 Hz stream set up after it was created, both in its delay
    // and in its decisions.
    ASSERT_EQ(decisions(vad.get(), first.get(), noise(220 * 3, 0.5f, 13), 220), ".SS");
    ASSERT_EQ(zav_vad_context_set_parameter(first.get(), ZAV_VAD_PARAMETER_SENSITIVITY, 0.7f),
              ZAV_STATUS_SUCCESS);
    // The handle is destroyed while both contexts stay alive.
    vad.reset();
    // The last published values, the parameters and the delay remain readable; writes still succeed.
    EXPECT_TRUE(speech_detected(second.get()));
    EXPECT_EQ(raw_probability(second.get()), 0.9f);
    EXPECT_EQ(prediction_delay(second.get()), 221u);
    EXPECT_EQ(vad_parameter(second.get(), ZAV_VAD_PARAMETER_SENSITIVITY), 0.7f);
    EXPECT_EQ(zav_vad_context_set_parameter(second.get(), ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.5f),
              ZAV_STATUS_SUCCESS);
    // A write through the second context reads back through the first, so the record is shared
    // even with no handle left.
    EXPECT_EQ(vad_parameter(first.get(), ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION), 0.5f);
    first.reset();
    // With both the handle and the first context gone, a reset still clears what the second one
    // reads.
    EXPECT_EQ(zav_vad_context_reset(second.get()), ZAV_STATUS_SUCCESS);
    EXPECT_FALSE(speech_detected(second.get()));
    EXPECT_EQ(raw_probability(second.get()), 0.0f);
}

TEST(VadApi, InitializationAndFrameCountsDecideWhatRuns) {
    ScriptedVadNetwork* network = nullptr;
    const VadHandle vad = scripted_vad("vad16", {0.9f}, &network);
    ASSERT_NE(vad, nullptr);
    const VadContextHandle context = create_vad_context(vad.get());
    const std::vector<float> audio = noise(200, 0.5f, 17);
    // Processing before initialization, and again after two refused initializations (7999 Hz,
    // block 0), is refused without the network running.
    EXPECT_EQ(zav_vad_process(vad.get(), audio.data(), 160), ZAV_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(zav_vad_initialize(vad.get(), 7999, 160, 0), ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED);
    EXPECT_EQ(zav_vad_initialize(vad.get(), 16000, 0, 0), ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED);
    EXPECT_EQ(zav_vad_process(vad.get(), audio.data(), 160), ZAV_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(network->forwards(), 0u);

    struct Case {
        bool variable;
        std::size_t frames;
        ZavStatus status;
    };
    const Case cases[] = {
        {false, 161, ZAV_STATUS_AUDIO_CONFIG_MISMATCH},  // more than the copy buffer holds
        {false, 159, ZAV_STATUS_AUDIO_CONFIG_MISMATCH},  // fewer than a fixed block
        {false, 0, ZAV_STATUS_AUDIO_CONFIG_MISMATCH},
        {false, 160, ZAV_STATUS_SUCCESS},
        {true, 161, ZAV_STATUS_AUDIO_CONFIG_MISMATCH},
        {true, 100, ZAV_STATUS_SUCCESS},
        {true, 0, ZAV_STATUS_SUCCESS},
        {true, 160, ZAV_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + (c.variable ? " frames, variable" : " frames, fixed"));
        // Each case re-initializes and first runs two speech hops, so a refused call can be seen
        // leaving the published values alone.
        ASSERT_EQ(zav_vad_initialize(vad.get(), 16000, 160, c.variable ? 1 : 0), ZAV_STATUS_SUCCESS);
        // Two hops of speech first (minimum 2 hops), so that there is something to keep.
        ASSERT_EQ(zav_vad_process(vad.get(), audio.data(), 160), ZAV_STATUS_SUCCESS);
        ASSERT_EQ(zav_vad_process(vad.get(), audio.data(), 160), ZAV_STATUS_SUCCESS);
        ASSERT_TRUE(speech_detected(context.get()));
        const std::size_t forwards = network->forwards();
        EXPECT_EQ(zav_vad_process(vad.get(), audio.data(), c.frames), c.status);
        if (c.status != ZAV_STATUS_SUCCESS) {
            // A refused call runs no forward pass and keeps the published speech flag and
            // probability.
            EXPECT_EQ(network->forwards(), forwards);
            EXPECT_TRUE(speech_detected(context.get()));
            EXPECT_EQ(raw_probability(context.get()), 0.9f);
        }
    }
    // A failing re-initialization leaves the handle not initialized.
    EXPECT_EQ(zav_vad_initialize(vad.get(), 192001, 160, 0), ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED);
    EXPECT_EQ(zav_vad_process(vad.get(), audio.data(), 160), ZAV_STATUS_NOT_INITIALIZED);
}

// Read-only memory for the caller's audio: a write through the VAD would stop the test with a fault.
class ReadOnlyAudio {
  public:
    explicit ReadOnlyAudio(const std::vector<float>& samples)
        : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
          data_(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        EXPECT_NE(data_, MAP_FAILED);
        // The samples must fit in the one mapped page.
        EXPECT_LE(samples.size() * sizeof(float), size_);
        std::memcpy(data_, samples.data(), samples.size() * sizeof(float));
        // From here on any write through data() traps and stops the test.
        EXPECT_EQ(mprotect(data_, size_, PROT_READ), 0);
    }
    ~ReadOnlyAudio() { munmap(data_, size_); }
    ReadOnlyAudio(const ReadOnlyAudio&) = delete;
    ReadOnlyAudio& operator=(const ReadOnlyAudio&) = delete;

    const float* data() const { return static_cast<const float*>(data_); }

  private:
    // Declared before data_ because the initializer list uses size_ to map data_, and members are
    // initialized in declaration order.
    std::size_t size_;
    void* data_;
};

TEST(VadApi, TheCallersAudioIsOnlyRead) {
    struct Case {
        uint32_t rate;
        std::size_t block;
        bool variable;
        std::size_t frames;
        ZavStatus status;
    };
    const Case cases[] = {
        {16000, 160, false, 160, ZAV_STATUS_SUCCESS},
        {44100, 441, false, 441, ZAV_STATUS_SUCCESS},
        {16000, 160, false, 100, ZAV_STATUS_AUDIO_CONFIG_MISMATCH},  // the core zeroes its copy only
        {16000, 1000, true, 1000, ZAV_STATUS_SUCCESS},
        {16000, 1000, true, 37, ZAV_STATUS_SUCCESS},
    };
    const std::vector<float> samples = noise(1000, 0.9f, 19);
    const ReadOnlyAudio audio(samples);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, block " + std::to_string(c.block) + ", " +
                     std::to_string(c.frames) + " frames");
        const VadHandle vad = scripted_vad("vad16", {0.9f});
        ASSERT_NE(vad, nullptr);
        ASSERT_EQ(zav_vad_initialize(vad.get(), c.rate, c.block, c.variable ? 1 : 0), ZAV_STATUS_SUCCESS);
        for (int call = 0; call < 5; ++call)
            EXPECT_EQ(zav_vad_process(vad.get(), audio.data(), c.frames), c.status);
        // memcmp compares the mapped page with its source after five calls per case.
        EXPECT_EQ(std::memcmp(audio.data(), samples.data(), samples.size() * sizeof(float)), 0);
    }
}

}  // namespace
}  // namespace zav::testing
