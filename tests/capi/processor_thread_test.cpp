/*
 * One audio thread and three controller threads share one processor. The audio thread makes 20000
 * fixed-size process calls. Each controller owns its own context and loops until the atomic done
 * flag is raised. On each step it writes parameter 1 with a random level in [0, 1], sets parameter
 * 0 to 0 or 1 every seventh step, and resets every thirteenth step. It then checks that each
 * read-back stays in the range it writes and that the delay matches the one measured before any
 * thread started. Failed steps are counted in an atomic and checked once, after every thread has
 * joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"

namespace zav::testing {
namespace {

// One thread processes while several others, each with its own context, change the level, toggle
// bypass, request resets and read everything back. Meant to run under ThreadSanitizer too: every
// context operation must be a plain atomic access.
TEST(ProcessorThreads, ContextsWorkConcurrentlyWithProcessing) {
    // pt48 at its own rate with a fixed 256-frame block.
    const StreamConfig config{"pt48", 48000, 256, false};
    const ProcessorHandle processor = configured_processor(config);
    ASSERT_NE(processor, nullptr);
    // Measured before the controllers exist; every controller compares its context's delay against
    // this value.
    const std::size_t delay = audio_delay(processor.get());
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::vector<std::thread> controllers;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // Everything is captured by reference except seed, which is copied so each thread keeps
        // its own value 1, 2 or 3.
        controllers.emplace_back([&, seed] {
            // Contexts are created and destroyed on the controller threads, while audio runs.
            ZavProcessorContext* context = nullptr;
            if (zav_processor_context_create(&context, processor.get()) != ZAV_STATUS_SUCCESS) {
                ++failures;
                return;
            }
            std::mt19937 random(seed);
            std::uniform_real_distribution<float> level(0.0f, 1.0f);
            // done is only a stop signal with no data published through it, so a relaxed load is
            // enough; the loop sees the store eventually.
            for (int step = 0; !done.load(std::memory_order_relaxed); ++step) {
                bool ok =
                    zav_processor_context_set_parameter(context, 1, level(random)) == ZAV_STATUS_SUCCESS;
                // Steps 0, 7, 14, 21 write 0, 1, 0, 1: (step / 7) % 2 alternates on each seventh
                // step.
                if (step % 7 == 0)
                    ok &=
                        zav_processor_context_set_parameter(context, 0, (step / 7) % 2) == ZAV_STATUS_SUCCESS;
                // Step 0 also resets, so each context starts by requesting a reset.
                if (step % 13 == 0) ok &= zav_processor_context_reset(context) == ZAV_STATUS_SUCCESS;
                // Preset outside every accepted range, so a read that wrote nothing fails the
                // check.
                float value = -1.0f;
                std::size_t frames = 0;
                ok &= zav_processor_context_get_parameter(context, 1, &value) == ZAV_STATUS_SUCCESS;
                ok &= value >= 0.0f && value <= 1.0f;
                ok &= zav_processor_context_get_parameter(context, 0, &value) == ZAV_STATUS_SUCCESS;
                // Exact comparison, since only 0 and 1 are ever written to parameter 0.
                ok &= value == 0.0f || value == 1.0f;
                ok &= zav_processor_context_get_audio_delay(context, &frames) == ZAV_STATUS_SUCCESS;
                ok &= frames == delay;
                // One increment per failing step, however many of its checks failed.
                if (!ok) ++failures;
                // Yields each step so the three controllers do not crowd out the audio thread.
                std::this_thread::yield();
            }
            zav_processor_context_destroy(context);
        });
    }

    const std::vector<float> input = noise(256, 0.5f, 131);
    std::vector<float> block(256);
    for (int call = 0; call < 20000; ++call) {
        // The block is refilled from the input every call, because processing overwrote it.
        block = input;
        ASSERT_EQ(zav_processor_process(processor.get(), block.data(), block.size()), ZAV_STATUS_SUCCESS);
        // The input amplitude is 0.5, so any output at or above 2 counts as broken.
        for (const float x : block) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 2.0f);
    }
    // Raised only after the audio loop, so contexts are used throughout processing; the joins wait
    // for each controller to destroy its context.
    done = true;
    for (std::thread& controller : controllers) controller.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zav::testing
