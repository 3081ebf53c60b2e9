/*
 * Reports the SDK version string and the model version this build accepts, both as constants from
 * its headers.
 */
#include "include/zav_sdk.h"
#include "libs/zavmodel/container/model_container.h"
#include "zav_version.h"

extern "C" {

const char* zav_get_sdk_version(void) noexcept {
    return ZAV_SDK_VERSION;
}

uint32_t zav_get_compatible_model_version(void) noexcept {
    return zav::zavmodel::kCompatibleModelVersion;
}

}  // extern "C"
