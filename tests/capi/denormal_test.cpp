#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "include/zav_sdk.h"
#include "libs/base/denormal_guard.h"
#include "tests/capi/processor_test_support.h"
#include "tests/capi/vad_test_support.h"

namespace zav::testing {
namespace {

// Caller floating-point modes a processing call must hand back unchanged.
struct CallerMode {
    const char* name;
    unsigned mxcsr;
};

const unsigned kDefaultMxcsr = 0x1F80;  // all exceptions masked, round to nearest, no FTZ/DAZ
const CallerMode kCallerModes[] = {
    {"default", kDefaultMxcsr},
    {"round toward zero", kDefaultMxcsr | 0x6000},
    {"round down, divide-by-zero unmasked", (kDefaultMxcsr | 0x2000) & ~0x0200u},
    {"caller's own FTZ and DAZ",
     kDefaultMxcsr | DenormalGuard::kFlushToZero | DenormalGuard::kDenormalsAreZero},
};

// Runs `call` with the MXCSR set to `mode` and returns the MXCSR found right after it.
template <class Call>
unsigned mxcsr_after(unsigned mode, Call call) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(mode);
    call();
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    return after;
}

TEST(Denormals, ProcessorCallLeavesTheCallersModeUnchanged) {
    const ProcessorHandle processor = configured_processor({"pt48", 48000, 480, false});
    ASSERT_NE(processor, nullptr);
    std::vector<float> block = noise(480, 0.5f, 3);
    for (const CallerMode& mode : kCallerModes) {
        SCOPED_TRACE(mode.name);
        ZavStatus status = ZAV_STATUS_INTERNAL;
        const unsigned after = mxcsr_after(
            mode.mxcsr, [&] { status = zav_processor_process(processor.get(), block.data(), block.size()); });
        EXPECT_EQ(status, ZAV_STATUS_SUCCESS);
        EXPECT_EQ(after, mode.mxcsr);
    }
}

TEST(Denormals, VadCallLeavesTheCallersModeUnchanged) {
    const VadHandle vad = scripted_vad("vad16", {0.9f, 0.1f, 0.9f});
    ASSERT_NE(vad, nullptr);
    ASSERT_EQ(zav_vad_initialize(vad.get(), 16000, 160, 0), ZAV_STATUS_SUCCESS);
    const std::vector<float> block = noise(160, 0.5f, 4);
    for (const CallerMode& mode : kCallerModes) {
        SCOPED_TRACE(mode.name);
        ZavStatus status = ZAV_STATUS_INTERNAL;
        const unsigned after =
            mxcsr_after(mode.mxcsr, [&] { status = zav_vad_process(vad.get(), block.data(), block.size()); });
        EXPECT_EQ(status, ZAV_STATUS_SUCCESS);
        EXPECT_EQ(after, mode.mxcsr);
    }
}

// Denormal input is read as zero inside the call even when the caller has no flushing set: a stream of
// denormals comes out as exact zeros, while the same stream scaled into the normal range comes out
// unchanged apart from the delay (the Passthrough model reproduces its input).
TEST(Denormals, DenormalInputIsProcessedAsZero) {
    const std::size_t block = 480;
    const std::size_t blocks = 8;
    const float denormal = 1e-39f;
    ASSERT_TRUE(std::fpclassify(denormal) == FP_SUBNORMAL);
    for (const float level : {denormal, 1e-3f}) {
        SCOPED_TRACE(level);
        const ProcessorHandle processor = configured_processor({"pt48", 48000, block, false});
        ASSERT_NE(processor, nullptr);
        std::vector<float> output;
        mxcsr_after(kDefaultMxcsr, [&] {
            for (std::size_t k = 0; k < blocks; ++k) {
                std::vector<float> audio(block, level);
                ASSERT_EQ(zav_processor_process(processor.get(), audio.data(), audio.size()),
                          ZAV_STATUS_SUCCESS);
                output.insert(output.end(), audio.begin(), audio.end());
            }
        });
        const float peak = *std::max_element(output.begin() + 4 * block, output.end());
        if (level == denormal) {
            EXPECT_EQ(peak, 0.0f);
        } else {
            EXPECT_NEAR(peak, level, 1e-6f);
        }
    }
}

}  // namespace
}  // namespace zav::testing
