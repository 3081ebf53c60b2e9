#pragma once

#include <pybind11/pybind11.h>

#include "python/src/model.h"
#include "python/src/processor.h"

namespace zav::python {

// Argument checks shared by the classes built from a model (Processor, Vad).

// The Model behind `value`; TypeError naming `model` otherwise.
PyModel& to_model(pybind11::handle value);
// The ProcessorConfig behind `value`; TypeError naming the argument otherwise.
ProcessorConfig& to_config(pybind11::handle value, const char* name);
// Issues the DeprecationWarning of the contexts' parameter() alias (raises if a filter makes it an error).
void warn_parameter_alias();

}  // namespace zav::python
