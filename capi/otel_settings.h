#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sdk-telemetry/settings.h"
#include "zav_sdk.h"

namespace zav::capi {

// The caller's telemetry record as settings; nullopt for a null record.
std::optional<telemetry::OtelSettings> otel_settings(const ZavOtelConfig* record);

// `bytes` with each ill-formed UTF-8 subsequence (a maximal valid prefix, or one byte) replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace zav::capi
