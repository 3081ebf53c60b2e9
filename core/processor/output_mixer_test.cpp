/*
 * Tests for the output mixing stage: the plain linear blend, the voice-gated mixer, the smart
 * routing latch and saturating rounding. For the gated mixer they check the values it derives from
 * a configuration and a stream, its sliding-window speech decisions, the threshold and wet share
 * it takes from the level, per-sample gain smoothing against a closed form, and reset. Gated cases
 * build a mixer from base_config and drive it hop by hop through gate_hop, which calls
 * update_parameters, decide and mix in the order the pipeline uses. Expected values are recomputed
 * in double precision or listed as hand-traced step tables.
 */
#include "core/processor/output_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/processor/tests/test_models.h"

namespace zav {
namespace {

// The settings the hand-computed cases below start from: at 48 kHz with a 480-frame hop they give a
// 6-hop decision window (3 needed), 2 consecutive speech hops, 480 smoothing samples, threshold 0.6.
DynamicMixingConfig base_config() {
    // Each case that changes a field starts from a fresh copy of these settings, so no case leaks
    // into another.
    return zav::testing::hand_checked_mixing();
}

TEST(OutputMixer, LinearMixBlendsByLevel) {
    // A fixed seed makes the random samples, and so any failing case, the same on every run.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (const std::size_t size : {1u, 5u, 7u, 11u, 13u}) {
        // Level 0 must leave dry untouched and level 1 must give wet exactly; 1.5 extrapolates
        // past wet, giving 1.5 × wet − 0.5 × dry, which the blend formula also covers.
        for (const float level : {0.0f, 0.3f, 1.0f, 1.5f}) {
            SCOPED_TRACE(std::to_string(size) + " samples, level " + std::to_string(level));
            std::vector<float> wet(size), dry(size);
            for (std::size_t i = 0; i < size; ++i) {
                wet[i] = sample(random);
                dry[i] = sample(random);
            }
            // mix_linear writes into dry_out in place, so the output starts as a copy of the dry
            // samples.
            std::vector<float> out = dry;
            mix_linear(wet, out, level);
            for (std::size_t i = 0; i < size; ++i) {
                // Computed in double so that the 1e-6 tolerance only absorbs the float rounding of
                // the mixer.
                const double expected = double{level} * wet[i] + (1.0 - double{level}) * dry[i];
                EXPECT_NEAR(out[i], expected, 1e-6) << "sample " << i;
            }
        }
    }
}

TEST(OutputMixerDeathTest, LinearMixNeedsEqualLengths) {
    std::vector<float> wet(5), dry(4);
    // The death test passes only if the process stops with a message matching this text.
    EXPECT_DEATH(mix_linear(wet, dry, 0.5f), "dry and wet slices must have the same length");
}

// Window length V is twice the hold in hops, capped at 600. For example, a 10 s hold at 48 kHz
// with 480-frame hops asks for 2 × 1000 = 2000 hops, gets 600 and needs 300. S is the smoothing
// time in samples, with NaN giving 0 and huge values saturating at the int32 maximum. A huge
// minimum speech saturates the consecutive need at the uint32 maximum.
TEST(GatedMixer, DerivesWindowCountsAndSmoothingFromTheStream) {
    struct Case {
        const char* name;
        DynamicMixingConfig config;
        uint32_t rate;
        std::size_t hop;
        std::size_t window_length;
        uint32_t consecutive_needed;
        std::size_t window_count_needed;
        int32_t smoothing_samples;
    };
    // Copies the base settings and applies one change, so each table row names only what it
    // alters.
    auto with = [](auto change) {
        DynamicMixingConfig config = base_config();
        change(config);
        return config;
    };
    const Case cases[] = {
        {"48 kHz", base_config(), 48000, 480, 6, 2, 3, 480},
        {"16 kHz", base_config(), 16000, 160, 6, 2, 3, 160},
        {"44.1 kHz", base_config(), 44100, 441, 6, 2, 3, 441},
        {"96 kHz", base_config(), 96000, 960, 6, 2, 3, 960},
        {"hold beyond the cap", with([](auto& c) { c.speech_hold_duration = 10.0f; }), 48000, 480, 600, 2,
         300, 480},
        {"no hold", with([](auto& c) { c.speech_hold_duration = 0.0f; }), 48000, 480, 0, 2, 1, 480},
        {"hold of one hop", with([](auto& c) { c.speech_hold_duration = 0.01f; }), 48000, 480, 2, 2, 1, 480},
        {"no smoothing", with([](auto& c) { c.smoothing_time = 0.0f; }), 48000, 480, 6, 2, 3, 0},
        {"NaN smoothing", with([](auto& c) { c.smoothing_time = NAN; }), 48000, 480, 6, 2, 3, 0},
        {"huge smoothing", with([](auto& c) { c.smoothing_time = 1e12f; }), 48000, 480, 6, 2, 3,
         std::numeric_limits<int32_t>::max()},
        {"huge minimum speech", with([](auto& c) { c.min_speech_duration = 1e12f; }), 48000, 480, 6,
         std::numeric_limits<uint32_t>::max(), 3, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GatedMixer mixer(c.config, c.rate, c.hop);
        EXPECT_EQ(mixer.window_length(), c.window_length);
        EXPECT_EQ(mixer.consecutive_needed(), c.consecutive_needed);
        EXPECT_EQ(mixer.window_count_needed(), c.window_count_needed);
        EXPECT_EQ(mixer.smoothing_samples(), c.smoothing_samples);
        // For S = 480 the coefficient is 0.01^(1/480) ≈ 0.990452; S = 0 has no smoothing, and the
        // mixer reports 0.
        const double coefficient = c.smoothing_samples > 0 ? std::pow(0.01, 1.0 / c.smoothing_samples) : 0.0;
        EXPECT_NEAR(mixer.coefficient(), coefficient, 1e-6);
        EXPECT_EQ(mixer.gain(), 0.0f);
        EXPECT_EQ(mixer.target_gain(), 0.0f);
        // Before any update_parameters call the wet share is max_dry_wet, as for level 1.
        EXPECT_EQ(mixer.wet_share(), c.config.max_dry_wet);
    }
}

// The starting threshold is the larger of vad_threshold_max and the low clip; a NaN clip does not
// win that comparison.
TEST(GatedMixer, InitialThresholdIsTheClippedMaximum) {
    struct Case {
        const char* name;
        float threshold_max;
        float low_clip;
        float threshold;
    };
    const Case cases[] = {
        {"max above clip", 0.6f, 0.2f, 0.6f},
        {"clip above max", 0.6f, 0.7f, 0.7f},
        {"NaN clip keeps the max", 0.6f, NAN, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DynamicMixingConfig config = base_config();
        config.vad_threshold_max = c.threshold_max;
        config.vad_threshold_low_clip = c.low_clip;
        EXPECT_EQ(GatedMixer(config, 48000, 480).threshold(), c.threshold);
    }
}

// One hop of the gate: parameters from `level`, a decision on `probability`, a mix of constant wet and
// dry hops. Returns the mixed hop.
std::vector<float> gate_hop(GatedMixer& mixer, float level, float probability, float wet_value,
                            float dry_value, std::size_t hop) {
    // out starts as the dry hop and receives the blend in place.
    std::vector<float> wet(hop, wet_value), out(hop, dry_value);
    mixer.update_parameters(level);
    mixer.decide(probability);
    mixer.mix(wet, out);
    return out;
}

// Hand trace: hop 2 is the second consecutive hop above 0.6 and opens the gate. Hops 4–6 are held
// by the three speech hops 1–3 still in the 6-hop window. At hop 7 hop 1 has left, so 2 of 3
// remain and the gate closes. Hop 9 at exactly 0.6 breaks the run, so hop 11 is again only the
// second consecutive hop.
TEST(GatedMixer, DecisionWindowHoldsSpeechForHalfItsLength) {
    GatedMixer mixer(base_config(), 48000, 480);
    struct Step {
        float probability;
        bool speech;
    };
    // Window of 6 hops, 3 needed to hold, 2 consecutive to open; 0.6 is the threshold (not above it).
    const Step steps[] = {
        {0.9f, false}, {0.9f, true},  {0.9f, true},  {0.1f, true},  {0.1f, true}, {0.1f, true},
        {0.1f, false}, {0.9f, false}, {0.6f, false}, {0.9f, false}, {0.9f, true},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i + 1));
        // An unchanged level keeps the threshold within tolerance, so the decisions are not
        // cleared between hops.
        mixer.update_parameters(1.0f);
        mixer.decide(steps[i].probability);
        EXPECT_EQ(mixer.speech(), steps[i].speech);
        EXPECT_EQ(mixer.target_gain(), steps[i].speech ? 1.0f : 0.0f);
    }
}

// update_parameters is never called, so decide works with the constructed threshold 0.6.
TEST(GatedMixer, DecisionWindowIsCappedAt600Hops) {
    DynamicMixingConfig config = base_config();
    config.speech_hold_duration = 10.0f;  // 2000 hops asked for
    config.min_speech_duration = 1e12f;   // speech only ever held through the window
    GatedMixer mixer(config, 48000, 480);
    ASSERT_EQ(mixer.window_length(), 600u);
    // No run of hops can reach the saturated consecutive need, so 300 speech hops never open the
    // gate by themselves.
    for (int hop = 0; hop < 300; ++hop) {
        mixer.decide(0.9f);
        ASSERT_FALSE(mixer.speech()) << "hop " << hop;
    }
    // The 300 speech hops now fill the window to exactly the 300 needed, which holds the gate
    // through the quiet hops.
    for (int hop = 0; hop < 300; ++hop) {
        mixer.decide(0.1f);
        ASSERT_TRUE(mixer.speech()) << "hop " << hop;
    }
    // The 601st entry overwrites the first speech hop: 299 of 600 remain.
    mixer.decide(0.1f);
    EXPECT_FALSE(mixer.speech());
}

// The threshold is sqrt(level) × 0.6. Level 0.999998 moves it by about 1e-6 relative, below 2^-18
// ≈ 3.8e-6. Level 0.99999 moves it by about 5e-6, above the tolerance, so the decision state is
// cleared.
TEST(GatedMixer, ThresholdMoveBeyondToleranceClearsDecisions) {
    struct Case {
        const char* name;
        float new_level;
        bool cleared;
    };
    const Case cases[] = {
        {"same level", 1.0f, false},
        {"move below 2^-18 relative", 0.999998f, false},
        {"move above 2^-18 relative", 0.99999f, true},
        {"half level", 0.5f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatedMixer mixer(base_config(), 48000, 480);
        mixer.update_parameters(1.0f);
        // Two consecutive hops above 0.6 open the gate before the level changes.
        mixer.decide(0.9f);
        mixer.decide(0.9f);
        ASSERT_TRUE(mixer.speech());
        mixer.update_parameters(c.new_level);
        const float moved = std::max(std::sqrt(c.new_level) * 0.6f, 0.2f);
        // A move within tolerance keeps the old threshold value itself, not only the decisions.
        EXPECT_EQ(mixer.threshold(), c.cleared ? moved : 0.6f);
        // The wet share follows the level on every update, whether or not the threshold moved.
        EXPECT_EQ(mixer.wet_share(), c.new_level * 0.8f);
        mixer.decide(0.9f);
        // Cleared: only one consecutive speech hop so far, two are needed.
        EXPECT_EQ(mixer.speech(), !c.cleared);
    }
}

TEST(GatedMixer, LowClipBoundsTheThresholdAtLowLevels) {
    GatedMixer mixer(base_config(), 48000, 480);
    mixer.update_parameters(0.01f);  // sqrt(0.01) × 0.6 = 0.06, clipped to 0.2
    EXPECT_EQ(mixer.threshold(), 0.2f);
    mixer.update_parameters(0.0f);
    EXPECT_EQ(mixer.threshold(), 0.2f);
    EXPECT_EQ(mixer.wet_share(), 0.0f);
}

TEST(GatedMixer, BlendsWetAndDryByLevelTimesMaxDryWet) {
    DynamicMixingConfig config = base_config();
    // A minimum speech of 0 also lets the first hop above the threshold open the gate.
    config.smoothing_time = 0.0f;  // instant gate: the blend is visible at once
    config.min_speech_duration = 0.0f;
    for (const float level : {1.0f, 0.5f, 0.0f}) {
        SCOPED_TRACE("level " + std::to_string(level));
        GatedMixer mixer(config, 48000, 480);
        const std::vector<float> out = gate_hop(mixer, level, 0.95f, 2.0f, 1.0f, 5);
        const double share = double{level} * 0.8;
        // With wet 2 and dry 1 the output is 1 + share: 1.8 at level 1, 1.4 at level 0.5 and 1.0
        // at level 0.
        for (const float x : out) EXPECT_NEAR(x, share * 2.0 + (1.0 - share) * 1.0, 1e-6);
    }
}

// Expected gain after each sample of a sequence of hops, written from the closed form of the smoothing:
// starting a hop at g0 with target t, sample k (1-based) of the hop holds t + (g0 - t) × c^k while k < S,
// t from sample S on (the countdown reaches 0 there and the gain snaps), and t at once when S = 0.
std::vector<double> expected_gains(const std::vector<double>& targets, std::size_t hop, int32_t smoothing) {
    // The same coefficient the mixer must use, recomputed in double.
    const double c = smoothing > 0 ? std::pow(0.01, 1.0 / smoothing) : 0.0;
    std::vector<double> gains;
    double g0 = 0.0;
    for (const double target : targets) {
        for (std::size_t k = 1; k <= hop; ++k) {
            // The cast to a signed 64-bit type keeps the comparison of the unsigned sample index
            // with S free of sign conversion.
            const bool snapped = smoothing == 0 || static_cast<int64_t>(k) >= smoothing;
            gains.push_back(snapped ? target : target + (g0 - target) * std::pow(c, static_cast<double>(k)));
        }
        // Each hop's closed form starts from the gain the previous hop ended on.
        g0 = gains.back();
    }
    return gains;
}

TEST(GatedMixer, GainFollowsTheTargetWithSmoothing) {
    struct Case {
        const char* name;
        float smoothing_time;
        int32_t smoothing_samples;
    };
    // These smoothing times give S = round(time × 48000): 0.005 s gives 240, 0.02 s gives 960 and
    // 13/48000 s gives 13. With S = 960 the first hop ends at 1 − 0.01^(480/960) = 0.9, and the
    // second hop continues from there.
    const Case cases[] = {
        {"S shorter than the hop", 0.005f, 240}, {"S equal to the hop", 0.01f, 480},
        {"S longer than the hop", 0.02f, 960},   {"S of 13 samples", 13.0f / 48000.0f, 13},
        {"S = 0 switches at once", 0.0f, 0},
    };
    const std::size_t hop = 480;
    // Opens on the first speech hop and closes on the first non-speech hop.
    DynamicMixingConfig config = base_config();
    // No minimum run and no hold make each hop's decision follow its own probability, so the
    // targets are 1, 1, 0, 0.
    config.min_speech_duration = 0.0f;
    config.speech_hold_duration = 0.0f;
    const float probabilities[] = {0.9f, 0.9f, 0.1f, 0.1f};
    const std::vector<double> targets = {1.0, 1.0, 0.0, 0.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared config is changed in place, and only its smoothing differs between cases.
        config.smoothing_time = c.smoothing_time;
        GatedMixer mixer(config, 48000, hop);
        ASSERT_EQ(mixer.smoothing_samples(), c.smoothing_samples);
        const std::vector<double> expected = expected_gains(targets, hop, c.smoothing_samples);
        std::vector<float> gains;
        for (const float probability : probabilities) {
            // Wet and dry of 1 blend to 1, so the output is the gain itself.
            const std::vector<float> out = gate_hop(mixer, 1.0f, probability, 1.0f, 1.0f, hop);
            gains.insert(gains.end(), out.begin(), out.end());
        }
        ASSERT_EQ(gains.size(), expected.size());
        for (std::size_t i = 0; i < gains.size(); ++i)
            ASSERT_NEAR(gains[i], expected[i], 2e-5) << "sample " << i;
    }
}

TEST(GatedMixer, ResetClosesTheGateAndClearsDecisions) {
    GatedMixer mixer(base_config(), 48000, 480);
    gate_hop(mixer, 1.0f, 0.9f, 1.0f, 1.0f, 480);
    gate_hop(mixer, 1.0f, 0.9f, 1.0f, 1.0f, 480);
    ASSERT_TRUE(mixer.speech());
    // With S = 480 equal to the hop, the second hop's gain reaches its target of 1 by its last
    // sample.
    ASSERT_GT(mixer.gain(), 0.5f);
    mixer.reset();
    EXPECT_EQ(mixer.gain(), 0.0f);
    EXPECT_EQ(mixer.target_gain(), 0.0f);
    EXPECT_FALSE(mixer.speech());
    mixer.decide(0.9f);
    // Reset also cleared the consecutive run, so a single speech hop is again one short of the two
    // needed.
    EXPECT_FALSE(mixer.speech());  // one consecutive hop again, two needed
}

TEST(SmartRouting, RoutesUntilTheLimitIsExceededThenLatches) {
    struct Step {
        float probability;
        bool routed;
        uint32_t counter;
        bool latched;
    };
    // Limit 4 means the run must exceed 4, so the fifth consecutive hop above 0.5 latches. After
    // that the counter stays at 5 and no longer moves.
    const Step steps[] = {
        {0.9f, true, 1, false},
        {0.9f, true, 2, false},
        {0.9f, true, 3, false},
        {0.5f, true, 0, false},  // at the threshold is not above it: the run restarts
        {0.9f, true, 1, false},
        {0.9f, true, 2, false},
        {0.9f, true, 3, false},
        {0.9f, true, 4, false},
        {0.9f, false, 5, true},  // the fifth hop above exceeds the limit of 4: the
                                 // gate takes over
        {0.1f, false, 5, true},  // latched until reset
    };
    SmartRouting routing(0.5f, 4, true);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i + 1));
        EXPECT_EQ(routing.route(steps[i].probability), steps[i].routed);
        EXPECT_EQ(routing.counter(), steps[i].counter);
        EXPECT_EQ(routing.latched(), steps[i].latched);
    }
    routing.reset();
    EXPECT_EQ(routing.counter(), 0u);
    EXPECT_FALSE(routing.latched());
    // After reset a hop below the threshold is routed again, as before the latch.
    EXPECT_TRUE(routing.route(0.1f));
}

