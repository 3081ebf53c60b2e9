#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zav::downloader {

// One model file as the manifest describes it.
struct ModelMetadata {
    std::string file;      // path of the file below the server's base URL
    std::string filename;  // name under which it is stored in the download directory
    std::string checksum;  // SHA-256 of the file, hexadecimal in either case

    bool operator==(const ModelMetadata&) const = default;
};

// Keys are compared as exact byte strings, hence plain std::string maps.
template <class T>
using ByteKeyMap = std::map<std::string, T, std::less<>>;

// One model identifier: its files per format version key ("v7").
struct ModelEntry {
    ByteKeyMap<ModelMetadata> versions;
};

// The server's manifest.json: model identifier -> entry.
struct Manifest {
    ByteKeyMap<ModelEntry> models;
};

// A manifest with what is known about its freshness; the content of `.manifest-cache.json`.
struct CachedManifest {
    uint64_t fetched_at = 0;  // seconds since the epoch of the fetch or revalidation
    uint64_t max_age = 0;     // seconds after fetched_at during which it counts as fresh
    std::optional<std::string> etag;
    Manifest manifest;
};

// Parses manifest.json. Unknown fields are ignored; a missing field or a field of the wrong JSON type
// fails. Throws the manifest-parse DownloadError.
Manifest parse_manifest(std::string_view json_text);

// Parses a cache file; nullopt for anything that is not a complete, well-typed record.
std::optional<CachedManifest> parse_cached_manifest(std::string_view json_text);

// The cache file's text: keys fetched_at, max_age, etag, manifest in that order, and inside the manifest
// models, versions, file, filename, checksum.
std::string serialize_cached_manifest(const CachedManifest& cached);

// Fresh at `now`: fetched no later than now and less than max_age seconds ago.
bool is_fresh(const CachedManifest& cached, uint64_t now);

// The manifest's key for a model format version: "v" followed by the version in decimal.
std::string version_key(unsigned version);

// The entry for `model_id` at `version`; throws the model-not-found or version-missing DownloadError.
const ModelMetadata& lookup_model(const Manifest& manifest, std::string_view model_id, unsigned version);

}  // namespace zav::downloader
