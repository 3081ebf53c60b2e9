#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zav::downloader {

// The ways a model download can fail. Each kind shows as its own fixed prefix plus a reason.
enum class DownloadErrorKind {
    FileSystem,        // "I/O error: " + the operating system's text
    ManifestDownload,  // "Failed to download manifest: " + the HTTP client's text or a fixed reason
    ManifestParse,     // "Failed to parse manifest: " + the JSON reader's text
    ModelNotFound,     // "Model `ID` not found in manifest"
    VersionMissing,    // "Model `ID` missing compatible version vN"
    FileDownload,      // "Failed to download model file: " + the HTTP client's text
    Checksum,          // "Checksum mismatch for downloaded model"
};

// A failed download: its kind and the complete text shown to the user.
class DownloadError : public std::exception {
  public:
    DownloadError(DownloadErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    DownloadErrorKind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    DownloadErrorKind kind_;
    std::string text_;
};

// Builders of every error, so each text is spelled in one place.
DownloadError file_system_error(std::string_view os_text);
// From an errno value: "I/O error: " + the system's text for it.
DownloadError file_system_error(int error_number);
DownloadError manifest_download_error(std::string_view reason);
DownloadError manifest_parse_error(std::string_view reason);
DownloadError model_not_found_error(std::string_view model_id);
DownloadError version_missing_error(std::string_view model_id, unsigned version);
DownloadError file_download_error(std::string_view reason);
DownloadError checksum_error();

}  // namespace zav::downloader
