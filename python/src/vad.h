#pragma once

#include <pybind11/pybind11.h>

#include "python/src/borrow_flag.h"
#include "sdk/vad.h"

namespace zav::python {

// The Python VadContext (made by Vad.get_context and VadAsync.get_context).
struct PyVadContext {
    explicit PyVadContext(sdk::VadContext context) : context(std::move(context)) {}
    sdk::VadContext context;
    BorrowFlag flag;
};

// Registers VadParameter, VadContext and Vad, in that order.
void register_vad(pybind11::module_& m);

}  // namespace zav::python
