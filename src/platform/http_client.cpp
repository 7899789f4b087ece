/*
 * Performs a blocking GET over one libcurl easy handle, walking redirects in its own loop, and
 * encodes the strings that URLs are built from. http_get checks the URL, sets the options that
 * hold for the whole chain, then repeats: wait for the host, prepare the handle, perform, ask the
 * hop for the next URL. The libcurl callbacks share one transfer record with that loop and note
 * there why they cut a transfer. Those notes are read before libcurl's own result code, which
 * shows a cut only as a general error.
 */
#include "platform/http_client.h"

#include "platform/request_hop.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace zelvo::platform {
namespace {

void global_init() {
    static std::once_flag once;
    // Concurrent first requests wait here until one of them has finished the set-up. Otherwise
    // curl_easy_init would run it implicitly, which is not thread-safe with every libcurl build.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The libcurl callbacks get the address of this record as their user pointer. One record serves
// the whole redirect chain: hop and redirected are set anew for each request, while the body and
// the other flags carry over.
struct transfer {
    request_hop* hop = nullptr;  // the request being made
    bool redirected = false;     // its reply's body was cut: the GET goes on
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
    bool body_started = false;
};

// The data is not null-terminated, hence the view with an explicit length. Returning a count other
// than the one received would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<transfer*>(user)->hop->header_line(std::string_view(data, size * count));
    return size * count;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    const std::size_t n = size * count;
    if (t->hop->redirected()) {
        // Lets the loop in http_get tell this deliberate write error from a real one.
        t->redirected = true;
        return 0;  // ends the transfer: a redirect's body is never read
    }
    t->body_started = true;
    // Subtracting avoids the overflow that adding the two sizes could cause, and the first test
    // keeps the subtraction from wrapping. With a cap of 10 and 8 bytes held, a chunk of 2 passes
    // and a chunk of 3 is refused.
    if (t->max_body != 0 && (t->body.size() > t->max_body || n > t->max_body - t->body.size())) {
        t->too_large = true;
        return 0;  // makes libcurl end the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<transfer*>(user);
    // Relaxed order is enough because no other data is read on the strength of the flag. The
    // non-zero return below makes libcurl abort the transfer.
    if (t->cancel && t->cancel->load(std::memory_order_relaxed)) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

// Rounds up: 1500 ms gives (1500 + 999) / 1000 = 2. The floor of 1 matters because libcurl takes a
// low-speed time of 0 as no stall check.
long whole_seconds(std::chrono::milliseconds ms) {
    const auto s = (ms.count() + 999) / 1000;
    return static_cast<long>(std::max<long long>(1, s));
}

// How often a wait for a name lookup looks at the cancel flag, as libcurl's
// progress callback does during a transfer.
constexpr auto cancel_check_interval = std::chrono::milliseconds(100);

// Waits for the host of `hop` to be looked up, until `connected_by` or a
// cancel. None once its addresses are in; else why not, a cancel as
// CURLE_ABORTED_BY_CALLBACK.
std::optional<hop_failure> wait_for_host(request_hop& hop, request_hop::clock::time_point connected_by,
                                         const std::atomic<bool>* cancel) {
    using clock = request_hop::clock;
    const auto started = clock::now();
    // With 250 ms left, the waits end after about 100, 200 and 250 ms. The cancel is tested before
    // the time limit, so it wins when both have come.
    while (!hop.wait_for_lookup(std::min(connected_by, clock::now() + cancel_check_interval))) {
        if (cancel && cancel->load()) return hop_failure{CURLE_ABORTED_BY_CALLBACK, "cancelled"};
        if (clock::now() >= connected_by) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
            // libcurl's words (multi_handle_timeout, lib/multi.c).
            return hop_failure{CURLE_OPERATION_TIMEDOUT,
                               "Resolving timed out after " + std::to_string(waited.count()) + " milliseconds"};
        }
    }
    // A finished lookup may still have failed, so the hop's own verdict is passed on.
    return hop.lookup_failure();
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Taking an unsigned char keeps both table indexes within 0 to 15: byte 0xE9 gives hex[14] and
// hex[9], so "%E9".
void append_escaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

}  // namespace

// The first colon must come before any slash, so "a/b:c" has no scheme. "localhost:80" counts as
// having the scheme "localhost", which http_get then refuses as unsupported.
bool has_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return url.substr(0, colon).find('/') == std::string_view::npos;
}

std::string url_scheme(std::string_view url) {
    if (!has_scheme(url)) return {};
    std::string scheme(url.substr(0, url.find(':')));
    // Changes ASCII letters only, whatever the locale, so "HTTPS" passes the comparison in
    // http_get.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return scheme;
}

std::string form_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // A literal plus falls through to the escape, which keeps it distinct from a blank: "a
        // b+c" becomes "a+b%2Bc".
        if (unreserved(c)) out += ch;
        else if (c == ' ') out += '+';
        else append_escaped(out, c);
    }
    return out;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        // Empty only before the first pair, since even an empty key and value leave a "=" behind.
        if (!out.empty()) out += '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

