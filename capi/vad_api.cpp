#include <optional>
#include <span>
#include <utility>

#include "capi/handles.h"
#include "capi/status.h"
#include "capi/vad_handles.h"

extern "C" {

// The telemetry record is accepted and not read.
ZavStatus zav_vad_create(ZavVad** out, const ZavModel* model, const ZavOtelConfig*) noexcept {
    if (!out || !model) return ZAV_STATUS_NULL_POINTER;
    auto core = zav::DetectorCore::create(model->model);
    if (!core) return zav::capi::to_status(core.error().kind);
    *out = new ZavVad{model->model, std::move(core).value()};
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_vad_initialize(ZavVad* vad, uint32_t rate, size_t block_frames,
                             uint8_t variable_block_size) noexcept {
    if (!vad) return ZAV_STATUS_NULL_POINTER;
    const zav::Status status = vad->core.initialize(zav::AudioConfig{
        .sample_rate = rate,
        .block_size = block_frames,
        .variable_block_size = variable_block_size != 0,
    });
    return status ? ZAV_STATUS_SUCCESS : zav::capi::to_status(status.error().kind);
}

ZavStatus zav_vad_process(ZavVad* vad, const float* audio, size_t frames) noexcept {
    if (!vad || !audio) return ZAV_STATUS_NULL_POINTER;
    const zav::RealtimeStatus status = vad->core.process(std::span<const float>(audio, frames));
    return status ? ZAV_STATUS_SUCCESS : zav::capi::to_status(status.kind());
}

void zav_vad_destroy(ZavVad* vad) noexcept {
    delete vad;
}

ZavStatus zav_vad_context_create(ZavVadContext** out, const ZavVad* vad) noexcept {
    if (!out || !vad) return ZAV_STATUS_NULL_POINTER;
    *out = new ZavVadContext{vad->core.detector_shared(), vad->core.shared()};
    return ZAV_STATUS_SUCCESS;
}

void zav_vad_context_destroy(ZavVadContext* context) noexcept {
    delete context;
}

// The request clears rings, runner and detector at the next processing call; the published outputs are
// cleared here as well, so that readers see "no speech" at once rather than after the next call.
ZavStatus zav_vad_context_reset(ZavVadContext* context) noexcept {
    if (!context) return ZAV_STATUS_NULL_POINTER;
    context->shared->request_reset();
    context->vad->clear_outputs();
    return ZAV_STATUS_SUCCESS;
}

// Ids other than 0, 1 and 2 name no parameter and are refused as out of range.
ZavStatus zav_vad_context_set_parameter(ZavVadContext* context, uint32_t id, float value) noexcept {
    if (!context) return ZAV_STATUS_NULL_POINTER;
    const std::optional<zav::dsp::VadParameter> parameter = zav::dsp::vad_parameter_from_id(id);
    if (!parameter || !context->vad->set_parameter(*parameter, value)) {
        return ZAV_STATUS_PARAMETER_OUT_OF_RANGE;
    }
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_vad_context_get_parameter(const ZavVadContext* context, uint32_t id, float* out) noexcept {
    if (!context || !out) return ZAV_STATUS_NULL_POINTER;
    const std::optional<zav::dsp::VadParameter> parameter = zav::dsp::vad_parameter_from_id(id);
    if (!parameter) return ZAV_STATUS_PARAMETER_OUT_OF_RANGE;
    *out = context->vad->get_parameter(*parameter);
    return ZAV_STATUS_SUCCESS;
}

// The prediction lags the input by the core's audio delay; no audio is delayed.
ZavStatus zav_vad_context_get_prediction_delay(const ZavVadContext* context, size_t* out) noexcept {
    if (!context || !out) return ZAV_STATUS_NULL_POINTER;
    *out = context->shared->audio_delay();
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_vad_context_is_speech_detected(const ZavVadContext* context, uint8_t* out) noexcept {
    if (!context || !out) return ZAV_STATUS_NULL_POINTER;
    *out = context->vad->speech_detected() ? 1 : 0;
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_vad_context_get_raw_vad_probability(const ZavVadContext* context, float* out) noexcept {
    if (!context || !out) return ZAV_STATUS_NULL_POINTER;
    *out = context->vad->raw_probability();
    return ZAV_STATUS_SUCCESS;
}

}  // extern "C"
