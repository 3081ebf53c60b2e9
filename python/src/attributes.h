/*
 * Builds a Python property from a C++ getter and setter plus a deleter that raises AttributeError.
 * It calls builtins.property directly so that the deleter can be supplied.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zav::python {

// A read/write attribute of `cls` whose deletion raises AttributeError "can't delete attribute".
template <class T, class Getter, class Setter>
void add_attribute(pybind11::class_<T>& cls, const char* name, Getter get, Setter set, const char* doc_text) {
    namespace py = pybind11;
    py::object property = py::module_::import("builtins").attr("property");
    // is_method(cls) makes each function take the instance as its first argument.
    py::cpp_function getter(get, py::is_method(cls));
    py::cpp_function setter(set, py::is_method(cls));
    py::cpp_function deleter(
        [](py::object) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            throw py::error_already_set();
        },
        py::is_method(cls));
    cls.attr(name) = property(getter, setter, deleter, doc_text);
}

}  // namespace zav::python
