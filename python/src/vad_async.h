#pragma once

#include <pybind11/pybind11.h>

namespace zav::python {

// Registers VadAsync (after Vad: it returns VadContext).
void register_vad_async(pybind11::module_& m);

}  // namespace zav::python
