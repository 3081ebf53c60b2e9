/*
 * Checks settings_from_environment against a table of cases. Each case sets the three ZAV_MODEL_
 * variables through a scoped Environment object, which unsets them again when the case ends, so no
 * case sees another's values. A null pointer leaves a variable unset and an empty string sets it
 * to empty; both must give the defaults.
 */
#include "model-downloader/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace zav::downloader {
namespace {

// Sets the downloader's variables for one case and clears them afterwards.
class Environment {
  public:
    Environment(const char* base_url, const char* ca_bundle, const char* stall) {
        set("ZAV_MODEL_BASE_URL", base_url);
        set("ZAV_MODEL_CA_BUNDLE", ca_bundle);
        set("ZAV_MODEL_STALL_TIMEOUT", stall);
    }
    // Unsets all three, including those the constructor skipped for a null value, so the next case
    // starts with none of them set.
    ~Environment() {
        for (const char* name : {"ZAV_MODEL_BASE_URL", "ZAV_MODEL_CA_BUNDLE", "ZAV_MODEL_STALL_TIMEOUT"}) {
            ::unsetenv(name);
        }
    }

  private:
    static void set(const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
    }
};

TEST(Settings, ReadsTheEnvironment) {
    struct Case {
        const char* name;
        const char* base_url;
        const char* ca_bundle;
        const char* stall;
        std::string expected_base;
        std::string expected_bundle;
        long expected_stall;
    };
    const std::vector<Case> cases = {
        {"nothing set", nullptr, nullptr, nullptr, kDefaultBaseUrl, "", kDefaultStallTimeoutSeconds},
        {"empty values", "", "", "", kDefaultBaseUrl, "", kDefaultStallTimeoutSeconds},
        {"base with slash", "https://h/models/", nullptr, nullptr, "https://h/models/", "",
         kDefaultStallTimeoutSeconds},
        {"base without slash", "https://h/models", nullptr, nullptr, "https://h/models/", "",
         kDefaultStallTimeoutSeconds},
        {"bundle and stall", nullptr, "/etc/ca.pem", "2", kDefaultBaseUrl, "/etc/ca.pem", 2},
        {"stall of zero", nullptr, nullptr, "0", kDefaultBaseUrl, "", kDefaultStallTimeoutSeconds},
        {"unreadable stall", nullptr, nullptr, "1.5", kDefaultBaseUrl, "", kDefaultStallTimeoutSeconds},
    };
    for (const Case& c : cases) {
        // Names the case in any failure message, since all cases run inside one test.
        SCOPED_TRACE(c.name);
        const Environment environment(c.base_url, c.ca_bundle, c.stall);
        const DownloaderSettings settings = settings_from_environment();
        EXPECT_EQ(settings.base_url, c.expected_base);
        EXPECT_EQ(settings.http.extra_ca_bundle, c.expected_bundle);
        EXPECT_EQ(settings.http.stall_timeout_seconds, c.expected_stall);
        // The connect time-out has no variable, so it must equal its constant in every case.
        EXPECT_EQ(settings.http.connect_timeout_seconds, kConnectTimeoutSeconds);
    }
}

}  // namespace
}  // namespace zav::downloader
