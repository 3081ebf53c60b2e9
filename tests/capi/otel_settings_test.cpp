/*
 * Covers two helpers behind the telemetry settings of the C interface. utf8_with_replacement turns
 * a session identifier's raw bytes into text, replacing byte runs that are not valid UTF-8.
 * otel_settings maps a ZavOtelConfig record to an optional settings value, which is empty for a
 * null record.
 */
#include "capi/otel_settings.h"

#include <gtest/gtest.h>

namespace zav::capi {
namespace {

// Expected texts follow the maximal-subpart practice, as Python's "replace" error handler decodes.
TEST(OtelSettings, SessionIdentifierBytesThatAreNotUtf8BecomeReplacementCharacters) {
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ascii", "abc", "abc"},
        {"two- and three-byte", "h\xC3\xA9llo \xE2\x82\xAC", "h\xC3\xA9llo \xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},
        {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated three-byte", "\xE2\x82z", "\xEF\xBF\xBDz"},
        {"truncated at the end", "x\xF0\x9F\x8E", "x\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text of each case is compared byte for byte with the helper's output.
        EXPECT_EQ(utf8_with_replacement(c.bytes), c.text);
    }
}

TEST(OtelSettings, RecordBecomesSettingsAndNullMeansNone) {
    EXPECT_FALSE(otel_settings(nullptr).has_value());
    // An enable value of 2 still reads as enabled, so the flag is tested for nonzero rather than
    // compared with 1.
    const ZavOtelConfig named{.enable = 2, .session_id = "s", .export_interval_ms = 500};
    const auto settings = otel_settings(&named);
    ASSERT_TRUE(settings.has_value());
    EXPECT_TRUE(settings->enable);
    EXPECT_EQ(settings->session_id, "s");
    EXPECT_EQ(settings->export_interval_ms, 500u);
    // A null session_id becomes an empty optional, not an empty string, and an enable value of 0
    // reads as disabled.
    const ZavOtelConfig anonymous{.enable = 0, .session_id = nullptr, .export_interval_ms = 0};
    EXPECT_FALSE(otel_settings(&anonymous)->enable);
    EXPECT_FALSE(otel_settings(&anonymous)->session_id.has_value());
}

}  // namespace
}  // namespace zav::capi
