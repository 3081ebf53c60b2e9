#include "core/sdk-telemetry/updater.h"

#include <algorithm>
#include <utility>

namespace zav::telemetry {

// The audio thread's only synchronisation is one atomic load and the triple buffer's compare-and-swap;
// neither may fall back to a hidden lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);

bool is_realtime_violation(uint64_t duration_ns, uint64_t block_size, uint32_t sample_rate) {
    if (sample_rate == 0) return false;
    const uint64_t budget_ns = block_size * 1'000'000'000ull / sample_rate;
    return duration_ns > budget_ns;
}

void fold_call(MetricSnapshot& snapshot, const CallMeasurements& call, Clock::time_point end) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - call.start).count();
    const uint64_t duration_ns = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    snapshot.sample_rate = call.sample_rate;
    snapshot.block_size = call.block_size;
    snapshot.audio_delay = call.audio_delay;
    snapshot.enhancement_level = call.enhancement_level;
    snapshot.bypass = call.bypass;
    snapshot.speech_duration_ms = call.speech_duration_ms;
    snapshot.calls += 1;
    snapshot.duration_sum_ns += duration_ns;
    snapshot.duration_max_ns = std::max(snapshot.duration_max_ns, duration_ns);
    snapshot.realtime_violations +=
        is_realtime_violation(duration_ns, call.block_size, call.sample_rate) ? 1 : 0;
    snapshot.input_clipping_samples += call.input_clipping_samples;
    snapshot.output_clipping_samples += call.output_clipping_samples;
    snapshot.signal_energy += call.signal_energy;
    snapshot.noise_energy += call.noise_energy;
}

MetricsUpdater::MetricsUpdater(dsp::TripleBufferWriter<MetricSnapshot> writer,
                               const std::atomic<uint64_t>& acknowledged_calls)
    : writer_(std::move(writer)), acknowledged_calls_(acknowledged_calls) {}

void MetricsUpdater::record(const CallMeasurements& call, Clock::time_point end) {
    // The exporter acknowledges the call total of each snapshot it exported. When nothing was folded
    // since that snapshot, the peak starts over. Otherwise the calls folded between the exporter's read
    // and this one would lose their peak, so it carries over into the next interval instead.
    const uint64_t acknowledged = acknowledged_calls_.load(std::memory_order_acquire);
    if (acknowledged != window_start_calls_) {
        if (acknowledged == snapshot_.calls) snapshot_.duration_max_ns = 0;
        window_start_calls_ = acknowledged;
    }
    fold_call(snapshot_, call, end);
    dsp::TripleBufferSlot<MetricSnapshot>& slot = writer_.back_slot();
    slot.data()[0] = snapshot_;
    slot.set_length(1);
    writer_.publish();
}

}  // namespace zav::telemetry
