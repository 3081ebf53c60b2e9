// The zav_sdk extension module: registers exceptions first (every later registration may raise
// them), then the functions and classes in the order users see them in __all__.

#include <pybind11/pybind11.h>

#include <array>

#include "include/zav_sdk.h"
#include "python/src/analyzer.h"
#include "python/src/audio.h"
#include "python/src/conversions.h"
#include "python/src/docs.h"
#include "python/src/errors.h"
#include "python/src/file_analyzer.h"
#include "python/src/model.h"
#include "python/src/model_download.h"
#include "python/src/otel_config.h"
#include "python/src/processor.h"
#include "python/src/processor_async.h"
#include "python/src/runtime.h"
#include "python/src/vad.h"
#include "python/src/vad_async.h"

namespace py = pybind11;

namespace {

// Public names in the order of __all__. Names whose classes this build does not contain are skipped.
constexpr std::array kPublicNames{
    "get_sdk_version",
    "get_compatible_model_version",
    "analyzer_pair",
    "Model",
    "OtelConfig",
    "ProcessorContext",
    "ProcessorConfig",
    "ProcessorParameter",
    "Processor",
    "ProcessorAsync",
    "VadParameter",
    "VadContext",
    "Vad",
    "VadAsync",
    "AnalysisResult",
    "Collector",
    "Analyzer",
    "FileAnalyzer",
    "ParameterOutOfRangeError",
    "NotInitializedError",
    "AudioConfigUnsupportedError",
    "AudioConfigMismatchError",
    "InternalError",
    "ParameterFixedError",
    "ModelInvalidError",
    "ModelVersionUnsupportedError",
    "ModelTypeUnsupportedError",
    "FilePathInvalidError",
    "FileSystemError",
    "ModelDataUnalignedError",
    "ModelDownloadError",
    "UnknownError",
};

void register_functions(py::module_& m) {
    m.def(
        "get_sdk_version", [] { return zav::python::core_text(zav_get_sdk_version()); },
        zav::python::doc("get_sdk_version()", "Returns the version of the core library."));
    m.def(
        "get_compatible_model_version", [] { return zav_get_compatible_model_version(); },
        zav::python::doc("get_compatible_model_version()",
                         "Returns the model file version this build reads."));
}

}  // namespace

PYBIND11_MODULE(zav_sdk, m) {
    // Docstrings carry their own signature lines (see docs.h).
    py::options options;
    options.disable_function_signatures();

    m.doc() = "Real-time speech enhancement, voice activity detection and speech-quality analysis.";
    // The asynchronous runtime comes first: when it cannot be built the import fails before anything
    // is registered.
    zav::python::install_runtime(m);
    // The NumPy C API every audio argument goes through.
    zav::python::import_numpy();
    zav::python::register_errors(m);
    register_functions(m);
    zav::python::register_model(m);
    zav::python::register_otel_config(m);
    zav::python::register_model_download(m);
    zav::python::register_processor(m);
    zav::python::register_processor_async(m);
    zav::python::register_vad(m);
    zav::python::register_vad_async(m);
    zav::python::register_analyzer(m);
    zav::python::register_file_analyzer(m);

    py::list all;
    for (const char* name : kPublicNames) {
        if (py::hasattr(m, name)) all.append(name);
    }
    m.attr("__all__") = all;
}
