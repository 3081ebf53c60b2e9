#include "libs/model-runner/tse_enhancement_runner.h"

#include <utility>
#include <variant>
#include <vector>

#include "libs/base/check.h"
#include "libs/nerva/tensor_ops.h"

namespace zav {

Result<std::unique_ptr<TseEnhancementRunner>> TseEnhancementRunner::build(Ref<SharedModel> model) {
    auto kind = select_runner_kind(model->container());
    if (!kind) return std::move(kind).error();
    if (kind.value() != RunnerKind::TseEnhancement) {
        return Error{ErrorKind::ModelTypeUnsupported, "not a target-speaker enhancement model"};
    }
    const zavmodel::ModelContainer& container = model->container();
    auto network = DeepFilterEnhancementNetwork::build(std::get<zavmodel::DfnNetwork>(container.network));
    if (!network) return std::move(network).error();
    const std::size_t bins = model->stft_config().fft_size / 2 + 1;
    if (network.value()->bins() != bins) {
        return Error{ErrorKind::ModelTypeUnsupported, "the Dfn fft_size does not match the model's framing"};
    }
    auto arenas = nerva::Arenas::create(static_cast<std::size_t>(container.scratch_arena_size),
                                        static_cast<std::size_t>(container.stack_arena_size),
                                        static_cast<std::size_t>(container.heap_arena_size));
    if (!arenas) return std::move(arenas).error();
    std::unique_ptr<TseEnhancementRunner> runner(new TseEnhancementRunner(
        std::move(model), std::move(network).value(), std::move(arenas).value(), bins));

    // The runner only processes with an embedding, so the dry run passes one (zeros) when the network
    // has a conditioner to take it.
    std::optional<nerva::Tensor> zero_embedding;
    if (const std::optional<std::size_t> dim = runner->network_->embedding_dim())
        zero_embedding = nerva::zeros({1, *dim});
    std::vector<std::complex<float>> spectrum(bins);
    const Status fits = check_arenas_fit(runner->arenas_, [&] {
        runner->network_->forward_conditioned(runner->window_, runner->arenas_, spectrum,
                                              zero_embedding ? &*zero_embedding : nullptr);
    });
    if (!fits) return fits.error();
    runner->network_->reset();
    return runner;
}

TseEnhancementRunner::TseEnhancementRunner(Ref<SharedModel> model,
                                           std::unique_ptr<DeepFilterEnhancementNetwork> network,
                                           nerva::Arenas arenas, std::size_t bins)
    : model_(std::move(model)),
      network_(std::move(network)),
      arenas_(std::move(arenas)),
      window_(bins, network_->frames()) {}

std::optional<float> TseEnhancementRunner::process(std::span<std::complex<float>> spectrum) {
    if (!embedding_) return std::nullopt;
    window_.push(spectrum);
    const std::optional<float> probability =
        network_->forward_conditioned(window_, arenas_, spectrum, &*embedding_);
    ZAV_CHECK(arenas_.ok(), "the network outgrew the arenas its dry run fitted in");
    return probability;
}

void TseEnhancementRunner::reset() {
    window_.reset();
    network_->reset();
}

bool TseEnhancementRunner::produces_speech_probability() const {
    return embedding_.has_value() && network_->produces_speech_probability();
}

SpeakerEmbeddingOutcome TseEnhancementRunner::set_speaker_embedding(const nerva::Tensor& embedding) {
    using Kind = SpeakerEmbeddingOutcome::Kind;
    const std::optional<std::size_t> expected = network_->embedding_dim();
    if (!expected || !embedding.ok()) return {Kind::NotAccepted};
    if (embedding.numel() != *expected) return {Kind::LengthMismatch, *expected, embedding.numel()};
    if (embedding.ndim() != 2 || embedding.dim(0) != 1) return {Kind::NotAccepted};
    if (!embedding_) embedding_ = nerva::zeros({1, *expected});
    nerva::copy(embedding, *embedding_);
    return {Kind::Stored};
}

std::optional<std::span<const float>> TseEnhancementRunner::speaker_embedding() const {
    if (!embedding_) return std::nullopt;
    return std::span<const float>(embedding_->flat());
}

}  // namespace zav
