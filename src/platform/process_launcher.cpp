#include "platform/process_launcher.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <system_error>
#include <sys/wait.h>

extern char** environ;

namespace zelvo::platform {
namespace {

// Processes started here and not yet reaped. Only these are ever waited for,
// so children that other parts of the program start are left alone.
std::mutex& children_mutex() {
    static std::mutex m;
    return m;
}

std::vector<pid_t>& children() {
    static std::vector<pid_t> list;
    return list;
}

// Reaps `pid` when it has ended; true when it is gone. Caller holds the lock.
bool reap_locked(pid_t pid) {
    auto& list = children();
    auto it = std::find(list.begin(), list.end(), pid);
    if (it == list.end()) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        list.erase(it);
        return true;
    }
    return false;
}

struct spawn_attributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    spawn_attributes() {
        if (int rc = posix_spawnattr_init(&attr)) throw std::system_error(rc, std::generic_category());
        if (int rc = posix_spawn_file_actions_init(&actions)) {
            posix_spawnattr_destroy(&attr);
            throw std::system_error(rc, std::generic_category());
        }
    }
    ~spawn_attributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

bool child_process::running() const {
    if (!valid()) return false;
    std::lock_guard lock(children_mutex());
    return !reap_locked(pid_);
}

bool child_process::terminate() const {
    if (!valid()) return false;
    std::lock_guard lock(children_mutex());
    // While the process is not reaped its number cannot be reused, so the
    // signal reaches this program and no other.
    if (reap_locked(pid_)) return false;
    return ::kill(pid_, SIGTERM) == 0;
}

child_process launch(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    spawn_attributes sa;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&sa.attr, &empty);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The player gets only the standard streams: not the remote-control
    // server's listening socket, the stream connections or the speech
    // connection, which it would otherwise keep open after we close them.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

    std::lock_guard lock(children_mutex());
    pid_t pid = -1;
    // posix_spawn (not posix_spawnp): the program is the path as given.
    const int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    children().push_back(pid);
    return child_process(pid);
}

void reap_finished() {
    std::lock_guard lock(children_mutex());
    auto list = children();  // reap_locked erases from the live list
    for (pid_t pid : list) reap_locked(pid);
}

}  // namespace zelvo::platform
