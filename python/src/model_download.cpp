/*
 * Adds the static method Model.download: it turns the Python arguments into a UTF-8 identifier and
 * a directory path, reads the downloader settings from the environment, and asks the downloader
 * for the model file matching the version the core library accepts. The download runs with the
 * interpreter lock released. A DownloadError is caught inside that block and only turned into a
 * Python exception once the lock is held again. The path of the file is returned as a str.
 */
#include "python/src/model_download.h"

#include <optional>
#include <string>

#include "include/zav_sdk.h"
#include "model-downloader/download_error.h"
#include "model-downloader/downloader.h"
#include "python/src/conversions.h"
#include "python/src/docs.h"
#include "python/src/errors.h"
#include "python/src/model.h"

namespace zav::python {
namespace {

// Accepts str and its subclasses, as isinstance allows, and returns the UTF-8 bytes with their
// exact length, so embedded NUL characters are kept.
std::string to_model_id(py::handle value) {
    if (!py::isinstance<py::str>(value)) {
        throw py::type_error("argument 'model_id': must be str, not " +
                             py::str(value.get_type().attr("__name__")).cast<std::string>());
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) throw py::error_already_set();  // lone surrogates: UnicodeEncodeError
    return std::string(utf8, static_cast<size_t>(size));
}

// Both arguments are converted and the settings read while the lock is still held, because the
// conversions touch Python objects; only plain C++ values cross into the released block.
py::str download(py::handle model_id, py::handle download_dir) {
    const std::string id = to_model_id(model_id);
    const std::string directory = to_path(download_dir, "download_dir");
    const downloader::DownloaderSettings settings = downloader::settings_from_environment();
    const unsigned version = zav_get_compatible_model_version();

    std::string path;
    std::optional<downloader::DownloadError> failure;
    {
        // A download can take minutes: other Python threads (audio ones included) keep running meanwhile.
        py::gil_scoped_release release;
        // The error is copied out rather than raised here, because building a Python exception
        // needs the interpreter lock.
        try {
            path = downloader::download(settings, id, version, directory).native();
        } catch (const downloader::DownloadError& e) {
            failure = e;
        }
    }
    if (failure) raise_download_error(failure->text());
    // Bytes in the native path that are not valid UTF-8 become replacement characters instead of
    // raising.
    PyObject* text = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
    if (!text) throw py::error_already_set();
    // PyUnicode_DecodeUTF8 returns a new reference, so it is stolen rather than borrowed to keep
    // the count balanced.
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

void register_model_download(py::module_& m) {
    // The already registered Model class is fetched from the module and extended in place.
    auto model = py::reinterpret_borrow<py::class_<PyModel>>(m.attr("Model"));
    model.def_static(
        "download", &download, py::arg("model_id"), py::arg("download_dir"),
        doc("download(model_id, download_dir)",
            "Ensures the model with identifier `model_id` is present in `download_dir` and returns "
            "the full path of the model file.\n\n"
            "Looks the identifier up in the artifact server's manifest (cached in memory and in "
            "`download_dir`), downloads the file unless a copy with the right SHA-256 is already "
            "there, and verifies it. Blocks, with network I/O; other Python threads keep running. "
            "The server is ZAV_MODEL_BASE_URL (https://, or http:// to a loopback address). "
            "Failures raise ModelDownloadError."));
}

}  // namespace zav::python
