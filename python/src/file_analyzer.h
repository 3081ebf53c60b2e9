#pragma once

#include <pybind11/pybind11.h>

namespace zav::python {

// Registers FileAnalyzer (after AnalysisResult, whose objects it returns).
void register_file_analyzer(pybind11::module_& m);

}  // namespace zav::python
