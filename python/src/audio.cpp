#include "python/src/audio.h"

#include <cstdint>

namespace zav::python {

py::array checked_audio(py::handle audio, const char* name) {
    if (!py::isinstance<py::array>(audio)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a numpy.ndarray of float32, not %s", name,
                     Py_TYPE(audio.ptr())->tp_name);
        throw py::error_already_set();
    }
    auto array = py::reinterpret_borrow<py::array>(audio);
    if (array.ndim() != 1 || !array.dtype().equal(py::dtype::of<float>())) {
        const std::string dtype = py::str(array.dtype()).cast<std::string>();
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a one-dimensional float32 array, got %d-D %s",
                     name, static_cast<int>(array.ndim()), dtype.c_str());
        throw py::error_already_set();
    }
    return array;
}

void copy_samples(const py::array& audio, float* out) {
    const py::ssize_t length = audio.shape(0);
    const py::ssize_t stride = audio.strides(0);
    // Byte strides may be negative or any multiple of the item size.
    const auto* in = static_cast<const char*>(audio.data());
    for (py::ssize_t i = 0; i < length; ++i) {
        out[i] = *reinterpret_cast<const float*>(in + i * stride);
    }
}

py::array_t<float> copy_audio(py::handle audio) {
    py::array array = checked_audio(audio);
    py::array_t<float> copy(array.shape(0));
    copy_samples(array, copy.mutable_data());
    return copy;
}

}  // namespace zav::python
