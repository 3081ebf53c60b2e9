#include "python/src/audio.h"

// The NumPy C API proper: its checks and array creation cost a fraction of the generic wrappers' on a
// call made hundreds of times a second. Only this file uses it, so only this file imports it.
#define PY_ARRAY_UNIQUE_SYMBOL zav_sdk_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace zav::python {

void import_numpy() {
    if (_import_array() < 0) throw py::error_already_set();
}

py::array checked_audio(py::handle audio, const char* name) {
    if (!PyArray_Check(audio.ptr())) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a numpy.ndarray of float32, not %s", name,
                     Py_TYPE(audio.ptr())->tp_name);
        throw py::error_already_set();
    }
    auto* array = reinterpret_cast<PyArrayObject*>(audio.ptr());
    // float32 in the machine's byte order: a byte-swapped float32 array is another dtype.
    if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != NPY_FLOAT32 || !PyArray_ISNOTSWAPPED(array)) {
        const std::string dtype =
            py::str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))).cast<std::string>();
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a one-dimensional float32 array, got %d-D %s",
                     name, PyArray_NDIM(array), dtype.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::array>(audio);
}

void copy_samples(const py::array& audio, float* out) {
    auto* array = reinterpret_cast<PyArrayObject*>(audio.ptr());
    const npy_intp length = PyArray_DIM(array, 0);
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const auto* in = static_cast<const char*>(PyArray_DATA(array));
    if (stride == static_cast<npy_intp>(sizeof(float))) {
        std::memcpy(out, in, static_cast<std::size_t>(length) * sizeof(float));
        return;
    }
    // Byte strides may be negative or any multiple of the item size.
    for (npy_intp i = 0; i < length; ++i) out[i] = *reinterpret_cast<const float*>(in + i * stride);
}

py::array_t<float> copy_audio(py::handle audio) {
    const py::array array = checked_audio(audio);
    npy_intp length = PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.ptr()), 0);
    PyObject* copy = PyArray_SimpleNew(1, &length, NPY_FLOAT32);
    if (copy == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::array_t<float>>(copy);
    copy_samples(array, static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy))));
    return result;
}

}  // namespace zav::python
