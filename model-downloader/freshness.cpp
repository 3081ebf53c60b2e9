/*
 * Turns a response's Cache-Control and Age headers into how long a cached manifest stays fresh and
 * whether it may be stored. All Cache-Control values are joined with commas and walked one
 * directive at a time. The smallest max-age is kept, with no-cache counting as zero, and the age
 * is then subtracted; both numbers are read through parse_seconds.
 */
#include "model-downloader/freshness.h"

#include <algorithm>
#include <charconv>

namespace zav::downloader {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The four-iterator std::equal returns false for unequal lengths, so "max-age-extra" never matches
// "max-age".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::optional<uint64_t> parse_seconds(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // from_chars would accept a '-' sign; only digits are allowed here.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t value = 0;
    // After the digit check, overflow is the only failure left here, and from_chars reports it as
    // result_out_of_range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Freshness freshness_from_headers(std::span<const std::string> cache_control,
                                 std::optional<std::string_view> age) {
    std::string joined;
    for (const std::string& value : cache_control) {
        if (!joined.empty()) joined += ',';
        joined += value;
    }

    Freshness freshness;
    std::optional<uint64_t> smallest_max_age;
    // The first offer sets the minimum and later offers can only lower it, so max-age=600 followed
    // by max-age=300 gives 300.
    auto offer = [&](uint64_t seconds) {
        smallest_max_age = std::min(smallest_max_age.value_or(seconds), seconds);
    };

    std::string_view rest = joined;
    while (true) {
        const size_t comma = rest.find(',');
        // When no comma is left, substr(0, npos) takes the rest, so the last directive is still
        // read before the loop ends. An empty directive between commas matches no name and is
        // skipped.
        const std::string_view directive = trim(rest.substr(0, comma));
        std::string_view name = directive;
        std::optional<std::string_view> value;
        if (const size_t equals = directive.find('='); equals != std::string_view::npos) {
            name = trim(directive.substr(0, equals));
            value = trim(directive.substr(equals + 1));
        }
        if (equals_ignoring_ascii_case(name, "max-age")) {
            // A missing or unreadable value, an overflow included, counts as 0.
            offer(value ? parse_seconds(*value).value_or(0) : 0);
        } else if (equals_ignoring_ascii_case(name, "no-cache")) {
            offer(0);
        } else if (equals_ignoring_ascii_case(name, "no-store")) {
            freshness.no_store = true;
            // Directives after no-store are never read, but any max-age already seen still sets
            // max_age.
            break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    if (smallest_max_age) {
        const uint64_t age_seconds = age ? parse_seconds(trim(*age)).value_or(0) : 0;
        // Saturates at zero: max-age=600 with Age 700 gives 0 rather than wrapping around.
        freshness.max_age = *smallest_max_age > age_seconds ? *smallest_max_age - age_seconds : 0;
    }
    return freshness;
}

}  // namespace zav::downloader
