#pragma once

// Layouts of the two analysis handles. Only the capi sources (and the C-interface tests) see them.

#include <memory>

#include "core/processor/analyzer.h"
#include "core/processor/collector.h"
#include "include/zav_sdk.h"

// The audio-thread side of an analysis pair; it keeps the model alive.
struct ZavCollector {
    std::unique_ptr<zav::Collector> collector;
};

// The analysing side of an analysis pair; its runner keeps the model alive.
struct ZavAnalyzer {
    std::unique_ptr<zav::Analyzer> analyzer;
};
