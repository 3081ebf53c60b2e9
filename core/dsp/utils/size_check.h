#pragma once

#include <cstddef>

// Length checks for the sample and spectrum buffers handed to the DSP components. A wrong length is a
// defect in the caller (every owner sizes its buffers from the same derived values), so it aborts like
// ZAV_CHECK, but the message names the expected length: "<prefix><expected>)".

namespace zav::dsp::detail {
// Formats "<prefix><expected>)" on the stack and aborts through the library's check handler.
[[noreturn]] void size_check_failed(const char* prefix, std::size_t expected, const char* file,
                                    int line) noexcept;
}  // namespace zav::dsp::detail

// Aborts unless `actual` == `expected`; `prefix` is the message up to the opening parenthesis.
#define ZAV_CHECK_SIZE(actual, expected, prefix)                                                     \
    do {                                                                                             \
        const std::size_t zav_expected_size_ = (expected);                                           \
        if ((actual) != zav_expected_size_) [[unlikely]] {                                           \
            ::zav::dsp::detail::size_check_failed((prefix), zav_expected_size_, __FILE__, __LINE__); \
        }                                                                                            \
    } while (false)
