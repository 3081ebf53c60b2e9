#pragma once

// VAD handles held in unique_ptrs, a handle built around a scripted voice-activity network, and readers
// of the context values, shared by the C-interface VAD tests.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "include/zav_sdk.h"
#include "libs/model-runner/tests/scripted_vad_network.h"

namespace zav::testing {

struct VadDeleter {
    void operator()(ZavVad* vad) const { zav_vad_destroy(vad); }
};
struct VadContextDeleter {
    void operator()(ZavVadContext* context) const { zav_vad_context_destroy(context); }
};
using VadHandle = std::unique_ptr<ZavVad, VadDeleter>;
using VadContextHandle = std::unique_ptr<ZavVadContext, VadContextDeleter>;

// A VAD handle for the model `name` whose voice-activity runner drives a ScriptedVadNetwork with
// `probabilities` (3 frames), built the way zav_vad_create builds one from a model file. `network`, when
// given, receives the network, which the handle owns.
VadHandle scripted_vad(const std::string& name, std::vector<float> probabilities,
                       ScriptedVadNetwork** network = nullptr);
// A context of `vad`; null (with a gtest failure) when it cannot be created.
VadContextHandle create_vad_context(const ZavVad* vad);

// The context's published decision (gtest failure unless the call succeeds).
bool speech_detected(const ZavVadContext* context);
// The context's published probability.
float raw_probability(const ZavVadContext* context);
// The context's value of parameter `id`.
float vad_parameter(const ZavVadContext* context, uint32_t id);
// The context's prediction delay.
std::size_t prediction_delay(const ZavVadContext* context);

// Feeds `input` in calls of `block` frames (the tail that does not fill a block is dropped) and returns
// the published decision after each call as 'S' or '.'. Every call must return success.
std::string decisions(ZavVad* vad, const ZavVadContext* context, const std::vector<float>& input,
                      std::size_t block);

}  // namespace zav::testing
