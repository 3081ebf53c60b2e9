/*
 * Connects the processor and processor-context C handles to the core. Create builds a
 * ProcessorCore from the model's shared reference, initialize gives it an audio configuration, and
 * process runs it in place on the caller's buffer. A context holds only the core's shared state,
 * taken from the processor, and reaches reset, parameters and delay through it. Each entry point
 * that returns a status checks its pointers first and maps core errors through to_status.
 */
#include <span>
#include <utility>

#include "capi/handles.h"
#include "capi/processor_handles.h"
#include "capi/status.h"

extern "C" {

// The telemetry record is accepted and not read.
ZavStatus zav_processor_create(ZavProcessor** out, const ZavModel* model, const ZavOtelConfig*) noexcept {
    // The processor takes its own reference to the model, so destroying the model handle
    // afterwards does not end the processor's use of it.
    if (!out || !model) return ZAV_STATUS_NULL_POINTER;
    auto core = zav::ProcessorCore::create(model->model);
    if (!core) return zav::capi::to_status(core.error().kind);
    *out = new ZavProcessor{model->model, std::move(core).value()};
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_processor_initialize(ZavProcessor* processor, uint32_t rate, size_t block_frames,
                                   uint8_t variable_block_size) noexcept {
    if (!processor) return ZAV_STATUS_NULL_POINTER;
    // Any nonzero flag counts as true; for example, 2 enables variable block sizes just as 1 does.
    const zav::Status status = processor->core.initialize(zav::AudioConfig{
        .sample_rate = rate,
        .block_size = block_frames,
        .variable_block_size = variable_block_size != 0,
    });
    return status ? ZAV_STATUS_SUCCESS : zav::capi::to_status(status.error().kind);
}

ZavStatus zav_processor_process(ZavProcessor* processor, float* audio, size_t frames) noexcept {
    if (!processor || !audio) return ZAV_STATUS_NULL_POINTER;
    // The caller's buffer is changed in place; frames is passed to the core unchecked, so zero
    // gives an empty span.
    const zav::RealtimeStatus status = processor->core.process(std::span<float>(audio, frames));
    return status ? ZAV_STATUS_SUCCESS : zav::capi::to_status(status.kind());
}

void zav_processor_destroy(ZavProcessor* processor) noexcept {
    delete processor;
}

// The context holds its own reference to the shared state, so the processor may be destroyed
// before the context.
ZavStatus zav_processor_context_create(ZavProcessorContext** out, const ZavProcessor* processor) noexcept {
    if (!out || !processor) return ZAV_STATUS_NULL_POINTER;
    *out = new ZavProcessorContext{processor->core.shared()};
    return ZAV_STATUS_SUCCESS;
}

void zav_processor_context_destroy(ZavProcessorContext* context) noexcept {
    delete context;
}

ZavStatus zav_processor_context_reset(ZavProcessorContext* context) noexcept {
    if (!context) return ZAV_STATUS_NULL_POINTER;
    context->shared->request_reset();
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_processor_context_set_parameter(ZavProcessorContext* context, uint32_t id,
                                              float value) noexcept {
    if (!context) return ZAV_STATUS_NULL_POINTER;
    const zav::RealtimeStatus status =
        context->shared->set_parameter(zav::processor_parameter_from_id(id), value);
    return status ? ZAV_STATUS_SUCCESS : zav::capi::to_status(status.kind());
}

ZavStatus zav_processor_context_get_parameter(const ZavProcessorContext* context, uint32_t id,
                                              float* out) noexcept {
    if (!context || !out) return ZAV_STATUS_NULL_POINTER;
    *out = context->shared->get_parameter(zav::processor_parameter_from_id(id));
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_processor_context_get_audio_delay(const ZavProcessorContext* context, size_t* out) noexcept {
    if (!context || !out) return ZAV_STATUS_NULL_POINTER;
    *out = context->shared->audio_delay();
    return ZAV_STATUS_SUCCESS;
}

}  // extern "C"
