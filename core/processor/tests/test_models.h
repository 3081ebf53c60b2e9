#pragma once

#include <string>
#include <string_view>

#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"

namespace zav::testing {

// Path of a model written by passthrough_models.py or vad_models.py, e.g. test_model_path("pt48").
std::string test_model_path(std::string_view name);
// Loads that model; aborts the test program when it cannot be loaded.
Ref<SharedModel> load_test_model(std::string_view name);

}  // namespace zav::testing
