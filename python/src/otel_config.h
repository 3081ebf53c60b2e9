#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "include/zav_sdk.h"

namespace zav::python {

// Telemetry settings of one Processor or Vad (the Python OtelConfig). The session identifier is kept
// as UTF-8 (lone surrogates passed through), so it reads back exactly as it was set.
struct OtelConfig {
    bool enable;
    std::optional<std::string> session_id;
    uint32_t export_interval_ms;
};

// The OtelConfig behind `value`, or null for None; TypeError naming `otel_config` otherwise.
const OtelConfig* to_otel_config(pybind11::handle value);
// The core's telemetry record for `config` (none for null), pointing into `config`'s session text.
// A session identifier with a NUL character cannot be passed: InternalError.
std::optional<ZavOtelConfig> otel_record(const OtelConfig* config);
// Registers OtelConfig.
void register_otel_config(pybind11::module_& m);

}  // namespace zav::python
