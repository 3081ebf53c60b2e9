/*
 * Builds and runs guarded HTTP GET requests with libcurl. A URL is parsed once by libcurl's own
 * URL parser, checked by refusal_of against the https-or-loopback-http rule, and that same parsed
 * handle is then given to the easy handle. http_get connects collect_body and collect_header to
 * libcurl's callbacks to fill an HttpResponse. It can also add extra trusted roots through a
 * TLS-context callback. Every refusal, setup failure, transport error or status of 400 and above
 * becomes an HttpError, and curl_ready must succeed before any easy handle is made.
 */
#include "model-downloader/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace zav::downloader {
namespace {

// These deleters let a std::unique_ptr own each libcurl allocation, so every early return and
// throw below releases it.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// libcurl's global state is set up once per process, before the first handle.
bool curl_ready() {
    // A function-local static is initialised once, even when several threads call it first at the
    // same time. A failed initialisation is remembered, so every later call returns false without
    // retrying.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Only ASCII letters are lowered, whatever the locale. All other bytes, including UTF-8 bytes,
// pass through unchanged.
std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

std::string_view trim(std::string_view text) {
    // Only spaces, tabs, CR and LF are stripped from the ends, which removes the CRLF that ends
    // each header line.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Only literal addresses qualify: inet_pton rejects names, so a host such as "localhost" is not
// loopback here.
bool is_loopback_host(std::string host) {
    // libcurl reports an IPv6 host with its brackets, as in "[::1]". The brackets are removed
    // before inet_pton, and only ::1 then passes IN6_IS_ADDR_LOOPBACK.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address;
        host = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, host.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address;
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Parses with libcurl's own parser, so the host checked is the host contacted.
std::unique_ptr<CURLU, UrlDeleter> parse_url(const std::string& url, std::string& scheme, std::string& host) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    // Returns nullptr when libcurl cannot parse the URL or cannot report its scheme or host;
    // callers treat nullptr as an invalid URL.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
    char* raw_scheme = nullptr;
    char* raw_host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) return nullptr;
    // Each returned string is owned at once by a CurlString, so it is freed with curl_free even
    // when the next step returns early.
    CurlString scheme_text(raw_scheme);
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) return nullptr;
    CurlString host_text(raw_host);
    scheme = lower_ascii(scheme_text.get());
    host = host_text.get();
    return parsed;
}

// The parse result is checked first, because scheme and host are left unset when parsing fails.
std::optional<std::string> refusal_of(const std::string& url, const std::string& scheme,
                                      const std::string& host, bool parsed) {
    if (!parsed) return "`" + url + "` is not a valid URL";
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && is_loopback_host(host)) return std::nullopt;
    return "refusing `" + url + "`: only https:// URLs, or http:// to a loopback address, are allowed";
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    // Returning the full byte count tells libcurl the chunk was consumed; any other value makes it
    // abort the transfer.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    const std::string_view line(data, size * count);
    // A status line starts another response (after a redirect or an interim 1xx): keep only the last.
    if (line.starts_with("HTTP/")) {
        headers->clear();
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        // Lines without a colon, such as the blank line ending each header block, are skipped.
        // "Content-Type: text/plain\r\n" is stored as "content-type" with value "text/plain".
        headers->emplace_back(lower_ascii(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

// The extra CA bundle handed to the TLS-context callback, which notes whether loading it failed.
struct ExtraRoots {
    // This holds a reference to the settings' path rather than a copy, so an ExtraRoots must not
    // outlive its HttpSettings.
    const std::string& path;
    // The callback sets this so http_get can name the unreadable bundle instead of giving
    // libcurl's generic error.
    bool failed = false;
};

// Adds the roots of the extra CA bundle to those libcurl has already loaded into the TLS context.
CURLcode add_extra_roots(CURL*, void* ssl_context, void* user) {
    auto* roots = static_cast<ExtraRoots*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (X509_STORE_load_file(store, roots->path.c_str()) == 1) return CURLE_OK;
    roots->failed = true;
    // Returning an error makes libcurl abandon the handshake, so the request fails rather than
    // going on with only the default roots.
    return CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
    std::vector<std::string> values;
    // Names are compared byte for byte, and stored names are lower-case, so a mixed-case `name`
    // never matches.
    for (const auto& [key, value] : headers) {
        if (key == name) values.push_back(value);
    }
    return values;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The first match in received order wins, and later duplicates are ignored.
        if (key == name) return value;
    }
    return std::nullopt;
}

const std::string& user_agent() {
    static const std::string value = std::string("zav-sdk/") + ZAV_SDK_VERSION + " (Linux; x86_64)";
    return value;
}

std::optional<std::string> url_refusal(std::string_view url) {
    std::string scheme, host;
    const std::string text(url);
    // Only whether parsing succeeded matters here; the parsed handle is released at once.
    const bool parsed = parse_url(text, scheme, host) != nullptr;
    return refusal_of(text, scheme, host, parsed);
}

HttpResponse http_get(const std::string& url, const std::vector<std::string>& extra_headers,
                      const HttpSettings& settings) {
    std::string scheme, host;
    std::unique_ptr<CURLU, UrlDeleter> parsed = parse_url(url, scheme, host);
    // The refusal is thrown before libcurl is initialised or any handle exists, so a refused URL
    // causes no network activity.
    if (auto refusal = refusal_of(url, scheme, host, parsed != nullptr)) throw HttpError(*refusal);
    if (!curl_ready()) throw HttpError("the HTTP client failed to initialise");
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw HttpError("the HTTP client failed to initialise");

    std::unique_ptr<curl_slist, HeaderListDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (!extended) throw HttpError("out of memory for request headers");
        // curl_slist_append returns the list head, which is the new node only on the first call.
        // Owning that first result gives the whole list one owner, and after a failed append the
        // list built so far is still freed.
        if (!header_list) header_list.reset(extended);  // later appends keep the same head
    };
    add_header("user-agent: " + user_agent());
    for (const std::string& line : extra_headers) add_header(line);

    HttpResponse response;
    // The buffer is zero-filled so that error_text[0] shows whether libcurl wrote a message during
    // the transfer.
    char error_text[CURL_ERROR_SIZE] = {};
    // The options below fetch the checked CURLU handle and permit plain http only when the checked
    // scheme was http. They follow at most five redirects, to https only, verify the certificate
    // and host name, and fail on statuses of 400 and above.
    CURL* h = easy.get();
    CURLcode setup = CURLE_OK;
    // After the first failing option, the remaining ones are skipped and setup keeps that first
    // error for the throw below.
    auto set = [&](CURLoption option, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_CURLU, parsed.get());
    set(CURLOPT_PROTOCOLS_STR, scheme == "http" ? "http,https" : "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_seconds);
    // Fewer than one byte per second over the whole stall time: the server has stopped sending.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, settings.stall_timeout_seconds);
    set(CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: callers run on many threads
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_HTTPHEADER, header_list.get());
    set(CURLOPT_WRITEFUNCTION, collect_body);
    set(CURLOPT_WRITEDATA, &response.body);
    set(CURLOPT_HEADERFUNCTION, collect_header);
    set(CURLOPT_HEADERDATA, &response.headers);
    // This is declared outside the if so it lives until curl_easy_perform, which is when the TLS
    // callback reads it.
    ExtraRoots extra_roots{settings.extra_ca_bundle};
    if (!settings.extra_ca_bundle.empty()) {
        set(CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
        set(CURLOPT_SSL_CTX_DATA, &extra_roots);
    }
    if (setup != CURLE_OK) throw HttpError(curl_easy_strerror(setup));

    const CURLcode result = curl_easy_perform(h);
    // Checked before `result`: the callback's failure also fails the transfer, and this message
    // names the bundle path instead of libcurl's generic CA-file text.
    if (extra_roots.failed) {
        throw HttpError("cannot read extra CA certificates from `" + settings.extra_ca_bundle + "`");
    }
    // libcurl's detailed message is preferred; curl_easy_strerror gives only the generic text for
    // the code.
    if (result != CURLE_OK) throw HttpError(error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
    // Reached only after success, which with CURLOPT_FAILONERROR means the final status is below
    // 400.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace zav::downloader
