#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "include/zav_sdk.h"

namespace zav::python {

namespace py = pybind11;

// Creates the module's exception classes and the translator from core statuses to them.
// Must run before any class is registered: their methods may raise these exceptions.
void register_errors(py::module_& m);

// Raises the exception that `status` maps to (the caller has checked it is non-zero).
[[noreturn]] void raise_status(ZavStatus status);

// Raises ModelDownloadError with the downloader's text as its details.
[[noreturn]] void raise_download_error(const std::string& details);

}  // namespace zav::python
