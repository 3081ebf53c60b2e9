#include "include/zav_sdk.h"
#include "libs/zavmodel/container/model_container.h"

extern "C" {

const char* zav_get_sdk_version(void) noexcept {
    return "0.23.1";
}

uint32_t zav_get_compatible_model_version(void) noexcept {
    return zav::zavmodel::kCompatibleModelVersion;
}

}  // extern "C"
