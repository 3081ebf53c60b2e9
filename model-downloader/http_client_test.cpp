/*
 * Tests the URL admission rule, the refusal http_get makes before any request, the user-agent text
 * and header lookup by lower-case name.
 */
#include "model-downloader/http_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace zav::downloader {
namespace {

TEST(HttpClient, AllowsHttpsAndPlainHttpOnlyToLoopbackAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // Any host is accepted for https; for plain http, only literal loopback addresses are. The
    // user-name case shows that the host is taken from libcurl's parse, not from the text before
    // "@".
    const std::vector<Case> cases = {
        {"https://models.example.org/manifest.json", true},
        {"HTTPS://models.example.org/a/b.zavmodel", true},
        {"https://127.0.0.1:8443/manifest.json", true},
        {"http://127.0.0.1:8080/manifest.json", true},
        {"http://127.45.6.7/manifest.json", true},
        {"http://[::1]:8080/manifest.json", true},
        {"http://models.example.org/manifest.json", false},
        {"http://localhost/manifest.json", false},  // a name, not an address: it could resolve anywhere
        {"http://128.0.0.1/manifest.json", false},
        {"http://[::2]/manifest.json", false},
        {"http://127.0.0.1@models.example.org/manifest.json", false},  // user name, not host
        {"ftp://127.0.0.1/manifest.json", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A URL counts as allowed when url_refusal returns nullopt, so the absence of a message is
        // compared with the flag.
        EXPECT_EQ(!url_refusal(c.url).has_value(), c.allowed);
    }
}

TEST(HttpClient, RefusedUrlFailsBeforeAnyRequest) {
    try {
        // The host is not a loopback address, so the refusal is thrown before libcurl is used and
        // no network is needed. The timeouts of 1 are never reached.
        http_get("http://models.example.org/manifest.json", {}, HttpSettings{"", 1, 1});
        FAIL() << "expected a refusal";
    } catch (const HttpError& e) {
        EXPECT_STREQ(
            e.what(),
            "refusing `http://models.example.org/manifest.json`: only https:// URLs, or http:// to a "
            "loopback address, are allowed");
    }
}

TEST(HttpClient, UserAgentNamesTheSdkVersionAndPlatform) {
    EXPECT_EQ(user_agent(), "zav-sdk/0.23.1 (Linux; x86_64)");
}

TEST(HttpResponse, FindsHeadersByLowerCaseName) {
    HttpResponse response;
    response.headers = {{"cache-control", "public"}, {"etag", "\"1\""}, {"cache-control", "max-age=5"}};
    EXPECT_EQ(response.header_values("cache-control"), (std::vector<std::string>{"public", "max-age=5"}));
    EXPECT_EQ(response.header("etag"), "\"1\"");
    EXPECT_EQ(response.header("age"), std::nullopt);
}

}  // namespace
}  // namespace zav::downloader
