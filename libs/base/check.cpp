/*
 * Reports a failed invariant on stderr, then aborts.
 */
#include "libs/base/check.h"

#include <cstdio>
#include <cstdlib>

namespace zav::detail {

void check_failed(const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "zav_sdk: %s (%s:%d)\n", message, file, line);
    // Flushes so the message survives the abort.
    std::fflush(stderr);
    std::abort();
}

}  // namespace zav::detail
