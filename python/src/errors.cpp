/*
 * Defines the module's exception classes by running Python source in a fresh namespace, then
 * publishes each class as a module attribute. raise_status looks a core status up in kStatusRows,
 * fetches the class by name from the module, sets the Python error and throws error_already_set. A
 * status absent from the table becomes UnknownError carrying its numeric code. The translator
 * registered with pybind11 sends every sdk::StatusError escaping a bound call through the same
 * path. register_errors must run before any raise, since exception_class reads g_module, which it
 * sets.
 */
#include "python/src/errors.h"

#include <pybind11/eval.h>

#include <array>

#include "sdk/error.h"

namespace zav::python {
namespace {

// The exception classes are plain Python classes deriving directly from Exception; defining them in
// Python keeps their constructors, read-only attributes and pickling exactly as users expect.
constexpr const char* kExceptionSource = R"PY(
def _require_str(name, value):
    if not isinstance(value, str):
        raise TypeError(f"argument '{name}': must be str, not {type(value).__name__}")

def _require_i32(name, value):
    if not isinstance(value, int):
        raise TypeError(f"argument '{name}': '{type(value).__name__}' object cannot be interpreted as an integer")
    if not -2**31 <= value < 2**31:
        raise OverflowError(f"argument '{name}': value does not fit a signed 32-bit integer")

def _attribute(index, doc):
    return property(lambda self: self.args[index], doc=doc)

def _message_error(name, doc):
    def __init__(self, message):
        _require_str("message", message)
        Exception.__init__(self, message)
    return type(name, (Exception,), {
        "__init__": __init__,
        "__doc__": f"{name}(message)\n\n{doc}",
        "__module__": "zav_sdk",
        "message": _attribute(0, "The error message."),
    })

def _download_error():
    def __init__(self, message, details):
        _require_str("message", message)
        _require_str("details", details)
        Exception.__init__(self, message, details)
    return type("ModelDownloadError", (Exception,), {
        "__init__": __init__,
        "__doc__": "ModelDownloadError(message, details)\n\nModel download error occurred.",
        "__module__": "zav_sdk",
        "message": _attribute(0, "The error message."),
        "details": _attribute(1, "The downloader's description of the failure."),
    })

def _unknown_error():
    def __init__(self, message, error_code):
        _require_str("message", message)
        _require_i32("error_code", error_code)
        Exception.__init__(self, message, error_code)
    return type("UnknownError", (Exception,), {
        "__init__": __init__,
        "__doc__": "UnknownError(message, error_code)\n\nUnknown error code encountered.",
        "__module__": "zav_sdk",
        "message": _attribute(0, "The error message."),
        "error_code": _attribute(1, "The status code the core returned."),
    })

errors = [
    _message_error("ParameterOutOfRangeError",
        "Parameter value is outside the acceptable range. Check documentation for valid values."),
    _message_error("NotInitializedError",
        "Handle must be initialized before this operation. Call `Processor.initialize`, `Vad.initialize`, "
        "or `Collector.initialize` first."),
    _message_error("AudioConfigUnsupportedError",
        "Audio configuration (sample_rate, block_size) is not supported by the model."),
    _message_error("AudioConfigMismatchError",
        "Audio configuration differs from the one provided during initialization."),
    _message_error("InternalError", "Internal error occurred. Contact support."),
    _message_error("ParameterFixedError",
        "The requested parameter is read-only for this model type and cannot be modified.\n\n"
        "Deprecated: This error is no longer raised by the SDK."),
    _message_error("ModelInvalidError", "The model file is invalid or corrupted. Verify the file is correct."),
    _message_error("ModelVersionUnsupportedError",
        "The model file version is not compatible with this SDK version."),
    _message_error("ModelTypeUnsupportedError", "The model type is not supported by this operation."),
    _message_error("FilePathInvalidError", "The file path is invalid."),
    _message_error("FileSystemError",
        "The model file cannot be opened due to a filesystem error. Verify that the file exists."),
    _message_error("ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
    _download_error(),
    _unknown_error(),
]
)PY";

// Status -> exception class name and message: the single table every core status goes through.
struct StatusRow {
    // Matched by exact equality. Each status should appear once, since only the first matching row
    // is used.
    ZavStatus status;
    // Module attribute name; it must equal a class __name__ created by kExceptionSource, or the
    // attribute lookup fails.
    const char* exception;
    // Passed as the only constructor argument, so it becomes args[0] and therefore the class's
    // message property.
    const char* message;
};
// The count in the type must grow with each row: extra initialisers fail to compile, while fewer
// leave value-initialised rows with null names. ParameterFixedError, ModelDownloadError and
// UnknownError have no row; the last two are raised by the functions below.
constexpr std::array<StatusRow, 11> kStatusRows{{
    {ZAV_STATUS_PARAMETER_OUT_OF_RANGE, "ParameterOutOfRangeError",
     "Parameter value is outside the acceptable range. Check documentation for valid values."},
    {ZAV_STATUS_NOT_INITIALIZED, "NotInitializedError",
     "Handle must be initialized before calling this operation."},
    {ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED, "AudioConfigUnsupportedError",
     "Audio configuration (sample_rate, block_size) is not supported by the model"},
    {ZAV_STATUS_AUDIO_CONFIG_MISMATCH, "AudioConfigMismatchError",
     "Audio block configuration differs from the one provided during initialization"},
    {ZAV_STATUS_INTERNAL, "InternalError", "Internal error occurred. Contact support."},
    {ZAV_STATUS_MODEL_INVALID, "ModelInvalidError",
     "The model file is invalid or corrupted. Verify the file is correct."},
    {ZAV_STATUS_MODEL_VERSION_UNSUPPORTED, "ModelVersionUnsupportedError",
     "The model file version is not compatible with this SDK version."},
    {ZAV_STATUS_FILE_PATH_INVALID, "FilePathInvalidError", "The file path is invalid."},
    {ZAV_STATUS_FILE_SYSTEM, "FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists."},
    {ZAV_STATUS_MODEL_DATA_UNALIGNED, "ModelDataUnalignedError",
     "The model data is not aligned to 64 bytes."},
    {ZAV_STATUS_MODEL_TYPE_UNSUPPORTED, "ModelTypeUnsupportedError",
     "The model type is not supported by the requested API."},
}};

// The module whose attributes hold the exception classes; set once at import, never released.
py::handle g_module;

// The class is looked up afresh on every raise, so it is whatever the module attribute holds at
// that moment.
py::object exception_class(const char* name) {
    return g_module.attr(name);
}

}  // namespace

void register_errors(py::module_& m) {
    g_module = m;
    py::dict scope;
    // exec needs __builtins__ in its globals for isinstance, type, property and Exception.
    // __name__ makes the helper functions report zav_sdk as their module.
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = "zav_sdk";
    py::exec(kExceptionSource, scope);
    // Each class is published under its own __name__, which is the name kStatusRows and
    // exception_class use.
    for (py::handle cls : scope["errors"]) {
        m.attr(cls.attr("__name__")) = cls;
    }
    // Only sdk::StatusError is caught. Any other exception leaves this translator by the rethrow
    // and goes on to the translators registered before it.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // A null pointer means there is nothing to translate.
            if (p) std::rethrow_exception(p);
        } catch (const sdk::StatusError& e) {
            try {
                raise_status(e.status());
            } catch (py::error_already_set& raised) {
                // raise_status always throws error_already_set. restore makes its Python error
                // current again, which is the state pybind11 expects a translator to leave.
                raised.restore();
            }
        }
    });
}

// Linear search over the rows. A status with no row, such as 999, becomes UnknownError("Unknown
// error code: 999", 999).
void raise_status(ZavStatus status) {
    for (const StatusRow& row : kStatusRows) {
        if (row.status == status) {
            PyErr_SetObject(exception_class(row.exception).ptr(), py::str(row.message).ptr());
            throw py::error_already_set();
        }
    }
    // The int32_t cast keeps the code within the signed 32-bit range that _require_i32 checks, so
    // constructing the error cannot raise.
    py::object error = exception_class("UnknownError")("Unknown error code: " + std::to_string(status),
                                                       static_cast<int32_t>(status));
    // Setting a ready-made instance keeps both constructor arguments. The table rows above pass a
    // bare str, which Python turns into a one-argument instance.
    PyErr_SetObject(exception_class("UnknownError").ptr(), error.ptr());
    throw py::error_already_set();
}

void raise_download_error(const std::string& details) {
    // The details text appears twice: inside the message and as the details attribute. Details
    // "timeout" gives the message "Model download error: timeout".
    py::object error = exception_class("ModelDownloadError")("Model download error: " + details, details);
    PyErr_SetObject(exception_class("ModelDownloadError").ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace zav::python
