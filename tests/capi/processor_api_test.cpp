/*
 * End-to-end checks of the processor and context C functions. They work through the support
 * helpers: configured_processor builds a processor for a StreamConfig (model, rate, block size,
 * variable-block flag), process_stream pushes a signal through in the call lengths from
 * call_lengths, and audio_delay reads the reported delay. The test models reproduce their input,
 * so the main rule checked is that output equals input shifted by exactly the reported delay,
 * through bypass, reset, reinitialization and rejected calls. Further checks cover refused
 * configurations, null pointers, parameter rules, and contexts that share state with and outlive
 * their processor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"

namespace zav::testing {
namespace {

// Configurations of the end-to-end delay test with their hand-computed delays: buffering latency D plus
// the pipeline delay N − E (look-ahead 0), all at the caller's rate.
struct DelayCase {
    StreamConfig config;
    // Total expected delay in samples at the caller's rate.
    std::size_t delay;
};

// The table's buffering latencies follow D = E − gcd(block, E) for fixed blocks and D = E − 1 for
// variable ones. For example, pt48 at 48000 with block 512 has E 480, gcd 32, so D is 448; with
// block 441 the gcd is 3, so D is 477.
const DelayCase kDelayCases[] = {
    {{"pt48", 48000, 480, false}, 0 + 480},  // optimal block
    {{"pt48", 48000, 960, false}, 0 + 480},
    {{"pt48", 48000, 512, false}, 448 + 480},
    {{"pt48", 48000, 256, false}, 448 + 480},
    {{"pt48", 48000, 240, false}, 240 + 480},
    {{"pt48", 48000, 441, false}, 477 + 480},
    {{"pt48", 48000, 480, true}, 479 + 480},
    {{"pt48", 48000, 13, true}, 479 + 480},
    {{"pt48", 16000, 160, false}, 0 + 160},  // N 320, E 160
    {{"pt48", 16000, 7, false}, 159 + 160},
    {{"pt48", 44100, 441, false}, 0 + 441},  // N 882, E 441
    {{"pt48", 44100, 512, true}, 440 + 441},
    {{"pt48", 96000, 960, false}, 0 + 960},  // N 1920, E 960: caller bins above 24 kHz are dropped
    {{"pt48", 96000, 1000, false}, 920 + 960},
    {{"pt16", 16000, 160, false}, 0 + 160},
    {{"pt16", 16000, 11, false}, 159 + 160},
    {{"pt16", 48000, 480, false}, 0 + 480},  // above the model rate: band-limited to 8 kHz
    {{"pt16", 44100, 441, false}, 0 + 441},
    {{"pt16", 96000, 960, true}, 959 + 960},
    {{"pt48k", 48000, 480, false}, 0 + 480},
    {{"pt48k", 22050, 220, false}, 0 + 221},  // odd frame: N 441, E 220
};

// Every name other than pt16 is treated as a 48 kHz model; the value only decides which delay
// cases are skipped as lying above the model rate.
uint32_t model_rate(const std::string& model) {
    return model == "pt16" ? 16000 : 48000;
}

TEST(ProcessorApi, ImpulseComesOutExactlyTheAudioDelayLater) {
    for (const DelayCase& c : kDelayCases) {
        SCOPED_TRACE(describe(c.config));
        // Above the model rate the output is band-limited, so an impulse cannot come back whole; the
        // band-limited signal of the next test checks those cases.
        if (c.config.rate > model_rate(c.config.model)) continue;
        const ProcessorHandle processor = configured_processor(c.config);
        ASSERT_NE(processor, nullptr);
        ASSERT_EQ(audio_delay(processor.get()), c.delay);
        const std::size_t impulse_at = 1037;
        // The zeros after the impulse cover the delay plus 4000 more samples, so the delayed
        // impulse and a long stretch of silence after it both land inside the output.
        std::vector<float> input(impulse_at + c.delay + 4000, 0.0f);
        input[impulse_at] = 1.0f;
        const std::vector<float> out =
            process_stream(processor.get(), input, call_lengths(c.config, input.size(), 41));
        // The output must reach at least as far as the delayed impulse.
        ASSERT_GE(out.size(), impulse_at + c.delay + 1);
        EXPECT_NEAR(out[impulse_at + c.delay], 1.0f, 1e-5);
        // Every other sample must stay silent, so any smearing, pre-echo or second copy of the
        // impulse fails the check, not only a wrong position.
        for (std::size_t n = 0; n < out.size(); ++n) {
            if (n != impulse_at + c.delay) {
                ASSERT_NEAR(out[n], 0.0f, 1e-5) << "sample " << n;
            }
        }
    }
}

TEST(ProcessorApi, BandLimitedSignalComesOutExactlyTheAudioDelayLater) {
    for (const DelayCase& c : kDelayCases) {
        SCOPED_TRACE(describe(c.config));
        const ProcessorHandle processor = configured_processor(c.config);
        ASSERT_NE(processor, nullptr);
        ASSERT_EQ(audio_delay(processor.get()), c.delay);
        // Two tones far below either Nyquist frequency. Band limiting spreads the switch-on at the start and
        // the zero padding after the end over a frame or so; both stretches are left out of the check.
        const double rate = c.config.rate;
        // At 48000 this is 2 × 1920 = 3840 samples skipped at each end of the compared range.
        const std::size_t settle = 2 * static_cast<std::size_t>(rate / 25);  // two 40 ms spans
        std::vector<float> input(c.delay + 12000 + settle);
        for (std::size_t n = 0; n < input.size(); ++n) {
            input[n] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * n / rate) +
                                          0.2 * std::sin(2.0 * std::numbers::pi * 1234.0 * n / rate + 0.5));
        }
        const std::vector<float> out =
            process_stream(processor.get(), input, call_lengths(c.config, input.size(), 43));
        double error = 0.0, error_one_off = 0.0;
        // Worked through for pt48 at 48000 with block 480: the delay is 480 and the input has 480
        // + 12000 + 3840 = 16320 samples, so n runs from 4320 up to 12960 (exclusive), giving 8640
        // compared samples.
        for (std::size_t n = c.delay + settle; n + settle < input.size() + c.delay; ++n) {
            error = std::max(error, std::fabs(double{out[n]} - input[n - c.delay]));
            error_one_off = std::max(error_one_off, std::fabs(double{out[n]} - input[n - c.delay - 1]));
        }
        EXPECT_LT(error, 1e-4);
        // The tones change by more than 1e-2 between neighbouring samples somewhere in the range,
        // so an output one sample late could not pass the first check.
        EXPECT_GT(error_one_off, 1e-2);  // the comparison tells the delay apart from its neighbours
    }
}

TEST(ProcessorApi, BypassAndLevelZeroPassTheInputWithTheSameDelay) {
    // Look-ahead adds two hops at the caller's rate to the delay: for pt48_lookahead2 at 48000
    // with block 512 that is 448 + 480 + 960 = 1888.
    const DelayCase cases[] = {
        {{"pt48_lookahead2", 48000, 512, false}, 448 + 480 + 2 * 480},
        {{"pt48_lookahead2", 16000, 160, false}, 0 + 160 + 2 * 160},
        {{"pt48", 48000, 480, true}, 479 + 480},
        {{"pt16", 44100, 441, false}, 0 + 441},
        {{"pt48", 96000, 7, false}, 959 + 960},
    };
    for (const DelayCase& c : cases) {
        // Each case is run twice on a fresh processor, once with bypass on and once with the level
        // at 0; both must give the same timing.
        for (const auto& [id, value] : {std::pair{ZAV_PROCESSOR_PARAMETER_BYPASS, 1.0f},
                                        std::pair{ZAV_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.0f}}) {
            SCOPED_TRACE(describe(c.config) +
                         (id == ZAV_PROCESSOR_PARAMETER_BYPASS ? ", bypass" : ", level 0"));
            const ProcessorHandle processor = configured_processor(c.config);
            ASSERT_NE(processor, nullptr);
            const ContextHandle context = create_context(processor.get());
            ASSERT_EQ(zav_processor_context_set_parameter(context.get(), id, value), ZAV_STATUS_SUCCESS);
            ASSERT_EQ(audio_delay(processor.get()), c.delay);
            const std::vector<float> input = noise(c.delay + 5000, 1.0f, 47);
            const std::vector<float> out =
                process_stream(processor.get(), input, call_lengths(c.config, input.size(), 53));
            for (std::size_t n = 0; n < out.size(); ++n) {
                // Exact equality: in both modes the samples pass through unchanged, and everything
                // before the delay is exactly zero.
                ASSERT_EQ(out[n], n < c.delay ? 0.0f : input[n - c.delay]) << "sample " << n;
            }
        }
    }
}

TEST(ProcessorApi, SwitchingToBypassKeepsTheTiming) {
    const StreamConfig config{"pt48", 48000, 256, false};
    const ProcessorHandle processor = configured_processor(config);
    ASSERT_NE(processor, nullptr);
    const ContextHandle context = create_context(processor.get());
    const std::size_t delay = audio_delay(processor.get());
    const std::vector<float> input = noise(256 * 80, 0.5f, 59);
    // Audio is processed in place, so out starts as a copy of the input and is overwritten block
    // by block.
    std::vector<float> out = input;
    for (std::size_t call = 0; call < 80; ++call) {
        // Bypass turns on at call 40, that is at sample 10240, in the middle of the stream.
        if (call == 40) {
            ASSERT_EQ(
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_BYPASS, 1.0f),
                ZAV_STATUS_SUCCESS);
        }
        ASSERT_EQ(zav_processor_process(processor.get(), out.data() + call * 256, 256), ZAV_STATUS_SUCCESS);
    }
    // One delay must hold across the whole output, before and after the switch, so the change of
    // path neither shifts nor drops samples.
    for (std::size_t n = 0; n < out.size(); ++n) {
        ASSERT_NEAR(out[n], n < delay ? 0.0f : input[n - delay], 1e-5) << "sample " << n;
    }
}

TEST(ProcessorApi, ResetRequestRestartsTheStreamFromZeros) {
    struct Case {
        StreamConfig config;
        std::size_t buffering_latency;
        bool bypass;  // bypassed audio takes the dry path, so its delay line must restart too
    };
    const Case cases[] = {
        {{"pt48", 48000, 512, false}, 448, false},
        {{"pt48", 44100, 300, true}, 440, false},
        {{"pt48_lookahead2", 48000, 256, false}, 448, false},
        {{"pt48_lookahead2", 48000, 256, false}, 448, true},
        {{"pt16", 16000, 100, false}, 140, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.config) + (c.bypass ? ", bypassed" : ""));
        const ProcessorHandle processor = configured_processor(c.config);
        const ProcessorHandle fresh = configured_processor(c.config);
        ASSERT_TRUE(processor && fresh);
        const ContextHandle context = create_context(processor.get());
        const ContextHandle fresh_context = create_context(fresh.get());
        // Both processors get the same bypass setting, so the only difference between them is the
        // audio that came before the reset.
        for (ZavProcessorContext* each : {context.get(), fresh_context.get()}) {
            ASSERT_EQ(zav_processor_context_set_parameter(each, ZAV_PROCESSOR_PARAMETER_BYPASS,
                                                          c.bypass ? 1.0f : 0.0f),
                      ZAV_STATUS_SUCCESS);
        }
        // 7000 samples of noise fill the buffers that the reset must later clear.
        process_stream(processor.get(), noise(7000, 0.5f, 67), call_lengths(c.config, 7000, 61));
        ASSERT_EQ(zav_processor_context_reset(context.get()), ZAV_STATUS_SUCCESS);
        // The reset is requested twice; a repeated request before the next process call must act
        // like a single one.
        ASSERT_EQ(zav_processor_context_reset(context.get()), ZAV_STATUS_SUCCESS);

        const std::vector<float> input = noise(6000, 0.5f, 71);
        const std::vector<std::size_t> after = call_lengths(c.config, input.size(), 73);
        // The reset is a request on the context, and it takes effect in this first process call
        // after it.
        const std::vector<float> out = process_stream(processor.get(), input, after);
        // Everything buffered before the reset is gone: the continuation equals a fresh processor's output,
        // bit for bit, and starts with the buffering latency's zeros.
        EXPECT_EQ(out, process_stream(fresh.get(), input, after));
        // Only the buffering latency is required to be zero (e.g. 448 for pt48 at 48000 with block
        // 512, or 140 for pt16 at 16000 with block 100, where gcd(100, 160) is 20).
        for (std::size_t n = 0; n < c.buffering_latency; ++n) ASSERT_EQ(out[n], 0.0f) << "sample " << n;
        // A nonzero last sample shows that signal flows again after the leading zeros.
        EXPECT_NE(out.back(), 0.0f);
    }
}

TEST(ProcessorApi, MismatchedCallsAreZeroedAndLoseNoSamples) {
    struct Case {
        StreamConfig config;
        std::vector<std::size_t> bad_lengths;
    };
    const Case cases[] = {
        {{"pt48", 48000, 480, false}, {479, 481, 0, 1}},
        {{"pt48", 48000, 256, false}, {255, 512}},
        {{"pt16", 16000, 160, true}, {161, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.config));
        const ProcessorHandle processor = configured_processor(c.config);
        const ProcessorHandle reference = configured_processor(c.config);
        ASSERT_TRUE(processor && reference);
        const std::vector<std::size_t> lengths = call_lengths(c.config, 8000, 79);
        const std::vector<float> input = noise(8000, 0.5f, 83);
        const std::vector<float> expected = process_stream(reference.get(), input, lengths);

        // Sized like the reference output, with the input at the front and zeros after it, so the
        // stream holds the delayed tail.
        std::vector<float> stream(expected.size(), 0.0f);
        std::copy(input.begin(), input.end(), stream.begin());
        std::size_t start = 0;
        for (std::size_t call = 0; call < lengths.size(); ++call) {
            // Bad calls are inserted before calls 2, 7, 12 and so on, taking bad_lengths in order;
            // for the first case these are 479, 481, 0 and 1 frames.
            if (call % 5 == 2 && call / 5 < c.bad_lengths.size()) {
                const std::size_t bad = c.bad_lengths[call / 5];
                // At least one element, so the pointer passed with a length of 0 is still a real
                // buffer.
                std::vector<float> block(std::max<std::size_t>(bad, 1), 0.75f);
                ASSERT_EQ(zav_processor_process(processor.get(), block.data(), bad),
                          ZAV_STATUS_AUDIO_CONFIG_MISMATCH)
                    << bad << " frames";
                // A refused call clears the caller's buffer instead of leaving the input in it.
                for (std::size_t i = 0; i < bad; ++i) ASSERT_EQ(block[i], 0.0f);
            }
            ASSERT_EQ(zav_processor_process(processor.get(), stream.data() + start, lengths[call]),
                      ZAV_STATUS_SUCCESS);
            start += lengths[call];
        }
        // The stream with the refused calls mixed in equals the reference exactly, so the refused
        // calls consumed no audio and advanced no state.
        EXPECT_EQ(stream, expected);
    }
}

TEST(ProcessorApi, PendingResetIsHonouredBeforeTheFrameCountCheck) {
    const StreamConfig config{"pt48", 48000, 512, false};
    const ProcessorHandle processor = configured_processor(config);
    const ProcessorHandle fresh = configured_processor(config);
    ASSERT_TRUE(processor && fresh);
    const ContextHandle context = create_context(processor.get());
    // 5120 samples are ten blocks of 512, processed before the reset request.
    process_stream(processor.get(), noise(5120, 0.5f, 89), call_lengths(config, 5120, 1));
    ASSERT_EQ(zav_processor_context_reset(context.get()), ZAV_STATUS_SUCCESS);
    std::vector<float> bad(100, 0.5f);
    // This call is refused for its frame count, yet the pending reset must still be carried out
    // here, as the comparison with the fresh processor below shows.
    ASSERT_EQ(zav_processor_process(processor.get(), bad.data(), bad.size()),
              ZAV_STATUS_AUDIO_CONFIG_MISMATCH);
    const std::vector<float> input = noise(5120, 0.5f, 97);
    const std::vector<std::size_t> lengths = call_lengths(config, input.size(), 1);
    EXPECT_EQ(process_stream(processor.get(), input, lengths), process_stream(fresh.get(), input, lengths));
}

TEST(ProcessorApi, ReinitializingDiscardsBufferedAudio) {
    const StreamConfig config{"pt48", 48000, 256, false};
    const ProcessorHandle processor = configured_processor(config);
    const ProcessorHandle fresh = configured_processor(config);
    ASSERT_TRUE(processor && fresh);
    process_stream(processor.get(), noise(3000, 0.5f, 101), call_lengths(config, 3000, 1));
    // Calling initialize again with the same configuration must drop all buffered audio.
    ASSERT_EQ(zav_processor_initialize(processor.get(), 48000, 256, 0), ZAV_STATUS_SUCCESS);
    const std::vector<float> input = noise(4000, 0.5f, 103);
    const std::vector<std::size_t> lengths = call_lengths(config, input.size(), 1);
    const std::vector<float> out = process_stream(processor.get(), input, lengths);
    EXPECT_EQ(out, process_stream(fresh.get(), input, lengths));
    // 448 is the buffering latency at 48000 with block 256 (480 − gcd 32).
    for (std::size_t n = 0; n < 448; ++n) ASSERT_EQ(out[n], 0.0f);
}

TEST(ProcessorApi, UnusableConfigurationsLeaveTheProcessorNotInitialized) {
    struct Case {
        const char* name;
        uint32_t rate;
        std::size_t block;
        uint8_t variable;
    };
    const Case cases[] = {
        {"rate 7999", 7999, 80, 0},
        {"rate 192001", 192001, 1920, 0},
        {"block 0", 48000, 0, 0},
        {"block 0 variable", 48000, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessorHandle processor = create_processor("pt48");
        ASSERT_NE(processor, nullptr);
        // Starting from a working configuration shows that a refused initialize also undoes the
        // earlier success.
        ASSERT_EQ(zav_processor_initialize(processor.get(), 48000, 480, 0), ZAV_STATUS_SUCCESS);
        EXPECT_EQ(zav_processor_initialize(processor.get(), c.rate, c.block, c.variable),
                  ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED);
        std::vector<float> block(480, 0.25f);
        EXPECT_EQ(zav_processor_process(processor.get(), block.data(), block.size()),
                  ZAV_STATUS_NOT_INITIALIZED);
        // A call on the processor that is not initialized leaves the buffer unchanged, unlike a
        // mismatched call, which zeroes it.
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.25f; }));
    }
    // The bounds 8000 and 192000 themselves are accepted, while 7999 and 192001 are refused above.
    for (const uint32_t rate : {8000u, 192000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz is accepted");
        const ProcessorHandle processor = create_processor("pt48");
        EXPECT_EQ(zav_processor_initialize(processor.get(), rate, 512, 0), ZAV_STATUS_SUCCESS);
    }
}

TEST(ProcessorApi, VariableBlocksAcceptZeroToBlockSizeFrames) {
    const ProcessorHandle processor = configured_processor({"pt48", 48000, 480, true});
    ASSERT_NE(processor, nullptr);
    // One element more than the block size, so the call with 481 frames stays inside the buffer.
    std::vector<float> block(481, 0.1f);
    for (const std::size_t frames : {0u, 1u, 479u, 480u}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        EXPECT_EQ(zav_processor_process(processor.get(), block.data(), frames), ZAV_STATUS_SUCCESS);
    }
    // In variable mode the block size is the maximum: anything from 0 up to it is accepted, and
    // one more is refused.
    EXPECT_EQ(zav_processor_process(processor.get(), block.data(), 481), ZAV_STATUS_AUDIO_CONFIG_MISMATCH);
}

TEST(ProcessorApi, ProcessBeforeInitializeLeavesTheBuffer) {
    const ProcessorHandle processor = create_processor("pt48");
    ASSERT_NE(processor, nullptr);
    std::vector<float> block = noise(480, 0.5f, 107);
    const std::vector<float> original = block;
    EXPECT_EQ(zav_processor_process(processor.get(), block.data(), block.size()), ZAV_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(block, original);
}

TEST(ProcessorApi, OnlyEnhancementModelsMakeProcessors) {
    const ModelHandle vad = load_model("vad_passthrough");
    ASSERT_NE(vad, nullptr);
    // A sentinel that must survive every refused create below.
    ZavProcessor* processor = reinterpret_cast<ZavProcessor*>(0x1);
    EXPECT_EQ(zav_processor_create(&processor, vad.get(), nullptr), ZAV_STATUS_MODEL_TYPE_UNSUPPORTED);
    EXPECT_EQ(processor, reinterpret_cast<ZavProcessor*>(0x1));
    // Enhancement models the processor cannot run: a runner that cannot be built (arenas beyond any
    // allocation) and framings whose hop or window exceed the FFT.
    for (const char* name : {"huge_arenas", "hop_beyond_fft", "window_beyond_fft"}) {
        SCOPED_TRACE(name);
        const ModelHandle model = load_model(name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(zav_processor_create(&processor, model.get(), nullptr), ZAV_STATUS_MODEL_TYPE_UNSUPPORTED);
        EXPECT_EQ(processor, reinterpret_cast<ZavProcessor*>(0x1));
    }
    for (const char* name : {"pt48", "pt48k"}) {
        SCOPED_TRACE(name);
        const ModelHandle model = load_model(name);
        // Positional values: enable 1, session "session", export interval 250.
        const ZavOtelConfig otel{1, "session", 250};
        ZavProcessor* created = nullptr;
        ASSERT_EQ(zav_processor_create(&created, model.get(), &otel), ZAV_STATUS_SUCCESS);
        zav_processor_destroy(created);
    }
}

TEST(ProcessorApi, NullPointersAreRefusedWithoutEffect) {
    const ModelHandle model = load_model("pt48");
    const ProcessorHandle processor = create_processor("pt48");
    const ContextHandle context = create_context(processor.get());
    ASSERT_TRUE(model && processor && context);
    float sample = 0.5f;
    float value = -7.0f;
    std::size_t delay = 12345;
    ZavProcessor* out_processor = reinterpret_cast<ZavProcessor*>(0x1);
    ZavProcessorContext* out_context = reinterpret_cast<ZavProcessorContext*>(0x1);
    struct Case {
        const char* name;
        ZavStatus status;
    };
    // Every call runs while the array is built, before any check; the outputs they could have
    // touched are checked after the loop.
    const Case cases[] = {
        {"create without out", zav_processor_create(nullptr, model.get(), nullptr)},
        {"create without model", zav_processor_create(&out_processor, nullptr, nullptr)},
        {"initialize without processor", zav_processor_initialize(nullptr, 48000, 480, 0)},
        {"process without processor", zav_processor_process(nullptr, &sample, 1)},
        {"process without audio", zav_processor_process(processor.get(), nullptr, 480)},
        {"process without audio, 0 frames", zav_processor_process(processor.get(), nullptr, 0)},
        {"context without out", zav_processor_context_create(nullptr, processor.get())},
        {"context without processor", zav_processor_context_create(&out_context, nullptr)},
        {"reset without context", zav_processor_context_reset(nullptr)},
        {"set without context", zav_processor_context_set_parameter(nullptr, 1, 0.5f)},
        {"get without context", zav_processor_context_get_parameter(nullptr, 1, &value)},
        {"get without out", zav_processor_context_get_parameter(context.get(), 1, nullptr)},
        {"delay without context", zav_processor_context_get_audio_delay(nullptr, &delay)},
        {"delay without out", zav_processor_context_get_audio_delay(context.get(), nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, ZAV_STATUS_NULL_POINTER);
    }
    EXPECT_EQ(out_processor, reinterpret_cast<ZavProcessor*>(0x1));
    EXPECT_EQ(out_context, reinterpret_cast<ZavProcessorContext*>(0x1));
    EXPECT_EQ(value, -7.0f);
    EXPECT_EQ(delay, 12345u);
    EXPECT_EQ(sample, 0.5f);
    zav_processor_destroy(nullptr);
    zav_processor_context_destroy(nullptr);
    // Nothing changed: the processor is still not initialized.
    std::vector<float> block(480, 0.25f);
    // The processor was never initialized, and none of the refused calls initialized it.
    EXPECT_EQ(zav_processor_process(processor.get(), block.data(), block.size()), ZAV_STATUS_NOT_INITIALIZED);
}

TEST(ProcessorContextApi, ParametersFollowTheirRules) {
    const ProcessorHandle processor = create_processor("pt48_levels");
    const ContextHandle context = create_context(processor.get());
    ASSERT_TRUE(processor && context);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Step {
        const char* name;
        uint32_t id;
        float value;
        ZavStatus status;
        float level_after;
        float bypass_after;
    };
    // Id 1 is the level and 0 is bypass; any other id (2, 7, 99) acts as bypass. Level accepts
    // only [0, 1]. Bypass accepts [0, 1] and reads back 0 or 1, e.g. 0.5 reads back as 1. NaN is
    // refused for both, and every refused step leaves both values as they were, starting from this
    // model's level 0.6.
    const Step steps[] = {
        {"level 1.5 refused", 1, 1.5f, ZAV_STATUS_PARAMETER_OUT_OF_RANGE, 0.6f, 0.0f},
        {"level -0.01 refused", 1, -0.01f, ZAV_STATUS_PARAMETER_OUT_OF_RANGE, 0.6f, 0.0f},
        {"level 1.0001 refused", 1, 1.0001f, ZAV_STATUS_PARAMETER_OUT_OF_RANGE, 0.6f, 0.0f},
        {"level NaN refused", 1, nan, ZAV_STATUS_PARAMETER_OUT_OF_RANGE, 0.6f, 0.0f},
        {"level 0", 1, 0.0f, ZAV_STATUS_SUCCESS, 0.0f, 0.0f},
        {"level 1", 1, 1.0f, ZAV_STATUS_SUCCESS, 1.0f, 0.0f},
        {"bypass 0.5 is on", 0, 0.5f, ZAV_STATUS_SUCCESS, 1.0f, 1.0f},
        {"bypass NaN refused", 0, nan, ZAV_STATUS_PARAMETER_OUT_OF_RANGE, 1.0f, 1.0f},
        {"bypass 2 refused", 0, 2.0f, ZAV_STATUS_PARAMETER_OUT_OF_RANGE, 1.0f, 1.0f},
        {"id 7 is bypass", 7, 0.0f, ZAV_STATUS_SUCCESS, 1.0f, 0.0f},
        {"id 2 is bypass", 2, 1.0f, ZAV_STATUS_SUCCESS, 1.0f, 1.0f},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(zav_processor_context_set_parameter(context.get(), s.id, s.value), s.status);
        // The starting values of -1 are outside every accepted range, so a get that wrote nothing
        // would fail.
        float level = -1.0f, bypass = -1.0f, bypass_by_other_id = -1.0f;
        ASSERT_EQ(zav_processor_context_get_parameter(context.get(), 1, &level), ZAV_STATUS_SUCCESS);
        ASSERT_EQ(zav_processor_context_get_parameter(context.get(), 0, &bypass), ZAV_STATUS_SUCCESS);
        ASSERT_EQ(zav_processor_context_get_parameter(context.get(), 99, &bypass_by_other_id),
                  ZAV_STATUS_SUCCESS);
        EXPECT_EQ(level, s.level_after);
        EXPECT_EQ(bypass, s.bypass_after);
        EXPECT_EQ(bypass_by_other_id, s.bypass_after);
    }
}

TEST(ProcessorContextApi, ContextsShareOneState) {
    const ProcessorHandle processor = create_processor("pt48");
    const ContextHandle first = create_context(processor.get());
    const ContextHandle second = create_context(processor.get());
    ASSERT_TRUE(processor && first && second);
    // A parameter set through one context is read back through another context of the same
    // processor.
    ASSERT_EQ(zav_processor_context_set_parameter(first.get(), 1, 0.25f), ZAV_STATUS_SUCCESS);
    float level = 0.0f;
    ASSERT_EQ(zav_processor_context_get_parameter(second.get(), 1, &level), ZAV_STATUS_SUCCESS);
    EXPECT_EQ(level, 0.25f);
}

TEST(ProcessorContextApi, DelayIsTheBaseDelayUntilInitialized) {
    struct Case {
        const char* model;
        uint32_t rate;
        std::size_t optimal_block;
        std::size_t base_delay;
    };
    const Case cases[] = {
        {"pt48", 48000, 480, 480},
        {"pt16", 16000, 160, 160},
        {"pt48_lookahead2", 48000, 480, 1440},
        {"pt48k", 48000, 480, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const ProcessorHandle processor = create_processor(c.model);
        ASSERT_NE(processor, nullptr);
        EXPECT_EQ(audio_delay(processor.get()), c.base_delay);
        // The base delay is one hop plus the look-ahead hops (480 + 2 × 480 = 1440 for
        // pt48_lookahead2), and the optimal block adds no buffering.
        ASSERT_EQ(zav_processor_initialize(processor.get(), c.rate, c.optimal_block, 0), ZAV_STATUS_SUCCESS);
        EXPECT_EQ(audio_delay(processor.get()), c.base_delay);
        // A block of 512 no longer fits the hop evenly, so buffering latency is added on top (448
        // at 48000).
        ASSERT_EQ(zav_processor_initialize(processor.get(), c.rate, 512, 0), ZAV_STATUS_SUCCESS);
        EXPECT_GT(audio_delay(processor.get()), c.base_delay);
    }
}

TEST(ProcessorContextApi, ContextOutlivesItsProcessorAndModel) {
    ModelHandle model = load_model("pt48");
    ZavProcessor* processor = nullptr;
    ASSERT_EQ(zav_processor_create(&processor, model.get(), nullptr), ZAV_STATUS_SUCCESS);
    model.reset();  // the processor keeps its own model reference
    ASSERT_EQ(zav_processor_initialize(processor, 48000, 512, 0), ZAV_STATUS_SUCCESS);
    std::vector<float> block = noise(512, 0.5f, 109);
    ASSERT_EQ(zav_processor_process(processor, block.data(), block.size()), ZAV_STATUS_SUCCESS);
    ContextHandle context = create_context(processor);
    ASSERT_EQ(zav_processor_context_set_parameter(context.get(), 1, 0.4f), ZAV_STATUS_SUCCESS);
    // The processor is destroyed here, yet the context stays usable for reads, writes and reset
    // requests.
    zav_processor_destroy(processor);

    float level = 0.0f;
    std::size_t delay = 0;
    EXPECT_EQ(zav_processor_context_get_parameter(context.get(), 1, &level), ZAV_STATUS_SUCCESS);
    EXPECT_EQ(level, 0.4f);
    EXPECT_EQ(zav_processor_context_get_audio_delay(context.get(), &delay), ZAV_STATUS_SUCCESS);
    // The delay from the last configuration is still reported: 448 buffering + 480 pipeline for
    // 48000 with block 512.
    EXPECT_EQ(delay, 928u);
    EXPECT_EQ(zav_processor_context_set_parameter(context.get(), 0, 1.0f), ZAV_STATUS_SUCCESS);
    EXPECT_EQ(zav_processor_context_reset(context.get()), ZAV_STATUS_SUCCESS);
    float bypass = 0.0f;
    EXPECT_EQ(zav_processor_context_get_parameter(context.get(), 0, &bypass), ZAV_STATUS_SUCCESS);
    // A reset request does not restore parameters: bypass keeps the value set just before it.
    EXPECT_EQ(bypass, 1.0f);
}

}  // namespace
}  // namespace zav::testing
