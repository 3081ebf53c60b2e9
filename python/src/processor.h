#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace zav::python {

// The audio configuration shared by Processor, Vad and Collector.
struct ProcessorConfig {
    uint32_t sample_rate;
    uint64_t block_size;
    bool variable_block_size;
};

// Registers ProcessorContext, ProcessorConfig, ProcessorParameter and Processor, in that order.
void register_processor(pybind11::module_& m);

}  // namespace zav::python
