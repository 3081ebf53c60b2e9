/*
 * Gives every StatusError one fixed message; the code itself comes from status().
 */
#include "sdk/error.h"

namespace zav::sdk {

const char* StatusError::what() const noexcept {
    return "zav_sdk call failed with a non-zero status";
}

}  // namespace zav::sdk
