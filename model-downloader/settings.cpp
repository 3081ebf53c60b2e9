/*
 * Builds the downloader's settings from three environment variables. An unset or empty variable
 * reads as an empty string, which falls back to the default base URL, no extra CA bundle, or the
 * default stall time-out.
 */
#include "model-downloader/settings.h"

#include <cstdlib>
#include <limits>

#include "model-downloader/freshness.h"

namespace zav::downloader {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

long stall_timeout_from(const std::string& text) {
    const std::optional<uint64_t> seconds = parse_seconds(text);
    // A value of 0, one that parse_seconds rejects, or one above LONG_MAX (2^63 - 1 with a 64-bit
    // long) falls back to the default instead of being narrowed by the cast below.
    if (!seconds || *seconds == 0 || *seconds > static_cast<uint64_t>(std::numeric_limits<long>::max())) {
        return kDefaultStallTimeoutSeconds;
    }
    return static_cast<long>(*seconds);
}

}  // namespace

DownloaderSettings settings_from_environment() {
    DownloaderSettings settings;
    settings.base_url = environment("ZAV_MODEL_BASE_URL");
    if (settings.base_url.empty()) settings.base_url = kDefaultBaseUrl;
    if (settings.base_url.back() != '/') settings.base_url += '/';
    settings.http.extra_ca_bundle = environment("ZAV_MODEL_CA_BUNDLE");
    settings.http.connect_timeout_seconds = kConnectTimeoutSeconds;
    settings.http.stall_timeout_seconds = stall_timeout_from(environment("ZAV_MODEL_STALL_TIMEOUT"));
    return settings;
}

}  // namespace zav::downloader
