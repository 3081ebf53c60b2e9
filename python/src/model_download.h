#pragma once

#include <pybind11/pybind11.h>

namespace zav::python {

// Adds Model.download; the Model class must be registered first.
void register_model_download(pybind11::module_& m);

}  // namespace zav::python
