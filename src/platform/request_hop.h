// One request of a libcurl GET of ours, for a GET that must never wait for a
// host-name lookup longer than it chooses to.
//
// libcurl 7.88 looks a name up on a thread of its own and, when a transfer
// ends while that lookup runs, joins the thread (Curl_resolver_kill,
// lib/asyn-thread.c): a stop or a time-out would wait for the system's
// resolver, however long it takes. So libcurl looks up no name of ours:
// each request's host is looked up through the lookups and kept answers
// that the process shares (host_lookup.h), with a wait that the caller
// bounds and cancels, and its addresses are handed to libcurl
// (CURLOPT_RESOLVE); the name stays in the URL, for the Host header and TLS
// (SNI, the certificate check). Nor does libcurl follow redirects, which
// would look up each new host itself: the GET follows them here, request by
// request, by libcurl's own rules (Curl_follow, lib/transfer.c), and a
// redirect's body is never read.
#pragma once

#include "platform/failed_lookups.h"
#include "platform/host_lookup.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelvo::platform {

// Why a GET ended outside libcurl's transfers, in libcurl's terms, so that
// each client reports it as it reports libcurl's own failures.
struct hop_failure {
    CURLcode code = CURLE_OK;
    std::string message;  // in the words of libcurl's error buffer
};

// What is left until `deadline` as a libcurl time-out in milliseconds: at
// least 1 (0 would mean libcurl's default).
long milliseconds_until(std::chrono::steady_clock::time_point deadline);

class request_hop {
public:
    using clock = std::chrono::steady_clock;

    // Starts looking up the host that a transfer of `url` connects to. None
    // is needed where libcurl answers without a lookup (an IP address,
    // "localhost") or refuses the URL, nor where it connects to a proxy
    // (then it looks up only the proxy's name, and prepare() keeps a stop
    // from waiting for that lookup). With `failed`, the request is one of a
    // play's: a host whose lookup failed earlier in the play is not looked
    // up again (its lookup is over at once, without addresses), and a
    // failure of this lookup is noted there. `failed` must outlive the
    // request.
    explicit request_hop(std::string url, failed_lookups* failed = nullptr);
    ~request_hop();
    request_hop(const request_hop&) = delete;
    request_hop& operator=(const request_hop&) = delete;

    const std::string& url() const { return url_; }

    // Waits until the host's lookup is over (at once when none is needed),
    // `deadline` passes or cancel_lookup() is called; true when it is over.
    bool wait_for_lookup(clock::time_point deadline);
    // Ends wait_for_lookup() at once, now and from now on; any thread.
    void cancel_lookup();
    // Once the lookup is over: why the host has no address, if it has none.
    std::optional<hop_failure> lookup_failure() const;

    // Sets this request on `easy`: its URL and its host's addresses, the
    // connect time-out left until `connected_by` (it counts the lookup, as
    // libcurl's does), no redirect followed by libcurl, and no wait, when
    // the transfer ends, for a lookup that libcurl still makes itself
    // (CURLOPT_QUICK_EXIT).
    void prepare(CURL* easy, clock::time_point connected_by);

    // Feeds one header line of the reply (each line the header callback gets).
    void header_line(std::string_view line);
    // Whether the reply sends the GET on to another URL: its body is unwanted.
    bool redirected() const { return !location_.empty(); }
    // The URL the reply sends the GET on to, after `followed` redirects of
    // at most `max_redirects`; or why it goes no further.
    std::variant<std::string, hop_failure> next_url(long followed, long max_redirects) const;

private:
    std::string url_;
    std::string host_;  // as libcurl looks it up
    int port_ = 0;
    failed_lookups* failed_ = nullptr;
    bool failed_before_ = false;  // in this play: no lookup is made
    std::unique_ptr<host_lookup> lookup_;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> addresses_{nullptr, &curl_slist_free_all};
    long status_ = 0;       // of the latest reply
    std::string location_;  // its redirect target, as sent
};

}  // namespace zelvo::platform
