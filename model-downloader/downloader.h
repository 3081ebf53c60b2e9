#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "model-downloader/manifest.h"
#include "model-downloader/settings.h"

namespace zav::downloader {

// The name of the manifest cache inside a download directory.
inline constexpr const char* kManifestCacheName = ".manifest-cache.json";

using SharedManifest = std::shared_ptr<const CachedManifest>;

// Ensures the model `model_id` at format `version` is in `download_dir` with the manifest's checksum and
// returns its path. Creates the directory, looks the identifier up in the manifest (revalidating once when
// it is missing), fetches the file unless a matching copy exists, and retries the file once when a
// revalidated manifest names a different file. Throws DownloadError.
std::filesystem::path download(const DownloaderSettings& settings, std::string_view model_id,
                               unsigned version, const std::filesystem::path& download_dir);

// The manifest of settings.base_url: the process-wide copy or the directory's cache file while fresh,
// otherwise fetched (revalidated with the cached entity tag). Passing `stale`, a manifest the caller found
// wanting, forces a revalidation unless another caller has refreshed the manifest since this call began.
// Fetches of one process run one at a time. Throws the manifest-download or manifest-parse DownloadError.
SharedManifest fetch_manifest(const DownloaderSettings& settings, const std::filesystem::path& download_dir,
                              const SharedManifest& stale);

// Places the entry's file in `download_dir` under its `filename` unless a file with the right checksum is
// already there, and returns its path. The file appears under its final name only complete and verified.
std::filesystem::path fetch_model_file(const DownloaderSettings& settings, const ModelMetadata& entry,
                                       const std::filesystem::path& download_dir);

}  // namespace zav::downloader
