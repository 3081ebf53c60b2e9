#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/dsp/ringbuffer/triple_buffer.h"

namespace zav::telemetry {

using Clock = std::chrono::steady_clock;

// What a processor hands over after each successful processing call.
struct CallMeasurements {
    Clock::time_point start;
    uint32_t sample_rate = 0;
    uint64_t block_size = 0;
    uint64_t audio_delay = 0;
    float enhancement_level = 0.0f;
    bool bypass = false;
    uint64_t speech_duration_ms = 0;  // cumulative since creation
    uint64_t input_clipping_samples = 0;
    uint64_t output_clipping_samples = 0;
    double signal_energy = 0.0;
    double noise_energy = 0.0;
};

// One instance's running snapshot, written only by the audio thread.
//
// The audio thread cannot be told that an export happened without waiting for the exporter, so the
// additive quantities are kept as running totals since registration; the exporter subtracts the totals
// of its previous export and so gets exact per-interval values, even for calls folded in between its
// read and its next one. A peak cannot be subtracted: `duration_max_ns` is the peak since the exporter
// last acknowledged a snapshot (see MetricsUpdater).
struct MetricSnapshot {
    // Latest stream settings.
    uint32_t sample_rate = 0;
    uint64_t block_size = 0;
    uint64_t audio_delay = 0;
    float enhancement_level = 0.0f;
    bool bypass = false;
    uint64_t speech_duration_ms = 0;
    // Running totals since registration.
    uint64_t calls = 0;
    uint64_t duration_sum_ns = 0;
    uint64_t realtime_violations = 0;
    uint64_t input_clipping_samples = 0;
    uint64_t output_clipping_samples = 0;
    double signal_energy = 0.0;
    double noise_energy = 0.0;
    // Longest call since the exporter's last acknowledgement.
    uint64_t duration_max_ns = 0;
};

// Whether a call of `duration_ns` overran the real-time budget of its block: block size ÷ sample rate,
// in whole nanoseconds. A sample rate of 0 has no budget.
bool is_realtime_violation(uint64_t duration_ns, uint64_t block_size, uint32_t sample_rate);

// Folds one call, which ended at `end`, into `snapshot`.
void fold_call(MetricSnapshot& snapshot, const CallMeasurements& call, Clock::time_point end);

// Audio-thread end of one instance's metrics: folds each call into the snapshot and publishes a copy
// through the triple buffer. Never allocates, never locks, never waits.
class MetricsUpdater {
  public:
    // `acknowledged_calls` is where the exporter stores the call total of each snapshot it exported; it
    // must outlive the updater.
    MetricsUpdater(dsp::TripleBufferWriter<MetricSnapshot> writer,
                   const std::atomic<uint64_t>& acknowledged_calls);

    // Folds `call`, which ended at `end`, and publishes the result (one compare-and-swap).
    void record(const CallMeasurements& call, Clock::time_point end);

  private:
    dsp::TripleBufferWriter<MetricSnapshot> writer_;
    const std::atomic<uint64_t>& acknowledged_calls_;
    uint64_t window_start_calls_ = 0;
    MetricSnapshot snapshot_;
};

}  // namespace zav::telemetry
