#include "capi/not_built.h"

using zav::capi::refuse_not_built;

// Voice activity detection runs on a deep-filter VAD network that this build does not include yet.
struct ZavVad {};
struct ZavVadContext {};

extern "C" {

ZavStatus zav_vad_create(ZavVad** out, const ZavModel* model, const ZavOtelConfig*) noexcept {
    return refuse_not_built(out, model);
}
ZavStatus zav_vad_initialize(ZavVad* vad, uint32_t, size_t, uint8_t) noexcept { return refuse_not_built(vad); }
ZavStatus zav_vad_process(ZavVad* vad, const float* audio, size_t) noexcept {
    return refuse_not_built(vad, audio);
}
void zav_vad_destroy(ZavVad* vad) noexcept { delete vad; }

ZavStatus zav_vad_context_create(ZavVadContext** out, const ZavVad* vad) noexcept {
    return refuse_not_built(out, vad);
}
void zav_vad_context_destroy(ZavVadContext* context) noexcept { delete context; }
ZavStatus zav_vad_context_reset(ZavVadContext* context) noexcept { return refuse_not_built(context); }
ZavStatus zav_vad_context_set_parameter(ZavVadContext* context, uint32_t, float) noexcept {
    return refuse_not_built(context);
}
ZavStatus zav_vad_context_get_parameter(const ZavVadContext* context, uint32_t, float* out) noexcept {
    return refuse_not_built(context, out);
}
ZavStatus zav_vad_context_get_prediction_delay(const ZavVadContext* context, size_t* out) noexcept {
    return refuse_not_built(context, out);
}
ZavStatus zav_vad_context_is_speech_detected(const ZavVadContext* context, uint8_t* out) noexcept {
    return refuse_not_built(context, out);
}
ZavStatus zav_vad_context_get_raw_vad_probability(const ZavVadContext* context, float* out) noexcept {
    return refuse_not_built(context, out);
}

}  // extern "C"
