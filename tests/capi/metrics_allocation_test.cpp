#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"
#include "tests/support/allocation_counter.h"

namespace zav::testing {
namespace {

// Metrics on, exporting every millisecond to a loopback port nobody listens on: the audio thread
// folds and publishes every call while the exporter fails in the background, and still allocates
// nothing. (Port 9 is the discard port; on loopback it is closed on a test machine, and either way
// only the exporter thread notices.)
class MetricsAllocations : public ::testing::Test {
  protected:
    void SetUp() override { setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9", 1); }
    void TearDown() override { unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT"); }

    const ZavOtelConfig record_{.enable = 1, .session_id = "allocation-test", .export_interval_ms = 1};
};

TEST_F(MetricsAllocations, ProcessingWithMetricsEnabledAllocatesNothing) {
    const StreamConfig configs[] = {
        {"pt48", 48000, 480, false},
        {"pt48", 44100, 512, true},
        {"../deep_filter/dfn_plain", 22050, 40, true},
    };
    for (const StreamConfig& config : configs) {
        SCOPED_TRACE(describe(config));
        const ModelHandle model = load_model(config.model);
        ZavProcessor* raw = nullptr;
        ASSERT_EQ(zav_processor_create(&raw, model.get(), &record_), ZAV_STATUS_SUCCESS);
        const ProcessorHandle processor(raw);
        ASSERT_EQ(
            zav_processor_initialize(processor.get(), config.rate, config.block, config.variable ? 1 : 0),
            ZAV_STATUS_SUCCESS);
        const ContextHandle context = create_context(processor.get());
        const std::vector<std::size_t> lengths = call_lengths(config, config.block * 3000, 17);
        std::vector<float> block = noise(config.block, 1.5f, 19);  // clips, so the counters move
        std::size_t failures = 0;

        const AllocationScope allocations;
        for (std::size_t call = 0; call < lengths.size(); ++call) {
            if (call == 1000)
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_BYPASS, 1.0f);
            if (call == 2000)
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_BYPASS, 0.0f);
            failures +=
                zav_processor_process(processor.get(), block.data(), lengths[call]) != ZAV_STATUS_SUCCESS;
        }
        EXPECT_EQ(allocations.count(), 0u);
        EXPECT_EQ(failures, 0u);
    }
}

TEST_F(MetricsAllocations, DetectingWithMetricsEnabledAllocatesNothing) {
    const ModelHandle model = load_model("vad16");
    ZavVad* raw = nullptr;
    ASSERT_EQ(zav_vad_create(&raw, model.get(), &record_), ZAV_STATUS_SUCCESS);
    const sdk::VadHandle vad(raw);
    ASSERT_EQ(zav_vad_initialize(vad.get(), 16000, 160, 0), ZAV_STATUS_SUCCESS);
    const std::vector<float> block = noise(160, 0.5f, 23);
    std::size_t failures = 0;

    const AllocationScope allocations;
    for (int call = 0; call < 3000; ++call) {
        failures += zav_vad_process(vad.get(), block.data(), block.size()) != ZAV_STATUS_SUCCESS;
    }
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace zav::testing
