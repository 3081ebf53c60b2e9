#include "libs/base/denormal_guard.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zav {
namespace {

// Operands and results live in memory the compiler must read and write where the code says.
volatile float denormal = 1e-39f;
volatile float one = 1.0f;
volatile float small = 1e-20f;

TEST(DenormalGuard, FlushesInsideAndRestoresTheCallersStateAfter) {
    const unsigned saved = _mm_getcsr();
    const unsigned caller = 0x1F80 | 0x4000;  // masked exceptions, round down, no FTZ/DAZ
    _mm_setcsr(caller);
    volatile float before = denormal * one;
    volatile float inside_input = 1.0f;
    volatile float inside_result = 1.0f;
    // `before` raised the denormal flag; the caller's state includes it and must come back with it.
    const unsigned at_entry = _mm_getcsr();
    {
        const DenormalGuard guard;
        inside_input = denormal * one;  // DAZ: the denormal operand reads as zero
        inside_result = small * small;  // FTZ: a denormal result becomes zero
    }
    const unsigned after = _mm_getcsr();
    volatile float after_result = small * small;
    _mm_setcsr(saved);

    EXPECT_EQ(std::fpclassify(before), FP_SUBNORMAL);
    EXPECT_EQ(inside_input, 0.0f);
    EXPECT_EQ(inside_result, 0.0f);
    EXPECT_EQ(at_entry & ~0x3Fu, caller);
    EXPECT_EQ(after, at_entry);
    EXPECT_EQ(std::fpclassify(after_result), FP_SUBNORMAL);
}

}  // namespace
}  // namespace zav
