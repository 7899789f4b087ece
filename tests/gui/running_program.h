// The real executable for the whole-program tests, and its remote control:
// started in the working folder, killed at the end, and asked over HTTP.
#pragma once

#include "../core/temp_folder.h"
#include "loopback_client.h"
#include "sound_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zelvo::testing {

using program_clock = std::chrono::steady_clock;

inline double seconds_between(program_clock::time_point from, program_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The real executable, started in the working folder and killed at the end.
// A station must not take the machine's memory: a program whose resident
// memory passes memory_limit_kb (several times what it needs to play) is
// killed there, which the test reports as a failure.
class running_program {
public:
    static constexpr long memory_limit_kb = 1 << 20;

    // `environment`: variables set for the program on top of this process's.
    explicit running_program(const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> variables;
        for (char** v = environ; *v; ++v) {
            const std::string variable(*v);
            if (!environment.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
        }
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(ZELVOTUNE_BINARY), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve(ZELVOTUNE_BINARY, argv, envp.data());
            ::_exit(127);
        }
        if (pid_ > 0) guard_ = std::thread([this] { guard_memory(); });
    }
    ~running_program() {
        ending_ = true;
        if (guard_.joinable()) guard_.join();
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

    bool started() const { return pid_ > 0; }
    // True once the program's main window is on the screen: the program has
    // started up. (Only this program's: other tests show windows of the
    // same name.)
    bool window_shown() const {
        return !run_command({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid_), "--name",
                             "Zelvotune"})
                    .empty();
    }
    bool running() const {
        int status = 0;
        return !killed_for_memory_ && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    bool killed_for_memory() const { return killed_for_memory_.load(); }

private:
    // The resident memory of the program now, in kB (0 once it has ended).
    long resident_kb() const {
        const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
        const auto at = status.find("VmRSS:");
        return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
    }

    void guard_memory() {
        while (!ending_) {
            if (resident_kb() > memory_limit_kb) {
                ::kill(pid_, SIGKILL);
                killed_for_memory_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    pid_t pid_ = -1;
    std::atomic<bool> ending_{false};
    std::atomic<bool> killed_for_memory_{false};
    std::thread guard_;
};

// A reply of the remote control, and when it had come whole.
struct remote_reply {
    int status = 0;  // 0: no reply (refused, or none within a minute)
    nlohmann::json body;
    program_clock::time_point at;

    // A field of the JSON body; null when there is no such field.
    nlohmann::json field(const std::string& key) const {
        return body.is_object() && body.contains(key) ? body[key] : nlohmann::json();
    }
};

inline remote_reply ask_remote(int port, const std::string& method, const std::string& path) {
    remote_reply out;
    raw_connection connection(port);
    if (connection.connected() &&
        connection.send(method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: 0\r\n\r\n")) {
        const std::string reply = connection.read_all();
        if (reply.rfind("HTTP/1.0 ", 0) == 0) out.status = std::atoi(reply.c_str() + 9);
        if (const auto body = reply.find("\r\n\r\n"); body != std::string::npos)
            out.body = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
    }
    out.at = program_clock::now();
    return out;
}

// A remote stop, and the status asked for right after it: the stop is
// answered within a second, and the status, within two more, shows that
// nothing plays.
inline void expect_remote_stop_at_once(int port) {
    const auto sent = program_clock::now();
    const remote_reply stop = ask_remote(port, "POST", "/stop");
    const remote_reply status = ask_remote(port, "GET", "/status");
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.field("status"), nlohmann::json("stopped"));
    EXPECT_LE(seconds_between(sent, stop.at), 1.0) << "the stop's reply";
    EXPECT_EQ(status.status, 200);
    EXPECT_LE(seconds_between(stop.at, status.at), 2.0) << "the status after the stop";
    EXPECT_EQ(status.field("playing"), false);
}

}  // namespace zelvo::testing
