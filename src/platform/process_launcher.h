// Starting an external program directly (no command shell), ending it with
// SIGTERM, and reaping it once it has finished so no zombie stays behind.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo::platform {

// A program started by `launch`. The handle only names the process; it does
// not wait for it. Copies name the same process.
class child_process {
public:
    child_process() = default;
    explicit child_process(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }

    // True while the process has not been reaped (it runs, or has ended and
    // not yet been collected).
    bool running() const;
    // Sends SIGTERM unless the process has already been reaped, so a process
    // number reused by the system is never signalled. False when no signal
    // was sent.
    bool terminate() const;

private:
    pid_t pid_ = -1;
};

// Starts `program` with `args` as its arguments (argv[0] is `program`), with
// the caller's environment, default signal dispositions and an empty signal
// mask. No shell and no PATH search. Throws std::system_error with the
// system's text when the program cannot be started.
child_process launch(const std::string& program, const std::vector<std::string>& args);

// Collects every program started by `launch` that has ended; never blocks.
void reap_finished();

}  // namespace zelvo::platform
