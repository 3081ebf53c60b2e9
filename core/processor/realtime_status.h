#pragma once

#include "libs/base/check.h"
#include "libs/base/error.h"

namespace zav {

// Outcome of an operation on the real-time path (processing calls, context operations). Those paths
// must not allocate, so unlike Status a failure carries only its ErrorKind and no message string.
class [[nodiscard]] RealtimeStatus {
  public:
    // Success.
    constexpr RealtimeStatus() = default;
    // Failure of the given kind.
    constexpr RealtimeStatus(ErrorKind kind) : failed_(true), kind_(kind) {}

    // True on success.
    constexpr bool ok() const { return !failed_; }
    constexpr explicit operator bool() const { return ok(); }
    // The failure's kind; requires !ok().
    ErrorKind kind() const {
        ZAV_CHECK(failed_, "a successful RealtimeStatus has no error kind");
        return kind_;
    }

  private:
    bool failed_ = false;
    ErrorKind kind_ = ErrorKind::Internal;
};

}  // namespace zav
