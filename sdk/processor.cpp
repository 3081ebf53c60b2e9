/*
 * Wraps the enhancement processor and its contexts. Setup, context creation and context calls
 * throw StatusError through check. process returns the status instead and never throws. Each
 * context has its own handle, created from the processor on request.
 */
#include "sdk/processor.h"

#include "sdk/error.h"

namespace zav::sdk {

void ProcessorContext::reset() {
    check(zav_processor_context_reset(handle_.get()));
}

void ProcessorContext::set_parameter(uint32_t id, float value) {
    check(zav_processor_context_set_parameter(handle_.get(), id, value));
}

float ProcessorContext::get_parameter(uint32_t id) const {
    float value = 0.0f;
    check(zav_processor_context_get_parameter(handle_.get(), id, &value));
    return value;
}

std::size_t ProcessorContext::audio_delay() const {
    std::size_t frames = 0;
    check(zav_processor_context_get_audio_delay(handle_.get(), &frames));
    return frames;
}

Processor Processor::create(const Model& model, const ZavOtelConfig* otel) {
    ZavProcessor* raw = nullptr;
    // The raw pointer is wrapped only after check passes; on failure nothing is owned.
    check(zav_processor_create(&raw, model.handle(), otel));
    return Processor(ProcessorHandle(raw));
}

void Processor::initialize(uint32_t sample_rate, std::size_t block_size, bool variable_block_size) {
    check(zav_processor_initialize(handle_.get(), sample_rate, block_size, variable_block_size ? 1 : 0));
}

// The span is writable because the core processes audio in place.
ZavStatus Processor::process(std::span<float> audio) noexcept {
    // The core checks the buffer pointer for null even when no frames are passed.
    static float empty_block = 0.0f;
    // An empty span may carry a null data pointer; the size passed stays 0.
    return zav_processor_process(handle_.get(), audio.empty() ? &empty_block : audio.data(), audio.size());
}

// Each call creates a new context handle, independently owned by the returned object.
ProcessorContext Processor::context() const {
    ZavProcessorContext* raw = nullptr;
    check(zav_processor_context_create(&raw, handle_.get()));
    return ProcessorContext(ProcessorContextHandle(raw));
}

}  // namespace zav::sdk
