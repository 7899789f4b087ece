// A loopback server standing in for all four directories, with the module's
// settings pointed at it and the log file captured.
#pragma once

#include "core/logging.h"
#include "loopback_server.h"
#include "radio_search/radio_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace zelvo::testing {

// Runs a loopback server for each test and answers its requests through a replaceable route, so
// that searches make real HTTP requests without leaving the machine. SetUp points the log and the
// settings reader at this fixture and TearDown undoes both; the genre cache is cleared at either
// end because it outlives a test. A test installs its answers with serve or serve_map, runs a
// search, then reads back the requests and the log. The route is shared with the server's handler,
// so mutex_ guards it.
class DirectoryTest : public ::testing::Test {
protected:
    using route = std::function<std::string(const http_request&)>;

    DirectoryTest()
        : server_([this](const http_request& req, http_connection& conn) {
              route r;
              {
                  // The route is copied under the lock and run outside it, so a slow route holds
                  // up neither serve nor another request.
                  std::lock_guard lock(mutex_);
                  r = route_;
              }
              if (!r) {
                  conn.write(loopback_server::reply(404, "no route"));
                  return;
              }
              const std::string reply = r(req);
              // The marker itself is not sent: the connection stays open without a reply until the
              // server is stopping, which the loop checks every 10 ms.
              if (reply == hang_reply) {
                  while (!conn.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  return;
              }
              conn.write(reply);
          }) {}

    void SetUp() override {
        // Process id and test name together keep test processes running side by side from sharing
        // a log.
        log_path_ = std::filesystem::temp_directory_path() /
                    ("zelvo_dir_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
        std::filesystem::remove(log_path_);
        logging::configure_file(log_path_.string());
        // Each directory gets its own path prefix, so a recorded target tells which one was asked.
        settings_ = {
            {"directory_radio_browser", server_.url("/rb")},
            {"directory_tunein", server_.url("/tunein")},
            {"directory_iheart", server_.url("/ih/")},  // a trailing "/" is dropped
            {"directory_m3u_api", server_.url("/api/repos/o/r/git/trees/main")},
            {"directory_m3u_raw", server_.url("/raw")},
            {"directory_tunein_label", "tunein-test"},
        };
        apply_settings();
        radio_search::_reset_m3u_genre_cache();
    }

    void TearDown() override {
        logging::close_file();
        std::filesystem::remove(log_path_);
        radio_search::set_setting_reader(nullptr);
        radio_search::_reset_m3u_genre_cache();
    }

    void apply_settings() {
        // The reader holds a copy of the map, so a later change to settings_ takes effect only
        // after another call of this method.
        radio_search::set_setting_reader([s = settings_](const std::string& key, const std::string& fallback) {
            const auto it = s.find(key);
            return it == s.end() ? fallback : it->second;
        });
    }

    void serve(route r) {
        std::lock_guard lock(mutex_);
        route_ = std::move(r);
    }

    // Serves fixed bodies by request target; other targets get 404.
    void serve_map(std::map<std::string, std::string> replies) {
        serve([replies](const http_request& req) {
            // The whole target has to match, query string included.
            const auto it = replies.find(req.target);
            return it == replies.end() ? loopback_server::reply(404, "missing") : it->second;
        });
    }

    static std::string ok(const std::string& body, const char* type = "application/json") {
        return loopback_server::reply(200, body, type);
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }

    // Starts the log file afresh.
    void logging_reset() {
        logging::close_file();
        std::filesystem::remove(log_path_);
        logging::configure_file(log_path_.string());
    }

    std::string log_text() const {
        std::ifstream in(log_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    int count_in_log(const std::string& needle) const {
        const std::string text = log_text();
        int n = 0;
        // The search moves on by one character, so overlapping matches count: "aa" is found twice
        // in "aaa".
        for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }

    // An HTTP reply starts with "HTTP/", so none can equal this marker.
    static inline const std::string hang_reply = "\x01hang";

    // mutex_ and route_ are declared before server_ and therefore destroyed after it, since its
    // handler uses both.
    std::mutex mutex_;
    route route_;
    loopback_server server_;
    std::map<std::string, std::string> settings_;
    std::filesystem::path log_path_;
};

}  // namespace zelvo::testing
