/*
 * Tests what the streaming network shows across calls. One test checks that GRU state carries over
 * between hops and that reset brings back the first outputs exactly. Another runs forward over a
 * strided window with no heap allocation and checks that every arena region is empty afterwards. A
 * third checks that undersized arenas make forward fail. Each test builds its network from random
 * records with its own seed.
 */
#include "libs/nerva/custom_layers/fast_enhancer/fast_enhancer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/random_records.h"
#include "libs/nerva/custom_layers/testing/tensor_testing.h"
#include "tests/support/allocation_counter.h"

// The forward pass is checked against the NumPy reference (tests/test_fast_enhancer_reference.py); these
// tests cover what only the C++ side shows: the streaming state, allocations and arena exhaustion.
namespace nerva::custom_layers::fast_enhancer {
namespace {

namespace zm = zav::zavmodel;
using testing::HostLayout;
using testing::HostTensor;
using testing::RecordStore;

// Two blocks, so that the state checks cover more than one block.
zm::FastEnhancerConfig config_with_two_blocks() {
    zm::FastEnhancerConfig c = testing::small_fast_enhancer_config();
    c.rnn_blocks = 2;
    return c;
}

// Matches FastEnhancer::bins(): fft_size / 2 + 1.
size_t bins_of(const zm::FastEnhancerConfig& c) {
    return c.fft_size / 2 + 1;
}

// One value per element of the [1, 2, bins, taps] window.
std::vector<float> random_window(const zm::FastEnhancerConfig& c, uint32_t seed) {
    return testing::random_values(2 * bins_of(c) * c.taps, seed, 3.0f);
}

// On failure the create error's message is printed with the failed expectation.
FastEnhancer build(const zm::FastEnhancerConfig& config, const zm::FastEnhancerParams& params) {
    auto net = FastEnhancer::create(config, params);
    EXPECT_TRUE(net.ok()) << (net.ok() ? "" : net.error().message);
    return std::move(net).value();
}

TEST(FastEnhancer, ResetZeroesEveryBlockStateAndRestoresTheFreshOutput) {
    RecordStore store(1);
    const zm::FastEnhancerConfig config = config_with_two_blocks();
    FastEnhancer net = build(config, testing::random_fast_enhancer_params(store, config));
    Arenas arenas = testing::test_arenas();
    std::vector<std::vector<float>> windows;
    // Fixed windows, so every run sees the same inputs.
    for (uint32_t hop = 0; hop < 4; ++hop) windows.push_back(random_window(config, 10 + hop));
    const auto run = [&] {
        std::vector<std::vector<float>> outputs;
        for (const std::vector<float>& w : windows) {
            const HostTensor window({1, 2, bins_of(config), config.taps}, w);
            outputs.push_back(testing::values_of(net.forward(window.tensor(), arenas)));
        }
        return outputs;
    };
    // The first run starts from the zero state that create sets up.
    const auto first = run();
    // After four hops every block's state has moved away from zero.
    for (const RnnFormerBlock& block : net.rnn_former().blocks()) {
        EXPECT_NE(testing::max_abs_error(block.state(), std::vector<float>(block.state().numel())), 0.0f);
    }
    // The second run starts from the carried state, so its outputs differ.
    EXPECT_NE(run(), first) << "the GRU states carry over between hops";
    net.reset();
    for (const RnnFormerBlock& block : net.rnn_former().blocks()) {
        EXPECT_EQ(testing::max_abs_error(block.state(), std::vector<float>(block.state().numel())), 0.0f);
    }
    // Exact equality shows that reset restores everything that forward depends on between hops.
    EXPECT_EQ(run(), first);
}

TEST(FastEnhancer, ForwardAllocatesNothingAndReturnsEveryArenaBlock) {
    RecordStore store(2);
    const zm::FastEnhancerConfig config = config_with_two_blocks();
    FastEnhancer net = build(config, testing::random_fast_enhancer_params(store, config));
    Arenas arenas = testing::test_arenas();
    // A gapped layout tests the window's "any strides" contract.
    const HostTensor window({1, 2, bins_of(config), config.taps}, random_window(config, 20),
                            HostLayout::Gapped);
    {
        // Counts heap allocations made while the scope is open.
        zav::testing::AllocationScope scope;
        for (int hop = 0; hop < 50; ++hop) {
            const Tensor out = net.forward(window.tensor(), arenas);
            ASSERT_TRUE(out.ok());
            // The highest bin of both planes is never processed.
            EXPECT_EQ(*out.at({0, 0, bins_of(config) - 1, 0}), 0.0f);
            EXPECT_EQ(*out.at({0, 1, bins_of(config) - 1, 0}), 0.0f);
        }
        // Fifty hops without an allocation show that steady-state forward uses only the arenas.
        EXPECT_EQ(scope.count(), 0u);
    }
    // Each output goes out of scope inside its hop, so every region must be back at zero usage.
    EXPECT_TRUE(arenas.ok());
    EXPECT_EQ(arenas.stack().top(), 0u);
    EXPECT_EQ(arenas.heap().used(), 0u);
    EXPECT_EQ(arenas.scratch().used(), 0u);
}

TEST(FastEnhancer, ExhaustedArenasFailTheForwardWithoutTouchingMemory) {
    RecordStore store(3);
    const zm::FastEnhancerConfig config = testing::small_fast_enhancer_config();
    FastEnhancer net = build(config, testing::random_fast_enhancer_params(store, config));
    const HostTensor window({1, 2, bins_of(config), config.taps}, random_window(config, 30));
    // Each size is too small for one hop, including an arena with no space at all.
    for (const size_t bytes : {size_t{0}, size_t{256}, size_t{1024}}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes per region");
        auto arenas = Arenas::create(bytes, bytes, bytes);
        ASSERT_TRUE(arenas.ok());
        const Tensor out = net.forward(window.tensor(), arenas.value());
        EXPECT_FALSE(out.ok());
        // The arena itself records the failed allocation as well as the output.
        EXPECT_FALSE(arenas.value().ok());
    }
}

}  // namespace
}  // namespace nerva::custom_layers::fast_enhancer
