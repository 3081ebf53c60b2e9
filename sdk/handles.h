/*
 * The aliases are std::unique_ptr with these deleters, so each wrapper is move-only and frees its
 * handle once, on destruction or reset. unique_ptr never calls the deleter for a null pointer. An
 * empty handle therefore never reaches a *_destroy function.
 */
#pragma once

// Owning holders for every C handle: each deleter calls the matching *_destroy.

#include <memory>

#include "include/zav_sdk.h"

namespace zav::sdk {

struct ModelDeleter {
    void operator()(ZavModel* p) const noexcept { zav_model_destroy(p); }
};
struct ProcessorDeleter {
    void operator()(ZavProcessor* p) const noexcept { zav_processor_destroy(p); }
};
struct ProcessorContextDeleter {
    void operator()(ZavProcessorContext* p) const noexcept { zav_processor_context_destroy(p); }
};
struct VadDeleter {
    void operator()(ZavVad* p) const noexcept { zav_vad_destroy(p); }
};
struct VadContextDeleter {
    void operator()(ZavVadContext* p) const noexcept { zav_vad_context_destroy(p); }
};

// The collector and analyzer of one pair have separate deleters. The tests destroy them in either
// order.
struct CollectorDeleter {
    void operator()(ZavCollector* p) const noexcept { zav_collector_destroy(p); }
};
struct AnalyzerDeleter {
    void operator()(ZavAnalyzer* p) const noexcept { zav_analyzer_destroy(p); }
};

using ModelHandle = std::unique_ptr<ZavModel, ModelDeleter>;
using ProcessorHandle = std::unique_ptr<ZavProcessor, ProcessorDeleter>;
using ProcessorContextHandle = std::unique_ptr<ZavProcessorContext, ProcessorContextDeleter>;
using VadHandle = std::unique_ptr<ZavVad, VadDeleter>;
using VadContextHandle = std::unique_ptr<ZavVadContext, VadContextDeleter>;
using CollectorHandle = std::unique_ptr<ZavCollector, CollectorDeleter>;
using AnalyzerHandle = std::unique_ptr<ZavAnalyzer, AnalyzerDeleter>;

}  // namespace zav::sdk