// The percent sign is escaped too, so text that is already encoded gets encoded twice: "%20"
// becomes "%2520".
std::string path_encode(std::string_view value, bool keep_slash) {
    std::string out;
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) out += ch;
        else append_escaped(out, c);
    }
    return out;
}

http_response http_get(const std::string& url, const http_headers& headers, const http_limits& limits,
                       const std::atomic<bool>* cancel, failed_lookups* failed) {
    http_response response;
    if (!has_scheme(url)) {
        response.error = "unknown url type: " + url;
        return response;
    }
    const std::string scheme = url_scheme(url);
    if (scheme != "http" && scheme != "https") {
        response.error = "unsupported url scheme: " + scheme;
        return response;
    }
    // libcurl takes the URL as a C string and would stop at the NUL, requesting a shorter URL than
    // the one given.
    if (url.find('\0') != std::string::npos) {
        response.error = "URL contains a NUL byte";
        return response;
    }

    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        response.error = "cannot start an HTTP request";
        return response;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, &curl_slist_free_all);
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) {
            response.error = "cannot build request headers";
            return response;
        }
        // After the first header, next is the same list head that header_list already holds.
        // Calling reset without release would free the list still in use. When the append fails,
        // the old list stays owned and is freed on return.
        header_list.release();
        header_list.reset(next);
    }

    transfer t;
    t.max_body = limits.max_body;
    t.cancel = cancel;
    char errbuf[CURL_ERROR_SIZE] = {};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A stall: less than one byte a second for the whole read time-out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds(limits.read_timeout));
    // Refuses a body whose announced length is over the cap before it is read; on_data counts the
    // bytes for replies that announce none.
    if (limits.max_body != 0)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
    // libcurl keeps the pointer without copying the list, so header_list must live until the last
    // perform.
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Without this libcurl never calls on_progress, and a cancel would go unseen during a
    // transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    // One request after another, as long as each reply sends the GET on.
    using clock = request_hop::clock;
    const bool has_deadline = limits.total_timeout.count() > 0;
    const auto deadline = has_deadline ? clock::now() + limits.total_timeout : clock::time_point::max();
    CURLcode rc = CURLE_OK;
    std::optional<hop_failure> failure;
    std::string hop_url = url;
    for (long followed = 0;; ++followed) {
        request_hop hop(hop_url, failed);
        t.hop = &hop;
        // Each hop gets a fresh connect limit, cut short by the overall deadline. With 15 s to
        // connect and 20 s in total, a hop starting at 12 s has 8 s.
        const auto connected_by = std::min(clock::now() + limits.connect_timeout, deadline);
        failure = wait_for_host(hop, connected_by, cancel);
        if (failure) {
            t.cancelled = failure->code == CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        hop.prepare(h, connected_by);
        // libcurl counts this time-out per transfer, so the time left is worked out again for each
        // hop.
        if (has_deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds_until(deadline));
        t.redirected = false;
        errbuf[0] = '\0';
        rc = curl_easy_perform(h);
        // A redirect goes on when it ended normally or when on_data cut its body; any other error
        // ends the chain, as does a final reply.
        if (t.cancelled || !hop.redirected() || (rc != CURLE_OK && !t.redirected)) break;
        auto next = hop.next_url(followed, limits.max_redirects);
        if (auto* stop = std::get_if<hop_failure>(&next)) {
            failure = std::move(*stop);
            break;
        }
        hop_url = std::get<std::string>(std::move(next));
    }
    // The hop it pointed to was destroyed on leaving the loop body.
    t.hop = nullptr;

    long status = 0;
    // Describes the last request performed. If the lookup for a later hop failed, this is still
    // the status of the redirect that led there.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.final_url = effective;

    // The order matters: rc may hold the write error that on_data provoked, even one from an
    // earlier redirect, so the specific reasons are tested first.
    if (t.cancelled) {
        response.error = "cancelled";
    } else if (failure) {
        response.error = failure->message;
    } else if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        response.error = "response body larger than " + std::to_string(limits.max_body) + " bytes";
    } else if (rc == CURLE_OUT_OF_MEMORY && !t.body_started) {
        // libcurl (before 8.6) reports a header line over its 100 KiB limit
        // as a lack of memory, with no message.
        response.error = "a header line of the reply is too long";
    } else if (rc != CURLE_OK) {
        response.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    } else if (status < 200 || status > 299) {
        // The body received with such a status is dropped; only the branch below hands one over.
        response.error = "HTTP status " + std::to_string(status);
    } else {
        response.ok = true;
        response.body = std::move(t.body);
    }
    return response;
}

}  // namespace zelvo::platform
