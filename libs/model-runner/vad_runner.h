#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runner.h"
#include "libs/model-runner/runner_parts.h"
#include "libs/model-runner/vad_network.h"

namespace zav {

// Runner of Vad models: keeps the most recent df_order frames of the model spectrum in its window and
// returns the voice-activity network's speech probability for the newest one. The spectrum itself is
// left unchanged.
class VadRunner final : public StreamingRunner {
  public:
    // Builds the runner for `model` (runner_parts.h), its network from the model's DfnVad record.
    // ModelTypeUnsupported unless the model is a Vad model with a DfnVad network that can be built,
    // reads the model's bins and fits its arenas; Internal when the arenas cannot be made.
    static Result<std::unique_ptr<VadRunner>> build(const Ref<SharedModel>& model);
    // As build, driving `network` instead of the one the model describes (tests script the probability
    // this way), without a trial pass. ModelTypeUnsupported unless the model is a Vad model with a
    // DfnVad network and `network` reads at least one frame; Internal when the arenas cannot be made.
    static Result<std::unique_ptr<VadRunner>> build(const Ref<SharedModel>& model,
                                                    std::unique_ptr<VadNetwork> network);

    RunnerKind kind() const override { return RunnerKind::Vad; }
    const char* model_id() const override { return parts_.model->id(); }
    const zavmodel::ModelMetadata& metadata() const override { return parts_.model->container().metadata; }
    // Appends the frame to the window and runs the network; always returns a probability.
    std::optional<float> process(std::span<std::complex<float>> spectrum) override;
    // Zeroes the window and the network's recurrent state.
    void reset() override;
    bool produces_speech_probability() const override { return true; }

    // The frame window the network reads: F bins of the model's framing by the network's frame count.
    const FrameWindow& window() const { return parts_.window; }

  private:
    friend struct RunnerBuilder;
    VadRunner(RunnerParts parts, std::unique_ptr<VadNetwork> network)
        : parts_(std::move(parts)), network_(std::move(network)) {}
    Status trial_pass();

    RunnerParts parts_;
    std::unique_ptr<VadNetwork> network_;
};

}  // namespace zav
