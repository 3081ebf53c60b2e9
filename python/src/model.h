#pragma once

#include <pybind11/pybind11.h>

#include "python/src/borrow_flag.h"
#include "sdk/model.h"

namespace zav::python {

// The Python Model: one core model handle, immutable once loaded.
struct PyModel {
    explicit PyModel(sdk::Model loaded) : model(std::move(loaded)) {}
    sdk::Model model;
    BorrowFlag flag;
};

void register_model(pybind11::module_& m);

}  // namespace zav::python
