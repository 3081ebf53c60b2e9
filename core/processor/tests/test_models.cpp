#include "core/processor/tests/test_models.h"

#include <cstdlib>

#include "libs/base/check.h"

namespace zav::testing {

std::string test_model_path(std::string_view name) {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    ZAV_CHECK(root != nullptr, "ZAV_TEST_DATA_DIR is not set");
    return std::string(root) + "/processor/" + std::string(name) + ".zavmodel";
}

Ref<SharedModel> load_test_model(std::string_view name) {
    auto model = SharedModel::load_from_file(test_model_path(name).c_str());
    ZAV_CHECK(model.ok(), "cannot load a test model; did the zav_processor_models fixture run?");
    return std::move(model).value();
}

}  // namespace zav::testing
