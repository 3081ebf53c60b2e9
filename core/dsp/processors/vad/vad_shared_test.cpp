/*
 * Checks the shared record on its own. It covers which ids name parameters, that defaults and
 * accepted values are stored exactly, and the inclusive ranges with NaN and infinities refused. It
 * also checks that parameters do not overwrite each other, that the hold range follows the maximum
 * hold, and how outputs are published and cleared.
 */
#include "core/dsp/processors/vad/vad_shared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zav::dsp {
namespace {

constexpr VadDefaults kDefaults{
    .speech_hold_duration = 0.05f, .minimum_speech_duration = 0.02f, .sensitivity = 0.6f};

TEST(VadShared, IdsZeroToTwoNameTheParameters) {
    EXPECT_EQ(vad_parameter_from_id(0), VadParameter::SpeechHoldDuration);
    EXPECT_EQ(vad_parameter_from_id(1), VadParameter::Sensitivity);
    EXPECT_EQ(vad_parameter_from_id(2), VadParameter::MinimumSpeechDuration);
    // The ids cover just past the range, far past it, and the top of uint32_t.
    for (const uint32_t id : {3u, 7u, 100u, std::numeric_limits<uint32_t>::max()}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(vad_parameter_from_id(id).has_value());
    }
}

TEST(VadShared, StartsWithTheDefaultsUnchangedAndNoOutput) {
    // Values with many digits, so any rounding on the way in would show.
    const VadShared shared(
        {.speech_hold_duration = 0.0312345f, .minimum_speech_duration = 0.7654321f, .sensitivity = 0.123456f},
        2.5f);
    EXPECT_EQ(shared.get_parameter(VadParameter::SpeechHoldDuration), 0.0312345f);
    EXPECT_EQ(shared.get_parameter(VadParameter::MinimumSpeechDuration), 0.7654321f);
    EXPECT_EQ(shared.get_parameter(VadParameter::Sensitivity), 0.123456f);
    // The maximum hold comes from the constructor argument, not from the defaults.
    EXPECT_EQ(shared.max_hold(), 2.5f);
    EXPECT_FALSE(shared.speech_detected());
    EXPECT_EQ(shared.raw_probability(), 0.0f);
}

TEST(VadShared, ParametersFollowTheirRanges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        VadParameter parameter;
        float value;
        bool accepted;
    };
    // Bounds are inclusive, so the maximum hold of 3.0 and the value 1.0 are accepted. The next
    // float above each, a tiny negative, infinity and NaN are refused.
    const Case cases[] = {
        {VadParameter::SpeechHoldDuration, 0.0f, true},
        {VadParameter::SpeechHoldDuration, 1.2345678f, true},
        {VadParameter::SpeechHoldDuration, 3.0f, true},  // exactly the maximum hold
        {VadParameter::SpeechHoldDuration, std::nextafter(3.0f, 4.0f), false},
        {VadParameter::SpeechHoldDuration, -1e-9f, false},
        {VadParameter::SpeechHoldDuration, nan, false},
        {VadParameter::SpeechHoldDuration, inf, false},
        {VadParameter::Sensitivity, 0.0f, true},
        {VadParameter::Sensitivity, 0.3333333f, true},
        {VadParameter::Sensitivity, 1.0f, true},
        {VadParameter::Sensitivity, std::nextafter(1.0f, 2.0f), false},
        {VadParameter::Sensitivity, -0.25f, false},
        {VadParameter::Sensitivity, nan, false},
        {VadParameter::MinimumSpeechDuration, 0.0f, true},
        {VadParameter::MinimumSpeechDuration, 0.77f, true},
        {VadParameter::MinimumSpeechDuration, 1.0f, true},
        {VadParameter::MinimumSpeechDuration, 1.5f, false},
        {VadParameter::MinimumSpeechDuration, -inf, false},
        {VadParameter::MinimumSpeechDuration, nan, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("parameter " + std::to_string(static_cast<int>(c.parameter)) + " value " +
                     std::to_string(c.value));
        // A fresh record per case, so a refused value is compared against the default.
        VadShared shared(kDefaults, 3.0f);
        const float before = shared.get_parameter(c.parameter);
        EXPECT_EQ(shared.set_parameter(c.parameter, c.value), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(shared.get_parameter(c.parameter), c.value);  // stored unchanged, not rounded
        } else {
            EXPECT_EQ(shared.get_parameter(c.parameter), before);
        }
    }
}

TEST(VadShared, ParametersAreIndependent) {
    VadShared shared(kDefaults, 3.0f);
    // Setting one parameter leaves the other two at their defaults.
    ASSERT_TRUE(shared.set_parameter(VadParameter::Sensitivity, 0.9f));
    EXPECT_EQ(shared.get_parameter(VadParameter::SpeechHoldDuration), 0.05f);
    EXPECT_EQ(shared.get_parameter(VadParameter::MinimumSpeechDuration), 0.02f);
    ASSERT_TRUE(shared.set_parameter(VadParameter::MinimumSpeechDuration, 0.5f));
    EXPECT_EQ(shared.get_parameter(VadParameter::SpeechHoldDuration), 0.05f);
    EXPECT_EQ(shared.get_parameter(VadParameter::Sensitivity), 0.9f);
}

TEST(VadShared, MaximumHoldBoundsTheHoldRange) {
    VadShared shared(kDefaults, 3.0f);
    // With the maximum lowered to 1.5 s, 2.0 s is refused and exactly 1.5 s is accepted.
    shared.set_max_hold(1.5f);
    EXPECT_FALSE(shared.set_parameter(VadParameter::SpeechHoldDuration, 2.0f));
    EXPECT_TRUE(shared.set_parameter(VadParameter::SpeechHoldDuration, 1.5f));
    // A hold stored under a larger maximum stays stored when the maximum shrinks.
    shared.set_max_hold(1.0f);
    EXPECT_EQ(shared.get_parameter(VadParameter::SpeechHoldDuration), 1.5f);
    // The other two ranges do not depend on it.
    EXPECT_TRUE(shared.set_parameter(VadParameter::MinimumSpeechDuration, 1.0f));
}

TEST(VadShared, PublishesAndClearsOutputs) {
    VadShared shared(kDefaults, 3.0f);
    shared.publish(true, 0.875f);
    EXPECT_TRUE(shared.speech_detected());
    EXPECT_EQ(shared.raw_probability(), 0.875f);
    shared.clear_outputs();
    EXPECT_FALSE(shared.speech_detected());
    EXPECT_EQ(shared.raw_probability(), 0.0f);
    // Clearing the outputs leaves the parameters as they were.
    EXPECT_EQ(shared.get_parameter(VadParameter::Sensitivity), 0.6f);
}

}  // namespace
}  // namespace zav::dsp
