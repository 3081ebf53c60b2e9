/*
 * Thin C++ wrappers over the core's collector and analyzer calls. Configuration and reset throw
 * StatusError through check. buffer and analyze_buffered return the raw status, so they can run
 * where exceptions are unwelcome. Both sides are built only by AnalyzerPair::create, their sole
 * friend.
 */
#include "sdk/analyzer.h"

#include "sdk/error.h"

namespace zav::sdk {

void Collector::initialize(uint32_t sample_rate, std::size_t block_size, bool variable_block_size) {
    check(zav_collector_initialize(handle_.get(), sample_rate, block_size, variable_block_size ? 1 : 0));
}

ZavStatus Collector::buffer(std::span<const float> audio) noexcept {
    // The core checks the buffer pointer for null even when no frames are passed.
    static const float empty_block = 0.0f;
    return zav_collector_buffer(handle_.get(), audio.empty() ? &empty_block : audio.data(), audio.size());
}

ZavStatus Analyzer::analyze_buffered(ZavAnalysisResult& out) noexcept {
    return zav_analyzer_analyze_buffered(handle_.get(), &out);
}

void Analyzer::reset() {
    check(zav_analyzer_reset(handle_.get()));
}

AnalyzerPair AnalyzerPair::create(const Model& model) {
    ZavCollector* collector = nullptr;
    ZavAnalyzer* analyzer = nullptr;
    // check throws before any handle is built, so the out-pointers are wrapped only after a
    // successful call.
    check(zav_analyzer_pair_create(&collector, &analyzer, model.handle()));
    return AnalyzerPair{Collector(CollectorHandle(collector)), Analyzer(AnalyzerHandle(analyzer))};
}

}  // namespace zav::sdk
