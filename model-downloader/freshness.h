#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zav::downloader {

// What a manifest response's caching headers allow.
struct Freshness {
    uint64_t max_age = 0;   // seconds the manifest counts as fresh from now
    bool no_store = false;  // the response must not be written to the cache file
};

// Reads `cache-control` (every value the response carried) and `age` by the HTTP caching directives
// max-age, no-cache and no-store; other directives are ignored. max_age is the smallest max-age (no-cache
// counts as 0) minus the age, not below 0, and 0 when neither is present, so the next fetch revalidates.
// no-store stops reading further directives.
Freshness freshness_from_headers(std::span<const std::string> cache_control,
                                 std::optional<std::string_view> age);

// An unsigned decimal number of seconds with an optional leading '+'; anything else, an overflow
// included, gives nullopt.
std::optional<uint64_t> parse_seconds(std::string_view text);

}  // namespace zav::downloader
