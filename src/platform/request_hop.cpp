#include "platform/request_hop.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zelvo::platform {
namespace {

using url_handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `url` as libcurl parses a transfer's URL (parseurlandfillconn,
// lib/url.c); null when it does not parse.
url_handle parse_url(const std::string& url) {
    url_handle parsed(curl_url(), &curl_url_cleanup);
    if (parsed &&
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK)
        parsed.reset();
    return parsed;
}

std::string url_part(CURLU* url, CURLUPart part, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool equals_nocase(std::string_view text, std::string_view other) {
    return text.size() == other.size() && starts_with_nocase(text, other);
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && starts_with_nocase(text.substr(text.size() - suffix.size()), suffix);
}

// Names that libcurl answers without a lookup (Curl_resolv, lib/hostip.c):
// IPv4 and IPv6 addresses (the URL API gives the latter in brackets), and
// "localhost" and the names under it.
bool answered_without_lookup(const std::string& host) {
    in_addr ipv4{};
    return host.starts_with('[') || ::inet_pton(AF_INET, host.c_str(), &ipv4) == 1 ||
           equals_nocase(host, "localhost") || ends_with_nocase(host, ".localhost");
}

// Whether libcurl sends a transfer of `scheme` (lower case) through a proxy
// named in the environment: the first of its variables that is set decides,
// an empty one meaning none (detect_proxy, lib/url.c; "HTTP_PROXY" is never
// read). Hosts that "no_proxy" exempts are not told apart: libcurl looks
// their names up itself too, which prepare() keeps a stop from waiting for.
bool proxied(const std::string& scheme) {
    std::string upper = scheme + "_PROXY";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string names[] = {scheme + "_proxy", scheme == "http" ? std::string() : upper, "all_proxy", "ALL_PROXY"};
    for (const auto& name : names)
        if (!name.empty())
            if (const char* value = std::getenv(name.c_str())) return *value != '\0';
    return false;
}

// The value of a header line as libcurl copies it (Curl_copy_header_value,
// lib/http.c): after the colon and leading white space, up to the line's
// end, trailing white space cut.
std::string header_value(std::string_view line) {
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    value = value.substr(0, std::min(value.find('\r'), value.find('\n')));
    while (!value.empty() && space(value.back())) value.remove_suffix(1);
    return std::string(value);
}

// The status of a status line ("HTTP/1.1 302 Found"); 0 when it has none.
long status_of(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long status = 0;
    for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// libcurl's error for a URL it cannot parse (Curl_uc_to_curlcode, lib/url.c).
CURLcode url_error(CURLUcode code) {
    switch (code) {
        case CURLUE_UNSUPPORTED_SCHEME: return CURLE_UNSUPPORTED_PROTOCOL;
        case CURLUE_OUT_OF_MEMORY: return CURLE_OUT_OF_MEMORY;
        case CURLUE_USER_NOT_ALLOWED: return CURLE_LOGIN_DENIED;
        default: return CURLE_URL_MALFORMAT;
    }
}

}  // namespace

long milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<long>(std::max<long long>(1, left.count()));
}

request_hop::request_hop(std::string url, failed_lookups* failed) : url_(std::move(url)), failed_(failed) {
    const url_handle parsed = parse_url(url_);
    if (!parsed) return;  // libcurl refuses it
    std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
    for (char& c : scheme) c = lower(c);
    if (scheme != "http" && scheme != "https") return;  // refused as well
    std::string host = url_part(parsed.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    const std::string port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (host.empty() || port.empty() || answered_without_lookup(host) || proxied(scheme)) return;
    host_ = std::move(host);
    port_ = std::atoi(port.c_str());  // the URL API allows no more than 65535
    failed_before_ = failed_ && failed_->failed(host_, port_);
    if (!failed_before_) lookup_ = std::make_unique<host_lookup>(host_, port_);
}

request_hop::~request_hop() = default;

bool request_hop::wait_for_lookup(clock::time_point deadline) {
    if (!lookup_) return true;
    if (!lookup_->wait(deadline)) return false;
    if (failed_ && lookup_->addresses().empty()) failed_->add(host_, port_);
    return true;
}

void request_hop::cancel_lookup() {
    if (lookup_) lookup_->cancel();
}

std::optional<hop_failure> request_hop::lookup_failure() const {
    if (!failed_before_ && (!lookup_ || !lookup_->addresses().empty())) return std::nullopt;
    // libcurl's words (Curl_resolver_error, lib/hostip.c).
    return hop_failure{CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: " + host_};
}

void request_hop::prepare(CURL* easy, clock::time_point connected_by) {
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds_until(connected_by));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    addresses_.reset();
    if (lookup_ && !lookup_->addresses().empty()) {
        // "host:port:address,address", IPv6 addresses in brackets
        // (Curl_loadhostpairs, lib/hostip.c).
        std::string entry = host_ + ":" + std::to_string(port_) + ":";
        const char* separator = "";
        for (const auto& address : lookup_->addresses()) {
            entry += separator;
            entry += address.find(':') == std::string::npos ? address : "[" + address + "]";
            separator = ",";
        }
        addresses_.reset(curl_slist_append(nullptr, entry.c_str()));
    }
    curl_easy_setopt(easy, CURLOPT_RESOLVE, addresses_.get());
}

void request_hop::header_line(std::string_view line) {
    // libcurl takes the first Location of a 3xx reply that has a value
    // (Curl_http_header, lib/http.c).
    if (line.starts_with("HTTP/")) {
        status_ = status_of(line);
        location_.clear();
    } else if (status_ >= 300 && status_ < 400 && location_.empty() && starts_with_nocase(line, "Location:")) {
        location_ = header_value(line);
    }
}

std::variant<std::string, hop_failure> request_hop::next_url(long followed, long max_redirects) const {
    if (max_redirects != -1 && followed >= max_redirects) {
        return hop_failure{CURLE_TOO_MANY_REDIRECTS,
                           "Maximum (" + std::to_string(max_redirects) + ") redirects followed"};
    }
    // The target made absolute as libcurl makes a followed one.
    const url_handle next = parse_url(url_);
    CURLUcode code = CURLUE_MALFORMED_INPUT;
    if (next) code = curl_url_set(next.get(), CURLUPART_URL, location_.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    if (code == CURLUE_OK) {
        std::string target = url_part(next.get(), CURLUPART_URL, 0);
        if (!target.empty()) return target;
        code = CURLUE_OUT_OF_MEMORY;
    }
    return hop_failure{url_error(code),
                       std::string("The redirect target URL could not be parsed: ") + curl_url_strerror(code)};
}

}  // namespace zelvo::platform
