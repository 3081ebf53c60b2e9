#include "core/processor/mixer_environment.h"

#include <locale.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include "libs/base/check.h"
#include "libs/zavmodel/utf8.h"

namespace zav {

namespace {

// Largest number of seconds a duration holds (2^64 - 1, rounded to float).
constexpr float kMaxDurationSeconds = 18446744073709551615.0f;

// The variable's value when it is set to valid UTF-8.
std::optional<std::string_view> utf8_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    if (!zavmodel::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<float> float_variable(const char* name) {
    const auto text = utf8_variable(name);
    return text ? parse_decimal_float(*text) : std::nullopt;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    }
    return true;
}

std::size_t count_digits(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return end - from;
}

// True when `text` (sign already removed) is digits, an optional fraction and an optional exponent,
// with at least one mantissa digit.
bool is_decimal_number(std::string_view text) {
    std::size_t at = 0;
    const std::size_t integer_digits = count_digits(text, at);
    at += integer_digits;
    std::size_t fraction_digits = 0;
    if (at < text.size() && text[at] == '.') {
        fraction_digits = count_digits(text, ++at);
        at += fraction_digits;
    }
    if (integer_digits + fraction_digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponent_digits = count_digits(text, at);
        if (exponent_digits == 0) return false;
        at += exponent_digits;
    }
    return at == text.size();
}

struct LocaleFree {
    void operator()(locale_t locale) const { freelocale(locale); }
};

// The "C" numeric locale, so that the decimal point is '.' whatever locale the host application set.
locale_t c_numeric_locale() {
    static const std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree> locale(
        newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr)));
    ZAV_CHECK(locale != nullptr, "cannot create the C numeric locale");
    return locale.get();
}

}  // namespace

std::optional<float> parse_decimal_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    float magnitude = 0.0f;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        magnitude = INFINITY;
    } else if (equals_ignoring_case(text, "nan")) {
        magnitude = NAN;
    } else if (is_decimal_number(text)) {
        // Overflow gives infinity and underflow zero (or a subnormal), both wanted here.
        const std::string digits(text);
        magnitude = strtof_l(digits.c_str(), nullptr, c_numeric_locale());
    } else {
        return std::nullopt;
    }
    return negative ? -magnitude : magnitude;
}

MixerSwitches read_mixer_switches() {
    return MixerSwitches{
        .smart_routing_disabled = utf8_variable("ZAV_DISABLE_SMART_MIXER_ROUTING").has_value(),
        .skip_postprocessing = utf8_variable("ZAV_SKIP_MODEL_POSTPROCESSING").has_value(),
    };
}

DynamicMixingConfig apply_mixer_overrides(DynamicMixingConfig config) {
    if (const auto value = float_variable("ZAV_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP")) {
        config.vad_threshold_low_clip = *value;
    }
    if (const auto value = float_variable("ZAV_SMOOTH_MIXER_VAD_THRESHOLD_MAX"))
        config.vad_threshold_max = *value;
    if (const auto value = float_variable("ZAV_SMOOTH_MIXER_MAX_DRY_WET")) config.max_dry_wet = *value;
    // A smoothing time must be representable as a duration: not negative, not NaN, not beyond 2^64 s.
    if (const auto value = float_variable("ZAV_SMOOTH_MIXER_SMOOTHING_TIME");
        value && *value >= 0.0f && *value < kMaxDurationSeconds) {
        config.smoothing_time = *value;
    }
    return config;
}

}  // namespace zav
