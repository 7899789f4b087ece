// A small HTTP client over libcurl: one GET at a time per call, http and
// https only (redirects included), certificate checks on, bounded waits, a
// cap on the body size and cancellation from another thread. Also the URL
// encoders that the directory requests are built with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::platform {

class failed_lookups;

struct http_limits {
    // Longest wait for the connection (name lookup, TCP and TLS).
    std::chrono::milliseconds connect_timeout{15000};
    // Longest time without a single byte arriving once connected.
    std::chrono::milliseconds read_timeout{15000};
    // Deadline for the whole transfer; zero means none.
    std::chrono::milliseconds total_timeout{0};
    // Largest body accepted; a larger one fails the request. Zero means no cap.
    std::size_t max_body = 0;
    // Redirects followed before the request fails.
    long max_redirects = 10;
};

using http_headers = std::vector<std::pair<std::string, std::string>>;

struct http_response {
    bool ok = false;      // a complete body with a final status of 200-299
    long status = 0;      // final HTTP status, 0 when none was received
    std::string body;     // raw bytes as received (nothing is decompressed)
    std::string error;    // what went wrong when !ok
    std::string final_url;
};

// Performs a GET of `url` with the given extra headers. Never throws for
// network trouble; the outcome is in the response. A URL without a scheme,
// or with a scheme other than http/https, fails without a request. Setting
// `*cancel` from another thread makes a running request end soon after with
// the error "cancelled", also while it waits for its host's name lookup
// (platform/request_hop.h), which the connect time-out bounds as well.
// With `failed`, the GET is one of a play's requests: a host whose lookup
// failed earlier in the play fails the GET at once (request_hop.h).
http_response http_get(const std::string& url, const http_headers& headers = {}, const http_limits& limits = {},
                       const std::atomic<bool>* cancel = nullptr, failed_lookups* failed = nullptr);

// True when `url` begins with a scheme: one or more characters other than
// "/" and ":", followed by ":".
bool has_scheme(std::string_view url);
// The scheme of `url` in lower case, or "" when it has none.
std::string url_scheme(std::string_view url);

// Form encoding of one value: UTF-8 bytes, a blank becomes "+", ASCII
// letters, digits and "-._~" stay, every other byte is "%XX".
std::string form_encode(std::string_view value);
// "k1=v1&k2=v2" with keys and values form-encoded, in the given order.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& params);
// Percent-encoding for a path: ASCII letters, digits and "-._~" stay, "/"
// too when `keep_slash`, every other byte (a blank included) is "%XX".
std::string path_encode(std::string_view value, bool keep_slash = true);

}  // namespace zelvo::platform
