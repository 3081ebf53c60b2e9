#include <memory>
#include <span>
#include <utility>

#include "capi/analysis_handles.h"
#include "capi/handles.h"
#include "capi/status.h"

extern "C" {

ZavStatus zav_analyzer_pair_create(ZavCollector** out_collector, ZavAnalyzer** out_analyzer,
                                   const ZavModel* model) noexcept {
    if (!out_collector || !out_analyzer || !model) return ZAV_STATUS_NULL_POINTER;
    auto pair = zav::make_analysis_pair(model->model);
    if (!pair) return zav::capi::to_status(pair.error().kind);
    *out_collector = new ZavCollector{std::move(pair.value().collector)};
    *out_analyzer = new ZavAnalyzer{std::move(pair.value().analyzer)};
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_collector_initialize(ZavCollector* collector, uint32_t rate, size_t block_frames,
                                   uint8_t variable_block_size) noexcept {
    if (!collector) return ZAV_STATUS_NULL_POINTER;
    const zav::Status status = collector->collector->initialize(zav::AudioConfig{
        .sample_rate = rate,
        .block_size = block_frames,
        .variable_block_size = variable_block_size != 0,
    });
    return status ? ZAV_STATUS_SUCCESS : zav::capi::to_status(status.error().kind);
}

ZavStatus zav_collector_buffer(ZavCollector* collector, const float* audio, size_t frames) noexcept {
    if (!collector || !audio) return ZAV_STATUS_NULL_POINTER;
    const zav::RealtimeStatus status = collector->collector->buffer(std::span<const float>(audio, frames));
    return status ? ZAV_STATUS_SUCCESS : zav::capi::to_status(status.kind());
}

void zav_collector_destroy(ZavCollector* collector) noexcept {
    delete collector;
}

ZavStatus zav_analyzer_reset(ZavAnalyzer* analyzer) noexcept {
    if (!analyzer) return ZAV_STATUS_NULL_POINTER;
    analyzer->analyzer->reset();
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_analyzer_analyze_buffered(ZavAnalyzer* analyzer, ZavAnalysisResult* out) noexcept {
    if (!analyzer || !out) return ZAV_STATUS_NULL_POINTER;
    const zav::Result<zav::AnalysisResult> result = analyzer->analyzer->analyze();
    if (!result) return zav::capi::to_status(result.error().kind);
    const zav::AnalysisResult& r = result.value();
    *out = ZavAnalysisResult{r.risk_score, r.speaker_reverb,    r.speaker_loudness, r.interfering_speech,
                             r.noise,      r.codec_degradation, r.packet_loss};
    return ZAV_STATUS_SUCCESS;
}

void zav_analyzer_destroy(ZavAnalyzer* analyzer) noexcept {
    delete analyzer;
}

}  // extern "C"
