#include "capi/not_built.h"

using zav::capi::refuse_not_built;

// The processing core is not part of this build yet.
struct ZavProcessor {};
struct ZavProcessorContext {};

extern "C" {

ZavStatus zav_processor_create(ZavProcessor** out, const ZavModel* model, const ZavOtelConfig*) noexcept {
    return refuse_not_built(out, model);
}
ZavStatus zav_processor_initialize(ZavProcessor* processor, uint32_t, size_t, uint8_t) noexcept {
    return refuse_not_built(processor);
}
ZavStatus zav_processor_process(ZavProcessor* processor, float* audio, size_t) noexcept {
    return refuse_not_built(processor, audio);
}
void zav_processor_destroy(ZavProcessor* processor) noexcept { delete processor; }

ZavStatus zav_processor_context_create(ZavProcessorContext** out, const ZavProcessor* processor) noexcept {
    return refuse_not_built(out, processor);
}
void zav_processor_context_destroy(ZavProcessorContext* context) noexcept { delete context; }
ZavStatus zav_processor_context_reset(ZavProcessorContext* context) noexcept { return refuse_not_built(context); }
ZavStatus zav_processor_context_set_parameter(ZavProcessorContext* context, uint32_t, float) noexcept {
    return refuse_not_built(context);
}
ZavStatus zav_processor_context_get_parameter(const ZavProcessorContext* context, uint32_t, float* out) noexcept {
    return refuse_not_built(context, out);
}
ZavStatus zav_processor_context_get_audio_delay(const ZavProcessorContext* context, size_t* out) noexcept {
    return refuse_not_built(context, out);
}

}  // extern "C"
