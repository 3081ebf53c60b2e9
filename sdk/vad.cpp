/*
 * Wraps the voice activity detector and its contexts. Creation, initialization and every context
 * query throw StatusError through check. process returns its status and never throws. Each
 * context() call creates a separately owned context handle on the same detector.
 */
#include "sdk/vad.h"

#include "sdk/error.h"

namespace zav::sdk {

bool VadContext::is_speech_detected() const {
    uint8_t detected = 0;
    check(zav_vad_context_is_speech_detected(handle_.get(), &detected));
    // The core reports the flag as a byte; any non-zero value counts as speech.
    return detected != 0;
}

float VadContext::raw_vad_probability() const {
    float probability = 0.0f;
    check(zav_vad_context_get_raw_vad_probability(handle_.get(), &probability));
    return probability;
}

void VadContext::set_parameter(uint32_t id, float value) {
    check(zav_vad_context_set_parameter(handle_.get(), id, value));
}

float VadContext::get_parameter(uint32_t id) const {
    float value = 0.0f;
    check(zav_vad_context_get_parameter(handle_.get(), id, &value));
    return value;
}

// Reports, in frames, the delay the core states for its prediction.
std::size_t VadContext::prediction_delay() const {
    std::size_t frames = 0;
    check(zav_vad_context_get_prediction_delay(handle_.get(), &frames));
    return frames;
}

void VadContext::reset() {
    check(zav_vad_context_reset(handle_.get()));
}

// otel is forwarded unchanged to the core, null included.
Vad Vad::create(const Model& model, const ZavOtelConfig* otel) {
    ZavVad* raw = nullptr;
    check(zav_vad_create(&raw, model.handle(), otel));
    return Vad(VadHandle(raw));
}

void Vad::initialize(uint32_t sample_rate, std::size_t block_size, bool variable_block_size) {
    check(zav_vad_initialize(handle_.get(), sample_rate, block_size, variable_block_size ? 1 : 0));
}

ZavStatus Vad::process(std::span<const float> audio) noexcept {
    // The core checks the buffer pointer for null even when no frames are passed.
    static const float empty_block = 0.0f;
    // An empty span may carry a null data pointer, so a static zero's address is passed while the
    // size stays 0.
    return zav_vad_process(handle_.get(), audio.empty() ? &empty_block : audio.data(), audio.size());
}

VadContext Vad::context() const {
    ZavVadContext* raw = nullptr;
    // Each call yields a new context handle; several contexts may exist for one detector.
    check(zav_vad_context_create(&raw, handle_.get()));
    return VadContext(VadContextHandle(raw));
}

}  // namespace zav::sdk
