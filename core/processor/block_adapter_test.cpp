/*
 * Exercises BlockAdapter end to end: which configurations configure refuses, how the rings start
 * out, which frame counts accepts allows, and a long identity stream. The stream case checks,
 * after every call, that the output is the input delayed by exactly the buffering latency and that
 * the ring fill levels follow the S mod H invariant. Reset and a short pop_output are covered
 * separately.
 */
#include "core/processor/block_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zav {
namespace {

TEST(BlockAdapter, RejectsUnusableConfigurations) {
    struct Case {
        const char* name;
        AudioConfig config;
        std::size_t model_hop;
        uint32_t model_rate;
    };
    // "hop rounds to 0" has a valid rate and block, but 8000 * 5 / 48000 truncates to 0. The huge
    // block sizes must be refused just like one past kMaxBlockSize.
    const Case cases[] = {
        {"rate 7999", {7999, 160, false}, 480, 48000},
        {"rate 192001", {192001, 480, false}, 480, 48000},
        {"rate 0", {0, 480, false}, 480, 48000},
        {"block 0", {48000, 0, false}, 480, 48000},
        {"block 0 variable", {48000, 0, true}, 480, 48000},
        {"hop rounds to 0", {8000, 64, false}, 5, 48000},
        {"block one past the limit", {48000, kMaxBlockSize + 1, false}, 480, 48000},
        {"block 2^33", {48000, std::size_t{1} << 33, false}, 480, 48000},
        {"block 2^63", {48000, std::size_t{1} << 63, false}, 480, 48000},
        {"block 2^64 - 1 variable", {48000, SIZE_MAX, true}, 480, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto adapter = BlockAdapter::configure(c.config, c.model_hop, c.model_rate);
        ASSERT_FALSE(adapter.ok());
        EXPECT_EQ(adapter.error().kind, ErrorKind::AudioConfigUnsupported);
    }
}

TEST(BlockAdapter, AcceptsRangeLimitsAndStartsWithLatencyZeros) {
    // These are the two ends of the rate range. With a 480-frame hop at 48000, the hop is rate /
    // 100, so 80 and 1920 frames.
    for (const uint32_t rate : {8000u, 192000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        auto adapter = BlockAdapter::configure({rate, 512, false}, 480, 48000);
        ASSERT_TRUE(adapter.ok());
        EXPECT_EQ(adapter->hop(), static_cast<std::size_t>(rate) / 100);
        EXPECT_EQ(adapter->input_len(), 0u);
        EXPECT_EQ(adapter->output_len(), adapter->buffering_latency());
    }
}

TEST(BlockAdapter, AcceptsExactlyTheConfiguredFrameCounts) {
    auto fixed = BlockAdapter::configure({48000, 480, false}, 480, 48000);
    auto variable = BlockAdapter::configure({48000, 480, true}, 480, 48000);
    ASSERT_TRUE(fixed.ok() && variable.ok());
    // Each case holds the expected answer for the fixed adapter, then the variable one. Zero
    // frames are accepted only when variable, and 481 by neither.
    const std::pair<std::size_t, std::pair<bool, bool>> cases[] = {
        {0, {false, true}},  {1, {false, true}},    {479, {false, true}},
        {480, {true, true}}, {481, {false, false}},
    };
    for (const auto& [frames, expected] : cases) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        EXPECT_EQ(fixed->accepts(frames), expected.first);
        EXPECT_EQ(variable->accepts(frames), expected.second);
    }
}

struct StreamCase {
    std::string name;
    AudioConfig config;
    std::size_t model_hop;
    uint32_t model_rate;
};

// Feeds a counting stream through the adapter with an identity hop transform and checks, after every
// call, the ring invariant (input S mod H, output D - S mod H) and that the output is the input
// delayed by exactly D frames.
TEST(BlockAdapter, IdentityStreamIsDelayedByTheBufferingLatency) {
    const StreamCase cases[] = {
        {"512 at hop 480", {48000, 512, false}, 480, 48000},
        {"256 at hop 480", {48000, 256, false}, 480, 48000},
        {"441 at hop 480", {48000, 441, false}, 480, 48000},
        {"960 at hop 480", {48000, 960, false}, 480, 48000},
        {"5 at hop 7", {8000, 5, false}, 7, 8000},
        {"13 at hop 11", {11000, 13, false}, 11, 11000},
        {"variable 480", {48000, 480, true}, 480, 48000},
        {"variable 11 at hop 7", {8000, 11, true}, 7, 8000},
    };
    // A fixed seed keeps the random variable lengths the same on every run.
    std::mt19937 random(7);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto configured = BlockAdapter::configure(c.config, c.model_hop, c.model_rate);
        ASSERT_TRUE(configured.ok());
        BlockAdapter& adapter = configured.value();
        const std::size_t hop = adapter.hop();
        const std::size_t latency = adapter.buffering_latency();
        // The length range includes 0, so variable cases also test empty calls.
        std::uniform_int_distribution<std::size_t> length(0, c.config.block_size);
        std::size_t received = 0;
        std::vector<float> block;
        for (int call = 0; call < 200; ++call) {
            block.resize(c.config.variable_block_size ? length(random) : c.config.block_size);
            // Frame t carries t + 1, so no input sample can be confused with the zeros the output
            // ring starts with.
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(received + i + 1);
            ASSERT_TRUE(adapter.accepts(block.size()));
            ASSERT_TRUE(adapter.push_input(block));
            // The hop goes back unchanged, so the output must be the input shifted by D.
            for (std::span<float> h = adapter.next_hop(); !h.empty(); h = adapter.next_hop()) {
                ASSERT_EQ(h.size(), hop);
                ASSERT_TRUE(adapter.push_output(h));
            }
            // The block buffer is reused to receive the output.
            ASSERT_TRUE(adapter.pop_output(block));
            for (std::size_t i = 0; i < block.size(); ++i) {
                const std::size_t t = received + i;
                // For example, at 512 frames with hop 480 and D = 448, output frames 0..447 are 0
                // and frame 448 carries 1.
                const float expected = t < latency ? 0.0f : static_cast<float>(t - latency + 1);
                ASSERT_EQ(block[i], expected) << "frame " << t;
            }
            received += block.size();
            // The ring invariant: the input holds S mod H and the output holds D - (S mod H).
            ASSERT_EQ(adapter.input_len(), received % hop);
            ASSERT_EQ(adapter.output_len(), latency - received % hop);
        }
    }
}

// With 256-frame blocks at hop 480, D = 448, and a single push stays in the input ring. After
// reset, the input is empty and the output holds exactly the 448 zeros again.
TEST(BlockAdapter, ResetRefillsTheOutputWithLatencyZeros) {
    auto configured = BlockAdapter::configure({48000, 256, false}, 480, 48000);
    ASSERT_TRUE(configured.ok());
    BlockAdapter& adapter = configured.value();
    std::vector<float> block(256, 0.5f);
    ASSERT_TRUE(adapter.push_input(block));
    adapter.reset();
    EXPECT_EQ(adapter.input_len(), 0u);
    EXPECT_EQ(adapter.output_len(), 448u);
    ASSERT_TRUE(adapter.pop_output(block));
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; }));
}

TEST(BlockAdapter, PopOutputTakesNothingWhenShort) {
    auto configured = BlockAdapter::configure({48000, 256, false}, 480, 48000);
    ASSERT_TRUE(configured.ok());
    // 449 is one more than the 448 held, so the pop must fail and leave all 448 in place.
    std::vector<float> block(449, 1.0f);
    EXPECT_FALSE(configured->pop_output(block));
    EXPECT_EQ(configured->output_len(), 448u);
}

}  // namespace
}  // namespace zav
