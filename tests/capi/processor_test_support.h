#pragma once

// Handles held in unique_ptrs and the stream helpers the C-interface processor tests share.

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "include/zav_sdk.h"
#include "sdk/handles.h"

namespace zav::testing {

using sdk::ModelHandle;
using sdk::ProcessorHandle;
using ContextHandle = sdk::ProcessorContextHandle;

// One processing configuration of a test table.
struct StreamConfig {
    const char* model;  // Passthrough model name, e.g. "pt48"
    uint32_t rate;
    std::size_t block;
    bool variable;
};

// "pt48 @ 48000 Hz, 512 fixed" and the like, for SCOPED_TRACE.
std::string describe(const StreamConfig& config);

// Loads a test model through the C interface; null (with a gtest failure) when it cannot.
ModelHandle load_model(const std::string& name);
// Creates a processor for `name`; null (with a gtest failure) when it cannot.
ProcessorHandle create_processor(const std::string& name);
// Creates and initializes a processor for `config`; null (with a gtest failure) when it cannot.
ProcessorHandle configured_processor(const StreamConfig& config);
// A context of `processor`; null (with a gtest failure) when it cannot be created.
ContextHandle create_context(const ZavProcessor* processor);
// The processor's audio delay as its context reports it.
std::size_t audio_delay(const ZavProcessor* processor);

// Frame counts of successive calls: the block size for fixed configurations, random lengths from 0 to the
// block size for variable ones; together at least `total` frames.
std::vector<std::size_t> call_lengths(const StreamConfig& config, std::size_t total, unsigned seed);
// Feeds `input` through `processor` in calls of `lengths` (which must cover it exactly or beyond: the
// input is zero-padded) and returns the concatenated output. Every call must return success.
std::vector<float> process_stream(ZavProcessor* processor, const std::vector<float>& input,
                                  const std::vector<std::size_t>& lengths);

// Uniform noise in [-amplitude, amplitude].
std::vector<float> noise(std::size_t count, float amplitude, unsigned seed);

}  // namespace zav::testing
