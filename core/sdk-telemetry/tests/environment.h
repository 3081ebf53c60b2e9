#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/sdk-telemetry/settings.h"

namespace zav::telemetry::testing {

// An environment made of the given variables only.
inline EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

}  // namespace zav::telemetry::testing
