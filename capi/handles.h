#pragma once

// Layouts of the opaque handles. Only the capi sources see them.

#include <string>

#include "include/zav_sdk.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"

struct ZavModel {
    zav::Ref<zav::SharedModel> model;
    std::string id;  // owned copy handed out by zav_model_get_id
};
