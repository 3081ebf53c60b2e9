#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace zav::python {

namespace py = pybind11;

// A member of a parameter enumeration (ProcessorParameter, VadParameter): its value is the core's
// parameter id. Members equal themselves and their integer value, have no ordering and no hash.
template <class Tag>
struct ParameterMember {
    uint32_t id;
    const char* name;
};

// Registers enumeration `class_name` with `members` (name, id) as class attributes; no constructor.
template <class Tag>
py::class_<ParameterMember<Tag>> register_parameter_enum(
    py::module_& m, const char* class_name, const char* docstring,
    std::initializer_list<std::pair<const char*, uint32_t>> members) {
    using Member = ParameterMember<Tag>;
    py::class_<Member> cls(m, class_name, docstring);
    const std::string prefix = std::string(class_name) + ".";
    cls.def("__eq__",
            [](const Member& self, py::object other) -> py::object {
                if (py::isinstance<Member>(other))
                    return py::bool_(other.cast<const Member&>().id == self.id);
                if (PyLong_Check(other.ptr())) return py::bool_(py::int_(self.id).equal(other));
                return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            })
        .def("__ne__",
             [](const Member& self, py::object other) -> py::object {
                 py::object equal = py::cast(self).attr("__eq__")(other);
                 if (equal.is(py::reinterpret_borrow<py::object>(Py_NotImplemented))) return equal;
                 return py::bool_(!equal.cast<bool>());
             })
        .def("__int__", [](const Member& self) { return self.id; })
        .def("__repr__", [prefix](const Member& self) { return prefix + self.name; });
    cls.attr("__hash__") = py::none();
    for (const auto& [name, id] : members) {
        cls.attr(name) = py::cast(Member{id, name});
    }
    return cls;
}

}  // namespace zav::python
