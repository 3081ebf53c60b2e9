/*
 * Holds the non-template steps of runner construction: the refusal error, the bin count of a
 * model's framing, the runner-kind check, making the arenas and the window, and turning an arena
 * failure into a refusal.
 */
#include "libs/model-runner/runner_parts.h"

namespace zav {

Error unsupported_model(std::string message) {
    return Error{ErrorKind::ModelTypeUnsupported, std::move(message)};
}

std::size_t model_bins(const SharedModel& model) {
    // A real FFT of fft_size points has fft_size / 2 + 1 bins, e.g. 32 gives 17 and 320 gives 161.
    return static_cast<std::size_t>(model.stft_config().fft_size / 2 + 1);
}

Status require_runner_kind(const SharedModel& model, const RunnerRecipe& recipe) {
    auto selected = select_runner_kind(model.container());
    // Selection errors keep their own message; only a valid but different kind gets
    // recipe.refusal.
    if (!selected) return std::move(selected).error();
    if (selected.value() != recipe.kind) return unsupported_model(recipe.refusal);
    return Ok{};
}

Result<RunnerParts> RunnerParts::make(Ref<SharedModel> model, const RunnerRecipe& recipe,
                                      std::size_t network_bins, std::size_t frames) {
    // The window holds as many bins as the model's framing gives; a network reading another count would
    // stop the program on its first hop.
    const std::size_t bins = model_bins(*model);
    // 0 skips the check, for a null network that reads nothing.
    if (network_bins != 0 && network_bins != bins) {
        return unsupported_model(std::string("the ") + recipe.network_name +
                                 " fft_size does not match the model's framing");
    }
    const zavmodel::ModelContainer& container = model->container();
    auto arenas = nerva::Arenas::create(static_cast<std::size_t>(container.scratch_arena_size),
                                        static_cast<std::size_t>(container.stack_arena_size),
                                        static_cast<std::size_t>(container.heap_arena_size));
    if (!arenas) return std::move(arenas).error();
    return RunnerParts{std::move(model), std::move(arenas).value(), FrameWindow(bins, frames)};
}

Status RunnerParts::take_arena_failure() {
    if (arenas.ok()) return Ok{};
    Error error =
        unsupported_model("the network does not fit the model's arenas: " + std::string(arenas.failure()));
    // Clearing lets the next pass start without the old failure, so a later ok() reflects only new
    // failures.
    arenas.clear_failure();
    return error;
}

}  // namespace zav
