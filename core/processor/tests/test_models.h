#pragma once

#include <string>
#include <string_view>

#include "core/processor/output_mixer.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"

namespace zav::testing {

// Path of a model written by passthrough_models.py or vad_models.py, e.g. test_model_path("pt48").
std::string test_model_path(std::string_view name);
// Loads that model; aborts the test program when it cannot be loaded.
Ref<SharedModel> load_test_model(std::string_view name);

// The dynamic mixing settings the hand-computed mixer cases use (also written into pt48_dynamic): 10 ms
// smoothing, 20 ms minimum speech, 30 ms hold, thresholds 0.2 / 0.6, wet share 0.8, routing above 0.5
// for more than 40 ms. At 48 kHz with a 480-frame hop: a 6-hop window (3 needed), 2 consecutive speech
// hops, 480 smoothing samples, routing latching on the 5th hop.
DynamicMixingConfig hand_checked_mixing();

}  // namespace zav::testing
