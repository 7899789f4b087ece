// What the remote control asks of the main window: posted to the GUI thread
// through the toolkit's call-after queue and never waited for, since the GUI
// thread may be inside a play that takes many seconds to open its stream.
//
// A stop voids every call posted before it that has not begun: a play that
// was queued behind a busy window must not start after the user stopped.
// The server's shutdown voids them too, so that none runs once the server
// and what it serves are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace zelvo::remote {

class window_queue {
public:
    // Runs `work` later on the GUI thread, unless void_pending() is called
    // before it begins. Without a toolkit application it runs at once on the
    // calling thread. Any thread may call it.
    void post(std::function<void()> work);

    // Voids every call posted so far that has not begun. Any thread.
    void void_pending();

private:
    // Bumped by void_pending(); a call runs only while it has the value it
    // was posted under.
    std::shared_ptr<std::atomic<std::uint64_t>> epoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace zelvo::remote
