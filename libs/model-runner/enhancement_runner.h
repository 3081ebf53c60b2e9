#pragma once

#include <complex>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/enhancement_network.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runner.h"
#include "libs/model-runner/runner_parts.h"

namespace zav {

// Runner of Enhancement and Enhancement48k models. Passthrough leaves the spectrum bit-identical and
// reports no probability; other networks see the frame window and overwrite the spectrum.
class EnhancementRunner final : public StreamingRunner {
  public:
    // Builds the runner for `model` (runner_parts.h). ModelTypeUnsupported unless the model's kind is
    // Enhancement and its network can be built, reads the model's bins and fits its arenas; Internal
    // when the arenas cannot be made.
    static Result<std::unique_ptr<EnhancementRunner>> build(const Ref<SharedModel>& model);

    RunnerKind kind() const override { return RunnerKind::Enhancement; }
    const char* model_id() const override { return parts_.model->id(); }
    const zavmodel::ModelMetadata& metadata() const override { return parts_.model->container().metadata; }
    std::optional<float> process(std::span<std::complex<float>> spectrum) override;
    void reset() override;
    bool produces_speech_probability() const override;

  private:
    friend struct RunnerBuilder;
    EnhancementRunner(RunnerParts parts, std::unique_ptr<EnhancementNetwork> network)
        : parts_(std::move(parts)), network_(std::move(network)) {}
    Status trial_pass();

    RunnerParts parts_;
    std::unique_ptr<EnhancementNetwork> network_;
};

}  // namespace zav
