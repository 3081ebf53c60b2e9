#pragma once

#include <pybind11/pybind11.h>

namespace zav::python {

// Registers VadParameter, VadContext and Vad, in that order.
void register_vad(pybind11::module_& m);

}  // namespace zav::python
