#pragma once

// Families without core objects. Their functions keep the boundary's
// contract (null checks first, destroy accepts null) and then refuse honestly with ZAV_STATUS_INTERNAL
// rather than pretending to work; they never hand out a handle.

#include "include/zav_sdk.h"

namespace zav::capi {

template <class... Pointers>
ZavStatus refuse_not_built(const Pointers*... pointers) noexcept {
    return ((pointers != nullptr) && ...) ? ZAV_STATUS_INTERNAL : ZAV_STATUS_NULL_POINTER;
}

}  // namespace zav::capi
