/*
 * Binds OtelConfig, the per-instance telemetry settings, to Python, and turns it into the core's
 * ZavOtelConfig record. The Python constructor and each attribute setter convert their value with
 * to_bool, to_u32 or to_session_id, and session_text reverses the session encoding on read.
 * to_otel_config hands out a pointer into the Python object, and otel_record builds a record whose
 * session_id points into that same struct, so the object must outlive the record.
 */
#include "python/src/otel_config.h"

#include <cstdio>
#include <utility>

#include "python/src/attributes.h"
#include "python/src/conversions.h"
#include "python/src/docs.h"
#include "python/src/errors.h"

namespace zav::python {

namespace py = pybind11;

namespace {

// None means no session. Encoding with 'surrogatepass' lets lone surrogates through instead of
// raising, and session_text decodes with the same handler, so such text reads back unchanged.
std::optional<std::string> to_session_id(py::handle value) {
    if (value.is_none()) return std::nullopt;
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "argument 'session_id': expected str or None, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::str>(value)
        .attr("encode")("utf-8", "surrogatepass")
        .cast<std::string>();
}

py::object session_text(const std::optional<std::string>& session_id) {
    if (!session_id) return py::none();
    return py::bytes(*session_id).attr("decode")("utf-8", "surrogatepass");
}

// The text in double quotes with backslash escapes, as "Some(...)" shows it.
std::string quoted(const std::string& utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        // Compared as unsigned so that bytes of multi-byte UTF-8 characters, 0x80 and above, are
        // never taken for control bytes; they are copied unchanged and the characters pass through
        // whole.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

// Returns a pointer into the Python object's own storage, not a copy: it is valid only while
// `value` is alive, and later setter calls on that object show through it.
const OtelConfig* to_otel_config(py::handle value) {
    if (value.is_none()) return nullptr;
    if (!py::isinstance<OtelConfig>(value)) {
        PyErr_Format(PyExc_TypeError, "argument 'otel_config': expected OtelConfig or None, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return &value.cast<const OtelConfig&>();
}

std::optional<ZavOtelConfig> otel_record(const OtelConfig* config) {
    if (!config) return std::nullopt;
    // c_str() ends the text at the first NUL, so an identifier containing one would reach the core
    // shortened; it is rejected with an internal status instead.
    if (config->session_id && config->session_id->find('\0') != std::string::npos)
        raise_status(ZAV_STATUS_INTERNAL);
    // The record borrows session_id's buffer; enable is passed as 0 or 1.
    return ZavOtelConfig{
        .enable = static_cast<uint8_t>(config->enable ? 1 : 0),
        .session_id = config->session_id ? config->session_id->c_str() : nullptr,
        .export_interval_ms = config->export_interval_ms,
    };
}

void register_otel_config(py::module_& m) {
    py::class_<OtelConfig> cls(m, "OtelConfig",
                               doc("OtelConfig(enable, session_id=None, export_interval_ms=0)",
                                   "OpenTelemetry configuration for a Processor or Vad."));
    // Arguments arrive as plain objects and are converted here, each conversion given the
    // argument's name for its error.
    cls.def(py::init([](py::object enable, py::object session_id, py::object export_interval_ms) {
                return OtelConfig{to_bool(enable, "enable"), to_session_id(session_id),
                                  to_u32(export_interval_ms, "export_interval_ms")};
            }),
            py::arg("enable"), py::arg("session_id") = py::none(), py::arg("export_interval_ms") = 0,
            doc("__init__($self, enable, session_id=None, export_interval_ms=0)",
                "Stores the settings; they take effect for instances created with them."));
    add_attribute(
        cls, "enable", [](const OtelConfig& c) { return c.enable; },
        [](OtelConfig& c, py::object v) { c.enable = to_bool(v, "enable"); },
        "Whether to enable OpenTelemetry telemetry. Overrides the ZAV_SDK_OTEL_ENABLE environment variable.");
    add_attribute(
        cls, "session_id", [](const OtelConfig& c) { return session_text(c.session_id); },
        [](OtelConfig& c, py::object v) { c.session_id = to_session_id(v); },
        "Optional session ID for telemetry. If None, a random session ID is generated.");
    add_attribute(
        cls, "export_interval_ms", [](const OtelConfig& c) { return c.export_interval_ms; },
        [](OtelConfig& c, py::object v) { c.export_interval_ms = to_u32(v, "export_interval_ms"); },
        "OpenTelemetry metric export interval in milliseconds.\n\nSet to 0 to use the SDK default of 60,000 "
        "ms.");
    // Booleans are written in lowercase and the session as Some("...") or None: enable True,
    // session ab and interval 0 give OtelConfig(enable=true, session_id=Some("ab"),
    // export_interval_ms=0).
    cls.def("__repr__", [](const OtelConfig& c) {
        return "OtelConfig(enable=" + std::string(c.enable ? "true" : "false") + ", session_id=" +
               (c.session_id ? "Some(" + quoted(*c.session_id) + ")" : std::string("None")) +
               ", export_interval_ms=" + std::to_string(c.export_interval_ms) + ")";
    });
}

}  // namespace zav::python
