/*
 * Converts manifest and cache-file JSON to and from the Manifest structures. read_manifest walks a
 * parsed document level by level with the require_ helpers and throws a ShapeError naming the
 * backticked path to the faulty value. parse_manifest turns that, and JSON syntax errors, into
 * DownloadErrors, while parse_cached_manifest turns any fault into nullopt. Writing uses
 * ordered_json so keys come out in insertion order, and lookup_model finds a model and its
 * "v"-prefixed version key by exact bytes.
 */
#include "model-downloader/manifest.h"

#include <nlohmann/json.hpp>

#include "model-downloader/download_error.h"

namespace zav::downloader {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A structural fault found while reading a parsed document; `where` is the path to the value.
struct ShapeError {
    // This holds the complete message, path included; parse_manifest passes it on unchanged.
    std::string text;
};

// Path segments are joined with a dot, each in backticks. child_path("`models`", "m") gives
// "`models`.`m`", and an empty `where` gives just "`m`".
std::string child_path(const std::string& where, std::string_view key) {
    std::string path = where;
    if (!path.empty()) path += '.';
    path += '`';
    path += key;
    path += '`';
    return path;
}

const json& require_object(const json& value, const std::string& where) {
    // The empty path marks the document root and is shown as "top level".
    if (!value.is_object()) {
        throw ShapeError{"invalid type at " + (where.empty() ? std::string("top level") : where) +
                         ": expected an object, found " + value.type_name()};
    }
    return value;
}

// `object` must already have been checked to be an object. A missing field is reported at the
// containing path, not at the field's own path.
const json& require_field(const json& object, const char* name, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end()) {
        throw ShapeError{"missing field `" + std::string(name) + "` at " +
                         (where.empty() ? std::string("top level") : where)};
    }
    return *it;
}

std::string require_string(const json& object, const char* name, const std::string& where) {
    const json& value = require_field(object, name, where);
    // Null is a wrong type here, not an absent field: "checksum": null yields "expected a string,
    // found null".
    if (!value.is_string()) {
        throw ShapeError{"invalid type at " + child_path(where, name) + ": expected a string, found " +
                         value.type_name()};
    }
    return value.get<std::string>();
}

ModelMetadata read_metadata(const json& value, const std::string& where) {
    require_object(value, where);
    // A braced initialiser evaluates its elements left to right, so when several fields are
    // missing the error names file first, then filename, then checksum.
    return ModelMetadata{require_string(value, "file", where), require_string(value, "filename", where),
                         require_string(value, "checksum", where)};
}

Manifest read_manifest(const json& document) {
    require_object(document, "");
    // Each level is type-checked before its fields are read, so {"models": []} reports the type of
    // `models` rather than a missing field below it.
    const json& models = require_object(require_field(document, "models", ""), "`models`");
    Manifest manifest;
    // Keys of a parsed nlohmann::json object are unique, so neither this emplace nor the inner one
    // meets an existing key.
    for (const auto& [model_id, model] : models.items()) {
        const std::string model_path = child_path("`models`", model_id);
        require_object(model, model_path);
        const std::string versions_path = child_path(model_path, "versions");
        const json& versions = require_object(require_field(model, "versions", model_path), versions_path);
        ModelEntry entry;
        for (const auto& [key, metadata] : versions.items()) {
            entry.versions.emplace(key, read_metadata(metadata, child_path(versions_path, key)));
        }
        manifest.models.emplace(model_id, std::move(entry));
    }
    return manifest;
}

ordered_json write_manifest(const Manifest& manifest) {
    // Models and versions are written in the byte order of the std::map keys. Each file object
    // keeps the fixed order file, filename, checksum because ordered_json preserves insertion
    // order.
    ordered_json models = ordered_json::object();
    for (const auto& [model_id, entry] : manifest.models) {
        ordered_json versions = ordered_json::object();
        for (const auto& [key, metadata] : entry.versions) {
            ordered_json file;
            file["file"] = metadata.file;
            file["filename"] = metadata.filename;
            file["checksum"] = metadata.checksum;
            versions[key] = std::move(file);
        }
        ordered_json model;
        model["versions"] = std::move(versions);
        models[model_id] = std::move(model);
    }
    ordered_json document;
    document["models"] = std::move(models);
    return document;
}

}  // namespace

Manifest parse_manifest(std::string_view json_text) {
    json document;
    try {
        document = json::parse(json_text);
    } catch (const json::exception& e) {
        // Syntax errors keep the library's message, which begins "[json.exception.parse_error.",
        // while shape errors carry the ShapeError path message.
        throw manifest_parse_error(e.what());
    }
    try {
        return read_manifest(document);
    } catch (const ShapeError& e) {
        throw manifest_parse_error(e.text);
    }
}

std::optional<CachedManifest> parse_cached_manifest(std::string_view json_text) {
    // With exceptions off, a parse failure yields a discarded value, which is not an object, so
    // the next check rejects it.
    const json document = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;  // also the result of a parse failure
    const auto fetched_at = document.find("fetched_at");
    const auto max_age = document.find("max_age");
    const auto etag = document.find("etag");
    const auto manifest = document.find("manifest");
    // The library stores non-negative integers as unsigned, so -1, 1.5 and "1" all fail these
    // checks.
    if (fetched_at == document.end() || !fetched_at->is_number_unsigned()) return std::nullopt;
    if (max_age == document.end() || !max_age->is_number_unsigned()) return std::nullopt;
    // The etag key must be present; a null value means no entity tag and leaves cached.etag empty.
    if (etag == document.end() || !(etag->is_string() || etag->is_null())) return std::nullopt;
    if (manifest == document.end()) return std::nullopt;
    CachedManifest cached;
    cached.fetched_at = fetched_at->get<uint64_t>();
    cached.max_age = max_age->get<uint64_t>();
    if (etag->is_string()) cached.etag = etag->get<std::string>();
    // A shape fault anywhere inside the manifest makes the whole record count as absent.
    try {
        cached.manifest = read_manifest(*manifest);
    } catch (const ShapeError&) {
        return std::nullopt;
    }
    return cached;
}

std::string serialize_cached_manifest(const CachedManifest& cached) {
    ordered_json document;
    document["fetched_at"] = cached.fetched_at;
    document["max_age"] = cached.max_age;
    document["etag"] = cached.etag ? ordered_json(*cached.etag) : ordered_json(nullptr);
    document["manifest"] = write_manifest(cached.manifest);
    // An entity tag is raw header bytes and need not be UTF-8; such bytes are written as U+FFFD, which
    // at worst makes the next revalidation a full fetch.
    return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool is_fresh(const CachedManifest& cached, uint64_t now) {
    // Checking fetched_at <= now first keeps the unsigned subtraction from wrapping. With
    // fetched_at 100 and max_age 10, the record is fresh at 109 (9 < 10) and stale at 110, and
    // max_age 0 is never fresh.
    return cached.fetched_at <= now && now - cached.fetched_at < cached.max_age;
}

std::string version_key(unsigned version) {
    return "v" + std::to_string(version);
}

const ModelMetadata& lookup_model(const Manifest& manifest, std::string_view model_id, unsigned version) {
    // The transparent std::less<> comparator lets a string_view be looked up without building a
    // std::string.
    const auto model = manifest.models.find(model_id);
    if (model == manifest.models.end()) throw model_not_found_error(model_id);
    // Only an exact key matches: version 7 looks for "v7", never "V7" or "v07".
    const auto entry = model->second.versions.find(version_key(version));
    if (entry == model->second.versions.end()) throw version_missing_error(model_id, version);
    return entry->second;
}

}  // namespace zav::downloader
