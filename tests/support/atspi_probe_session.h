// Runs the AT-SPI probe (atspi_probe.cpp) in a process of its own against
// this test program, whose event loop answers the probe's questions while the
// test waits: the label links of every object (--labels), and the focus
// events that a screen reader would follow (--focus). start_probe serves the
// probe's other modes too.
//
// Tests that include this are GUI tests with a private accessibility bus
// (accessibility_bus.h) and link wxWidgets and GTK.
#pragma once

#include "gui_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zelvo::testing {

// One accessible object with both ends of its label links: the objects that
// label it and the objects that it labels, each as "<role>:<name>".
struct labelled_object {
    int depth = 0;
    std::string role;
    std::string name;
    std::string labelled_by;
    std::string label_for;
};

// An object as an event names it: its role, name and labels.
struct event_object {
    std::string role;
    std::string name;
    std::string labelled_by;
};

// One event that a screen reader follows the focus by, as the probe printed
// it: the focus gained or lost, or a text's caret or selection moved.
struct focus_event {
    std::string kind;  // "gained", "lost", "activated", "deactivated" or "text"
    event_object source;
    event_object parent;
};

inline std::vector<std::string> probe_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) return fields;
        start = bar + 1;
    }
}

inline std::string probe_output(const std::filesystem::path& out) {
    std::ifstream in(out);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the probe with `args` after the program's path, its output into
// `out` and, when `input` is given, its input from a pipe whose writing end
// is stored there. -1 when it cannot start.
inline pid_t start_probe(const std::string& probe, const std::vector<std::string>& args,
                         const std::filesystem::path& out, int* input = nullptr) {
    int pipe_ends[2] = {-1, -1};
    if (input && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (input) posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
    std::vector<char*> argv{const_cast<char*>(probe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        ::close(pipe_ends[0]);
        *input = rc == 0 ? pipe_ends[1] : -1;
        if (rc != 0) ::close(pipe_ends[1]);
    }
    return rc == 0 ? pid : -1;
}

// Waits for the probe to end while this program answers its questions; true
// when it ended with status 0.
inline bool probe_succeeded(pid_t probe) {
    int status = -1;
    if (!pump_until([&] { return ::waitpid(probe, &status, WNOHANG) == probe; })) {
        ::kill(probe, SIGTERM);
        ::waitpid(probe, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One line of the probe's tree of objects: its level, and its fields.
struct probe_tree_line {
    int depth = 0;
    std::vector<std::string> fields;
};

// Runs the probe with `args` against this program and reads the tree of
// objects it prints, a line an object, indented two spaces a level.
inline std::vector<probe_tree_line> probe_tree(const std::string& probe, const std::vector<std::string>& args,
                                               const std::filesystem::path& out) {
    const pid_t pid = start_probe(probe, args, out);
    EXPECT_GT(pid, 0) << "the probe did not start";
    if (pid <= 0) return {};
    EXPECT_TRUE(probe_succeeded(pid)) << "the probe did not find this program";
    std::vector<probe_tree_line> tree;
    std::istringstream lines(probe_output(out));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        tree.push_back({static_cast<int>(indent / 2), probe_fields(line.substr(indent))});
    }
    return tree;
}

// Every accessible object of this program with its label links.
inline std::vector<labelled_object> label_links(const std::string& probe, const std::filesystem::path& out) {
    std::vector<labelled_object> objects;
    for (const auto& [depth, f] : probe_tree(probe, {"--labels", std::to_string(::getpid())}, out))
        if (f.size() == 4) objects.push_back({depth, f[0], f[1], f[2], f[3]});
    return objects;
}

// The objects inside the top-level window (frame or dialog) titled `title`.
inline std::vector<labelled_object> objects_inside(const std::vector<labelled_object>& objects,
                                                   const std::string& title) {
    std::vector<labelled_object> out;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i].depth != 1 || objects[i].name != title) continue;
        for (std::size_t j = i + 1; j < objects.size() && objects[j].depth > objects[i].depth; ++j)
            out.push_back(objects[j]);
    }
    return out;
}

// A probe that follows the focus while it lives.
class focus_follower {
public:
    focus_follower(const std::string& probe, std::filesystem::path out) : out_(std::move(out)) {
        pid_ = start_probe(probe, {"--focus", std::to_string(::getpid())}, out_, &input_);
        if (pid_ <= 0) return;
        ready_ = pump_until([&] { return probe_output(out_).rfind("ready\n", 0) == 0; });
        // The program learns of the new listener from the registry before it
        // answers the mark's question; events from then on reach the probe.
        if (ready_) take();
    }
    ~focus_follower() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0 && !probe_succeeded(pid_)) ADD_FAILURE() << "the focus probe did not end cleanly";
    }
    focus_follower(const focus_follower&) = delete;
    focus_follower& operator=(const focus_follower&) = delete;

    bool ready() const { return ready_; }

    // The events since the last call, once those that came with them are in:
    // marks are asked for until one comes with no event before it.
    std::vector<focus_event> take() { return take_after({}); }

    // The events since the last call up to a gained focus, and those that
    // came with it. libatspi holds an event back a while now and then (one
    // about an object new to it, for one), so one mark is not enough.
    std::vector<focus_event> take_focus_change() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<focus_event> events;
        while (std::none_of(events.begin(), events.end(), [](const focus_event& e) { return e.kind == "gained"; }) &&
               std::chrono::steady_clock::now() < deadline) {
            const auto more = take_to_mark();
            events.insert(events.end(), more.begin(), more.end());
        }
        return take_after(std::move(events));
    }

private:
    // `events` and those that follow them at once.
    std::vector<focus_event> take_after(std::vector<focus_event> events) {
        for (int round = 0; round < 10; ++round) {
            const auto more = take_to_mark();
            if (more.empty()) break;
            events.insert(events.end(), more.begin(), more.end());
        }
        return events;
    }

    // The events printed before the next mark.
    std::vector<focus_event> take_to_mark() {
        std::vector<focus_event> events;
        if (input_ < 0 || ::write(input_, "mark\n", 5) != 5) {
            ADD_FAILURE() << "the focus probe takes no input";
            return events;
        }
        ++marks_;
        std::vector<std::string> lines;
        const bool marked = pump_until([&] {
            lines.clear();
            std::istringstream text(probe_output(out_));
            int marks = 0;
            for (std::string line; std::getline(text, line);) {
                if (line == "mark") ++marks;
                else if (marks == marks_ - 1) lines.push_back(line);
            }
            return marks >= marks_;
        });
        EXPECT_TRUE(marked) << "the focus probe did not answer:\n" << probe_output(out_);
        for (const auto& line : lines) {
            const auto f = probe_fields(line);
            if (f.size() == 7) events.push_back({f[0], {f[1], f[2], f[3]}, {f[4], f[5], f[6]}});
        }
        return events;
    }

    std::filesystem::path out_;
    pid_t pid_ = -1;
    int input_ = -1;
    int marks_ = 0;
    bool ready_ = false;
};

}  // namespace zelvo::testing
