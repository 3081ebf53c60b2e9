#pragma once

#include <string>

#include "model-downloader/http_client.h"

namespace zav::downloader {

// Where models come from when ZAV_MODEL_BASE_URL is not set.
inline constexpr const char* kDefaultBaseUrl = "https://models.zav-sdk.invalid/";
// Long enough for a slow TLS handshake over a poor link; a dead host fails after this.
inline constexpr long kConnectTimeoutSeconds = 15;
// A transfer that receives no byte for this long fails, unless ZAV_MODEL_STALL_TIMEOUT says otherwise.
inline constexpr long kDefaultStallTimeoutSeconds = 30;

// Everything a download needs to know about the artifact server.
struct DownloaderSettings {
    std::string base_url;  // always ends with '/': manifest.json and the files' paths are appended
    HttpSettings http;
};

// Settings from the environment, read on every download so a process can switch servers:
//   ZAV_MODEL_BASE_URL       artifact server (default kDefaultBaseUrl); a missing final '/' is added
//   ZAV_MODEL_CA_BUNDLE      PEM file of extra trusted roots, for private servers
//   ZAV_MODEL_STALL_TIMEOUT  seconds without a received byte before a transfer fails (whole seconds >= 1)
// Empty variables count as unset, as does a stall time-out that is not a whole number of at least 1.
DownloaderSettings settings_from_environment();

}  // namespace zav::downloader
