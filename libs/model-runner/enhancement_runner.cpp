/*
 * Connects enhancement networks to the streaming runner. build hands RunnerBuilder a recipe and
 * the network factory, and trial_pass gives the builder one forward pass to check that the arenas
 * fit. Each process call pushes the frame into the window before the network reads it, then
 * overwrites that frame in place.
 */
#include "libs/model-runner/enhancement_runner.h"

#include <utility>
#include <vector>

#include "libs/base/check.h"

namespace zav {

Result<std::unique_ptr<EnhancementRunner>> EnhancementRunner::build(const Ref<SharedModel>& model) {
    const RunnerRecipe recipe{RunnerKind::Enhancement, "not an enhancement model", "enhancement network"};
    return RunnerBuilder::build<EnhancementRunner, EnhancementNetwork>(
        model, recipe, [&] { return build_enhancement_network(model->container().network); });
}

Status EnhancementRunner::trial_pass() {
    std::vector<std::complex<float>> spectrum(parts_.window.bins());
    return parts_.check_arenas_fit([&] { network_->forward(parts_.window, parts_.arenas, spectrum); });
}

std::optional<float> EnhancementRunner::process(std::span<std::complex<float>> spectrum) {
    // Passthrough (a null network) returns at once, touching neither the spectrum nor the window.
    if (!network_) return std::nullopt;
    parts_.window.push(spectrum);
    const std::optional<float> probability = network_->forward(parts_.window, parts_.arenas, spectrum);
    // The trial pass at build time should have shown the arenas fit, so an arena failure here is
    // treated as a broken invariant rather than returned.
    ZAV_CHECK(parts_.arenas.ok(), "the network outgrew the arenas its dry run fitted in");
    return probability;
}

void EnhancementRunner::reset() {
    parts_.window.reset();
    if (network_) network_->reset();
}

bool EnhancementRunner::produces_speech_probability() const {
    return network_ && network_->produces_speech_probability();
}

}  // namespace zav
