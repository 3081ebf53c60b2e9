/*
 * Checks StreamFrontEnd's delay figures across rates, look-aheads and block modes. It also checks
 * that a failed configure leaves the front end unconfigured at the old rate, and which framings
 * check_framing refuses. The helper builds a 48 kHz model framing with a 960-sample FFT and window
 * and a 480-sample hop.
 */
#include "core/processor/stream_front_end.h"

#include <gtest/gtest.h>

#include <string>

namespace zav {
namespace {

FrontEndSettings settings(std::size_t lookahead) {
    return {dsp::StftSettings{48000, 960, 960, 480, dsp::WindowSymmetry::kPeriodic}, lookahead};
}

TEST(StreamFrontEnd, DelayIsFrameMinusHopPlusLookahead) {
    struct Case {
        uint32_t rate;
        std::size_t lookahead;
        std::size_t block;
        bool variable;
        std::size_t delay;      // P
        std::size_t buffering;  // D
    };
    // At 22050 Hz the hop comes to 220 but the FFT to 441, so P = 441 − 220 = 221 rather than the
    // hop itself. With variable 512-frame blocks at 44100 Hz, D is 440.
    const Case cases[] = {
        {48000, 0, 480, false, 480, 0}, {48000, 2, 480, false, 1440, 0}, {16000, 0, 160, false, 160, 0},
        {16000, 2, 160, false, 480, 0}, {44100, 0, 441, false, 441, 0},  {22050, 0, 220, false, 221, 0},
        {22050, 1, 220, false, 441, 0}, {96000, 0, 960, false, 960, 0},  {44100, 0, 512, true, 441, 440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, look-ahead " + std::to_string(c.lookahead) + ", block " +
                     std::to_string(c.block));
        StreamFrontEnd front(settings(c.lookahead));
        EXPECT_FALSE(front.configured());
        EXPECT_EQ(front.buffering_latency(), 0u);
        ASSERT_TRUE(front.configure(AudioConfig{c.rate, c.block, c.variable}).ok());
        EXPECT_TRUE(front.configured());
        EXPECT_EQ(front.algorithmic_delay(), c.delay);
        EXPECT_EQ(front.buffering_latency(), c.buffering);
        // After configure, the adapter's hop must equal the STFT hop, the same invariant configure
        // checks.
        EXPECT_EQ(front.adapter().hop(), front.hop_size());
    }
}

TEST(StreamFrontEnd, FailedConfigurationLeavesItUnconfiguredAtTheOldRate) {
    StreamFrontEnd front(settings(0));
    ASSERT_TRUE(front.configure(AudioConfig{16000, 160, false}).ok());
    // 7999 Hz is refused as AudioConfigUnsupported, and the hop stays at 160, the value from the
    // earlier 16 kHz configure.
    EXPECT_EQ(front.configure(AudioConfig{7999, 160, false}).error().kind, ErrorKind::AudioConfigUnsupported);
    EXPECT_FALSE(front.configured());
    EXPECT_EQ(front.hop_size(), 160u);
}

TEST(StreamFrontEnd, FramingsTheStftCannotUseAreRefused) {
    struct Case {
        const char* name;
        dsp::StftSettings framing;
        bool accepted;
    };
    // A framing is accepted when hop and window equal the FFT size. One sample beyond the FFT, or
    // any zero size, is refused.
    const Case cases[] = {
        {"hop = window = fft", {16000, 320, 320, 320, dsp::WindowSymmetry::kPeriodic}, true},
        {"usual", {16000, 320, 256, 160, dsp::WindowSymmetry::kSymmetric}, true},
        {"hop beyond fft", {16000, 320, 320, 321, dsp::WindowSymmetry::kPeriodic}, false},
        {"window beyond fft", {16000, 320, 321, 160, dsp::WindowSymmetry::kPeriodic}, false},
        {"zero hop", {16000, 320, 320, 0, dsp::WindowSymmetry::kPeriodic}, false},
        {"zero window", {16000, 320, 0, 160, dsp::WindowSymmetry::kPeriodic}, false},
        {"zero fft", {16000, 0, 0, 0, dsp::WindowSymmetry::kPeriodic}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status status = StreamFrontEnd::check_framing(c.framing);
        ASSERT_EQ(status.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(status.error().kind, ErrorKind::ModelTypeUnsupported);
        }
    }
}

}  // namespace
}  // namespace zav
