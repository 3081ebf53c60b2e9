/*
 * Checks that ZAV_CHECK_SIZE passes a matching length and that a mismatch aborts with the prefix,
 * the expected length and a closing parenthesis.
 */
#include "core/dsp/utils/size_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace zav::dsp {
namespace {

TEST(SizeCheck, MatchingSizePasses) {
    const std::vector<float> buffer(7);
    ZAV_CHECK_SIZE(buffer.size(), 7u, "buffer must be exactly seven (");
    SUCCEED();
}

TEST(SizeCheckDeathTest, MismatchNamesTheExpectedSize) {
    const std::vector<float> buffer(5);
    EXPECT_DEATH(ZAV_CHECK_SIZE(buffer.size(), 13u, "input must be exactly hop_size ("),
                 "input must be exactly hop_size \\(13\\)");
}

}  // namespace
}  // namespace zav::dsp
