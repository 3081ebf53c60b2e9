#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "libs/base/ref_count.h"

namespace zav::dsp {

// The three tuning parameters of a voice-activity detector, by their C-interface ids.
enum class VadParameter : uint32_t {
    SpeechHoldDuration = 0,     // seconds, 0 to the current maximum hold
    Sensitivity = 1,            // probability threshold, 0 to 1
    MinimumSpeechDuration = 2,  // seconds, 0 to 1
};

// The parameter an id names, or nothing for an id outside 0..2.
std::optional<VadParameter> vad_parameter_from_id(uint32_t id);

// The detector parameters a model starts with (its VadConfig), durations in seconds.
struct VadDefaults {
    float speech_hold_duration = 0.0f;
    float minimum_speech_duration = 0.0f;
    float sensitivity = 0.0f;
};

// The record a detector shares with its contexts by counted reference: the three parameters (written by
// contexts, read by the detector at the start of each processing call), the largest accepted hold, and
// the two published outputs of the latest hop. Every field is its own atomic accessed with relaxed loads
// and stores: no lock, no consistency between fields, every operation real-time safe. It stays usable
// after the detector is gone.
class VadShared : public RefCounted {
  public:
    // The model defaults stored unchanged, outputs cleared, `max_hold` seconds of accepted hold.
    VadShared(const VadDefaults& defaults, float max_hold);

    // Stores `value` unchanged for `parameter`; false (and nothing stored) when it lies outside the
    // parameter's range. NaN is out of every range.
    bool set_parameter(VadParameter parameter, float value);
    // The value last stored for `parameter` (the model default until a set).
    float get_parameter(VadParameter parameter) const;

    // Largest accepted SpeechHoldDuration in seconds: 300 hops at the configured stream.
    float max_hold() const { return max_hold_.load(std::memory_order_relaxed); }
    // Replaces the maximum hold (the detector, when the stream changes).
    void set_max_hold(float seconds) { max_hold_.store(seconds, std::memory_order_relaxed); }

    // The decision of the latest hop; false after creation and reset.
    bool speech_detected() const { return speech_detected_.load(std::memory_order_relaxed); }
    // The model probability of the latest hop; 0.0 after creation and reset.
    float raw_probability() const { return raw_probability_.load(std::memory_order_relaxed); }
    // Publishes one hop's decision and probability (the detector).
    void publish(bool speech, float probability);
    // Publishes "no speech, probability 0.0".
    void clear_outputs() { publish(false, 0.0f); }

  private:
    std::atomic<float> raw_probability_{0.0f};
    std::atomic<float> max_hold_;
    std::atomic<float> speech_hold_duration_;
    std::atomic<float> minimum_speech_duration_;
    std::atomic<float> sensitivity_;
    std::atomic<bool> speech_detected_{false};
};

}  // namespace zav::dsp
