// The download side of a network stream: one libcurl transfer on its own
// thread, feeding a bounded byte buffer that the decoder reads from.
//
// Only http and https are fetched (redirects too), certificates are checked,
// the ICY metadata is split off, and every wait, the host-name lookup's
// included (platform/request_hop.h), is bounded by the network time-out
// and, while the stream opens, by the open's deadline. cancel() (or the
// stream's stop) ends the transfer at once, also while it waits.
#pragma once

#include "audio/audio.h"
#include "audio/cancel.h"
#include "audio/icy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::platform {
class request_hop;
}

namespace zelvo::audio::detail {

// True when `url` begins with "http://" or "https://" (any case).
bool is_http_url(std::string_view url);

// Parses a decimal number without sign into [0, max]; none on anything else.
std::optional<std::size_t> parse_size(std::string_view text, std::size_t max);

// `reference` (absolute, or relative as in a playlist) resolved against the
// http or https URL `base`; empty when the result is no http or https URL.
std::string resolve_url(const std::string& base, const std::string& reference);

struct transfer_options {
    // Connect time-out, and the longest silence of a running transfer.
    std::chrono::milliseconds timeout{10000};
    // The stream's stop and open deadline, shared by all its transfers.
    std::shared_ptr<transfer_control> control;
    // A larger body fails the transfer (bad_format); 0: no cap.
    std::size_t max_body = 0;
    // Only the bytes from `range_first` to `range_end` (exclusive) of the
    // body are asked for, when range_end > 0.
    std::uint64_t range_first = 0;
    std::uint64_t range_end = 0;
};

class net_reader {
public:
    using meta_callback = std::function<void(std::string block)>;

    // Starts the transfer. `on_meta` is called on the download thread for
    // every ICY metadata block.
    net_reader(const std::string& url, transfer_options options, meta_callback on_meta = {});
    ~net_reader();

    net_reader(const net_reader&) = delete;
    net_reader& operator=(const net_reader&) = delete;

    // Waits until the server's reply headers are in (ok) or the transfer
    // failed (its error).
    error_code wait_headers();

    // The reply's status and header lines when the status line was an ICY
    // one; none otherwise. Valid after wait_headers().
    std::optional<std::vector<std::string>> icy_lines() const;

    // The URL that answered, after redirects, and its status. Valid after wait_headers().
    std::string effective_url() const;
    int status() const;
    // The redirects followed to get there. Valid after wait_headers().
    int redirects() const;

    // Reads up to `size` body bytes, waiting for at least one. Returns the
    // count, 0 at the end of the body, -1 after a failure or cancel().
    long read(unsigned char* out, std::size_t size);

    // The error that ended the transfer (ok for a clean end or while running).
    error_code failure() const;

    // Ends the transfer and wakes every waiter; returns at once.
    void cancel();

private:
    struct transfer;
    void run(std::string url);
    // Waits for the host of `hop` to be looked up, until `connected_by` and
    // within the open's deadline, or until cancel().
    error_code look_up(platform::request_hop& hop, std::chrono::steady_clock::time_point connected_by);
    // Runs one request's transfer on `multi` (a CURLM) until it ends.
    error_code perform(transfer& t, void* multi);
    void finish(error_code code);

    transfer_options options_;
    meta_callback on_meta_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;  // body bytes not read yet, from read_pos_
    std::size_t read_pos_ = 0;
    bool headers_done_ = false;
    bool headers_ok_ = false;
    bool ended_ = false;
    error_code failure_ = error_code::ok;
    std::optional<std::vector<std::string>> icy_lines_;
    std::string effective_url_;
    int status_ = 0;
    int redirects_ = 0;

    std::atomic<bool> cancelled_{false};
    std::atomic<void*> multi_{nullptr};  // for waking the transfer loop
    std::mutex wake_mutex_;
    platform::request_hop* looking_up_ = nullptr;  // guarded by wake_mutex_
    std::optional<cancel_subscription> stop_subscription_;
    std::thread thread_;
};

}  // namespace zelvo::audio::detail
