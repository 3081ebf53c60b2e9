/*
 * Runs the two shipped model files, an enhancer and a detector, through four configurations. The
 * rates are 16, 48, 44.1 and 8 kHz, each with a 10 ms block and only 44.1 kHz variable. For each
 * configuration a test creates and initializes a fresh handle and a context, plans its calls, and
 * builds its input before opening an AllocationScope. The scope's count must stay zero across the
 * whole loop, including a context reset at call 200 and, for the enhancer, a level change at call
 * 300. Each test also checks the outcome: the enhancer's output energy must be finite and
 * positive, and the detector's probability must take at least two values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"
#include "tests/support/allocation_counter.h"

namespace zav::testing {
namespace {

// The trained models the package ships, run at their own rate and at others through the virtual-rate
// STFT: after initialization no processing call or context operation may allocate, and the networks must
// actually run (the output varies, the detector's probability moves).
const std::string kModels = ZAV_SHIPPED_MODELS_DIR;

// The directory comes from the ZAV_SHIPPED_MODELS_DIR build definition, with the file name
// appended after a slash.
ModelHandle load_shipped(const char* file) {
    ZavModel* model = nullptr;
    EXPECT_EQ(zav_model_create_from_file(&model, (kModels + "/" + file).c_str()), ZAV_STATUS_SUCCESS);
    return ModelHandle(model);
}

// Every block is a hundredth of its rate (160 at 16000, 441 at 44100), and only the 44.1 kHz entry
// uses variable lengths.
const StreamConfig kConfigs[] = {
    {"shipped", 16000, 160, false},
    {"shipped", 48000, 480, false},
    {"shipped", 44100, 441, true},
    {"shipped", 8000, 80, false},
};

TEST(ShippedModelAllocations, EnhancerProcessesWithoutAllocating) {
    const ModelHandle model = load_shipped("zav-dfn-16k.zavmodel");
    ASSERT_NE(model, nullptr);
    for (const StreamConfig& config : kConfigs) {
        SCOPED_TRACE(describe(config));
        ZavProcessor* raw = nullptr;
        ASSERT_EQ(zav_processor_create(&raw, model.get(), nullptr), ZAV_STATUS_SUCCESS);
        const ProcessorHandle processor(raw);
        ASSERT_EQ(
            zav_processor_initialize(processor.get(), config.rate, config.block, config.variable ? 1 : 0),
            ZAV_STATUS_SUCCESS);
        const ContextHandle context = create_context(processor.get());
        // A 600-block budget: 600 calls for fixed configurations, and about twice as many for the
        // variable one, whose lengths average half a block.
        const std::vector<std::size_t> lengths = call_lengths(config, config.block * 600, 17);
        // One block of noise is reused for every call.
        const std::vector<float> input = noise(config.block, 0.3f, 29);
        std::vector<float> block(config.block);
        float output_energy = 0.0f;
        bool statuses_ok = true;

        // Opened only after every handle, vector and plan exists, so the count read after the loop
        // concerns only the calls inside it.
        const AllocationScope allocations;
        for (std::size_t call = 0; call < lengths.size(); ++call) {
            // The status of the reset and of the level change is not recorded; only the processing
            // statuses go into statuses_ok.
            if (call == 200) zav_processor_context_reset(context.get());
            if (call == 300) {
                zav_processor_context_set_parameter(context.get(), ZAV_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                    0.5f);
            }
            // The whole block is refilled even when fewer frames are processed, because the
            // previous call overwrote its start.
            std::copy(input.begin(), input.end(), block.begin());
            statuses_ok &=
                zav_processor_process(processor.get(), block.data(), lengths[call]) == ZAV_STATUS_SUCCESS;
            // Only the frames this call processed contribute; a positive total shows the output is
            // not all zeros.
            for (std::size_t i = 0; i < lengths[call]; ++i) output_energy += block[i] * block[i];
        }
        EXPECT_EQ(allocations.count(), 0u);
        EXPECT_TRUE(statuses_ok);
        EXPECT_TRUE(std::isfinite(output_energy));
        EXPECT_GT(output_energy, 0.0f);
    }
}

TEST(ShippedModelAllocations, DetectorProcessesWithoutAllocating) {
    const ModelHandle model = load_shipped("zav-dfnvad-16k.zavmodel");
    ASSERT_NE(model, nullptr);
    for (const StreamConfig& config : kConfigs) {
        SCOPED_TRACE(describe(config));
        ZavVad* raw = nullptr;
        ASSERT_EQ(zav_vad_create(&raw, model.get(), nullptr), ZAV_STATUS_SUCCESS);
        const sdk::VadHandle vad(raw);
        ASSERT_EQ(zav_vad_initialize(vad.get(), config.rate, config.block, config.variable ? 1 : 0),
                  ZAV_STATUS_SUCCESS);
        ZavVadContext* raw_context = nullptr;
        ASSERT_EQ(zav_vad_context_create(&raw_context, vad.get()), ZAV_STATUS_SUCCESS);
        const sdk::VadContextHandle context(raw_context);
        // Seed 19 gives the detector a different call plan from the enhancer's seed 17.
        const std::vector<std::size_t> lengths = call_lengths(config, config.block * 600, 19);
        // Silence, then noise: the probability must move between the two.
        const std::vector<float> loud = noise(config.block, 0.3f, 31);
        const std::vector<float> quiet(config.block, 0.0f);
        // Starting lowest at 1 and highest at 0 means any single observed value leaves lowest no
        // greater than highest; the strict check below needs two different probabilities.
        float lowest = 1.0f;
        float highest = 0.0f;
        float probability = 0.0f;
        bool statuses_ok = true;

        const AllocationScope allocations;
        for (std::size_t call = 0; call < lengths.size(); ++call) {
            if (call == 200) zav_vad_context_reset(context.get());
            // Calls 0–99 get silence and 100–199 noise, repeating every 200 calls, so the reset at
            // call 200 lands at the start of a silent stretch.
            const std::vector<float>& block = call % 200 < 100 ? quiet : loud;
            statuses_ok &= zav_vad_process(vad.get(), block.data(), lengths[call]) == ZAV_STATUS_SUCCESS;
            // The status is ignored; if the read fails, probability keeps the previous value.
            zav_vad_context_get_raw_vad_probability(context.get(), &probability);
            lowest = std::min(lowest, probability);
            highest = std::max(highest, probability);
        }
        EXPECT_EQ(allocations.count(), 0u);
        EXPECT_TRUE(statuses_ok);
        EXPECT_LT(lowest, highest);
    }
}

}  // namespace
}  // namespace zav::testing
