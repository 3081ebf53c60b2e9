#pragma once

#include <exception>

#include "include/zav_sdk.h"

namespace zav::sdk {

// A non-zero status returned by a C function. Bindings translate it into their own error type.
class StatusError : public std::exception {
  public:
    explicit StatusError(ZavStatus status) noexcept : status_(status) {}
    ZavStatus status() const noexcept { return status_; }
    const char* what() const noexcept override;

  private:
    ZavStatus status_;
};

// Throws StatusError for every status other than ZAV_STATUS_SUCCESS.
inline void check(ZavStatus status) {
    if (status != ZAV_STATUS_SUCCESS) throw StatusError(status);
}

}  // namespace zav::sdk
