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
#include "libs/model-runner/network_adapters.h"
#include "libs/model-runner/runner.h"
#include "libs/model-runner/runner_parts.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace zav {

// What set_speaker_embedding did with an embedding.
struct SpeakerEmbeddingOutcome {
    enum class Kind {
        Stored,          // copied; replaces the previous embedding
        LengthMismatch,  // the element count differs from the conditioner's embedding length
        NotAccepted,     // no conditioner, or not a [1, E] tensor
    };
    Kind kind;
    std::size_t expected = 0;  // LengthMismatch: the length the conditioner takes
    std::size_t given = 0;     // LengthMismatch: the tensor's element count
};

// Runner of TseEnhancement models: the deep-filter network conditioned on a stored speaker embedding.
// Until an embedding is stored it does not process: the spectrum is left as it is and nothing is
// returned.
class TseEnhancementRunner final : public StreamingRunner {
  public:
    // Builds the runner for `model` (runner_parts.h). ModelTypeUnsupported unless the model is a
    // TseEnhancement model whose Dfn network can be built, reads the model's bins and fits its arenas;
    // Internal when the arenas cannot be made.
    static Result<std::unique_ptr<TseEnhancementRunner>> build(const Ref<SharedModel>& model);

    RunnerKind kind() const override { return RunnerKind::TseEnhancement; }
    const char* model_id() const override { return parts_.model->id(); }
    const zavmodel::ModelMetadata& metadata() const override { return parts_.model->container().metadata; }
    std::optional<float> process(std::span<std::complex<float>> spectrum) override;
    // Zeroes the window and the network's recurrent states; the stored embedding stays.
    void reset() override;
    // True once an embedding is stored, when the network has a VAD head.
    bool produces_speech_probability() const override;

    // Stores a contiguous copy of `embedding` when the network has a conditioner and the tensor is
    // [1, E]; otherwise reports why not and keeps the previous embedding. Allocates the first time.
    SpeakerEmbeddingOutcome set_speaker_embedding(const nerva::Tensor& embedding);
    // The stored embedding's floats, or nothing.
    std::optional<std::span<const float>> speaker_embedding() const;

  private:
    friend struct RunnerBuilder;
    TseEnhancementRunner(RunnerParts parts, std::unique_ptr<DeepFilterEnhancementNetwork> network)
        : parts_(std::move(parts)), network_(std::move(network)) {}
    // The runner only processes with an embedding, so the trial pass passes one (zeros) when the network
    // has a conditioner to take it.
    Status trial_pass();

    RunnerParts parts_;
    std::unique_ptr<DeepFilterEnhancementNetwork> network_;
    std::optional<nerva::Tensor> embedding_;
};

}  // namespace zav
