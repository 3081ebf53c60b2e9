#include "core/dsp/utils/size_check.h"

#include <cstdio>

#include "libs/base/check.h"

namespace zav::dsp::detail {

void size_check_failed(const char* prefix, std::size_t expected, const char* file, int line) noexcept {
    // Long enough for every prefix in use plus a 20-digit count; snprintf truncates anything longer.
    char message[160];
    std::snprintf(message, sizeof(message), "%s%zu)", prefix, expected);
    ::zav::detail::check_failed(message, file, line);
}

}  // namespace zav::dsp::detail
