#include "model-downloader/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "model-downloader/checksum.h"
#include "model-downloader/download_error.h"
#include "model-downloader/file_descriptor.h"
#include "model-downloader/freshness.h"
#include "model-downloader/http_client.h"
#include "model-downloader/temporary_file.h"

namespace zav::downloader {
namespace {

namespace fs = std::filesystem;

// The last manifest this process obtained, with the server it came from: a manifest of one server never
// answers for another after ZAV_MODEL_BASE_URL changes. The lock is held for a whole fetch, network
// included, so fetches run one at a time and a second caller finds the first one's result.
struct ManifestSlot {
    std::mutex lock;
    std::string base_url;
    SharedManifest manifest;
};

ManifestSlot& manifest_slot() {
    // Never destroyed: a download may still run on another thread while the process exits.
    static ManifestSlot* slot = new ManifestSlot;
    return *slot;
}

uint64_t now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// The cache file's record, or nullopt when it is missing, unreadable or malformed.
std::optional<CachedManifest> read_cache_file(const fs::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;  // a directory under that name, for one
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return parse_cached_manifest(text);
}

// Failing to keep the cache only costs a fetch next time, so every failure here is silent.
void store_cache_file(const fs::path& path, const CachedManifest& record, bool no_store) {
    if (no_store) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return;
    }
    try {
        TemporaryFile temporary = TemporaryFile::write_next_to(path, serialize_cached_manifest(record));
        static_cast<void>(temporary.replace(path));
    } catch (const DownloadError&) {
    }
}

bool file_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// checksum_matches for a final check whose read error must not replace the error being reported.
bool matches_quietly(const fs::path& path, std::string_view checksum) {
    try {
        return file_exists(path) && checksum_matches(path, checksum);
    } catch (const DownloadError&) {
        return false;
    }
}

// The manifest's filename names a file inside the download directory and nothing else: no separators,
// not "." or "..", so a hostile or broken manifest cannot write elsewhere.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

ModelMetadata lookup_with_revalidation(const DownloaderSettings& settings, const fs::path& download_dir,
                                       std::string_view model_id, unsigned version,
                                       SharedManifest& manifest) {
    try {
        return lookup_model(manifest->manifest, model_id, version);
    } catch (const DownloadError&) {
        // The model or version may have been published after the manifest was cached.
        manifest = fetch_manifest(settings, download_dir, manifest);
        return lookup_model(manifest->manifest, model_id, version);
    }
}

}  // namespace

SharedManifest fetch_manifest(const DownloaderSettings& settings, const fs::path& download_dir,
                              const SharedManifest& stale) {
    const uint64_t now = now_seconds();
    ManifestSlot& slot = manifest_slot();
    const std::lock_guard<std::mutex> hold(slot.lock);

    const SharedManifest current = slot.base_url == settings.base_url ? slot.manifest : nullptr;
    if (!stale) {
        if (current && is_fresh(*current, now)) return current;
    } else if (current && current != stale && current->fetched_at >= now) {
        return current;  // another caller revalidated while this one waited for the lock
    }

    const fs::path cache_path = download_dir / kManifestCacheName;
    const std::optional<CachedManifest> cached = read_cache_file(cache_path);
    auto publish = [&](CachedManifest record) {
        slot.base_url = settings.base_url;
        slot.manifest = std::make_shared<const CachedManifest>(std::move(record));
        return slot.manifest;
    };
    if (!stale && cached && is_fresh(*cached, now)) return publish(*cached);

    std::vector<std::string> headers;
    if (cached && cached->etag) headers.push_back("if-none-match: " + *cached->etag);
    HttpResponse response;
    try {
        response = http_get(settings.base_url + "manifest.json", headers, settings.http);
    } catch (const HttpError& e) {
        throw manifest_download_error(e.what());
    }

    CachedManifest record;
    if (response.status == 304) {
        if (!cached)
            throw manifest_download_error("Server reported the manifest unchanged without being asked");
        record.manifest = cached->manifest;
        record.etag = response.header("etag");
        if (!record.etag) record.etag = cached->etag;
    } else {
        record.manifest = parse_manifest(response.body);
        record.etag = response.header("etag");
    }
    const Freshness freshness =
        freshness_from_headers(response.header_values("cache-control"), response.header("age"));
    record.fetched_at = now;
    record.max_age = freshness.max_age;
    store_cache_file(cache_path, record, freshness.no_store);
    return publish(std::move(record));
}

fs::path fetch_model_file(const DownloaderSettings& settings, const ModelMetadata& entry,
                          const fs::path& download_dir) {
    if (!is_plain_file_name(entry.filename)) {
        throw file_download_error("the manifest names the file `" + entry.filename +
                                  "`, which is not a plain file name");
    }
    const fs::path target = download_dir / entry.filename;
    if (file_exists(target) && checksum_matches(target, entry.checksum)) return target;

    HttpResponse response;
    try {
        response = http_get(settings.base_url + entry.file, {}, settings.http);
    } catch (const HttpError& e) {
        throw file_download_error(e.what());
    }

    // From here on the temporary file is removed on every way out except the rename.
    TemporaryFile temporary = TemporaryFile::write_next_to(target, response.body);
    if (!checksum_matches(temporary.path(), entry.checksum)) throw checksum_error();
    // Another writer may have placed a valid file meanwhile; it is kept rather than replaced.
    if (file_exists(target) && checksum_matches(target, entry.checksum)) return target;
    if (const std::error_code error = temporary.replace(target)) {
        if (matches_quietly(target, entry.checksum)) return target;
        throw file_system_error(error.message());
    }
    return target;
}

fs::path download(const DownloaderSettings& settings, std::string_view model_id, unsigned version,
                  const fs::path& download_dir) {
    std::error_code created;
    fs::create_directories(download_dir, created);
    if (created) throw file_system_error(created.message());

    SharedManifest manifest = fetch_manifest(settings, download_dir, nullptr);
    const ModelMetadata entry = lookup_with_revalidation(settings, download_dir, model_id, version, manifest);
    try {
        return fetch_model_file(settings, entry, download_dir);
    } catch (const DownloadError& first_failure) {
        // One retry, and only when a revalidated manifest describes a different file.
        std::optional<ModelMetadata> renewed;
        try {
            const SharedManifest refreshed = fetch_manifest(settings, download_dir, manifest);
            renewed = lookup_model(refreshed->manifest, model_id, version);
        } catch (const DownloadError&) {
        }
        if (!renewed || *renewed == entry) throw;
        return fetch_model_file(settings, *renewed, download_dir);
    }
}

}  // namespace zav::downloader
