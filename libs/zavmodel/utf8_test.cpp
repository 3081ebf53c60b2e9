/*
 * Checks is_valid_utf8 against a table of byte strings, each paired with its expected verdict. All
 * rows run in one test, and a failing row is reported under its label.
 */
#include "libs/zavmodel/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zav::zavmodel {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

// The rows sit at the edges of each range the validator narrows. The largest code point and the
// code points on either side of the surrogate block pass, while one step beyond each edge fails:
// F4 90, ED A0, E0 80 and F0 8F.
TEST(Utf8, AcceptsWellFormedAndRejectsMalformedSequences) {
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"ascii", "model-16k", true},
        {"embedded zero", std::string("a\0b", 3), true},
        {"two-byte", "\xC3\xA9", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte", "\xF0\x9F\x8E\xA7", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"lone continuation", "\x80", false},
        {"overlong two-byte C0", "\xC0\xAF", false},
        {"overlong two-byte C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"lead FF", "\xFF", false},
        {"truncated two-byte", "\xC3", false},
        {"truncated four-byte", "\xF0\x9F\x8E", false},
        {"bad continuation", "\xE2\x28\xA1", false},
        {"valid then truncated", "ok\xE2\x82", false},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

}  // namespace
}  // namespace zav::zavmodel
