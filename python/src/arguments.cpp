/*
 * Converts Python arguments to the binding's types. On a mismatch it raises TypeError naming the
 * argument, the expected type and the actual type's name.
 */
#include "python/src/arguments.h"

namespace zav::python {

namespace py = pybind11;

namespace {

[[noreturn]] void wrong_type(const char* name, const char* expected, py::handle value) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, not %s", name, expected,
                 Py_TYPE(value.ptr())->tp_name);
    // PyErr_Format has set the Python error; error_already_set carries it through the C++ stack to
    // pybind11, which restores it for Python.
    throw py::error_already_set();
}

}  // namespace

PyModel& to_model(py::handle value) {
    if (!py::isinstance<PyModel>(value)) wrong_type("model", "Model", value);
    return value.cast<PyModel&>();
}

ProcessorConfig& to_config(py::handle value, const char* name) {
    if (!py::isinstance<ProcessorConfig>(value)) wrong_type(name, "ProcessorConfig", value);
    return value.cast<ProcessorConfig&>();
}

void warn_parameter_alias() {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, "parameter() is deprecated, use get_parameter() instead", 1) <
        0) {
        throw py::error_already_set();
    }
}

}  // namespace zav::python
