/*
 * Tests the framing arithmetic the block adapter relies on: the buffering latency for a caller
 * block size and model hop, the hop scaled to the caller's rate, frame counts rescaled between
 * rates, and the accepted sample-rate range. Latencies are checked two ways: against a table of
 * expected values, and by a call-by-call replay of the adapter's rings. The replay must succeed at
 * the computed latency and fail one frame below it, which shows the value is both sufficient and
 * minimal.
 */
#include "core/processor/audio_config.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace zav {
namespace {

// Smallest latency for which a simulated stream of `calls` fixed blocks never finds the output ring
// short: the adapter's rings replayed call by call, independent of the closed form.
bool never_runs_dry(std::size_t block, std::size_t hop, std::size_t latency, int calls) {
    // Samples left in the input ring after whole hops were taken out; it starts empty.
    std::size_t input = 0;
    // The output ring starts out holding `latency` zeros.
    std::size_t output = latency;
    for (int call = 0; call < calls; ++call) {
        input += block;
        // Every whole hop moves to the output ring, and only the remainder stays behind. For
        // example, block 512 at hop 480 moves 480 and keeps 32 on the first call.
        output += input / hop * hop;
        input %= hop;
        // The caller needs a full block on every call; one short call is enough to fail. For block
        // 512, hop 480 and latency 447, the 14th call finds 511 samples.
        if (output < block) return false;
        output -= block;
    }
    return true;
}

// One expected latency for a block size, a hop and whether the block size may vary.
struct LatencyCase {
    std::size_t block;
    std::size_t hop;
    bool variable;
    std::size_t latency;
};

TEST(BlockAdapter, LatencyMatchesSmallestSafeValue) {
    // Fixed cases expect hop - gcd(block, hop), for example 480 - 32 = 448 for 512 at 480, and 0
    // when the block is a multiple of the hop. Variable cases expect hop - 1.
    const LatencyCase cases[] = {
        // The documented examples at a 480-frame hop.
        {480, 480, false, 0},
        {960, 480, false, 0},
        {512, 480, false, 448},
        {256, 480, false, 448},
        {240, 480, false, 240},
        {441, 480, false, 477},
        {480, 480, true, 479},
        // Odd sizes: hop - gcd unless the block is a multiple of the hop.
        {5, 7, false, 6},
        {7, 5, false, 4},
        {13, 11, false, 10},
        {11, 11, false, 0},
        {22, 11, false, 0},
        {1, 480, false, 479},
        {1, 1, false, 0},
        {6, 4, false, 2},
        {5, 7, true, 6},
        {13, 1, true, 0},
    };
    for (const LatencyCase& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + " hop " + std::to_string(c.hop) +
                     (c.variable ? " variable" : " fixed"));
        const std::size_t latency = buffering_latency(c.block, c.hop, c.variable);
        EXPECT_EQ(latency, c.latency);
        // The replay feeds equal blocks only, so only fixed configurations can be checked against
        // it.
        if (!c.variable) {
            // The leftover S mod H repeats every H / gcd calls, at most H. Running 4H + 8 calls
            // therefore visits every reachable fill level.
            EXPECT_TRUE(never_runs_dry(c.block, c.hop, latency, 4 * static_cast<int>(c.hop) + 8));
            if (latency > 0) {
                // One frame less must run dry somewhere, which proves the latency is the smallest
                // that works.
                EXPECT_FALSE(never_runs_dry(c.block, c.hop, latency - 1, 4 * static_cast<int>(c.hop) + 8));
            }
        }
    }
}

TEST(BlockAdapter, LatencyOverAllBlockSizesAgreesWithSimulation) {
    for (std::size_t hop : {1u, 5u, 7u, 11u, 13u, 160u}) {
        // Covers blocks shorter than the hop, equal to it, and up to three hops and two frames,
        // including exact multiples.
        for (std::size_t block = 1; block <= 3 * hop + 2; ++block) {
            SCOPED_TRACE("block " + std::to_string(block) + " hop " + std::to_string(hop));
            const std::size_t latency = buffering_latency(block, hop, false);
            // 2H + 4 calls still exceed the H / gcd period of the leftover.
            const int calls = 2 * static_cast<int>(hop) + 4;
            EXPECT_TRUE(never_runs_dry(block, hop, latency, calls));
            if (latency > 0) {
                EXPECT_FALSE(never_runs_dry(block, hop, latency - 1, calls));
            }
        }
    }
}

TEST(AudioConfig, HopIsModelHopScaledToTheCallerRate) {
    struct Case {
        uint32_t rate;
        std::size_t model_hop;
        uint32_t model_rate;
        std::size_t hop;
    };
    // The hop is rate * model_hop / model_rate truncated. For example, 22050 * 480 / 48000 = 220.5
    // gives 220, and 11025 * 7 / 13 = 5936.5 gives 5936. A result below 1 gives 0.
    const Case cases[] = {
        {48000, 480, 48000, 480},   {44100, 480, 48000, 441}, {16000, 480, 48000, 160},
        {22050, 480, 48000, 220},   {96000, 160, 16000, 960}, {8000, 1, 48000, 0},
        {192000, 480, 48000, 1920}, {11025, 7, 13, 5936},     {0, 480, 48000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, model hop " + std::to_string(c.model_hop) + " at " +
                     std::to_string(c.model_rate));
        EXPECT_EQ(hop_at_rate(c.rate, c.model_hop, c.model_rate), c.hop);
    }
}

TEST(AudioConfig, RescaledFrameCountsKeepTheirDuration) {
    struct Case {
        uint64_t frames;
        uint32_t old_rate;
        uint32_t new_rate;
        uint64_t rescaled;
    };
    // The rescaled count is frames * new_rate / old_rate truncated. The last case expects 2^63 / 3
    // rounded down.
    const Case cases[] = {
        {48000, 48000, 16000, 16000},
        {441, 44100, 48000, 480},
        {7, 48000, 44100, 6},  // 6.43 truncated
        {0, 8000, 192000, 0},
        {13, 11, 5, 5},  // 65 / 11 = 5.9
        // Far beyond what a 64-bit product would hold: 2^62 frames at 3 Hz to 2 Hz.
        {uint64_t{1} << 62, 3, 2, 3074457345618258602u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames " + std::to_string(c.old_rate) + " -> " +
                     std::to_string(c.new_rate));
        EXPECT_EQ(rescale_frames(c.frames, c.old_rate, c.new_rate), c.rescaled);
    }
}

TEST(AudioConfig, SampleRateRangeIsInclusive) {
    // Both ends, 8000 and 192000, are accepted, and one below or above is refused.
    const std::pair<uint32_t, bool> cases[] = {
        {0, false}, {7999, false}, {8000, true}, {44100, true}, {192000, true}, {192001, false},
    };
    for (const auto& [rate, ok] : cases) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const Status status = check_sample_rate(rate);
        EXPECT_EQ(status.ok(), ok);
        if (!ok) {
            EXPECT_EQ(status.error().kind, ErrorKind::AudioConfigUnsupported);
        }
    }
}

}  // namespace
}  // namespace zav
