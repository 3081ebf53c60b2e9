/*
 * Checks the detector against hand-worked numbers. It covers duration rounding, window sizing and
 * the maximum hold as free functions, then decision sequences, which parameter changes clear or
 * keep the state, reset, reconfigure, and the absence of allocation per hop. The decide helper
 * turns a run of probabilities into a string of 'S' and '.'. It also checks each decision and
 * probability against what the shared record published.
 */
#include "core/dsp/processors/vad/vad_detector.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zav::dsp {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The stream most cases use: 16 kHz with 160-frame hops, so one hop is 10 ms.
constexpr uint32_t kRate = 16000;
constexpr std::size_t kHop = 160;

VadDefaults defaults(float hold, float minimum, float sensitivity) {
    return VadDefaults{
        .speech_hold_duration = hold, .minimum_speech_duration = minimum, .sensitivity = sensitivity};
}

// Feeds `probabilities` one hop each; returns the decisions as 'S' (speech) and '.' (none), checking
// that each was published together with its probability.
std::string decide(VadDetector& detector, const std::vector<float>& probabilities) {
    std::string decisions;
    for (const float p : probabilities) {
        const bool speech = detector.process(p);
        EXPECT_EQ(detector.speech(), speech);
        EXPECT_EQ(detector.shared()->speech_detected(), speech);
        // This is false only for NaN, so a published NaN is recognised by comparing unequal to
        // itself.
        if (p == p) {
            EXPECT_EQ(detector.shared()->raw_probability(), p);
        } else {
            EXPECT_NE(detector.shared()->raw_probability(), detector.shared()->raw_probability());
        }
        decisions += speech ? 'S' : '.';
    }
    return decisions;
}

std::vector<float> repeat(float p, std::size_t count) {
    return std::vector<float>(count, p);
}

TEST(VadDetector, DurationsBecomeWholeHops) {
    struct Case {
        const char* name;
        float seconds;
        uint32_t rate;
        std::size_t hop;
        uint64_t hops;
    };
    // Hops are seconds × rate / hop, rounded half away from zero. So 0.015 s is 1.5 hops and
    // becomes 2, 0.004 s is 0.4 and becomes 0, and 1 s at 8000 Hz with hop 7 is 1142.86 and
    // becomes 1143.
    const Case cases[] = {
        {"zero", 0.0f, kRate, kHop, 0},
        {"three hops", 0.03f, kRate, kHop, 3},
        {"2.5 rounds away from zero", 0.025f, kRate, kHop, 3},
        {"1.5 rounds away from zero", 0.015f, kRate, kHop, 2},
        {"0.4 hops round down", 0.004f, kRate, kHop, 0},
        {"44.1 kHz, hop 441", 0.01f, 44100, 441, 1},
        {"hop 7: 1142.86 hops", 1.0f, 8000, 7, 1143},
        {"hop 13: 848.08 hops", 1.0f, 11025, 13, 848},
        {"hop 5", 0.5f, 16000, 5, 1600},
        {"hop 11: 1309.09 hops", 0.3f, 48000, 11, 1309},
        {"negative gives 0", -0.5f, kRate, kHop, 0},
        {"NaN gives 0", kNaN, kRate, kHop, 0},
        {"beyond 64 bits saturates", 1e30f, kRate, kHop, std::numeric_limits<uint64_t>::max()},
        {"infinity saturates", std::numeric_limits<float>::infinity(), kRate, kHop,
         std::numeric_limits<uint64_t>::max()},
        // The trip through whole nanoseconds: 0.6 ns becomes 1 ns (4 hops at 4 GHz), 0.4 ns becomes 0.
        {"0.6 ns rounds up to 1 ns", 6e-10f, 4000000000u, 1, 4},
        {"0.4 ns rounds down to 0 ns", 4e-10f, 4000000000u, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seconds_to_hops(c.seconds, c.rate, c.hop), c.hops);
    }
}

TEST(VadDetector, HoldWindowIsTwiceTheHoldCappedAt600) {
    struct Case {
        float hold;
        std::size_t window_length;
        std::size_t needed;
    };
    // The window is 2 × hops, and needed is half of it but at least 1. 0.005 s is 0.5 hop, rounded
    // to 1 (window 2, needed 1). 2.996 s is 299.6 hops, rounded to 300 (window 600). 2.98 s is 298
    // hops (window 596). 10 s is capped at 600.
    const Case cases[] = {
        {0.0f, 0, 1},     {0.005f, 2, 1},    {0.03f, 6, 3},      {0.05f, 10, 5},
        {3.0f, 600, 300}, {10.0f, 600, 300}, {2.996f, 600, 300}, {2.98f, 596, 298},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("hold " + std::to_string(c.hold));
        EXPECT_EQ(hold_window_length(c.hold, kRate, kHop), c.window_length);
        const VadDetector detector(defaults(c.hold, 0.0f, 0.5f), kRate, kHop);
        EXPECT_EQ(detector.window_length(), c.window_length);
        EXPECT_EQ(detector.needed(), c.needed);
    }
}

