// The remote control's request handler: one object serves one request. It
// routes GET and POST requests to the status queries and the commands and
// writes the reply (HTTP/1.0, the server's own headers first, no length; the
// connection is closed after it).
#pragma once

#include "core/application.h"
#include "remote/window_queue.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo {

namespace remote {

// A request as the server read it.
struct request {
    std::string method;        // as sent, letter case kept
    std::string target;        // as sent
    std::string request_line;  // "GET /status HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    bool from_loopback = false;  // the peer is on this machine's loopback interface

    // Value of the first header of that name (any letter case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// The whole decimal number of `text` (optional sign, one or more digits 0-9,
// nothing else), saturated to the range of long long; none when unreadable.
std::optional<long long> read_whole_number(std::string_view text);

// "HTTP/1.0 <code> <reason>\r\nServer: ...\r\nDate: ...\r\n".
std::string status_head(int status);

// A complete reply of the server's own for a request that reaches no handler
// (unsupported method, unreadable request): an HTML page naming the problem.
std::string error_reply(int status, std::string_view explanation, bool with_body = true);

std::string_view reason_phrase(int status);

}  // namespace remote

class RemoteHandler {
public:
    // What the request asks of the main window goes through `window`; the
    // engine and the store are used from the calling thread (both are safe
    // from any thread), so no request waits for the GUI thread.
    RemoteHandler(application& app, std::shared_ptr<remote::window_queue> window);

    // Serves one request. Returns the complete reply bytes, or none when the
    // request ended without a reply (an error in a handler).
    std::optional<std::string> handle(const remote::request& req);

    application& app;

private:
    void log_message(std::string_view first_arg);
    void send_json(const nlohmann::ordered_json& data, int status = 200);
    void send_html(std::string_view html);

    void do_GET();
    void do_POST();

    void get_status();
    nlohmann::ordered_json _get_sorted_streams();
    void get_stations();
    void get_volume();
    void post_stop();
    void post_next();
    void post_previous();
    void post_play();
    void post_volume_up();
    void post_volume_down();
    void get_devices();
    void post_device();
    void get_eq();
    void post_eq_bass();
    void post_eq_mids();
    void post_eq_treble();

    void post_eq_band(const char* key, void (streamer::*setter)(long long));
    void post_volume_step(double step);
    bool host_allowed() const;
    bool origin_allowed() const;
    std::optional<long long> last_segment_number() const;

    std::shared_ptr<remote::window_queue> window_;
    const remote::request* req_ = nullptr;
    std::string path_;
    std::optional<std::string> reply_;
};

}  // namespace zelvo