TEST(SmartRouting, LimitZeroLatchesOnTheFirstHopAbove) {
    SmartRouting routing(0.5f, 0, true);
    // With limit 0 a hop below the threshold leaves the counter at 0 and is still routed, while
    // the first hop above it exceeds 0 and latches.
    EXPECT_TRUE(routing.route(0.2f));
    EXPECT_FALSE(routing.route(0.7f));
    EXPECT_TRUE(routing.latched());
}

TEST(SmartRouting, DisabledNeverRoutes) {
    SmartRouting routing(0.5f, 4, false);
    for (const float probability : {0.1f, 0.9f, 0.9f}) EXPECT_FALSE(routing.route(probability));
    // A disabled router does not count hops at all.
    EXPECT_EQ(routing.counter(), 0u);
}

TEST(OutputMixer, RoundingSaturatesAtBothEnds) {
    const std::pair<float, uint32_t> cases[] = {
        {NAN, 0u},
        {-3.0f, 0u},
        {0.49f, 0u},
        {0.5f, 1u},
        {2.5f, 3u},
        {1e10f, std::numeric_limits<uint32_t>::max()},
        {INFINITY, std::numeric_limits<uint32_t>::max()},
    };
    for (const auto& [value, rounded] : cases) {
        SCOPED_TRACE(std::to_string(value));
        EXPECT_EQ(round_to_u32_saturating(value), rounded);
    }
}

}  // namespace
}  // namespace zav
