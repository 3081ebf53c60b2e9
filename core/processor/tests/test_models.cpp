/*
 * Finds test models under the directory named by ZAV_TEST_DATA_DIR and loads them, aborting
 * through ZAV_CHECK when the variable is missing or the file cannot be loaded. Also supplies the
 * fixed mixing settings the hand-checked cases depend on.
 */
#include "core/processor/tests/test_models.h"

#include <cstdlib>

#include "libs/base/check.h"

namespace zav::testing {

std::string test_model_path(std::string_view name) {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    ZAV_CHECK(root != nullptr, "ZAV_TEST_DATA_DIR is not set");
    // For name pt48 this gives <root>/processor/pt48.zavmodel.
    return std::string(root) + "/processor/" + std::string(name) + ".zavmodel";
}

Ref<SharedModel> load_test_model(std::string_view name) {
    auto model = SharedModel::load_from_file(test_model_path(name).c_str());
    ZAV_CHECK(model.ok(), "cannot load a test model; did the zav_processor_models fixture run?");
    return std::move(model).value();
}

DynamicMixingConfig hand_checked_mixing() {
    // Changing any value here shifts the expected numbers of the hand-computed mixer cases, and
    // the values must stay equal to those written into pt48_dynamic.
    return DynamicMixingConfig{
        .smoothing_time = 0.01f,
        .min_speech_duration = 0.02f,
        .speech_hold_duration = 0.03f,
        .vad_threshold_low_clip = 0.2f,
        .vad_threshold_max = 0.6f,
        .max_dry_wet = 0.8f,
        .routing_vad_threshold = 0.5f,
        .routing_min_duration = 0.04f,
    };
}

}  // namespace zav::testing
