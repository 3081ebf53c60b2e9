#include "libs/model-runner/enrollment_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Enrollment through real full-size networks is checked against the NumPy reference by the probe program
// (libs/nerva/custom_layers/tests/test_titanet_reference.py); a full model file is 85 MB, too large for
// the shared test data, so this binary checks what the runner refuses.
namespace zav {
namespace {

TEST(EnrollmentRunner, RefusesModelsOfOtherTypes) {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    for (const char* name : {"fast", "dfn_plain", "tse"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(root ? root : ".") + "/deep_filter/" + name + ".zavmodel";
        auto model = SharedModel::load_from_file(path.c_str());
        ASSERT_TRUE(model.ok()) << model.error().message;
        const auto runner = EnrollmentRunner::build(std::move(model).value());
        ASSERT_FALSE(runner.ok());
        EXPECT_EQ(runner.error().kind, ErrorKind::ModelTypeUnsupported);
    }
}

}  // namespace
}  // namespace zav
