/*
 * Converts Python arguments into the fixed-width C++ values the core takes, and core text back
 * into Python str. Every failure goes through raise, which sets a Python exception whose text
 * starts with the argument's name and throws error_already_set, so pybind11 passes it to the
 * caller unchanged. Each error branch clears the pending error first so the new one replaces it.
 * Both integer widths share one range check, with the limit passed in by the width-specific
 * wrapper.
 */
#include "python/src/conversions.h"

#include <cstring>
#include <limits>
#include <string>

namespace zav::python {
namespace {

[[noreturn]] void raise(PyObject* type, const char* name, const std::string& reason) {
    PyErr_Format(type, "argument '%s': %s", name, reason.c_str());
    throw py::error_already_set();
}

std::string type_name(py::handle value) {
    return Py_TYPE(value.ptr())->tp_name;
}

// The sign is read first because PyLong_AsUnsignedLongLong raises on negatives, and overflow < 0
// also catches negatives below the long long range. The unsigned read then covers 0..2^64-1. For
// example, -1 gives as_signed -1, so as_unsigned stays 0 and the check raises. 2**64 sets overflow
// to 1, PyLong_AsUnsignedLongLong leaves an error pending, and PyErr_Occurred catches it.
uint64_t to_unsigned(py::handle value, const char* name, uint64_t max) {
    // __index__ accepts Python and NumPy integers but not floats or strings.
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        raise(PyExc_TypeError, name, "'" + type_name(value) + "' object cannot be interpreted as an integer");
    }
    // Owning the index object releases it on every path, including the throw from raise below.
    py::object owned = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    const long long as_signed = PyLong_AsLongLongAndOverflow(owned.ptr(), &overflow);
    const unsigned long long as_unsigned =
        overflow < 0 || (overflow == 0 && as_signed < 0) ? 0 : PyLong_AsUnsignedLongLong(owned.ptr());
    if (overflow < 0 || (overflow == 0 && as_signed < 0) || PyErr_Occurred() || as_unsigned > max) {
        PyErr_Clear();
        // The message says what was given and what fits, e.g. "-1 is outside 0..4294967295".
        raise(PyExc_OverflowError, name,
              py::str(owned).cast<std::string>() + " is outside 0.." + std::to_string(max));
    }
    return as_unsigned;
}

}  // namespace

uint32_t to_u32(py::handle value, const char* name) {
    // The narrowing is lossless because to_unsigned has already bounded the value by the uint32
    // maximum.
    return static_cast<uint32_t>(to_unsigned(value, name, std::numeric_limits<uint32_t>::max()));
}

uint64_t to_u64(py::handle value, const char* name) {
    return to_unsigned(value, name, std::numeric_limits<uint64_t>::max());
}

float to_f32(py::handle value, const char* name) {
    // -1.0 is also a valid result, so only -1.0 together with a pending error marks a failed
    // conversion.
    const double converted = PyFloat_AsDouble(value.ptr());
    if (converted == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_TypeError, name, "must be real number, not " + type_name(value));
    }
    return static_cast<float>(converted);
}

bool to_bool(py::handle value, const char* name) {
    // Only the two bool singletons pass, so 0 and 1 are rejected, and identity with Py_True is
    // enough to read the value.
    if (!PyBool_Check(value.ptr())) raise(PyExc_TypeError, name, "must be bool, not " + type_name(value));
    return value.ptr() == Py_True;
}

std::string to_path(py::handle value, const char* name) {
    PyObject* fs_path = PyOS_FSPath(value.ptr());
    if (!fs_path) {
        PyErr_Clear();
        raise(PyExc_TypeError, name, "expected str or os.PathLike object, not " + type_name(value));
    }
    py::object path = py::reinterpret_steal<py::object>(fs_path);
    // Back to the file system's bytes (undoing surrogateescape), then to text with U+FFFD.
    py::object raw = py::module_::import("os").attr("fsencode")(path);
    py::object text = raw.attr("decode")("utf-8", "replace");
    std::string utf8 = text.cast<std::string>();
    // A NUL byte survives both fsencode and the UTF-8 decode, so it is rejected here explicitly.
    if (utf8.find('\0') != std::string::npos) raise(PyExc_ValueError, name, "embedded null character");
    return utf8;
}

// A null pointer and invalid UTF-8 both give "unknown" instead of raising, so a bad core string
// never turns a getter into an exception.
py::str core_text(const char* text) {
    if (!text) return py::str("unknown");
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
    if (!decoded) {
        PyErr_Clear();
        return py::str("unknown");
    }
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace zav::python
