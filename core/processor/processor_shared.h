#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/processor/realtime_status.h"
#include "libs/base/ref_count.h"

namespace zav {

// The controllable parameters of a processor. Ids come from the C interface unvalidated: every id
// other than EnhancementLevel's addresses Bypass.
enum class ProcessorParameter : uint32_t {
    Bypass = 0,
    EnhancementLevel = 1,
};

// Maps a raw parameter id to its parameter (every id other than 1 is Bypass).
ProcessorParameter processor_parameter_from_id(uint32_t id);

// State shared by a processor core and all its contexts, by counted reference: the published audio
// delay, the enhancement level, the bypass flag and a pending reset request. Every field is its own
// atomic accessed with relaxed loads and stores: no lock, no consistency between fields, and every
// operation is real-time safe. It stays usable after the processor is gone.
class ProcessorShared : public RefCounted {
  public:
    // Audio delay and enhancement level as the processor starts; bypass off, no reset pending.
    ProcessorShared(std::size_t audio_delay, float enhancement_level);

    // Stores `value` for `parameter`. ParameterOutOfRange (and nothing stored) unless 0 <= value <= 1;
    // NaN is out of range. Bypass is stored as on when value > 0.
    RealtimeStatus set_parameter(ProcessorParameter parameter, float value);
    // Bypass reads back as 1.0 or 0.0, EnhancementLevel as stored.
    float get_parameter(ProcessorParameter parameter) const;

    // The enhancement level as stored.
    float enhancement_level() const { return enhancement_level_.load(std::memory_order_relaxed); }
    // Whether bypass is on.
    bool bypass() const { return bypass_.load(std::memory_order_relaxed); }

    // Asks the processor to clear all buffered audio and model state at its next processing call.
    void request_reset() { reset_requested_.store(true, std::memory_order_relaxed); }
    // Whether a reset is pending.
    bool reset_requested() const { return reset_requested_.load(std::memory_order_relaxed); }
    // Returns whether a reset was pending and clears the request. One exchange rather than a load and a
    // store, so a request arriving from another thread in between is not lost.
    bool take_reset_request() { return reset_requested_.exchange(false, std::memory_order_relaxed); }

    // Total delay of the processor's output in frames at its configured rate.
    std::size_t audio_delay() const { return audio_delay_.load(std::memory_order_relaxed); }
    // Publishes a new audio delay (processor initialization).
    void set_audio_delay(std::size_t frames) { audio_delay_.store(frames, std::memory_order_relaxed); }

  private:
    std::atomic<std::size_t> audio_delay_;
    std::atomic<float> enhancement_level_;
    std::atomic<bool> reset_requested_{false};
    std::atomic<bool> bypass_{false};
};

}  // namespace zav
