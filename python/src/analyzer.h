#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "include/zav_sdk.h"

namespace zav::python {

// The shortest decimal that reads back as the same 32-bit float, never in exponent notation
// ("0.1", "1.0", "0.000001", "nan", "inf").
std::string shortest_f32(float value);

// Wraps the seven scores of one analysis into a new AnalysisResult object.
pybind11::object make_analysis_result(const ZavAnalysisResult& result);

// Registers analyzer_pair, AnalysisResult, Collector and Analyzer.
void register_analyzer(pybind11::module_& m);

}  // namespace zav::python
