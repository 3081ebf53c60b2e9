/*
 * Test helpers that wrap the C interface: load a model, create a processor, initialize it, open
 * contexts, and push audio through in chunks. Each helper builds on the previous one:
 * configured_processor calls create_processor, which calls load_model. Each records a non-fatal
 * gtest failure and hands back a null handle when a step fails, so callers can ASSERT on the
 * result. In create_processor the model handle is destroyed on return, while the processor it made
 * is returned and used afterwards. call_lengths plans chunk sizes, and process_stream consumes
 * them over a zero-padded copy of the input. noise supplies seeded input.
 */
#include "tests/capi/processor_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "core/processor/tests/test_models.h"

namespace zav::testing {

std::string describe(const StreamConfig& config) {
    return std::string(config.model) + " @ " + std::to_string(config.rate) + " Hz, " +
           std::to_string(config.block) + (config.variable ? " variable" : " fixed");
}

// EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void functions; the
// failure is recorded and whatever the out pointer holds gets wrapped.
ModelHandle load_model(const std::string& name) {
    ZavModel* model = nullptr;
    const ZavStatus status = zav_model_create_from_file(&model, test_model_path(name).c_str());
    EXPECT_EQ(status, ZAV_STATUS_SUCCESS) << "loading " << name;
    return ModelHandle(model);
}

ProcessorHandle create_processor(const std::string& name) {
    const ModelHandle model = load_model(name);
    // A failed load stops here, so zav_processor_create is never handed a null model and the
    // caller gets a null handle.
    if (!model) return nullptr;
    ZavProcessor* processor = nullptr;
    const ZavStatus status = zav_processor_create(&processor, model.get(), nullptr);
    EXPECT_EQ(status, ZAV_STATUS_SUCCESS) << "creating a processor for " << name;
    return ProcessorHandle(processor);
}

ProcessorHandle configured_processor(const StreamConfig& config) {
    ProcessorHandle processor = create_processor(config.model);
    if (!processor) return nullptr;
    // The bool variable flag is passed to the C call as 1 or 0.
    const ZavStatus status =
        zav_processor_initialize(processor.get(), config.rate, config.block, config.variable ? 1 : 0);
    EXPECT_EQ(status, ZAV_STATUS_SUCCESS) << describe(config);
    // An uninitialized processor is destroyed here instead of being returned, so a non-null result
    // is always one that initialized successfully.
    return status == ZAV_STATUS_SUCCESS ? std::move(processor) : nullptr;
}

ContextHandle create_context(const ZavProcessor* processor) {
    ZavProcessorContext* context = nullptr;
    // The create call sits inside EXPECT_EQ but still runs exactly once; on failure the handle
    // wraps whatever the out pointer holds.
    EXPECT_EQ(zav_processor_context_create(&context, processor), ZAV_STATUS_SUCCESS);
    return ContextHandle(context);
}

// Opens a throwaway context only to read the delay; it is destroyed on return. If the read fails,
// 0 is returned along with the recorded failure.
std::size_t audio_delay(const ZavProcessor* processor) {
    const ContextHandle context = create_context(processor);
    std::size_t delay = 0;
    EXPECT_EQ(zav_processor_context_get_audio_delay(context.get(), &delay), ZAV_STATUS_SUCCESS);
    return delay;
}

// Example: fixed block 256 and total 1000 gives {256, 256, 256, 256}, covering 1024 frames. The
// loop stops once the frames covered reach total, so the last call may overshoot, and total 0
// gives an empty plan.
std::vector<std::size_t> call_lengths(const StreamConfig& config, std::size_t total, unsigned seed) {
    std::mt19937 random(seed);
    // The upper bound is inclusive, so variable plans mix zero-length calls, full blocks and
    // everything between.
    std::uniform_int_distribution<std::size_t> length(0, config.block);
    std::vector<std::size_t> lengths;
    for (std::size_t covered = 0; covered < total;) {
        lengths.push_back(config.variable ? length(random) : config.block);
        covered += lengths.back();
    }
    return lengths;
}

std::vector<float> process_stream(ZavProcessor* processor, const std::vector<float>& input,
                                  const std::vector<std::size_t>& lengths) {
    std::size_t total = 0;
    for (const std::size_t length : lengths) total += length;
    // Sized for whichever is longer. Example: 1000 input samples and lengths summing to 1024 give
    // 1024 samples, the last 24 of them zeros.
    std::vector<float> stream(std::max(total, input.size()), 0.0f);
    std::copy(input.begin(), input.end(), stream.begin());
    std::size_t start = 0;
    for (const std::size_t length : lengths) {
        // A zero-frame call still needs a valid pointer; the stream's storage serves.
        const ZavStatus status = zav_processor_process(processor, stream.data() + start, length);
        EXPECT_EQ(status, ZAV_STATUS_SUCCESS) << "call at frame " << start << " of " << length << " frames";
        // The first failing call ends the loop, so later slices keep their input samples.
        if (status != ZAV_STATUS_SUCCESS) break;
        start += length;
    }
    // The result always has exactly the planned number of frames; input beyond the planned calls
    // is dropped.
    stream.resize(total);
    return stream;
}

// mt19937 with a fixed seed makes the samples repeatable between runs with the same standard
// library.
std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-amplitude, amplitude);
    std::vector<float> out(count);
    for (float& x : out) x = sample(random);
    return out;
}

}  // namespace zav::testing
