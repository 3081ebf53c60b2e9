#pragma once

namespace zav::python {

// Builds a docstring whose first line is `signature` and that also carries CPython's text-signature
// header, so inspect.signature works on the builtin while __doc__ still starts with the signature.
// The returned text lives until the interpreter exits (pybind11 keeps only the pointer).
const char* doc(const char* signature, const char* text);

}  // namespace zav::python
