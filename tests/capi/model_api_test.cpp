// The global and model functions of the C interface, and the one error-kind -> status table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capi/status.h"
#include "core/processor/tests/test_models.h"
#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"

namespace {

using zav::testing::load_model;
using zav::testing::ModelHandle;

// Both version getters take no arguments and return constants, so the expected values are exact: a
// string compared by content and an unsigned number.
TEST(GlobalApi, VersionsAreFixed) {
    EXPECT_STREQ(zav_get_sdk_version(), "0.23.1");
    EXPECT_EQ(zav_get_compatible_model_version(), 7u);
}

TEST(StatusTable, EveryErrorKindHasItsStatus) {
    struct Row {
        zav::ErrorKind kind;
        ZavStatus status;
    };
    // Each row pairs an error kind with the numeric ZavStatus the C interface must report for it;
    // the kinds are written out one by one, so a renumbered status or a reordered enum fails here.
    const Row rows[] = {
        {zav::ErrorKind::ParameterOutOfRange, 2},
        {zav::ErrorKind::NotInitialized, 3},
        {zav::ErrorKind::AudioConfigUnsupported, 4},
        {zav::ErrorKind::AudioConfigMismatch, 5},
        {zav::ErrorKind::Internal, 7},
        {zav::ErrorKind::ModelInvalid, 100},
        {zav::ErrorKind::ModelVersionUnsupported, 101},
        {zav::ErrorKind::FilePathInvalid, 102},
        {zav::ErrorKind::FileSystem, 103},
        {zav::ErrorKind::ModelDataUnaligned, 104},
        {zav::ErrorKind::ModelTypeUnsupported, 105},
    };
    // The row count is tied to zav::kErrorKindCount, so a table that falls out of step with that
    // count fails to compile instead of passing with an unchecked kind.
    static_assert(std::size(rows) == zav::kErrorKindCount);
    for (const Row& row : rows) {
        // The kind's integer value tags each failure, so a wrong row can be found from the test
        // output alone.
        SCOPED_TRACE(static_cast<int>(row.kind));
        EXPECT_EQ(zav::capi::to_status(row.kind), row.status);
    }
}

TEST(ModelApi, NullPointersChangeNothing) {
    ModelHandle model = load_model("pt48");
    ASSERT_TRUE(model);
    // A non-null sentinel: after both null-pointer refusals it must still hold this value, which
    // shows that create wrote nothing through a valid out-pointer.
    ZavModel* out = reinterpret_cast<ZavModel*>(0x1);
    EXPECT_EQ(zav_model_create_from_file(nullptr, "x"), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_model_create_from_file(&out, nullptr), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(out, reinterpret_cast<ZavModel*>(0x1));
    // Both outputs start at 77, so a refused query that wrote anything would show up in the checks
    // further down.
    size_t frames = 77;
    uint32_t rate = 77;
    EXPECT_EQ(zav_model_get_optimal_block_size(nullptr, 48000, &frames), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_model_get_optimal_block_size(model.get(), 48000, nullptr), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_model_get_optimal_sample_rate(nullptr, &rate), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_model_get_optimal_sample_rate(model.get(), nullptr), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(frames, 77u);
    EXPECT_EQ(rate, 77u);
    // The id getter has no status to return, so a null model yields a null string.
    EXPECT_EQ(zav_model_get_id(nullptr), nullptr);
    // Destroying a null model must be a harmless no-op; only the absence of a crash is checked.
    zav_model_destroy(nullptr);
}

TEST(ModelApi, QueriesOfALoadedModel) {
    struct Case {
        const char* model;
        const char* id;
        uint32_t native_rate;
        uint32_t rate;
        size_t block;
    };
    // The optimal block follows the caller's rate, not the model's: rate / 100, e.g. pt16 (native
    // 16000) at 44100 gives 441, and a rate of 0 gives 0 with success.
    const Case cases[] = {
        {"pt48", "test-pt48", 48000, 48000, 480},   {"pt48", "test-pt48", 48000, 16000, 160},
        {"pt16", "test-pt16", 16000, 44100, 441},   {"pt16", "test-pt16", 16000, 0, 0},
        {"pt48k", "test-pt48k", 48000, 16000, 160}, {"pt48k", "test-pt48k", 48000, 44100, 441},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " @ " + std::to_string(c.rate));
        ModelHandle model = load_model(c.model);
        ASSERT_TRUE(model);
        uint32_t rate = 0;
        // A value that no case expects, so the 0-frame result at rate 0 must really be written by
        // the call.
        size_t block = 1234;
        ASSERT_EQ(zav_model_get_optimal_sample_rate(model.get(), &rate), ZAV_STATUS_SUCCESS);
        ASSERT_EQ(zav_model_get_optimal_block_size(model.get(), c.rate, &block), ZAV_STATUS_SUCCESS);
        EXPECT_EQ(rate, c.native_rate);
        EXPECT_EQ(block, c.block);
        EXPECT_STREQ(zav_model_get_id(model.get()), c.id);
    }
}

TEST(ModelApi, LoadFailuresReportTheirStatus) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zav_model_api_test";
    std::filesystem::create_directories(dir);
    const std::string empty = (dir / "empty.zavmodel").string();
    // Opening and closing the stream leaves a zero-length file behind.
    std::ofstream(empty).close();
    const std::string garbage = (dir / "garbage.zavmodel").string();
    std::ofstream(garbage) << "this is not a model file, it is just some text";

    struct Case {
        std::string name;
        std::string path;
        ZavStatus status;
    };
    // The failure kinds are told apart: an unusable path string, a path the file system cannot
    // open as a file (missing or a directory), and a readable file whose contents are not a model.
    const Case cases[] = {
        {"invalid UTF-8", (dir / "bad-\xff-name.zavmodel").string(), ZAV_STATUS_FILE_PATH_INVALID},
        {"missing file", (dir / "missing.zavmodel").string(), ZAV_STATUS_FILE_SYSTEM},
        {"directory", dir.string(), ZAV_STATUS_FILE_SYSTEM},
        {"empty file", empty, ZAV_STATUS_MODEL_INVALID},
        {"not a model", garbage, ZAV_STATUS_MODEL_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZavModel* out = reinterpret_cast<ZavModel*>(0x1);
        EXPECT_EQ(zav_model_create_from_file(&out, c.path.c_str()), c.status);
        EXPECT_EQ(out, reinterpret_cast<ZavModel*>(0x1)) << "a failed load leaves the out-pointer untouched";
    }
    // All checks above are EXPECTs, so the loop always finishes and this cleanup runs even when a
    // case fails.
    std::filesystem::remove_all(dir);
}

}  // namespace