TEST(VadDetector, MaximumHoldIs300Hops) {
    struct Case {
        uint32_t rate;
        std::size_t hop;
        float seconds;
    };
    // The maximum is 300 × hop / rate: 300 × 64 / 8000 = 2.4 s, and 300 × 220 / 22050 ≈ 2.993 s.
    const Case cases[] = {
        {16000, 160, 3.0f}, {48000, 480, 3.0f},       {44100, 441, 3.0f},
        {8000, 64, 2.4f},   {22050, 220, 2.9931973f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, hop " + std::to_string(c.hop));
        EXPECT_FLOAT_EQ(max_hold_seconds(c.rate, c.hop), c.seconds);
        // The constructor must store the same maximum in the shared record it creates.
        const VadDetector detector(defaults(0.1f, 0.1f, 0.5f), c.rate, c.hop);
        EXPECT_FLOAT_EQ(detector.shared()->max_hold(), c.seconds);
    }
}

TEST(VadDetector, StartsClearWithTheDefaults) {
    // 0.05 s is 5 hops (window 10, needed 5), and 0.025 s is 2.5 hops, rounded to 3.
    const VadDetector detector(defaults(0.05f, 0.025f, 0.7f), kRate, kHop);
    EXPECT_EQ(detector.window_length(), 10u);
    EXPECT_EQ(detector.needed(), 5u);
    EXPECT_EQ(detector.min_speech_hops(), 3u);
    EXPECT_EQ(detector.threshold(), 0.7f);
    EXPECT_EQ(detector.consecutive(), 0u);
    EXPECT_FALSE(detector.speech());
    EXPECT_EQ(detector.sample_rate(), kRate);
    EXPECT_EQ(detector.hop(), kHop);
    const VadShared& shared = *detector.shared();
    EXPECT_EQ(shared.get_parameter(VadParameter::SpeechHoldDuration), 0.05f);
    EXPECT_EQ(shared.get_parameter(VadParameter::MinimumSpeechDuration), 0.025f);
    EXPECT_EQ(shared.get_parameter(VadParameter::Sensitivity), 0.7f);
    EXPECT_FALSE(shared.speech_detected());
    EXPECT_EQ(shared.raw_probability(), 0.0f);
}

// Decision sequences worked out by hand from the two rules. Hold h hops gives a window of 2h flags of
// which h must be set while the current hop is not above the threshold.
TEST(VadDetector, DecidesByMinimumSpeechAndHold) {
    struct Case {
        const char* name;
        VadDefaults defaults;
        std::vector<float> probabilities;
        std::string expected;
    };
    // The case runs 300 speech hops and then 301 quiet ones in a 600-flag window needing 300. The
    // quiet hops first overwrite the 300 zero slots, so the count stays at 300. The 301st
    // overwrites a speech flag, dropping the count to 299.
    std::vector<float> long_speech = repeat(0.9f, 300);
    const std::vector<float> silence = repeat(0.1f, 301);
    long_speech.insert(long_speech.end(), silence.begin(), silence.end());
    // In the alternating case, the quiet hops first see 1 and then 2 speech flags, short of the 3
    // needed, while the sixth hop sees 3. The seventh hop overwrites the first speech flag. With
    // minimum 2, the fourth hop is above the threshold but only the first of a new run, so it is
    // not speech even though the window holds 3 flags.
    const Case cases[] = {
        {"no minimum, no hold: every hop above the threshold, strictly",
         defaults(0.0f, 0.0f, 0.5f),
         {0.9f, 0.4f, 0.6f, 0.5f, 0.51f, kNaN, 1.0f, 0.0f},
         "S.S.S.S."},
        {"minimum 2 hops, no hold: speech ends on the first hop not above",
         defaults(0.0f, 0.02f, 0.5f),
         {0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.9f},
         ".SS..S"},
        {"hold 3 hops after 3 speech hops",
         defaults(0.03f, 0.0f, 0.5f),
         {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         "SSSSSS...."},
        {"hold 3 hops with alternating hops",
         defaults(0.03f, 0.0f, 0.5f),
         {0.9f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f},
         "S.S.SS.."},
        {"minimum 2 and hold 3: one quiet hop restarts the minimum",
         defaults(0.03f, 0.02f, 0.5f),
         {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         ".S..SSSSS."},
        {"sensitivity 1: nothing exceeds it",
         defaults(0.03f, 0.0f, 1.0f),
         {1.0f, 0.99f, 1.0f, kNaN, 1.0f},
         "....."},
        {"sensitivity 0: every positive probability",
         defaults(0.0f, 0.0f, 0.0f),
         {0.0f, 1e-30f, 0.5f, -0.1f, 1.0f},
         ".SS.S"},
        {"hold of 300 hops keeps speech for 300 hops after it", defaults(3.0f, 0.0f, 0.5f), long_speech,
         std::string(600, 'S') + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VadDetector detector(c.defaults, kRate, kHop);
        // An update with unchanged parameters must leave the fresh state as it is.
        detector.update_parameters();
        EXPECT_EQ(decide(detector, c.probabilities), c.expected);
    }
}

// Parameter changes, applied at update_parameters after 3 speech hops with hold 3 (window 6, needed 3)
// and threshold 0.5: whether the decision state survives shows in the next quiet hop, which is speech
// only while the 3 speech flags are still in the window.
TEST(VadDetector, ParameterChangesClearOrKeepTheDecisionState) {
    struct Case {
        const char* name;
        VadParameter parameter;
        float value;
        bool cleared;
    };
    // 0.5000003 differs from 0.5 by about 3e-7, under the tolerance 0.5 × 2^-18 ≈ 1.9e-6, while
    // 0.500004 differs by 4e-6. A hold of 0.031 s is 3.1 hops, which rounds to 3 like 0.03 s,
    // while 0.04 s gives window 8.
    const Case cases[] = {
        {"minimum speech duration does not clear", VadParameter::MinimumSpeechDuration, 0.05f, false},
        {"sensitivity clears", VadParameter::Sensitivity, 0.4f, true},
        {"sensitivity within 2^-18 does not clear", VadParameter::Sensitivity, 0.5000003f, false},
        {"sensitivity beyond 2^-18 clears", VadParameter::Sensitivity, 0.500004f, true},
        {"same sensitivity does not clear", VadParameter::Sensitivity, 0.5f, false},
        {"hold to another window length clears", VadParameter::SpeechHoldDuration, 0.04f, true},
        {"hold to the same window length does not clear", VadParameter::SpeechHoldDuration, 0.031f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VadDetector detector(defaults(0.03f, 0.0f, 0.5f), kRate, kHop);
        ASSERT_EQ(decide(detector, {0.9f, 0.9f, 0.9f}), "SSS");
        ASSERT_TRUE(detector.shared()->set_parameter(c.parameter, c.value));
        detector.update_parameters();
        // A kept state still has its speech decision and its run of 3, even where the new minimum
        // of 5 hops exceeds that run.
        EXPECT_EQ(detector.speech(), !c.cleared);
        EXPECT_EQ(detector.consecutive(), c.cleared ? 0u : 3u);
        // The update itself publishes nothing: the outputs are those of the last hop.
        EXPECT_TRUE(detector.shared()->speech_detected());
        EXPECT_EQ(decide(detector, {0.1f}), c.cleared ? "." : "S");
    }
}

TEST(VadDetector, UpdatedParametersTakeEffect) {
    VadDetector detector(defaults(0.03f, 0.0f, 0.5f), kRate, kHop);
    VadShared& shared = *detector.shared();
    ASSERT_TRUE(shared.set_parameter(VadParameter::MinimumSpeechDuration, 0.05f));
    ASSERT_TRUE(shared.set_parameter(VadParameter::Sensitivity, 0.4f));
    ASSERT_TRUE(shared.set_parameter(VadParameter::SpeechHoldDuration, 0.02f));
    // Nothing changes before the update.
    EXPECT_EQ(detector.min_speech_hops(), 0u);
    EXPECT_EQ(detector.threshold(), 0.5f);
    EXPECT_EQ(detector.window_length(), 6u);
    detector.update_parameters();
    // 0.05 s is 5 hops, and the hold of 0.02 s is 2 hops (window 4, needed 2).
    EXPECT_EQ(detector.min_speech_hops(), 5u);
    EXPECT_EQ(detector.threshold(), 0.4f);
    EXPECT_EQ(detector.window_length(), 4u);
    EXPECT_EQ(detector.needed(), 2u);
    // 0.45 is now above the threshold; five of them are needed, then two quiet hops are held.
    EXPECT_EQ(decide(detector, {0.45f, 0.45f, 0.45f, 0.45f, 0.45f, 0.45f, 0.1f, 0.1f, 0.1f}), "....SSSS.");
    // At 16000/160 the maximum is 3.0 s, or 300 hops, so the window reaches its 600-flag capacity.
    ASSERT_TRUE(shared.set_parameter(VadParameter::SpeechHoldDuration, shared.max_hold()));
    detector.update_parameters();
    EXPECT_EQ(detector.window_length(), 600u);
    EXPECT_EQ(detector.needed(), 300u);
}

TEST(VadDetector, ResetClearsDecisionsAndOutputsButKeepsParameters) {
    VadDetector detector(defaults(0.03f, 0.02f, 0.5f), kRate, kHop);
    // The minimum of 0.02 s is 2 hops, so the first hop is not speech.
    ASSERT_EQ(decide(detector, {0.9f, 0.9f, 0.9f}), ".SS");
    detector.reset();
    EXPECT_FALSE(detector.speech());
    EXPECT_EQ(detector.consecutive(), 0u);
    EXPECT_FALSE(detector.shared()->speech_detected());
    EXPECT_EQ(detector.shared()->raw_probability(), 0.0f);
    EXPECT_EQ(detector.window_length(), 6u);
    EXPECT_EQ(detector.min_speech_hops(), 2u);
    EXPECT_EQ(detector.threshold(), 0.5f);
    // The speech flags are gone (a quiet hop is not held) and the minimum starts over.
    EXPECT_EQ(decide(detector, {0.1f, 0.9f, 0.9f}), "..S");
}

TEST(VadDetector, ReconfigureCarriesDurationsToTheNewStream) {
    // 16 kHz / 160: minimum 0.025 s is 2.5 → 3 hops, hold 0.03 s is 3 hops (window 6).
    VadDetector detector(defaults(0.03f, 0.025f, 0.5f), kRate, kHop);
    ASSERT_EQ(detector.min_speech_hops(), 3u);
    ASSERT_EQ(decide(detector, {0.9f, 0.9f, 0.9f}), "..S");
    // 8 kHz / 64 (8 ms hops): the 3 hops are 0.03 s, 3.75 → 4 hops; the hold of 3 hops is 0.03 s,
    // 4 hops, window 8. The maximum hold is 300 × 64 / 8000 = 2.4 s.
    detector.reconfigure(8000, 64);
    EXPECT_EQ(detector.sample_rate(), 8000u);
    EXPECT_EQ(detector.hop(), 64u);
    EXPECT_EQ(detector.min_speech_hops(), 4u);
    EXPECT_EQ(detector.window_length(), 8u);
    EXPECT_EQ(detector.needed(), 4u);
    EXPECT_FLOAT_EQ(detector.shared()->max_hold(), 2.4f);
    EXPECT_FALSE(detector.speech());
    EXPECT_EQ(detector.consecutive(), 0u);
    EXPECT_FALSE(detector.shared()->speech_detected());
    EXPECT_EQ(detector.shared()->raw_probability(), 0.0f);
    // The stored parameters are not rewritten; the next update recomputes from them: 0.025 s is
    // 3.125 → 3 hops at the new stream, and the hold stays at 4 hops.
    EXPECT_EQ(detector.shared()->get_parameter(VadParameter::MinimumSpeechDuration), 0.025f);
    EXPECT_EQ(detector.shared()->get_parameter(VadParameter::SpeechHoldDuration), 0.03f);
    detector.update_parameters();
    EXPECT_EQ(detector.min_speech_hops(), 3u);
    EXPECT_EQ(detector.window_length(), 8u);
    // After the update the minimum is 3 and the window is 8 needing 4. The three speech flags fall
    // short, so no quiet hop is held.
    EXPECT_EQ(decide(detector, {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}), "..S......");
}

TEST(VadDetector, HopsAllocateNothing) {
    VadDetector detector(defaults(0.05f, 0.02f, 0.5f), kRate, kHop);
    const testing::AllocationScope allocations;
    // The loop runs 5000 hops. Every 97 hops the sensitivity alternates between 0.6 and 0.4, which
    // clears the state through update_parameters, and every 1000 hops there is a reset, so
    // updates, hops, clears and resets all run.
    for (int i = 0; i < 5000; ++i) {
        if (i % 97 == 0) {
            EXPECT_TRUE(detector.shared()->set_parameter(VadParameter::Sensitivity, i % 2 ? 0.4f : 0.6f));
        }
        detector.update_parameters();
        detector.process(static_cast<float>(i % 10) / 10.0f);
        if (i % 1000 == 999) detector.reset();
    }
    EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace zav::dsp
