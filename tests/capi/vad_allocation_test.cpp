/*
 * Runs seven detector configurations through about 3000 calls each inside an AllocationScope, with
 * a scripted probability sequence that cycles between 0 and 1. At fixed calls it mixes in context
 * operations: a reset at 500, parameter changes at 900, 1300 and 1700, and at 2100 one refused
 * parameter write plus oversize and, for fixed blocks only, undersize processing calls. Every call
 * also reads every value back. All vectors are built and the status list reserved before the scope
 * opens, so the loop itself never grows them. After the loop the statuses must all be success
 * except the expected mismatches, and speech must have been reported on some calls but not all.
 */
#include <gtest/gtest.h>

#include <vector>

#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"
#include "tests/capi/vad_test_support.h"
#include "tests/support/allocation_counter.h"

namespace zav::testing {
namespace {

// Thousands of processing calls per configuration with every context operation mixed in: a reset, the
// three parameters changed (one refused), reads of every value, and two refused calls. After
// initialization nothing may allocate.
TEST(VadAllocations, ProcessingAndContextCallsAllocateNothing) {
    // Blocks range from a few frames (7, 13) to several hops, and from a 10 ms match with the rate
    // to sizes that match no hop.
    const StreamConfig configs[] = {
        {"vad16", 16000, 160, false},
        {"vad16", 44100, 512, false},
        {"vad16", 8000, 13, true},
        {"vad48_lookahead2", 48000, 480, false},
        {"vad48_lookahead2", 22050, 441, true},
        {"vad_small", 16000, 7, false},
        {"vad_small", 11025, 101, true},
    };
    // A probability pattern that crosses every threshold used below.
    std::vector<float> script;
    // (i * 7) % 11 / 10 gives 0.0, 0.7, 0.3, 1.0, 0.6, 0.2, …, visiting every tenth from 0 to 1
    // once in each period of 11.
    for (int i = 0; i < 4000; ++i) script.push_back(static_cast<float>((i * 7) % 11) / 10.0f);
    for (const StreamConfig& config : configs) {
        SCOPED_TRACE(describe(config));
        const VadHandle vad = scripted_vad(config.model, script);
        ASSERT_NE(vad, nullptr);
        ASSERT_EQ(zav_vad_initialize(vad.get(), config.rate, config.block, config.variable ? 1 : 0),
                  ZAV_STATUS_SUCCESS);
        const VadContextHandle context = create_vad_context(vad.get());
        const int calls = 3000;
        // 3000 block lengths' worth of frames, so fixed configurations make exactly 3000 calls.
        const std::vector<std::size_t> lengths = call_lengths(config, config.block * calls, 211);
        // One sample more than a block, so the oversize call at 2100 reads only this buffer's own
        // samples.
        const std::vector<float> block = noise(config.block + 1, 0.5f, 223);
        std::vector<ZavStatus> statuses;
        // Reserved before the scope: one status per call plus at most four context writes and two
        // refused calls is within 2 × calls + 4 once there are at least two calls.
        statuses.reserve(2 * lengths.size() + 4);
        float value = 0.0f;
        std::size_t delay = 0;
        uint8_t speech = 0;
        std::size_t speech_calls = 0;

        const AllocationScope allocations;
        for (std::size_t call = 0; call < lengths.size(); ++call) {
            if (call == 500) statuses.push_back(zav_vad_context_reset(context.get()));
            if (call == 900) {
                statuses.push_back(
                    zav_vad_context_set_parameter(context.get(), ZAV_VAD_PARAMETER_SENSITIVITY, 0.3f));
            }
            if (call == 1300) {
                statuses.push_back(zav_vad_context_set_parameter(
                    context.get(), ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION, 0.2f));
            }
            if (call == 1700) {
                statuses.push_back(zav_vad_context_set_parameter(
                    context.get(), ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.05f));
            }
            if (call == 2100) {
                // Refused without a message string being built, and two refused processing calls.
                zav_vad_context_set_parameter(context.get(), ZAV_VAD_PARAMETER_SENSITIVITY, 2.0f);
                // block + 1 frames is more than a block, a mismatch in both modes.
                statuses.push_back(zav_vad_process(vad.get(), block.data(), config.block + 1));
                // One frame short is a mismatch only for fixed blocks; variable mode accepts any
                // count up to the block. This gives the 1 or 2 mismatches expected below.
                if (!config.variable)
                    statuses.push_back(zav_vad_process(vad.get(), block.data(), config.block - 1));
            }
            // The reads' results are discarded: they are here to run every getter inside the
            // scope, and value is simply overwritten.
            zav_vad_context_get_parameter(context.get(), ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION, &value);
            zav_vad_context_get_raw_vad_probability(context.get(), &value);
            zav_vad_context_get_prediction_delay(context.get(), &delay);
            zav_vad_context_is_speech_detected(context.get(), &speech);
            statuses.push_back(zav_vad_process(vad.get(), block.data(), lengths[call]));
            // speech was read before this call's processing, so the count reflects the state after
            // the previous call.
            speech_calls += speech;
        }
        EXPECT_EQ(allocations.count(), 0u);

        std::size_t mismatches = 0;
        for (const ZavStatus status : statuses) {
            if (status == ZAV_STATUS_AUDIO_CONFIG_MISMATCH) {
                ++mismatches;
            } else {
                // ASSERT stops this test at the first status that is neither success nor a
                // mismatch.
                ASSERT_EQ(status, ZAV_STATUS_SUCCESS);
            }
        }
        EXPECT_EQ(mismatches, config.variable ? 1u : 2u);
        // The script crosses the thresholds, so the detector both found and rejected speech.
        EXPECT_GT(speech_calls, 0u);
        // Strictly fewer than the number of calls, so at least one read showed no speech.
        EXPECT_LT(speech_calls, lengths.size());
    }
}

}  // namespace
}  // namespace zav::testing
