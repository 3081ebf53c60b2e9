#include <gtest/gtest.h>

#include <vector>

#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"
#include "tests/support/allocation_counter.h"

namespace zav::testing {
namespace {

// Thousands of processing calls per configuration, with context operations, a reset request, bypass
// toggles, level changes and a mismatched call mixed in: after initialization nothing may allocate.
TEST(ProcessorAllocations, ProcessingAndContextCallsAllocateNothing) {
    const StreamConfig configs[] = {
        {"pt48", 48000, 480, false},
        {"pt48", 48000, 256, false},
        {"pt16", 44100, 441, false},
        {"pt48", 44100, 512, true},
        {"pt48_lookahead2", 48000, 240, false},
        {"pt48k", 22050, 13, false},
        {"pt16", 96000, 1000, true},
        // Deep-filter and fast enhancer networks (small random-weight models at 16 kHz, hop 16) run through
        // the whole core.
        {"../deep_filter/dfn_vad_head", 16000, 16, false},
        {"../deep_filter/dfn_plain", 22050, 40, true},
        // The fast enhancer (16 kHz, hop 16, two RNN-former blocks) at its rate and another.
        {"../deep_filter/fast", 16000, 16, false},
        {"../deep_filter/fast", 32000, 50, true},
    };
    for (const StreamConfig& config : configs) {
        SCOPED_TRACE(describe(config));
        const ProcessorHandle processor = configured_processor(config);
        ASSERT_NE(processor, nullptr);
        const ContextHandle context = create_context(processor.get());
        const int calls = 3000;
        const std::vector<std::size_t> lengths = call_lengths(config, config.block * calls, 113);
        std::vector<float> block = noise(config.block + 1, 0.5f, 127);
        std::vector<ZavStatus> statuses;
        statuses.reserve(lengths.size() + 1);
        float value = 0.0f;
        std::size_t delay = 0;

        const AllocationScope allocations;
        for (std::size_t call = 0; call < lengths.size(); ++call) {
            if (call == 500) zav_processor_context_reset(context.get());
            if (call == 900)
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_BYPASS, 1.0f);
            if (call == 1300)
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_BYPASS, 0.0f);
            if (call == 1700) {
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                    0.0f);
            }
            if (call == 2100) {
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                    0.5f);
                // Out of range: refused without a message string being built.
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                    2.0f);
                statuses.push_back(zav_processor_process(processor.get(), block.data(), config.block + 1));
            }
            zav_processor_context_get_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                &value);
            zav_processor_context_get_audio_delay(context.get(), &delay);
            statuses.push_back(zav_processor_process(processor.get(), block.data(), lengths[call]));
        }
        EXPECT_EQ(allocations.count(), 0u);

        std::size_t mismatches = 0;
        for (const ZavStatus status : statuses) {
            if (status == ZAV_STATUS_AUDIO_CONFIG_MISMATCH) {
                ++mismatches;
            } else {
                ASSERT_EQ(status, ZAV_STATUS_SUCCESS);
            }
        }
        EXPECT_EQ(mismatches, 1u);
    }
}

}  // namespace
}  // namespace zav::testing
