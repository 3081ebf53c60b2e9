#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "python/src/borrow_flag.h"
#include "sdk/processor.h"

namespace zav::python {

// The audio configuration shared by Processor, Vad and Collector.
struct ProcessorConfig {
    uint32_t sample_rate;
    uint64_t block_size;
    bool variable_block_size;
};

// The Python ProcessorContext (made by Processor.get_context and ProcessorAsync.get_context).
struct PyProcessorContext {
    explicit PyProcessorContext(sdk::ProcessorContext context) : context(std::move(context)) {}
    sdk::ProcessorContext context;
    BorrowFlag flag;
};

// Registers ProcessorContext, ProcessorConfig, ProcessorParameter and Processor, in that order.
void register_processor(pybind11::module_& m);

}  // namespace zav::python
