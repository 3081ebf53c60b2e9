/*
 * Gives the analysis family of the C interface all of its entry points, none of which does any
 * work. Each create, initialize, buffer, reset and analyze call returns ZAV_STATUS_NULL_POINTER if
 * any of its pointer arguments is null and ZAV_STATUS_INTERNAL otherwise. None of them ever writes
 * an output or hands out a handle.
 */
#include "capi/not_built.h"

using zav::capi::refuse_not_built;

// Speech-quality analysis has no core objects: these handles are never handed out.
struct ZavCollector {};
struct ZavAnalyzer {};

extern "C" {

ZavStatus zav_analyzer_pair_create(ZavCollector** out_collector, ZavAnalyzer** out_analyzer,
                                   const ZavModel* model) noexcept {
    // Both out pointers are only tested for null and are left unwritten, so the caller's handles
    // stay as they were.
    return refuse_not_built(out_collector, out_analyzer, model);
}
// Only the handle pointer is checked; the rate, block size and flag are ignored.
ZavStatus zav_collector_initialize(ZavCollector* collector, uint32_t, size_t, uint8_t) noexcept {
    return refuse_not_built(collector);
}
ZavStatus zav_collector_buffer(ZavCollector* collector, const float* audio, size_t) noexcept {
    return refuse_not_built(collector, audio);
}
// Deleting a null pointer does nothing, so destroy accepts null, which is the only value a caller
// can hold for this family.
void zav_collector_destroy(ZavCollector* collector) noexcept {
    delete collector;
}
ZavStatus zav_analyzer_reset(ZavAnalyzer* analyzer) noexcept {
    return refuse_not_built(analyzer);
}
ZavStatus zav_analyzer_analyze_buffered(ZavAnalyzer* analyzer, ZavAnalysisResult* out) noexcept {
    return refuse_not_built(analyzer, out);
}
void zav_analyzer_destroy(ZavAnalyzer* analyzer) noexcept {
    delete analyzer;
}

}  // extern "C"
