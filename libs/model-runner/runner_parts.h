#pragma once

// The one construction path every network runner takes (RunnerBuilder::build). Building a runner:
//
//   1. the model's runner kind is the runner's            ModelTypeUnsupported otherwise
//   2. the network is built from the model's record      its own error otherwise
//   3. the network reads the bins of the model's framing  ModelTypeUnsupported otherwise
//   4. the arenas the file sizes and the window are made  Internal when the arenas cannot be made
//   5. one trial forward pass fits those arenas           ModelTypeUnsupported otherwise
//
// A file's arena sizes were measured for its network when the file was made, and every pass draws the
// same tensors whatever the audio, so a pass that fits at construction fits on the audio thread too.
// A runner whose arenas run out after construction has broken that invariant and stops the program.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/frame_window.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runner_kind.h"
#include "libs/nerva/arena.h"

namespace zav {

// The refusal of a model no runner can run.
Error unsupported_model(std::string message);

// F, the bins of one frame of `model`'s framing.
std::size_t model_bins(const SharedModel& model);

// What a runner of one kind expects of its model.
struct RunnerRecipe {
    RunnerKind kind;
    const char* refusal;       // the message when the model's runner kind is another
    const char* network_name;  // names the network in the framing-mismatch message
};

// Whether construction ends with the trial pass. Only runners driving a network supplied by the caller
// (tests scripting its output) skip it: such a network draws nothing from the arenas.
enum class TrialPass { Run, Skip };

// What a network runner is made of: its model, the arenas its file sizes and the window its network
// reads (model_bins rows by the network's frames).
struct RunnerParts {
    // Steps 3 and 4: `network_bins` the bins the network reads (0: whatever the window holds), `frames`
    // the frames it reads.
    static Result<RunnerParts> make(Ref<SharedModel> model, const RunnerRecipe& recipe,
                                    std::size_t network_bins, std::size_t frames);

    // Step 5: runs `dry_run` (one forward pass on the zero window) once. ModelTypeUnsupported carrying
    // the arena's message when the pass did not fit; the failure is then cleared.
    template <class DryRun>
    Status check_arenas_fit(DryRun&& dry_run) {
        std::forward<DryRun>(dry_run)();
        return take_arena_failure();
    }

    Ref<SharedModel> model;
    nerva::Arenas arenas;
    FrameWindow window;

  private:
    // ModelTypeUnsupported carrying the arenas' first failure, which is then forgotten; Ok when none.
    Status take_arena_failure();
};

// Step 1: ModelTypeUnsupported (recipe.refusal) unless `model`'s runner kind is recipe.kind.
Status require_runner_kind(const SharedModel& model, const RunnerRecipe& recipe);

// Steps 1 to 5. Runners declare `friend struct RunnerBuilder;` so that it reaches their private
// constructor R(RunnerParts, std::unique_ptr<N>), `Status trial_pass()` (one forward pass on the zero
// window through RunnerParts::check_arenas_fit) and `reset()`.
struct RunnerBuilder {
    // Builds a runner R over a network N; `build_network` returns Result<std::unique_ptr<N>> (a null
    // network runs nothing: no window, no trial pass).
    template <class R, class N, class BuildNetwork>
    static Result<std::unique_ptr<R>> build(const Ref<SharedModel>& model, const RunnerRecipe& recipe,
                                            BuildNetwork&& build_network, TrialPass trial = TrialPass::Run) {
        if (Status kind = require_runner_kind(*model, recipe); !kind) return std::move(kind).error();
        Result<std::unique_ptr<N>> network = std::forward<BuildNetwork>(build_network)();
        if (!network) return std::move(network).error();
        const N* built = network.value().get();
        auto parts = RunnerParts::make(model, recipe, built ? built->bins() : 0, built ? built->frames() : 0);
        if (!parts) return std::move(parts).error();
        std::unique_ptr<R> runner(new R(std::move(parts).value(), std::move(network).value()));
        if (built && trial == TrialPass::Run) {
            const Status fits = runner->trial_pass();
            if (!fits) return fits.error();
            runner->reset();
        }
        return runner;
    }
};

}  // namespace zav
