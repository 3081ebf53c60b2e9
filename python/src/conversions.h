#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zav::python {

namespace py = pybind11;

// Argument conversion shared by every class. Failures name the argument: "argument 'name': reason".
// Integers: TypeError for non-integers, OverflowError for negative or too large values.
uint32_t to_u32(py::handle value, const char* name);
uint64_t to_u64(py::handle value, const char* name);
// Python float conversion narrowed to 32 bits; TypeError when the object does not convert.
float to_f32(py::handle value, const char* name);
// Only bool is accepted.
bool to_bool(py::handle value, const char* name);
// str or os.PathLike, as UTF-8 with undecodable bytes replaced by U+FFFD; a NUL raises ValueError.
std::string to_path(py::handle value, const char* name);

// Text returned by the core: NUL-terminated UTF-8; a missing or undecodable text reads "unknown".
py::str core_text(const char* text);

}  // namespace zav::python
