#include "core/processor/collector.h"

#include <utility>

#include "core/processor/model_pipeline.h"

namespace zav {

Collector::Collector(Ref<SharedModel> model, std::size_t history_frames, std::size_t bins,
                     Ref<AnalysisShared> shared)
    : model_(std::move(model)),
      shared_(std::move(shared)),
      bins_(bins),
      spectrum_(bins),
      history_(history_frames * bins) {}

Status Collector::initialize(const AudioConfig& config) {
    initialized_ = false;
    const zavmodel::StftConfig& stft = model_->stft_config();
    auto adapter = BlockAdapter::configure(config, static_cast<std::size_t>(stft.hop_size), stft.sample_rate);
    if (!adapter) return std::move(adapter).error();
    adapter_.emplace(std::move(adapter).value());
    stft_.emplace(stft_settings(stft), config.sample_rate);
    ZAV_CHECK(stft_->hop_size() == adapter_->hop(), "the STFT hop must match the block adapter hop");
    ZAV_CHECK(stft_->spectrum_size() == bins_, "the STFT must give the history's bins");
    shared_->set_sample_rate(config.sample_rate);
    initialized_ = true;
    return Ok{};
}

void Collector::restart() {
    if (adapter_) adapter_->reset();
    if (stft_) stft_->reset();
    history_.clear_and_publish();
    // The cleared history is published before the request is marked handled, so an analyzer that sees
    // no request can only take the cleared history or a newer one.
    shared_->clear_reset_request();
}

RealtimeStatus Collector::buffer(std::span<const float> audio) {
    if (shared_->reset_requested()) restart();
    if (!initialized_) return ErrorKind::NotInitialized;
    if (!adapter_->accepts(audio.size())) return ErrorKind::AudioConfigMismatch;
    ZAV_CHECK(adapter_->push_input(audio), "Ringbuf should be large enough!");
    for (std::span<float> hop = adapter_->next_hop(); !hop.empty(); hop = adapter_->next_hop()) {
        stft_->analyze(hop, spectrum_);
        history_.push_and_publish(spectrum_);
    }
    return {};
}

}  // namespace zav
