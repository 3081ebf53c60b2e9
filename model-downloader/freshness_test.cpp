/*
 * Table-driven tests for parse_seconds and freshness_from_headers. One table pairs number strings
 * with their expected value or rejection. The other pairs header sets with the expected max_age
 * and no_store, and each row is traced by its label or text.
 */
#include "model-downloader/freshness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zav::downloader {
namespace {

// The rows cover what the digit check rejects: signs other than a single leading '+', decimal
// points, exponents, hex, whitespace and suffixes. They also test the edge of uint64_t, where
// 2^64−1 passes and one more overflows.
TEST(Freshness, ReadsSecondsAsUnsignedDecimalWithOptionalPlus) {
    struct Case {
        const char* text;
        // nullopt marks a string that must be rejected.
        std::optional<uint64_t> seconds;
    };
    // Leading zeros are ordinary digits here, so "007" reads as 7.
    const std::vector<Case> cases = {
        {"0", 0},
        {"600", 600},
        {"+600", 600},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // overflow
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {" 5", std::nullopt},  // trimming is the header reader's job
        {"5s", std::nullopt},
    };
    for (const Case& c : cases) {
        // The text is quoted in the trace so that empty and space-led inputs stay visible.
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(parse_seconds(c.text), c.seconds);
    }
}

// One header row: the Cache-Control values as separate headers, the optional Age value, and the
// expected Freshness fields.
struct HeaderCase {
    const char* name;
    std::vector<std::string> cache_control;
    std::optional<std::string_view> age;
    // The seconds of freshness expected after the age is subtracted.
    uint64_t max_age;
    bool no_store;
};

// Rows trace the reader's rules. The smallest max-age wins, and an unreadable or missing value
// counts as zero and so wins too. No-cache forces zero, and no-store ends reading while earlier
// directives still count. For example, "max-age=600, no-store, no-cache" with Age 100 gives 600 −
// 100 = 500, because no-cache is never reached.
TEST(Freshness, FollowsMaxAgeNoCacheNoStoreAndAge) {
    const std::vector<HeaderCase> cases = {
        {"no headers", {}, std::nullopt, 0, false},
        {"max-age", {"max-age=600"}, std::nullopt, 600, false},
        {"max-age minus age", {"max-age=600"}, "100", 500, false},
        {"age beyond max-age", {"max-age=600"}, "700", 0, false},
        {"age equal to max-age", {"max-age=600"}, "600", 0, false},
        {"plus sign", {"max-age=+600"}, std::nullopt, 600, false},
        {"overflowing max-age counts as 0", {"max-age=99999999999999999999999"}, std::nullopt, 0, false},
        {"negative max-age counts as 0", {"max-age=-5"}, std::nullopt, 0, false},
        {"empty max-age counts as 0", {"max-age="}, std::nullopt, 0, false},
        {"max-age without value counts as 0", {"max-age"}, std::nullopt, 0, false},
        {"smallest of several max-age", {"max-age=600, max-age=300, max-age=900"}, std::nullopt, 300, false},
        {"unreadable max-age among others wins as 0", {"max-age=600, max-age=x"}, std::nullopt, 0, false},
        {"no-cache with max-age", {"max-age=600, no-cache"}, std::nullopt, 0, false},
        {"no-cache alone", {"no-cache"}, std::nullopt, 0, false},
        {"names ignore case, spaces trimmed", {" Max-Age = 60 ,PUBLIC"}, std::nullopt, 60, false},
        {"quoted values are unreadable", {"max-age=\"60\""}, std::nullopt, 0, false},
        {"other directives ignored",
         {"public, s-maxage=5, must-revalidate, max-age=120"},
         std::nullopt,
         120,
         false},
        {"directives without max-age give 0", {"public, immutable"}, std::nullopt, 0, false},
        {"values of several headers are joined",
         {"public", "max-age=60", "max-age=30"},
         std::nullopt,
         30,
         false},
        {"empty directives skipped", {",,max-age=60,,"}, std::nullopt, 60, false},
        {"no-store", {"no-store"}, std::nullopt, 0, true},
        {"no-store stops reading", {"no-store, max-age=600"}, std::nullopt, 0, true},
        {"directives before no-store count", {"max-age=600, no-store, no-cache"}, "100", 500, true},
        {"no-store in a later header", {"max-age=60", "NO-STORE"}, std::nullopt, 60, true},
        {"unreadable age counts as 0", {"max-age=60"}, "soon", 60, false},
        {"age with plus and spaces", {"max-age=60"}, " +10 ", 50, false},
        {"age without max-age", {}, "10", 0, false},
        {"directive with a longer name", {"max-age-extra=5"}, std::nullopt, 0, false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Freshness freshness = freshness_from_headers(c.cache_control, c.age);
        EXPECT_EQ(freshness.max_age, c.max_age);
        EXPECT_EQ(freshness.no_store, c.no_store);
    }
}

}  // namespace
}  // namespace zav::downloader
