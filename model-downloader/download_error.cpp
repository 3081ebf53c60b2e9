/*
 * Builds each DownloadError with its kind and its full user-facing text. Most builders join a
 * fixed prefix to a caller's reason through one helper. The model and version errors instead wrap
 * the identifier in backticks, and the checksum error carries no reason at all.
 */
#include "model-downloader/download_error.h"

#include <system_error>

namespace zav::downloader {
namespace {

// The prefix is copied into an owned string before the reason is appended, since both arguments
// are only views.
DownloadError make(DownloadErrorKind kind, std::string_view prefix, std::string_view reason) {
    std::string text(prefix);
    text += reason;
    return DownloadError(kind, std::move(text));
}

}  // namespace

DownloadError file_system_error(std::string_view os_text) {
    return make(DownloadErrorKind::FileSystem, "I/O error: ", os_text);
}

DownloadError file_system_error(int error_number) {
    // The errno value is turned into text through the generic category. ENOENT, for example,
    // yields "I/O error: No such file or directory", which is what the checksum tests expect.
    return file_system_error(std::error_code(error_number, std::generic_category()).message());
}

DownloadError manifest_download_error(std::string_view reason) {
    return make(DownloadErrorKind::ManifestDownload, "Failed to download manifest: ", reason);
}

DownloadError manifest_parse_error(std::string_view reason) {
    return make(DownloadErrorKind::ManifestParse, "Failed to parse manifest: ", reason);
}

DownloadError model_not_found_error(std::string_view model_id) {
    std::string text = "Model `";
    text += model_id;
    text += "` not found in manifest";
    return DownloadError(DownloadErrorKind::ModelNotFound, std::move(text));
}

DownloadError version_missing_error(std::string_view model_id, unsigned version) {
    std::string text = "Model `";
    text += model_id;
    text += "` missing compatible version v" + std::to_string(version);
    return DownloadError(DownloadErrorKind::VersionMissing, std::move(text));
}

DownloadError file_download_error(std::string_view reason) {
    return make(DownloadErrorKind::FileDownload, "Failed to download model file: ", reason);
}

DownloadError checksum_error() {
    return DownloadError(DownloadErrorKind::Checksum, "Checksum mismatch for downloaded model");
}

}  // namespace zav::downloader
