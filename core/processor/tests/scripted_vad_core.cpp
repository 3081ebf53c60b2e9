/*
 * Builds a detector core whose voice-activity runner wraps a scripted network. It keeps a raw
 * pointer to that network so a test can inspect it after ownership has moved into the runner.
 */
#include "core/processor/tests/scripted_vad_core.h"

#include <memory>
#include <utility>

#include "core/processor/tests/test_models.h"
#include "libs/base/check.h"
#include "libs/model-runner/vad_runner.h"

namespace zav::testing {

ScriptedVadCore scripted_vad_core(std::string_view name, std::vector<float> probabilities) {
    Ref<SharedModel> model = load_test_model(name);
    auto network = std::make_unique<ScriptedVadNetwork>(std::move(probabilities), 3);
    // The pointer is taken before the move, because the unique_ptr is empty afterwards while the
    // object lives on inside the runner.
    ScriptedVadNetwork* raw = network.get();
    auto runner = VadRunner::build(model, std::move(network));
    ZAV_CHECK(runner.ok(), "cannot build a voice-activity runner for a test model");
    auto core = DetectorCore::create(model, std::move(runner).value());
    ZAV_CHECK(core.ok(), "cannot build a detector core for a test model");
    // The model reference is returned with the core, so the struct keeps the model alive for as
    // long as the test holds it.
    return ScriptedVadCore{std::move(model), raw, std::move(core).value()};
}

}  // namespace zav::testing
