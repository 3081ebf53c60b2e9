#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace zav::python {

namespace py = pybind11;

// Loads the NumPy C API the functions below use; called once, while the module is imported.
void import_numpy();

// Checks that `audio` is a one-dimensional float32 NumPy array (any strides, read-only allowed);
// TypeError naming the argument `name` otherwise.
py::array checked_audio(py::handle audio, const char* name = "audio");

// Copies the samples of a checked array, in logical order, into `out` (which holds its length).
// Touches no Python object, so it may run without the interpreter lock while `audio` is kept alive.
void copy_samples(const py::array& audio, float* out);

// A new contiguous float32 array holding a copy of a checked array's samples.
py::array_t<float> copy_audio(py::handle audio);

}  // namespace zav::python
