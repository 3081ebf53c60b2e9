/*
 * Runs the deep-filter enhancement network one spectrum frame at a time, conditioned on a speaker
 * embedding that the runner stores. build hands the model's Dfn record to the shared
 * RunnerBuilder. set_speaker_embedding checks an embedding and copies it into embedding_, and
 * process does nothing until that copy exists. Each processed frame is pushed into the window held
 * in parts_; the network then reads the window and the arenas, rewrites the spectrum in place and
 * returns its probability. reset clears the window and the recurrent state but keeps the
 * embedding.
 */
#include "libs/model-runner/tse_enhancement_runner.h"

#include <utility>
#include <variant>
#include <vector>

#include "libs/base/check.h"
#include "libs/nerva/tensor_ops.h"

namespace zav {

Result<std::unique_ptr<TseEnhancementRunner>> TseEnhancementRunner::build(const Ref<SharedModel>& model) {
    const RunnerRecipe recipe{RunnerKind::TseEnhancement, "not a target-speaker enhancement model", "Dfn"};
    return RunnerBuilder::build<TseEnhancementRunner, DeepFilterEnhancementNetwork>(model, recipe, [&] {
        return DeepFilterEnhancementNetwork::build(
            std::get<zavmodel::DfnNetwork>(model->container().network));
    });
}

Status TseEnhancementRunner::trial_pass() {
    std::optional<nerva::Tensor> zero_embedding;
    if (const std::optional<std::size_t> dim = network_->embedding_dim())
        zero_embedding = nerva::zeros({1, *dim});
    std::vector<std::complex<float>> spectrum(parts_.window.bins());
    return parts_.check_arenas_fit([&] {
        network_->forward_conditioned(parts_.window, parts_.arenas, spectrum,
                                      zero_embedding ? &*zero_embedding : nullptr);
    });
}

std::optional<float> TseEnhancementRunner::process(std::span<std::complex<float>> spectrum) {
    // Returning before the push leaves the window unchanged, so frames that arrive before an
    // embedding is stored never enter it.
    if (!embedding_) return std::nullopt;
    parts_.window.push(spectrum);
    const std::optional<float> probability =
        network_->forward_conditioned(parts_.window, parts_.arenas, spectrum, &*embedding_);
    ZAV_CHECK(parts_.arenas.ok(), "the network outgrew the arenas its dry run fitted in");
    return probability;
}

void TseEnhancementRunner::reset() {
    parts_.window.reset();
    network_->reset();
}

bool TseEnhancementRunner::produces_speech_probability() const {
    return embedding_.has_value() && network_->produces_speech_probability();
}

SpeakerEmbeddingOutcome TseEnhancementRunner::set_speaker_embedding(const nerva::Tensor& embedding) {
    using Kind = SpeakerEmbeddingOutcome::Kind;
    const std::optional<std::size_t> expected = network_->embedding_dim();
    if (!expected || !embedding.ok()) return {Kind::NotAccepted};
    // The length is checked before the shape. Against a length of 6, a [1, 7] tensor reports
    // LengthMismatch with 6 and 7. A [6] or [2, 3] tensor has six elements, so it passes the
    // length check and is then refused as NotAccepted.
    if (embedding.numel() != *expected) return {Kind::LengthMismatch, *expected, embedding.numel()};
    if (embedding.ndim() != 2 || embedding.dim(0) != 1) return {Kind::NotAccepted};
    if (!embedding_) embedding_ = nerva::zeros({1, *expected});
    // The copy goes into the buffer that already has the [1, E] shape, so each replacement reuses
    // the first allocation.
    nerva::copy(embedding, *embedding_);
    return {Kind::Stored};
}

std::optional<std::span<const float>> TseEnhancementRunner::speaker_embedding() const {
    if (!embedding_) return std::nullopt;
    return std::span<const float>(embedding_->flat());
}

}  // namespace zav
