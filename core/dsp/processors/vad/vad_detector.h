#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/dsp/processors/vad/vad_shared.h"
#include "libs/base/ref_count.h"

namespace zav::dsp {

// Turns the speech probability a voice-activity model produces once per hop into a stable decision.
// Two rules combine: a hop above the threshold counts as speech only once `min_speech_hops` consecutive
// hops have been above it, and a hop not above it still counts as speech while at least half of a
// trailing window (twice the hold duration long) was above it:
//
//   window (ring of flags, p > threshold):  [ 1 1 0 1 0 0 ]  window_length 6, needed 3
//                                                     ^ position (latest hop)
//
// Parameters come from the shared record at the start of each processing call, so contexts on other
// threads can change them; the decision and the probability are published there after every hop.
// Built with the pipeline (allocates once); every other operation allocates nothing and takes no lock.
class VadDetector {
  public:
    // Capacity of the decision window. It bounds the per-hop count and the hold to 300 hops.
    static constexpr std::size_t kWindowCapacity = 600;
    // The longest hold, in hops: half the window.
    static constexpr std::size_t kMaxHoldHops = kWindowCapacity / 2;

    // A cleared detector for the model's own stream (`sample_rate` Hz, `hop` frames per hop), with a new
    // shared record holding `defaults` unchanged.
    VadDetector(const VadDefaults& defaults, uint32_t sample_rate, std::size_t hop);

    // Applies the shared parameters: a new window length or a threshold moved beyond the relative
    // tolerance 2^-18 clears the decision state; a new minimum speech duration clears nothing.
    void update_parameters();
    // Decides one hop from its probability and publishes decision and probability; returns the decision.
    // A probability equal to the threshold, or NaN, is not speech.
    bool process(float probability);
    // Clears the decision state and publishes "no speech, 0.0"; parameters and derived counts remain.
    void reset();
    // Carries the derived counts over to a stream of `sample_rate` Hz and `hop` frames per hop (as
    // durations re-rounded to whole hops), clears the decision state and the published outputs, and sets
    // the maximum hold for the new stream. The stored parameters are not rewritten.
    void reconfigure(uint32_t sample_rate, std::size_t hop);

    // The record shared with contexts.
    const Ref<VadShared>& shared() const { return shared_; }
    // Flags in use, 0 to kWindowCapacity.
    std::size_t window_length() const { return window_length_; }
    // Speech flags the window must hold while the current hop is not speech.
    std::size_t needed() const { return needed_; }
    // Consecutive hops above the threshold that make a hop count as speech.
    uint64_t min_speech_hops() const { return min_speech_hops_; }
    // Consecutive hops above the threshold so far.
    uint64_t consecutive() const { return consecutive_; }
    // The sensitivity in use.
    float threshold() const { return threshold_; }
    // The latest decision.
    bool speech() const { return speech_; }
    // Sample rate of the stream the counts are for.
    uint32_t sample_rate() const { return sample_rate_; }
    // Hop of that stream in frames.
    std::size_t hop() const { return hop_; }

  private:
    void set_window_length(std::size_t length);
    void clear_decisions();

    std::array<uint8_t, kWindowCapacity> window_{};
    std::size_t position_ = 0;
    std::size_t window_length_ = 0;
    std::size_t needed_ = 1;
    uint64_t min_speech_hops_ = 0;
    uint64_t consecutive_ = 0;
    std::size_t hop_;
    uint32_t sample_rate_;
    float threshold_;
    bool speech_ = false;
    Ref<VadShared> shared_;
};

// Seconds as a whole number of hops of `hop` frames at `sample_rate` Hz: the duration is first taken
// through whole seconds plus nanoseconds and back (secs + nanos / 1e9), then multiplied in single
// precision and rounded half away from zero; negative and NaN give 0, results beyond 64 bits saturate.
uint64_t seconds_to_hops(float seconds, uint32_t sample_rate, std::size_t hop);

// The window length a hold of `seconds` needs: min(2 × hops, kWindowCapacity).
std::size_t hold_window_length(float seconds, uint32_t sample_rate, std::size_t hop);

// Largest accepted hold in seconds for a stream: 300 hops, 300 × hop / sample_rate.
float max_hold_seconds(uint32_t sample_rate, std::size_t hop);

}  // namespace zav::dsp
