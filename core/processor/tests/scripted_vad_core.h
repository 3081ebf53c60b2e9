#pragma once

#include <string_view>
#include <vector>

#include "core/processor/detector_core.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/tests/scripted_vad_network.h"

namespace zav::testing {

// A detector core whose VadRunner drives a ScriptedVadNetwork, with the model it was made from.
struct ScriptedVadCore {
    Ref<SharedModel> model;
    ScriptedVadNetwork* network;  // owned by the core's runner
    DetectorCore core;
};

// The core for the Vad test model `name`, its network reading 3 frames and returning `probabilities`
// (which must not be empty). Aborts the test program when it cannot be built.
ScriptedVadCore scripted_vad_core(std::string_view name, std::vector<float> probabilities);

}  // namespace zav::testing
