#pragma once

#include "include/zav_sdk.h"
#include "libs/base/error.h"

namespace zav::capi {

// The status code the C boundary reports for an internal error kind.
ZavStatus to_status(ErrorKind kind) noexcept;

}  // namespace zav::capi
