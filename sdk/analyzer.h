#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sdk/handles.h"
#include "sdk/model.h"

namespace zav::sdk {

// The audio-thread side of an analysis pair. Configuration throws StatusError; buffer returns its status.
class Collector {
  public:
    void initialize(uint32_t sample_rate, std::size_t block_size, bool variable_block_size);
    // Reads `audio` only; the collector keeps what the analysis needs.
    ZavStatus buffer(std::span<const float> audio) noexcept;

  private:
    friend struct AnalyzerPair;
    explicit Collector(CollectorHandle handle) : handle_(std::move(handle)) {}
    CollectorHandle handle_;
};

// The analysing side of an analysis pair.
class Analyzer {
  public:
    // Scores the newest buffered audio into `out`; returns the core's status.
    ZavStatus analyze_buffered(ZavAnalysisResult& out) noexcept;
    // Asks for a fresh analysis (silence until the collector buffers again, zero network state).
    void reset();

  private:
    friend struct AnalyzerPair;
    explicit Analyzer(AnalyzerHandle handle) : handle_(std::move(handle)) {}
    AnalyzerHandle handle_;
};

// A collector and an analyzer made together from one analysis model.
struct AnalyzerPair {
    // Throws StatusError (ModelTypeUnsupported for models that are not analysis models).
    static AnalyzerPair create(const Model& model);

    Collector collector;
    Analyzer analyzer;
};

}  // namespace zav::sdk
