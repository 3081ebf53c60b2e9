#pragma once

// Invariant checks. A violated invariant is a defect inside the library, never a user error:
// it prints the message with file:line and aborts. User errors are returned as statuses instead.

namespace zav::detail {
[[noreturn]] void check_failed(const char* message, const char* file, int line) noexcept;
}  // namespace zav::detail

// Always on; for cheap checks outside hot loops.
#define ZAV_CHECK(cond, message)                                        \
    do {                                                                \
        if (!(cond)) [[unlikely]] {                                     \
            ::zav::detail::check_failed((message), __FILE__, __LINE__); \
        }                                                               \
    } while (false)

// Debug builds only; for checks inside per-sample or per-element loops.
#ifndef NDEBUG
#define ZAV_DCHECK(cond, message) ZAV_CHECK(cond, message)
#else
#define ZAV_DCHECK(cond, message) \
    do {                          \
    } while (false)
#endif
