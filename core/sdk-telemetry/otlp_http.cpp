/*
 * Serialises OTLP metric requests and posts them with libcurl. encode_request picks protocol
 * buffers or JSON, then optionally gzips the result. OtlpHttpClient::create sets libcurl up once
 * per process, then configures one easy handle with the URL, headers and fixed options, which
 * every post reuses alongside one multi handle. post runs that easy handle through the multi
 * interface in a loop that waits at most kCancelPollMs per turn, so a cancel flag set by another
 * thread is seen between waits.
 */
#include "core/sdk-telemetry/otlp_http.h"

#include <curl/curl.h>
#include <google/protobuf/util/json_util.h>
#include <zlib.h>

#include <mutex>
#include <utility>

namespace zav::telemetry {

namespace {

// How often a transfer in progress looks at its cancel flag.
constexpr int kCancelPollMs = 20;

// These deleters let unique_ptr own the curl handles and the header list, so every early return
// from create frees whatever was built so far.
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// call_once makes the global init run once, without races, across threads, and the stored outcome
// makes every later create fail the same way if it failed.
bool global_init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// The collector's response body is not used.
size_t discard(char*, size_t size, size_t count, void*) {
    // Reporting every byte as consumed matters, because libcurl aborts a transfer whose write
    // callback returns less.
    return size * count;
}

}  // namespace

// Owns the reused easy and multi handles, the header list the easy handle points to through
// CURLOPT_HTTPHEADER (libcurl does not copy that list), and the endpoint text.
struct OtlpHttpClient::Handles {
    std::unique_ptr<CURL, CurlEasyDeleter> easy;
    std::unique_ptr<CURLM, CurlMultiDeleter> multi;
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    std::string endpoint;
};

std::string gzip(const std::string& data) {
    z_stream stream{};
    // 15 window bits + 16 selects the gzip wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // The buffer is sized by deflateBound, so one deflate call with Z_FINISH has room for the
    // whole output in a single pass.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // total_out trims the bound-sized buffer down to the bytes actually written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : std::string();
}

std::string encode_request(const otlp::ExportMetricsServiceRequest& request,
                           const ExporterSettings& settings) {
    std::string body;
    if (settings.protocol == OtlpProtocol::HttpJson) {
        google::protobuf::util::JsonPrintOptions options;
        // OTLP's JSON mapping writes enumerations as numbers.
        options.always_print_enums_as_ints = true;
        // Any serialisation failure here or below gives an empty body, and so does a gzip failure.
        if (!google::protobuf::util::MessageToJsonString(request, &body, options).ok()) return {};
    } else if (!request.SerializeToString(&body)) {
        return {};
    }
    // Compression is applied after either encoding, so a JSON body can be gzipped too.
    return settings.gzip ? gzip(body) : body;
}

std::unique_ptr<OtlpHttpClient> OtlpHttpClient::create(const ExporterSettings& settings) {
    if (!global_init()) return nullptr;
    auto handles = std::make_unique<Handles>();
    handles->easy.reset(curl_easy_init());
    handles->multi.reset(curl_multi_init());
    if (!handles->easy || !handles->multi) return nullptr;
    handles->endpoint = settings.endpoint;

    const bool json = settings.protocol == OtlpProtocol::HttpJson;
    // Once an append fails the list is null and every later append is skipped, so the single check
    // after the loop catches any failure.
    curl_slist* list = curl_slist_append(
        nullptr, json ? "Content-Type: application/json" : "Content-Type: application/x-protobuf");
    if (list && settings.gzip) list = curl_slist_append(list, "Content-Encoding: gzip");
    for (const auto& [key, value] : settings.headers) {
        if (list) list = curl_slist_append(list, (key + ": " + value).c_str());
    }
    if (!list) return nullptr;
    handles->headers.reset(list);

    CURL* easy = handles->easy.get();
    // Options set here stay on the easy handle for every post, and post changes only the body, its
    // size and the timeout.
    curl_easy_setopt(easy, CURLOPT_URL, handles->endpoint.c_str());
    // The endpoint comes from the environment: only plain and TLS HTTP, never another scheme.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles->headers.get());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    // Background threads must not receive SIGALRM or SIGPIPE on the application's behalf.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "zav-sdk");
    return std::unique_ptr<OtlpHttpClient>(new OtlpHttpClient(std::move(handles)));
}

OtlpHttpClient::OtlpHttpClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

OtlpHttpClient::~OtlpHttpClient() = default;

// The easy handle is attached to the multi handle for this one transfer and detached before
// returning, so each post starts with it free.
bool OtlpHttpClient::post(const std::string& body, std::chrono::milliseconds timeout,
                          const std::atomic<bool>& cancel) {
    CURL* easy = handles_->easy.get();
    CURLM* multi = handles_->multi.get();
    // CURLOPT_POSTFIELDS does not copy the data, so body must stay alive until the transfer ends;
    // it does, because post removes the handle before returning.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // CURLOPT_TIMEOUT_MS bounds the whole transfer, and a timeout ends with a non-OK result and
    // false.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;

    // The multi interface lets the transfer be abandoned between polls when the instance goes away.
    bool done = false;
    // This value holds only until a CURLMSG_DONE message arrives; if none arrives, done stays
    // false and post returns false anyway.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    // The flag is checked once per turn; with a 20 ms poll, a cancel is noticed after at most
    // about one poll plus one perform call.
    while (!done && !cancel.load(std::memory_order_acquire)) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        // All queued messages are drained, and because only this easy handle is attached, a DONE
        // message carries its result.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        // The wait is skipped once the transfer is done, so a finished post returns without an
        // extra 20 ms.
        if (!done && curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) break;
    }
    // Removing the handle on every path stops a cancelled transfer and leaves the handle ready for
    // the next post.
    curl_multi_remove_handle(multi, easy);
    if (!done || result != CURLE_OK) return false;
    long status = 0;
    // The status is read only when the transfer itself succeeded; 1xx, 3xx, 4xx, 5xx and a missing
    // status (0) all count as failure.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

}  // namespace zav::telemetry
