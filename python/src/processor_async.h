#pragma once

#include <pybind11/pybind11.h>

namespace zav::python {

// Registers ProcessorAsync (after Processor: it returns ProcessorContext and takes ProcessorConfig).
void register_processor_async(pybind11::module_& m);

}  // namespace zav::python
