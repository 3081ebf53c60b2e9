#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::downloader {

// How requests are made. Certificate verification is always on and is not configurable.
struct HttpSettings {
    std::string extra_ca_bundle;  // PEM file of roots trusted besides the system's; empty for none
    long connect_timeout_seconds = 0;
    long stall_timeout_seconds = 0;  // a transfer that receives no byte for this long fails
};

// A completed response with a status below 400.
struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, trimmed values
    std::string body;

    // Every value of the header `name` (lower case) in the order received.
    std::vector<std::string> header_values(std::string_view name) const;
    // The first value of the header `name` (lower case).
    std::optional<std::string> header(std::string_view name) const;
};

// A request that did not produce a response below 400: the client's description of why.
class HttpError : public std::exception {
  public:
    explicit HttpError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// The user-agent value every request carries: "zav-sdk/VERSION (Linux; x86_64)".
const std::string& user_agent();

// Why `url` may not be fetched, or nullopt when it may: https:// URLs are allowed, http:// only to a
// literal loopback address (127.0.0.0/8 or ::1), everything else is refused.
std::optional<std::string> url_refusal(std::string_view url);

// GET `url` with the user-agent and the given extra header lines ("name: value"). Redirects are followed
// to https:// URLs only. Throws HttpError for a refused URL, a transport failure, a stall, or a status of
// 400 and above.
HttpResponse http_get(const std::string& url, const std::vector<std::string>& extra_headers,
                      const HttpSettings& settings);

}  // namespace zav::downloader
