/*
 * Maps C-interface ids to parameters and implements the shared record's range-checked parameter
 * stores, its reads and its output publishing. Each of these is a relaxed atomic access per field.
 */
#include "core/dsp/processors/vad/vad_shared.h"

namespace zav::dsp {

std::optional<VadParameter> vad_parameter_from_id(uint32_t id) {
    // Each enumerator's value is its id, so ids 0 to 2 map to themselves and every other id gives
    // nothing.
    switch (id) {
        case static_cast<uint32_t>(VadParameter::SpeechHoldDuration):
            return VadParameter::SpeechHoldDuration;
        case static_cast<uint32_t>(VadParameter::Sensitivity):
            return VadParameter::Sensitivity;
        case static_cast<uint32_t>(VadParameter::MinimumSpeechDuration):
            return VadParameter::MinimumSpeechDuration;
        default:
            return std::nullopt;
    }
}

VadShared::VadShared(const VadDefaults& defaults, float max_hold)
    : max_hold_(max_hold),
      speech_hold_duration_(defaults.speech_hold_duration),
      minimum_speech_duration_(defaults.minimum_speech_duration),
      sensitivity_(defaults.sensitivity) {}

bool VadShared::set_parameter(VadParameter parameter, float value) {
    // The hold's bound is the maximum at the moment of the set, so it follows reconfigure. The
    // other two parameters are bounded by 1.
    const float upper = parameter == VadParameter::SpeechHoldDuration ? max_hold() : 1.0f;
    // Written so that NaN fails the range test.
    if (!(value >= 0.0f && value <= upper)) return false;
    switch (parameter) {
        case VadParameter::SpeechHoldDuration:
            speech_hold_duration_.store(value, std::memory_order_relaxed);
            break;
        case VadParameter::Sensitivity:
            sensitivity_.store(value, std::memory_order_relaxed);
            break;
        case VadParameter::MinimumSpeechDuration:
            minimum_speech_duration_.store(value, std::memory_order_relaxed);
            break;
    }
    return true;
}

float VadShared::get_parameter(VadParameter parameter) const {
    switch (parameter) {
        case VadParameter::SpeechHoldDuration:
            return speech_hold_duration_.load(std::memory_order_relaxed);
        case VadParameter::Sensitivity:
            return sensitivity_.load(std::memory_order_relaxed);
        case VadParameter::MinimumSpeechDuration:
            return minimum_speech_duration_.load(std::memory_order_relaxed);
    }
    // Reached only by a value outside the three enumerators.
    return 0.0f;
}

void VadShared::publish(bool speech, float probability) {
    // These are two separate stores, so a reader may see the new decision together with the
    // previous probability.
    speech_detected_.store(speech, std::memory_order_relaxed);
    raw_probability_.store(probability, std::memory_order_relaxed);
}

}  // namespace zav::dsp
