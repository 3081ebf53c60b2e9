#include "capi/otel_settings.h"

namespace zav::capi {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// How the bytes at the front of `bytes` decode: a well-formed sequence of `length` bytes, or an
// ill-formed one whose `length` bytes (its maximal valid prefix, at least one byte) become one U+FFFD.
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence next_sequence(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return {1, true};
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte (excludes overlongs and surrogates)
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    if (bytes.size() < 2 || at(1) < low || at(1) > high) return {1, false};
    for (std::size_t i = 2; i < length; ++i) {
        if (i >= bytes.size() || !continuation(at(i))) return {i, false};
    }
    return {length, true};
}

}  // namespace

std::string utf8_with_replacement(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Sequence sequence = next_sequence(bytes);
        out += sequence.valid ? bytes.substr(0, sequence.length) : kReplacement;
        bytes.remove_prefix(sequence.length);
    }
    return out;
}

std::optional<telemetry::OtelSettings> otel_settings(const ZavOtelConfig* record) {
    if (!record) return std::nullopt;
    telemetry::OtelSettings settings;
    settings.enable = record->enable != 0;
    if (record->session_id) settings.session_id = utf8_with_replacement(record->session_id);
    settings.export_interval_ms = record->export_interval_ms;
    return settings;
}

}  // namespace zav::capi
