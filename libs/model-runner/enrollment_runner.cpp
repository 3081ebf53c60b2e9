/*
 * Builds and runs the enrollment runner. build checks the model kind, creates a TitaNet from the
 * container's parameters and the model's bin count, and makes arenas sized by the container;
 * network records that do not fit are refused as unsupported. process validates the input shape,
 * transposes the frames into real and imaginary planes on the stack arena, and runs the network.
 * It copies the output into the caller's embedding, and turns an arena failure into an Internal
 * error that is cleared so the next call starts clean.
 */
#include "libs/model-runner/enrollment_runner.h"

#include <string>
#include <utility>
#include <variant>

#include "libs/model-runner/runner_kind.h"
#include "libs/model-runner/runner_parts.h"
#include "libs/nerva/tensor_ops.h"

namespace zav {

namespace titanet = nerva::custom_layers::titanet;

Result<std::unique_ptr<EnrollmentRunner>> EnrollmentRunner::build(Ref<SharedModel> model) {
    const RunnerRecipe recipe{RunnerKind::Enrollment, "not an enrollment model", "TitaNet"};
    if (Status kind = require_runner_kind(*model, recipe); !kind) return std::move(kind).error();
    const zavmodel::ModelContainer& container = model->container();
    const std::size_t bins = model_bins(*model);
    auto network =
        titanet::TitaNet::create(std::get<zavmodel::TitaNetNetwork>(container.network).params, bins);
    // A network whose records do not fit is a model this build cannot run.
    if (!network) return unsupported_model(std::move(network).error().message);
    auto arenas = nerva::Arenas::create(static_cast<std::size_t>(container.scratch_arena_size),
                                        static_cast<std::size_t>(container.stack_arena_size),
                                        static_cast<std::size_t>(container.heap_arena_size));
    if (!arenas) return std::move(arenas).error();
    return std::unique_ptr<EnrollmentRunner>(
        new EnrollmentRunner(std::move(model), std::move(network).value(), std::move(arenas).value(), bins));
}

Status EnrollmentRunner::process(std::span<const std::complex<float>> spectrum, std::span<float> embedding) {
    // These checks run before the arenas are touched: with 257 bins, 514 values is 2 whole frames,
    // while 515 is refused.
    if (spectrum.empty() || spectrum.size() % bins_ != 0 || embedding.size() != kEmbeddingLength) {
        return Error{ErrorKind::ParameterOutOfRange,
                     "enrollment needs whole frames and a 192-value embedding"};
    }
    const std::size_t frames = spectrum.size() / bins_;
    Status status = Ok{};
    {
        // The values are frames × bins complex pairs; the network reads planes [2, bins, frames].
        const nerva::Tensor planes = arenas_.stack_tensor({2, bins_, frames});
        if (planes.ok()) {
            float* re = planes.data();
            // The imaginary plane starts right after the bins × frames real values.
            float* im = re + bins_ * frames;
            for (std::size_t t = 0; t < frames; ++t) {
                for (std::size_t f = 0; f < bins_; ++f) {
                    // Transposes time-major input to bin-major planes. With 257 bins and 10
                    // frames, frame 2 bin 3 is read from 2·257+3 = 517 and written to 3·10+2 = 32.
                    re[f * frames + t] = spectrum[t * bins_ + f].real();
                    im[f * frames + t] = spectrum[t * bins_ + f].imag();
                }
            }
        }
        // forward runs even when the planes could not be made; that failure stays in the arenas
        // and is reported below.
        const nerva::Tensor out = network_.forward(planes, arenas_);
        // The embedding span was already checked to hold kEmbeddingLength values.
        if (out.ok()) std::copy(out.flat().begin(), out.flat().end(), embedding.begin());
    }
    if (!arenas_.ok()) {
        status = Error{ErrorKind::Internal,
                       std::to_string(frames) +
                           " frames do not fit the model's arenas: " + std::string(arenas_.failure())};
        // Clearing after reporting keeps one oversized stretch from failing every later call.
        arenas_.clear_failure();
    }
    return status;
}

}  // namespace zav
