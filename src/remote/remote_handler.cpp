/*
 * Answers one parsed HTTP request of the remote control: `handle` tidies the path, picks a GET or
 * POST route and returns the reply text that the route left in `reply_`. Request, path and reply
 * are members shared by the routes, so a handler serves one request at a time. Queries read the
 * engine and the settings on the calling thread. Commands must first pass the Host and Origin
 * checks; station changes go through the window's queue while a window exists, whereas volume,
 * device and equalizer changes are made directly.
 */
#include "remote/remote_handler.h"

#include "core/logging.h"
#include "core/text.h"
#include "remote/host_check.h"
#include "remote/html_frontend.h"
#include "remote/json_text.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <iostream>
#include <limits>

namespace zelvo {

using json = nlohmann::ordered_json;

namespace remote {
namespace {

const logging::logger& log() { return logging::get_logger("remote"); }

std::string http_date() {
    // Fixed tables, because HTTP dates use English names whatever the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Fills the local `tm`, so requests on several threads do not share a buffer.
    gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Quotes are escaped too, so the result fits attribute values as well as text. The method name
// quoted in the 501 reply comes from the client and passes through here.
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// The first header of that name wins when it is repeated. A header without text gives an empty
// string, which is not the same as none.
std::optional<std::string> request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (text::iequals_ascii(key, name)) return value;
    return std::nullopt;
}

// Reads an optional sign and decimal digits, nothing else: "+5" gives 5, while "", "-" and "5a"
// give none. A number out of range is pinned to the nearest limit instead of refused, so callers
// apply their own bounds.
std::optional<long long> read_whole_number(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative value so that LLONG_MIN is reachable; saturate.
    long long value = 0;
    bool saturated = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The scan goes on after saturation so that a later non-digit still makes the whole text
        // invalid.
        if (saturated) continue;
        // Tested before the step, since signed overflow is undefined. From -922337203685477580 an
        // 8 reaches LLONG_MIN exactly, while a 9 saturates.
        if (value < (LLONG_MIN + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) return negative ? LLONG_MIN : LLONG_MAX;
    // LLONG_MIN has no positive counterpart, so 9223372036854775808 becomes LLONG_MAX.
    if (!negative) return value == LLONG_MIN ? LLONG_MAX : -value;
    return value;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

// Leaves the header block open: the caller adds its own fields and the empty line that ends it.
std::string status_head(int status) {
    std::string out = "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    out += reason_phrase(status);
    out += "\r\nServer: Zelvotune/0.53\r\nDate: ";
    out += http_date();
    out += "\r\n";
    return out;
}

std::string error_reply(int status, std::string_view explanation, bool with_body) {
    const std::string title = std::to_string(status) + " " + std::string(reason_phrase(status));
    const std::string body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title +
                             "</title></head>\n<body>\n<h1>" + title + "</h1>\n<p>" + html_escape(explanation) +
                             "</p>\n</body>\n</html>\n";
    std::string out = status_head(status);
    out += "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: ";
    // The size of the page is given even when the body is left out: a reply to HEAD may state the
    // length without sending the text.
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    if (with_body) out += body;
    return out;
}

}  // namespace remote

// The queue is shared, but the application is held by reference and must outlive the handler.
RemoteHandler::RemoteHandler(application& app, std::shared_ptr<remote::window_queue> window)
    : app(app), window_(std::move(window)) {}

// Gives the whole reply, or none when a route throws. `req_` points at the caller's request, so
// the routes may use it only during this call.
std::optional<std::string> RemoteHandler::handle(const remote::request& req) {
    req_ = &req;
    reply_.reset();
    path_ = req.target;
    // A leading run of slashes counts as one.
    if (path_.size() >= 2 && path_[0] == '/' && path_[1] == '/') {
        // "//status" becomes "/status" and "///" becomes "/"; slashes further in are kept.
        const auto first = path_.find_first_not_of('/');
        path_ = "/" + (first == std::string::npos ? std::string() : path_.substr(first));
    }
    try {
        if (req.method == "GET") {
            do_GET();
        } else if (req.method == "POST") {
            do_POST();
        } else {
            // Logged here because `error_reply` only builds text, while `send_json` and
            // `send_html` log the request themselves.
            log_message(std::to_string(501));
            log_message(req.request_line);
            return remote::error_reply(501, "Unsupported method ('" + req.method + "').", req.method != "HEAD");
        }
    } catch (const std::exception& e) {
        std::cerr << "Error while serving the remote request \"" << logging::one_line(req.request_line)
                  << "\": " << logging::one_line(e.what()) << std::endl;
        return std::nullopt;
    } catch (...) {
        std::cerr << "Error while serving the remote request \"" << logging::one_line(req.request_line) << "\""
                  << std::endl;
        return std::nullopt;
    }
    return reply_;
}

void RemoteHandler::log_message(std::string_view first_arg) {
    remote::log().debug("Remote: " + std::string(first_arg));
}

// Stores the reply for `handle` to return; a second call would replace the first. No
// Content-Length is written, so under HTTP/1.0 the closing of the connection ends the body.
void RemoteHandler::send_json(const json& data, int status) {
    std::string out = remote::status_head(status);
    out += "Content-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
    out += remote::json_text(data);
    reply_ = std::move(out);
    log_message(req_->request_line);
}

void RemoteHandler::send_html(std::string_view html) {
    std::string out = remote::status_head(200);
    out += "Content-Type: text/html\r\n\r\n";
    out += html;
    reply_ = std::move(out);
    log_message(req_->request_line);
}

void RemoteHandler::do_GET() {
    // Paths must match in full: "/status/" gives 404.
    if (path_ == "/" || path_ == "/index.html") send_html(remote::HTML_FRONTEND);
    else if (path_ == "/status") get_status();
    else if (path_ == "/stations") get_stations();
    else if (path_ == "/volume") get_volume();
    else if (path_ == "/devices") get_devices();
    else if (path_ == "/eq") get_eq();
    else send_json({{"error", "Not found"}}, 404);
}

bool RemoteHandler::host_allowed() const {
    // A page reached through DNS rebinding is same-origin with the remote
    // control, so the Origin rule alone lets it through; its Host, though, is
    // its own site's name. Browsers always send a Host: a request without one
    // (an HTTP/1.0 client) passes only from this machine's loopback interface.
    const auto host = req_->header("Host");
    // An empty Host counts as a missing one.
    if (!host || host->empty()) return req_->from_loopback;
    return remote::names_this_machine(*host);
}

bool RemoteHandler::origin_allowed() const {
    // Another web site's page must not drive the player through the user's
    // browser: a POST that names a foreign origin is refused. Requests
    // without an Origin header (curl, scripts) pass.
    const auto origin = req_->header("Origin");
    if (!origin) return true;
    const auto host = req_->header("Host");
    // The texts must agree exactly, port included. An Origin of "null" or with https is refused,
    // and so is one that comes without a Host to compare.
    return host && *origin == "http://" + *host;
}

void RemoteHandler::do_POST() {
    // Checked before routing, so a refused request starts no command and gets 403 even for an
    // unknown path.
    if (!host_allowed() || !origin_allowed()) {
        send_json({{"error", "Forbidden"}}, 403);
        return;
    }
    // A path shorter than the prefix does not match. The prefixes end in a slash, so "/play" gives
    // 404, while "/play/" reaches `post_play` and gets 400 for want of a number.
    const auto starts = [&](std::string_view prefix) { return path_.compare(0, prefix.size(), prefix) == 0; };
    if (path_ == "/stop") post_stop();
    else if (path_ == "/next") post_next();
    else if (path_ == "/previous") post_previous();
    else if (path_ == "/volume/up") post_volume_up();
    else if (path_ == "/volume/down") post_volume_down();
    else if (starts("/play/")) post_play();
    else if (starts("/device/")) post_device();
    else if (starts("/eq/bass/")) post_eq_bass();
    else if (starts("/eq/mids/")) post_eq_mids();
    else if (starts("/eq/treble/")) post_eq_treble();
    else send_json({{"error", "Not found"}}, 404);
}

// Reads the text after the last slash: "/device/2" gives 2. The routes that call this answer 400
// when it gives none.
std::optional<long long> RemoteHandler::last_segment_number() const {
    const auto slash = path_.rfind('/');
    return remote::read_whole_number(std::string_view(path_).substr(slash + 1));
}

// Status queries. The engine and the store are read from this thread: a
// play that the window is opening does not hold them.

void RemoteHandler::get_status() {
    auto& engine = app.streamer();
    bool playing = false;
    json meta = nullptr;
    json station = nullptr;
    const auto current = engine.current_url();
    json url = current ? json(*current) : json(nullptr);
    // An engine error does not fail the query: what was read before it stands and the rest keeps
    // its default, so `playing` can be true while `meta` is null.
    try {
        if (engine.has_handle()) {
            playing = engine.playing();
            const auto m = engine.get_meta();
            if (m) meta = *m;
        }
    } catch (...) {
    }
    // The name is found by URL. With duplicates the first entry wins, and a URL outside the list
    // leaves the station null.
    if (current && !current->empty()) {
        const json streams = app.config().attr("streams");
        for (const auto& entry : streams) {
            if (entry.at("url") == url) {
                station = entry.at("name");
                break;
            }
        }
    }
    json out = json::object();
    out["playing"] = playing;
    out["station"] = station;
    out["url"] = url;
    out["meta"] = meta;
    // The stored volume, whereas `get_volume` prefers the engine's own.
    out["volume"] = app.config().get("volume", 1.0);
    send_json(out);
}

// Sets the order behind the station numbers: `get_stations` counts along this list and `post_play`
// picks from it. Both must keep using it, or a number would name another station.
json RemoteHandler::_get_sorted_streams() {
    json streams = app.config().attr("streams");
    if (app.config().get_bool("custom_station_order", false)) return streams;
    if (!streams.is_array()) throw std::runtime_error("the stored station list is not a list");
    std::vector<json> entries(streams.begin(), streams.end());
    // Names compare byte by byte, so "Zeta" comes before "alpha", and equal names keep their
    // stored order. A name that is missing or not text throws, which leaves the request without a
    // reply.
    std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
        return a.at("name").get_ref<const std::string&>() < b.at("name").get_ref<const std::string&>();
    });
    json sorted = json::array();
    for (auto& e : entries) sorted.push_back(std::move(e));
    return sorted;
}

void RemoteHandler::get_stations() {
    json list = json::array();
    long long index = 0;
    for (const auto& entry : _get_sorted_streams()) {
        json item = json::object();
        // Counts from 0; a client sends this number back, as in "/play/2".
        item["index"] = index++;
        item["name"] = entry.at("name");
        item["url"] = entry.at("url");
        list.push_back(std::move(item));
    }
    json out = json::object();
    out["stations"] = std::move(list);
    send_json(out);
}

void RemoteHandler::get_volume() {
    // Remains the answer when the engine has no handle or throws.
    json volume = app.config().get("volume", 1.0);
    try {
        auto& engine = app.streamer();
        if (engine.has_handle()) volume = engine.volume();
    } catch (...) {
    }
    json out = json::object();
    out["volume"] = volume;
    send_json(out);
}

void RemoteHandler::get_devices() {
    auto& engine = app.streamer();
    json devices = json::array();
    for (const auto& d : engine.get_devices()) {
        json item = json::object();
        // The number the engine gives the device, not a position counted here.
        item["index"] = d.index;
        item["name"] = d.name;
        devices.push_back(std::move(item));
    }
    const auto current = engine.get_device();
    json out = json::object();
    out["devices"] = std::move(devices);
    out["current"] = current ? json(*current) : json(nullptr);
    send_json(out);
}

// Reads the settings without asking the engine; a band that has no stored value is reported as 0.
void RemoteHandler::get_eq() {
    auto& config = app.config();
    json out = json::object();
    out["bass"] = config.get("eq_bass", 0);
    out["mids"] = config.get("eq_mids", 0);
    out["treble"] = config.get("eq_treble", 0);
    send_json(out);
}

// Commands.

void RemoteHandler::post_stop() {
    // The engine is stopped from this thread: the GUI thread may be inside a
    // play that is opening its stream, and this stop ends it at once. What
    // this control queued for the window and has not begun is void.
    application* a = &app;
    main_window* window = app.window();
    // Captures the two pointers instead of `this`, so the copy that runs later from the queue does
    // not depend on this handler or its request.
    const auto stop = [a, window] {
        a->streamer().stop();
        if (window) {
            window->set_playing_index(-1);
            window->set_reconnecting(false);
        }
    };
    stop();
    // Must come before the post below, or the second stop would be voided with the rest.
    window_->void_pending();
    // A play that the GUI thread had begun but not yet handed to the engine
    // escaped the stop: it is stopped once the GUI thread is free, so that
    // the window and the engine agree.
    window_->post(stop);
    send_json({{"status", "stopped"}});
}

void RemoteHandler::post_next() {
    // The work is only queued here, so "ok" does not say that the station has changed. Without a
    // window nothing is queued.
    if (main_window* window = app.window()) window_->post([window] { window->on_next_station(); });
    send_json({{"status", "ok"}});
}

void RemoteHandler::post_previous() {
    if (main_window* window = app.window()) window_->post([window] { window->on_previous_station(); });
    send_json({{"status", "ok"}});
}

void RemoteHandler::post_play() {
    const auto number = last_segment_number();
    if (!number) {
        send_json({{"error", "Invalid index"}}, 400);
        return;
    }
    const long long index = *number;
    // Built anew for each request, so the number counts in the order that holds now.
    const json streams = _get_sorted_streams();
    // The sign is tested before the cast, as -1 would become a huge unsigned number. With three
    // stations 0 to 2 pass; a saturated number fails here as well.
    if (index < 0 || static_cast<unsigned long long>(index) >= streams.size()) {
        send_json({{"error", "Invalid index"}}, 400);
        return;
    }
    const json& entry = streams.at(static_cast<std::size_t>(index));
    // URL and name are copied out first: the queued work may run after `streams` is gone, and an
    // entry lacking either throws before a play is requested.
    const std::string url = entry.at("url").get<std::string>();
    json station = entry.at("name");
    if (main_window* window = app.window()) {
        const int row = static_cast<int>(index);
        window_->post([window, row, url] { window->play_station(row, url); });
    } else {
        // Start-up, before the window exists: the play is made here.
        app.streamer().play(url);
    }
    json out = json::object();
    out["status"] = "playing";
    out["station"] = std::move(station);
    send_json(out);
}

// Moves the volume by `step` within 0.0 to 1.0: from 0.98, a step of 0.05 gives 1.0, and from
// 0.03, a step of -0.05 gives 0.0. At the limit nothing is written, and the reply still reports
// the stored volume.
void RemoteHandler::post_volume_step(double step) {
    auto& config = app.config();
    const json stored = config.get("volume", 1.0);
    if (!stored.is_number()) throw std::runtime_error("the stored volume is not a number");
    const double current = stored.get<double>();
    std::optional<double> changed;
    if (step > 0 && current < 1.0) changed = std::min(1.0, current + step);
    if (step < 0 && current > 0.0) changed = std::max(0.0, current + step);
    if (changed) {
        // The setting is changed before the engine, so it holds even when the engine has no handle
        // or its call throws.
        config.set("volume", *changed);
        try {
            auto& engine = app.streamer();
            if (engine.has_handle()) engine.set_volume(*changed);
        } catch (...) {
        }
    }
    json out = json::object();
    out["volume"] = config.get("volume", 1.0);
    send_json(out);
}

void RemoteHandler::post_volume_up() { post_volume_step(0.05); }

void RemoteHandler::post_volume_down() { post_volume_step(-0.05); }

void RemoteHandler::post_device() {
    const auto number = last_segment_number();
    if (!number) {
        send_json({{"error", "Invalid device index"}}, 400);
        return;
    }
    const long long index = *number;
    // The stream that was playing plays again on the new device through the
    // window's queue: its open must not hold this thread.
    std::optional<streamer::replay> replay;
    // None means success. Exceptions become text here so that they end as a 500 reply; in `handle`
    // they would leave the request without one.
    std::optional<std::string> error = [this, index, &replay]() -> std::optional<std::string> {
        try {
            auto& engine = app.streamer();
            const auto current = engine.get_device();
            // Choosing the current device again succeeds without touching the stream.
            if (current && *current == index) return std::nullopt;
            // `set_device` takes an int, so 3000000000 is refused before the cast could turn it
            // into another number.
            if (index < std::numeric_limits<int>::min() || index > std::numeric_limits<int>::max())
                return std::string("Device number out of range");
            engine.set_device(static_cast<int>(index), &replay);
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        } catch (...) {
            return std::string("Unknown error");
        }
    }();
    // Handled before the error, so a replay that was filled in before a failure is still queued.
    if (replay) {
        application* a = &app;
        window_->post([a, replay = std::move(*replay)] { a->streamer().play_again(replay); });
    }
    if (error) {
        send_json({{"error", *error}}, 500);
        return;
    }
    json out = json::object();
    out["status"] = "ok";
    out["device"] = index;
    send_json(out);
}

// Shared by the three bands: `setter` applies the value to the engine and `key` names it in the
// reply.
void RemoteHandler::post_eq_band(const char* key, void (streamer::*setter)(long long)) {
    const auto number = last_segment_number();
    if (!number) {
        send_json({{"error", "Invalid value"}}, 400);
        return;
    }
    // 40 becomes 15 and -99 becomes -15. Numbers too long for the type were pinned while reading
    // and end at the same limits. The reply carries the limited value, so the client sees what was
    // applied.
    const long long value = std::clamp(*number, -15LL, 15LL);
    (app.streamer().*setter)(value);
    json out = json::object();
    out["status"] = "ok";
    out[key] = value;
    send_json(out);
}

void RemoteHandler::post_eq_bass() { post_eq_band("bass", &streamer::set_bass); }

void RemoteHandler::post_eq_mids() { post_eq_band("mids", &streamer::set_mids); }

void RemoteHandler::post_eq_treble() { post_eq_band("treble", &streamer::set_treble); }

}  // namespace zelvo
