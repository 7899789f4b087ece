// Helpers for the remote-control tests: a real application in a temporary
// working folder, the real server on a free loopback port, a raw HTTP client,
// and a main window stand-in that records what the server asks of it.
#pragma once

#include "core/application.h"
#include "core/logging.h"
#include "core/main_window.h"
#include "remote/remote_server.h"
#include "../core/temp_folder.h"
#include "gui_helpers.h"
#include "loopback_client.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library_suppressions.h"  // once per test program

namespace zelvo::remote_test {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using testing::read_file;
using temp_folder = testing::temp_working_folder;

using testing::free_port;
using testing::raw_connection;

// A reply split into its parts.
struct http_reply {
    std::string raw;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& h : headers) names.push_back(h.first);
        return names;
    }
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return h.second;
        return std::nullopt;
    }
};

inline http_reply parse_reply(std::string raw) {
    http_reply r;
    r.raw = std::move(raw);
    const auto head_end = r.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    r.body = r.raw.substr(head_end + 4);
    std::istringstream head(r.raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.status_line = line;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return r;
}

using testing::pump_until;

// Sends `request` from another thread while this (the GUI) thread serves the
// server's queued work; returns the whole reply.
inline http_reply exchange(int port, std::string request) {
    auto result = std::async(std::launch::async, [port, request = std::move(request)] {
        raw_connection c(port);
        if (!c.connected() || !c.send(request)) return std::string();
        return c.read_all();
    });
    EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
    return parse_reply(result.get());
}

inline http_reply request(int port, const std::string& method, const std::string& target,
                          const std::string& extra_headers = "") {
    return exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                              extra_headers + "\r\n");
}

// Records what the server asks of the main window: its calls on the GUI
// thread; the two fields, which the server also sets from its own thread, are
// atomic as in the real window.
class recording_window : public main_window {
public:
    void play_url(const std::string& url) override { calls.push_back("play_url " + url); }
    void populate_list() override { calls.push_back("populate_list"); }
    void play_station(int index, const std::string& url) override {
        calls.push_back("play_station " + std::to_string(index) + " " + url);
        playing_index_ = index;
        reconnecting_ = false;
    }
    void on_next_station() override { calls.push_back("next"); }
    void on_previous_station() override { calls.push_back("previous"); }
    int playing_index() const override { return playing_index_; }
    void set_playing_index(int index) override { playing_index_ = index; }
    bool reconnecting() const override { return reconnecting_; }
    void set_reconnecting(bool value) override { reconnecting_ = value; }
    wxWindow* frame() override { return nullptr; }

    std::vector<std::string> calls;
    std::atomic<int> playing_index_{-1};
    std::atomic<bool> reconnecting_{false};
};

// With `app` set, plays rows through its real engine, as the real window
// does: on the GUI thread, which the play holds while its stream opens.
class playing_window : public recording_window {
public:
    void play_station(int index, const std::string& url) override {
        recording_window::play_station(index, url);
        if (app) app->streamer().play(url);
    }

    application* app = nullptr;
};

// Writes the configuration file the application starts from: the "No sound"
// device (so no sound server is needed) plus `settings`.
inline void store_settings(json settings) {
    std::filesystem::create_directories("data");
    json all = json::object();
    all["device"] = 0;
    for (auto& [key, value] : settings.items()) all[key] = value;
    std::ofstream("data/Zelvo.json", std::ios::binary) << all.dump(1);
}

// The real application with the real server on a free port; with or without
// a main window stand-in.
class remote_fixture {
public:
    // `window_plays`: the window stand-in plays rows through the engine.
    explicit remote_fixture(json settings = json::object(), bool with_window = true, bool window_plays = false) {
        store_settings(std::move(settings));
        application_parts parts;
        if (with_window) parts.make_window = [this](application&, const std::string&) { return &window; };
        app = std::make_unique<application>(std::move(parts));
        if (window_plays) window.app = app.get();
        port = free_port();
        server = std::make_unique<RemoteServer>(*app, port);
        server->start();
    }
    ~remote_fixture() {
        server->stop();
        server.reset();
        app.reset();
        logging::close_file();
    }

    http_reply get(const std::string& target) { return request(port, "GET", target); }
    http_reply post(const std::string& target, const std::string& extra = "") {
        return request(port, "POST", target, extra);
    }
    std::string log() const { return read_file("data/Zelvo.log"); }

    temp_folder folder;
    playing_window window;
    std::unique_ptr<application> app;
    int port = 0;
    std::unique_ptr<RemoteServer> server;
};

inline std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace zelvo::remote_test
