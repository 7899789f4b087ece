/*
 * Runs helper programs without a shell, collects their standard output through a pipe and reaps
 * them. run_command builds on this for one-shot commands, and null_sink uses two of those: one
 * loads a PulseAudio module and keeps the index it prints, the other unloads that same module on
 * destruction.
 */
#include "sound_server.h"

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelvo::testing {

bool sound_server_available() {
    const char* server = std::getenv("ZELVO_SOUND_SERVER");
    return server && *server;
}

child_output::child_output(std::vector<std::string> args) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which stay alive until after the spawn below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    // After a failed spawn both members stay at -1, so started() is false and read_all() returns
    // an empty string.
    if (rc != 0) {
        ::close(pipefd[0]);
        return;
    }
    pid_ = pid;
    fd_ = pipefd[0];
}

child_output::~child_output() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string child_output::read_all() {
    std::string out;
    if (fd_ < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    // Stops the destructor from signalling a process id that is already reaped and may be reused.
    pid_ = -1;
    return out;
}

// Leaves fd_ open, so output still in the pipe can be read afterwards.
void child_output::end_with(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string run_command(std::vector<std::string> args) { return child_output(std::move(args)).read_all(); }

null_sink::null_sink(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {
    // Output of "23\n" is trimmed to "23"; empty output makes loaded() false.
    module_ = run_command({"pactl", "load-module", "module-null-sink", "sink_name=" + name_,
                           "sink_properties=device.description=" + description_});
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
}

null_sink::~null_sink() {
    if (!module_.empty()) run_command({"pactl", "unload-module", module_});
}

}  // namespace zelvo::testing
