/*
 * Checks parse_decimal_float, read_mixer_switches and apply_mixer_overrides against the process
 * environment, with each case setting or clearing the variables it reads through ScopedEnv.
 * Override cases start from hand_checked_mixing, whose four overridable values the last case pins
 * as 0.2, 0.6, 0.8 and 0.01. A rejected override must leave exactly those values.
 */
#include "core/processor/mixer_environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "core/processor/tests/scoped_env.h"
#include "core/processor/tests/test_models.h"

namespace zav {
namespace {

using testing::ScopedEnv;

TEST(MixerEnvironment, ParsesDecimalFloats) {
    struct Case {
        const char* text;
        float value;
    };
    // 1e50 overflows a float to infinity and 1e-50 underflows to zero; both still parse
    // successfully.
    const Case cases[] = {
        {"0.25", 0.25f},
        {"-1.5e-3", -1.5e-3f},
        {"+2", 2.0f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"1e3", 1000.0f},
        {"1E+2", 100.0f},
        {"007", 7.0f},
        {"-0", -0.0f},
        {"inf", INFINITY},
        {"-Infinity", -INFINITY},
        {"INF", INFINITY},
        {"1e50", INFINITY},
        {"1e-50", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<float> parsed = parse_decimal_float(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.value);
        // EXPECT_EQ treats -0 and 0 as equal, so the sign is checked separately for the "-0" case.
        EXPECT_EQ(std::signbit(*parsed), std::signbit(c.value));
    }
    // NaN never equals itself, so these are checked with isnan; "-nan" is accepted because the
    // sign is stripped before the keyword is matched.
    for (const char* text : {"NaN", "nan", "-nan"}) {
        SCOPED_TRACE(text);
        const std::optional<float> parsed = parse_decimal_float(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(std::isnan(*parsed));
    }
}

TEST(MixerEnvironment, RejectsEverythingElse) {
    // The whole text must match: surrounding spaces, hex, a comma, a bare exponent, the prefix
    // "infinit" and a trailing suffix are all refused.
    for (const char* text : {"", " 1", "1 ", "0x10", "1e", "e5", ".", "-", "abc", "1,5", "--1", "1.2.3",
                             "infinit", "nan(1)", "1e+", "1f"}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        EXPECT_FALSE(parse_decimal_float(text).has_value());
    }
}

TEST(MixerEnvironment, SwitchesAreSetByAnyUtf8Value) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool set;
    };
    const Case cases[] = {
        {"unset", std::nullopt, false},
        {"empty", "", true},
        {"one", "1", true},
        {"zero still counts", "0", true},
        {"not UTF-8", "\xff\xfe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const ScopedEnv routing("ZAV_DISABLE_SMART_MIXER_ROUTING", c.value);
            const ScopedEnv skip("ZAV_SKIP_MODEL_POSTPROCESSING", std::nullopt);
            const MixerSwitches switches = read_mixer_switches();
            EXPECT_EQ(switches.smart_routing_disabled, c.set);
            EXPECT_FALSE(switches.skip_postprocessing);
        }
        {
            const ScopedEnv routing("ZAV_DISABLE_SMART_MIXER_ROUTING", std::nullopt);
            const ScopedEnv skip("ZAV_SKIP_MODEL_POSTPROCESSING", c.value);
            const MixerSwitches switches = read_mixer_switches();
            EXPECT_FALSE(switches.smart_routing_disabled);
            EXPECT_EQ(switches.skip_postprocessing, c.set);
        }
    }
}

DynamicMixingConfig model_config() {
    return zav::testing::hand_checked_mixing();
}

// Member pointers let one table name any of the four overridable fields, so the loop can compare
// the fields a case did not target.
float DynamicMixingConfig::*const kLowClip = &DynamicMixingConfig::vad_threshold_low_clip;
float DynamicMixingConfig::*const kThresholdMax = &DynamicMixingConfig::vad_threshold_max;
float DynamicMixingConfig::*const kMaxDryWet = &DynamicMixingConfig::max_dry_wet;
float DynamicMixingConfig::*const kSmoothing = &DynamicMixingConfig::smoothing_time;

TEST(MixerEnvironment, OverridesReplaceTheModelValuesWhenUsable) {
    struct Case {
        const char* name;
        const char* variable;
        std::string value;
        float DynamicMixingConfig::*field;
        // NaN never compares equal, so a NaN expectation switches the check to isnan.
        float expected;  // NaN: expect NaN
    };
    // Only the smoothing time is range-checked, so NaN and -inf are accepted for the thresholds
    // but refused for smoothing, as are inf and 1e30, which lie beyond 2^64 seconds.
    const Case cases[] = {
        {"low clip", "ZAV_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "0.1", kLowClip, 0.1f},
        {"threshold max", "ZAV_SMOOTH_MIXER_VAD_THRESHOLD_MAX", "0.75", kThresholdMax, 0.75f},
        {"max dry wet", "ZAV_SMOOTH_MIXER_MAX_DRY_WET", "0.5", kMaxDryWet, 0.5f},
        {"smoothing", "ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "0.25", kSmoothing, 0.25f},
        {"smoothing zero", "ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "0", kSmoothing, 0.0f},
        {"threshold NaN is a float", "ZAV_SMOOTH_MIXER_VAD_THRESHOLD_MAX", "NaN", kThresholdMax, NAN},
        {"threshold inf is a float", "ZAV_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "-inf", kLowClip, -INFINITY},
        // Unusable values leave the model's value in place.
        {"low clip not a float", "ZAV_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "abc", kLowClip, 0.2f},
        {"max dry wet not UTF-8", "ZAV_SMOOTH_MIXER_MAX_DRY_WET", "0.5\xff", kMaxDryWet, 0.8f},
        {"max dry wet empty", "ZAV_SMOOTH_MIXER_MAX_DRY_WET", "", kMaxDryWet, 0.8f},
        {"smoothing negative", "ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "-0.5", kSmoothing, 0.01f},
        {"smoothing NaN", "ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "NaN", kSmoothing, 0.01f},
        {"smoothing inf", "ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "inf", kSmoothing, 0.01f},
        {"smoothing beyond a duration", "ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "1e30", kSmoothing, 0.01f},
        {"smoothing not a float", "ZAV_SMOOTH_MIXER_SMOOTHING_TIME", "10ms", kSmoothing, 0.01f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv variable(c.variable, c.value);
        const DynamicMixingConfig original = model_config();
        const DynamicMixingConfig overridden = apply_mixer_overrides(original);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(overridden.*c.field));
        } else {
            EXPECT_EQ(overridden.*c.field, c.expected);
        }
        // Nothing else changes.
        for (float DynamicMixingConfig::*other : {kLowClip, kThresholdMax, kMaxDryWet, kSmoothing}) {
            if (other != c.field) {
                EXPECT_EQ(overridden.*other, original.*other);
            }
        }
        // Fields outside the four overridable ones must stay untouched too.
        EXPECT_EQ(overridden.routing_vad_threshold, original.routing_vad_threshold);
        EXPECT_EQ(overridden.speech_hold_duration, original.speech_hold_duration);
    }
}

TEST(MixerEnvironment, UnsetVariablesChangeNothing) {
    const ScopedEnv a("ZAV_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", std::nullopt);
    const ScopedEnv b("ZAV_SMOOTH_MIXER_VAD_THRESHOLD_MAX", std::nullopt);
    const ScopedEnv c("ZAV_SMOOTH_MIXER_MAX_DRY_WET", std::nullopt);
    const ScopedEnv d("ZAV_SMOOTH_MIXER_SMOOTHING_TIME", std::nullopt);
    const DynamicMixingConfig overridden = apply_mixer_overrides(model_config());
    EXPECT_EQ(overridden.vad_threshold_low_clip, 0.2f);
    EXPECT_EQ(overridden.vad_threshold_max, 0.6f);
    EXPECT_EQ(overridden.max_dry_wet, 0.8f);
    EXPECT_EQ(overridden.smoothing_time, 0.01f);
}

}  // namespace
}  // namespace zav
