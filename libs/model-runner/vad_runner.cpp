/*
 * Builds and drives VadRunner. Both build paths share one recipe, each frame is pushed into the
 * window and scored by the network, and reset clears both the window and the network state.
 */
#include "libs/model-runner/vad_runner.h"

#include <utility>

#include "libs/base/check.h"

namespace zav {

namespace {

// Both build overloads use this recipe, so an injected network is still refused for a model that
// is not a Vad model with a DfnVad record.
const RunnerRecipe kVadRecipe{RunnerKind::Vad, "not a voice-activity model", "DfnVad"};

}  // namespace

Result<std::unique_ptr<VadRunner>> VadRunner::build(const Ref<SharedModel>& model) {
    return RunnerBuilder::build<VadRunner, VadNetwork>(
        model, kVadRecipe, [&] { return build_vad_network(model->container().network); });
}

Result<std::unique_ptr<VadRunner>> VadRunner::build(const Ref<SharedModel>& model,
                                                    std::unique_ptr<VadNetwork> network) {
    // These checks run before the builder because, with TrialPass::Skip, no forward call happens
    // during the build.
    if (!network || network->frames() == 0) {
        return unsupported_model("a voice-activity network must read at least one frame");
    }
    return RunnerBuilder::build<VadRunner, VadNetwork>(
        model, kVadRecipe, [&]() -> Result<std::unique_ptr<VadNetwork>> { return std::move(network); },
        TrialPass::Skip);
}

Status VadRunner::trial_pass() {
    return parts_.check_arenas_fit([&] { network_->forward(parts_.window, parts_.arenas); });
}

std::optional<float> VadRunner::process(std::span<std::complex<float>> spectrum) {
    parts_.window.push(spectrum);
    const float probability = network_->forward(parts_.window, parts_.arenas);
    ZAV_CHECK(parts_.arenas.ok(), "the network outgrew the arenas its dry run fitted in");
    return probability;
}

void VadRunner::reset() {
    parts_.window.reset();
    network_->reset();
}

}  // namespace zav
