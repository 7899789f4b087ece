// The private PulseAudio server of scripts/with-sound-server.sh as tests see
// it: whether it runs, commands run against it, and null sinks of their own.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo::testing {

// True when the test command started its sound server for this run.
bool sound_server_available();

// A program started without a shell whose standard output is read through
// `output`; the destructor stops it (SIGTERM) and reaps it.
class child_output {
public:
    explicit child_output(std::vector<std::string> args);
    ~child_output();
    child_output(const child_output&) = delete;
    child_output& operator=(const child_output&) = delete;

    bool started() const { return pid_ > 0; }
    int output() const { return fd_; }
    // Reads everything up to the end of the output and waits for the exit.
    std::string read_all();
    // Sends `signal` (SIGKILL, say) and waits for the exit.
    void end_with(int signal);

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Runs a program without a shell and returns what it printed.
std::string run_command(std::vector<std::string> args);

// A null sink loaded for as long as the object lives. Device numbers are
// positions in the server's list: programs that add sinks take turns with
// those that look devices up by number (see cmake/ZelvoTests.cmake).
class null_sink {
public:
    null_sink(std::string name, std::string description);
    ~null_sink();
    null_sink(const null_sink&) = delete;
    null_sink& operator=(const null_sink&) = delete;

    bool loaded() const { return !module_.empty(); }
    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }

private:
    std::string name_, description_, module_;
};

}  // namespace zelvo::testing
