/*
 * Stress-tests one VAD shared between the main thread, which processes audio, and three controller
 * threads. The main thread builds a scripted VAD from 20000 seeded random probabilities,
 * initializes it and records the prediction delay through a reader context. It then calls
 * zav_vad_process 20000 times. Meanwhile each controller creates its own context and loops
 * setting, resetting and reading until the shared done flag is raised. Controllers report through
 * an atomic failure counter rather than gtest macros, and all threads are joined before either
 * counter is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"
#include "tests/capi/vad_test_support.h"

namespace zav::testing {
namespace {

// One thread processes while several others, each with its own context, change the three parameters,
// request resets and read every value back. Meant to run under ThreadSanitizer too: every context
// operation must be a plain atomic access.
TEST(VadThreads, ContextsWorkConcurrentlyWithProcessing) {
    // A fixed seed keeps the probability script the same on every run.
    std::mt19937 script_random(29);
    std::uniform_real_distribution<float> probability(0.0f, 1.0f);
    std::vector<float> script(20000);
    for (float& p : script) p = probability(script_random);
    const VadHandle vad = scripted_vad("vad16", script);
    ASSERT_NE(vad, nullptr);
    ASSERT_EQ(zav_vad_initialize(vad.get(), 44100, 256, 0), ZAV_STATUS_SUCCESS);
    const VadContextHandle reader = create_vad_context(vad.get());
    const std::size_t delay = prediction_delay(reader.get());
    // Controllers later require every context to report this same delay.
    ASSERT_EQ(delay, 440u + 441u);
    // 300 hops of 441 frames at 44.1 kHz.
    const float max_hold = 3.0f;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::vector<std::thread> controllers;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // seed is captured by value so each controller gets its own random sequence; everything
        // else is shared by reference and outlives the threads, because they are joined before the
        // test body ends.
        controllers.emplace_back([&, seed] {
            // Contexts are created and destroyed on the controller threads, while audio runs.
            ZavVadContext* context = nullptr;
            if (zav_vad_context_create(&context, vad.get()) != ZAV_STATUS_SUCCESS) {
                ++failures;
                return;
            }
            std::mt19937 random(seed);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            // A relaxed load is enough here: the flag only stops the loop and carries no data
            // between threads.
            for (int step = 0; !done.load(std::memory_order_relaxed); ++step) {
                bool ok = zav_vad_context_set_parameter(context, ZAV_VAD_PARAMETER_SENSITIVITY,
                                                        unit(random)) == ZAV_STATUS_SUCCESS;
                ok &= zav_vad_context_set_parameter(context, ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION,
                                                    0.1f * unit(random)) == ZAV_STATUS_SUCCESS;
                ok &= zav_vad_context_set_parameter(context, ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION,
                                                    max_hold * unit(random)) == ZAV_STATUS_SUCCESS;
                // Step 0 is a multiple of 13, so each context resets on its first pass and on
                // every 13th step after it.
                if (step % 13 == 0) ok &= zav_vad_context_reset(context) == ZAV_STATUS_SUCCESS;
                float value = -1.0f;
                for (const uint32_t id :
                     {ZAV_VAD_PARAMETER_SENSITIVITY, ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION,
                      ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION}) {
                    ok &= zav_vad_context_get_parameter(context, id, &value) == ZAV_STATUS_SUCCESS;
                    // One range serves all three parameters: sensitivity is set below 1, minimum
                    // speech duration below 0.1 and hold below max_hold.
                    ok &= value >= 0.0f && value <= max_hold;
                }
                uint8_t speech = 2;
                ok &= zav_vad_context_is_speech_detected(context, &speech) == ZAV_STATUS_SUCCESS;
                ok &= speech == 0 || speech == 1;
                ok &= zav_vad_context_get_raw_vad_probability(context, &value) == ZAV_STATUS_SUCCESS;
                ok &= value >= 0.0f && value <= 1.0f;
                std::size_t frames = 0;
                ok &= zav_vad_context_get_prediction_delay(context, &frames) == ZAV_STATUS_SUCCESS;
                ok &= frames == delay;
                // A step adds one failure however many of its calls or range checks failed.
                if (!ok) ++failures;
                std::this_thread::yield();
            }
            zav_vad_context_destroy(context);
        });
    }

    const std::vector<float> input = noise(256, 0.5f, 31);
    int failed_calls = 0;
    // Failures are counted rather than asserted per call, so the processing loop always runs to
    // the end and a broken call yields one expectation instead of thousands.
    for (int call = 0; call < 20000; ++call) {
        if (zav_vad_process(vad.get(), input.data(), input.size()) != ZAV_STATUS_SUCCESS) ++failed_calls;
    }
    done = true;
    for (std::thread& controller : controllers) controller.join();
    EXPECT_EQ(failed_calls, 0);
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zav::testing
