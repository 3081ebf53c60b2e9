#pragma once

// The runner of enrollment models: turns a stretch of enrollment speech, given as model-rate spectrum
// frames, into a unit-length speaker embedding. It is a library-level object: no function of the C
// interface creates one. It is not a BatchRunner: a batch runner's owner sizes every stretch within
// limits the model fixes, while an enrollment model does not say how many frames a call takes, so a
// stretch that outgrows the model's arenas is reported as an error here instead of breaking an invariant.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/titanet/titanet.h"
#include "libs/zavmodel/container/model_container.h"

namespace zav {

// Runner of Enrollment models (TitaNet network).
class EnrollmentRunner {
  public:
    // Length of the embeddings it computes.
    static constexpr std::size_t kEmbeddingLength = nerva::custom_layers::titanet::kEmbeddingLength;

    // Builds the runner for `model` with the arenas the model file sizes. ModelTypeUnsupported unless the
    // model is an Enrollment model whose TitaNet record fits the architecture; Internal when the arenas
    // cannot be made.
    static Result<std::unique_ptr<EnrollmentRunner>> build(Ref<SharedModel> model);

    // The model identifier.
    const char* model_id() const { return model_->id(); }
    // The model's type and settings.
    const zavmodel::ModelMetadata& metadata() const { return model_->container().metadata; }
    // Bins per frame (fft_size / 2 + 1 of the model's framing).
    std::size_t bins() const { return bins_; }

    // The speaker embedding of `spectrum`: frames × bins() complex values, oldest frame first, into
    // `embedding` (kEmbeddingLength values). ParameterOutOfRange when the spectrum is empty or not whole
    // frames or `embedding` has the wrong length; Internal when the frames do not fit the model's arenas
    // (the arenas bound the frames one call can take). Nothing survives the call.
    Status process(std::span<const std::complex<float>> spectrum, std::span<float> embedding);
    // Nothing to forget: no state survives a call.
    void reset() {}

  private:
    EnrollmentRunner(Ref<SharedModel> model, nerva::custom_layers::titanet::TitaNet network,
                     nerva::Arenas arenas, std::size_t bins)
        : model_(std::move(model)), network_(std::move(network)), arenas_(std::move(arenas)), bins_(bins) {}

    Ref<SharedModel> model_;
    nerva::custom_layers::titanet::TitaNet network_;
    nerva::Arenas arenas_;
    std::size_t bins_;
};

}  // namespace zav
