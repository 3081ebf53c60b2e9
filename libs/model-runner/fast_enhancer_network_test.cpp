/*
 * Tests the FastEnhancer behind the streaming runner on small model files. It must change the
 * signal, zero the top bin and report no probability. reset must return it to exactly its starting
 * state, and processing must allocate nothing on the heap. Models with arenas too small, a
 * mismatched FFT size or a missing layer must be refused as unsupported with matching messages.
 * Random frames come from fixed seeds, so runs repeat exactly.
 */
#include "libs/model-runner/fast_enhancer_network.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libs/model-runner/runner_factory.h"
#include "tests/support/allocation_counter.h"

// The network's numbers are checked against the NumPy reference through the probe program; these tests
// cover the runner around it.
namespace zav {
namespace {

// Frames are generated at this size and must match the framing of the test models.
constexpr std::size_t kBins = 17;

Ref<SharedModel> load(const char* name) {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    const std::string path = std::string(root ? root : ".") + "/deep_filter/" + name + ".zavmodel";
    auto model = SharedModel::load_from_file(path.c_str());
    EXPECT_TRUE(model.ok()) << name << ": " << (model.ok() ? "" : model.error().message);
    return std::move(model).value();
}

std::vector<std::vector<std::complex<float>>> random_frames(std::size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    // Normal values with standard deviation 2.0; a given seed always yields the same frames.
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<std::vector<std::complex<float>>> frames(count, std::vector<std::complex<float>>(kBins));
    for (auto& frame : frames)
        for (auto& bin : frame) bin = {normal(rng), normal(rng)};
    return frames;
}

// Takes the frames by value and returns the enhanced copies, because process overwrites each frame
// in place.
std::vector<std::vector<std::complex<float>>> run(StreamingRunner& runner,
                                                  std::vector<std::vector<std::complex<float>>> frames) {
    for (auto& frame : frames) EXPECT_FALSE(runner.process(frame).has_value());
    return frames;
}

TEST(FastEnhancerRunner, EnhancesEveryBinButTheHighestAndReportsNoProbability) {
    auto runner = build_streaming_runner(load("fast"));
    ASSERT_TRUE(runner.ok()) << runner.error().message;
    EXPECT_EQ(runner.value()->kind(), RunnerKind::Enhancement);
    EXPECT_FALSE(runner.value()->produces_speech_probability());
    const auto frames = random_frames(20, 1);
    const auto out = run(*runner.value(), frames);
    for (std::size_t t = 0; t < frames.size(); ++t) {
        // The top bin of every output must be exactly zero, while bin 0 must differ from its
        // input.
        EXPECT_EQ(out[t][kBins - 1], std::complex<float>(0.0f, 0.0f));
        EXPECT_NE(out[t][0], frames[t][0]);
    }
}

TEST(FastEnhancerRunner, ResetReplaysTheFirstFramesExactly) {
    auto runner = build_streaming_runner(load("fast"));
    ASSERT_TRUE(runner.ok()) << runner.error().message;
    const auto frames = random_frames(12, 2);
    const auto first = run(*runner.value(), frames);
    // A second run starting from the carried-over state must differ, which shows there is state
    // for reset to clear.
    EXPECT_NE(run(*runner.value(), frames), first) << "window and GRU states carry over";
    runner.value()->reset();
    EXPECT_EQ(run(*runner.value(), frames), first);
}

TEST(FastEnhancerRunner, ProcessingAllocatesNothing) {
    auto runner = build_streaming_runner(load("fast"));
    ASSERT_TRUE(runner.ok()) << runner.error().message;
    auto frames = random_frames(50, 3);
    // The runner is built before the scope, so setup allocations are excluded; only process and
    // reset are counted.
    zav::testing::AllocationScope scope;
    for (auto& frame : frames) runner.value()->process(frame);
    runner.value()->reset();
    EXPECT_EQ(scope.count(), 0u);
}

TEST(FastEnhancerRunner, ModelsTheNetworkCannotRunAreRefused) {
    struct Case {
        const char* name;
        std::string message_start;
    };
    const Case cases[] = {
        {"fast_tiny_arenas", "the network does not fit the model's arenas: Failed to allocate"},
        {"fast_fft_mismatch", "the enhancement network fft_size does not match the model's framing"},
        {"fast_no_decoder_layer", "Item should exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runner = build_streaming_runner(load(c.name));
        ASSERT_FALSE(runner.ok());
        EXPECT_EQ(runner.error().kind, ErrorKind::ModelTypeUnsupported);
        // Every failure surfaces as ModelTypeUnsupported, and only the start of each message is
        // compared, since the rest carries the failure's details.
        EXPECT_EQ(runner.error().message.substr(0, c.message_start.size()), c.message_start);
    }
}

}  // namespace
}  // namespace zav
