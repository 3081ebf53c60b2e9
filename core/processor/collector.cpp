/*
 * Runs the audio-thread half of an analysis pair. The caller's blocks are cut into hops by the
 * front end's adapter, each hop is turned into a spectrum, and every spectrum is pushed into the
 * history and published at once. A reset request set in AnalysisShared is honoured at the start of
 * the next buffer call. initialize must succeed before buffer does anything beyond that.
 */
#include "core/processor/collector.h"

#include <utility>

namespace zav {

Collector::Collector(Ref<SharedModel> model, const dsp::StftSettings& framing, std::size_t history_frames,
                     std::size_t bins, Ref<AnalysisShared> shared)
    : model_(std::move(model)),
      shared_(std::move(shared)),
      bins_(bins),
      front_end_(FrontEndSettings{framing, 0}),
      history_(history_frames * bins) {}

Status Collector::initialize(const AudioConfig& config) {
    // The flag is cleared first, so a refused configuration leaves the collector uninitialized.
    initialized_ = false;
    if (Status configured = front_end_.configure(config); !configured) return configured;
    // The rate is published only once the configuration has been accepted.
    shared_->set_sample_rate(config.sample_rate);
    initialized_ = true;
    return Ok{};
}

void Collector::restart() {
    front_end_.reset_buffers();
    front_end_.reset_history();
    history_.clear_and_publish();
    // The cleared history is published before the request is marked handled, so an analyzer that sees
    // no request can only take the cleared history or a newer one.
    shared_->clear_reset_request();
}

RealtimeStatus Collector::buffer(std::span<const float> audio) {
    // The request is checked before the initialized test, so it is carried out even on calls that
    // are then refused.
    if (shared_->reset_requested()) restart();
    if (!initialized_) return ErrorKind::NotInitialized;
    BlockAdapter& adapter = front_end_.adapter();
    if (!adapter.accepts(audio.size())) return ErrorKind::AudioConfigMismatch;
    // accepts has passed and the input ring has room for one block beyond its leftover, so the
    // push stores everything.
    ZAV_CHECK(adapter.push_input(audio), "Ringbuf should be large enough!");
    // Only the adapter's input side is used here; buffer returns no audio.
    for (std::span<float> hop = adapter.next_hop(); !hop.empty(); hop = adapter.next_hop()) {
        const std::span<const std::complex<float>> spectrum = front_end_.analyze(hop);
        ZAV_CHECK(spectrum.size() == bins_, "the front end must give the history's bins");
        history_.push_and_publish(spectrum);
    }
    return {};
}

}  // namespace zav
