#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace zav::python {

namespace py = pybind11;

// Checks that `audio` is a one-dimensional float32 NumPy array (any strides, read-only allowed) and
// returns a new contiguous float32 array holding a copy of its samples. TypeError names `audio`.
py::array_t<float> copy_audio(py::handle audio);

}  // namespace zav::python
