#pragma once

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/dsp/ringbuffer/history_ring.h"
#include "core/processor/audio_config.h"
#include "core/processor/realtime_status.h"
#include "core/processor/stream_front_end.h"
#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/zavmodel/metadata.h"

namespace zav {

// What a collector and an analyzer made from one analysis model share: the configured sample rate and
// the reset request. Single-word atomics, so either side may touch them from its own thread.
class AnalysisShared : public RefCounted {
  public:
    // Sample rate of the collector's stream; 0 until it is initialised.
    uint32_t sample_rate() const { return sample_rate_.load(std::memory_order_relaxed); }
    void set_sample_rate(uint32_t rate) { sample_rate_.store(rate, std::memory_order_relaxed); }
    // Asks the collector to start a fresh history at its next buffer call.
    void request_reset() { reset_requested_.store(true, std::memory_order_release); }
    // Whether a reset request is pending.
    bool reset_requested() const { return reset_requested_.load(std::memory_order_acquire); }
    // Marks the pending request handled (after the cleared history was published).
    void clear_reset_request() { reset_requested_.store(false, std::memory_order_release); }

  private:
    std::atomic<uint32_t> sample_rate_{0};
    std::atomic<bool> reset_requested_{false};
};

// The audio-thread side of an analysis pair: cuts the caller's blocks into model hops, computes each
// hop's model-rate spectrum and keeps the newest max_frames spectra, publishing the whole history (oldest
// frame first, zeros after the buffered frames) through a triple buffer after every hop. create and
// initialize allocate; buffer allocates nothing, takes no lock and never waits.
class Collector {
  public:
    // The collector for an analysis model's framing (one StreamFrontEnd::check_framing accepts);
    // `history_frames` frames of `bins` spectrum values are kept. Requires history_frames * bins > 0.
    Collector(Ref<SharedModel> model, const dsp::StftSettings& framing, std::size_t history_frames,
              std::size_t bins, Ref<AnalysisShared> shared);

    // Configures the caller's stream. Clears the initialised mark first, so a refused configuration
    // (AudioConfigUnsupported) leaves the collector uninitialised.
    Status initialize(const AudioConfig& config);
    // Buffers one block: a pending reset request is carried out first (even when the block is then
    // refused); NotInitialized before a successful initialize, AudioConfigMismatch for a frame count the
    // configuration does not accept.
    RealtimeStatus buffer(std::span<const float> audio);

    // Hands out the reading end of the history exchange; may be called once.
    dsp::TripleBufferReader<std::complex<float>> take_reader() { return history_.take_reader(); }
    // Whether the last initialize succeeded.
    bool initialized() const { return initialized_; }
    // Frames held in the history.
    std::size_t frames_held() const { return history_.len() / bins_; }

  private:
    void restart();

    Ref<SharedModel> model_;
    Ref<AnalysisShared> shared_;
    std::size_t bins_;
    StreamFrontEnd front_end_;
    dsp::HistoryRing<std::complex<float>> history_;
    bool initialized_ = false;
};

}  // namespace zav
