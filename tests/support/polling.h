// Waiting for something another thread or process does, by polling.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zelvo::testing {

// Polls `condition` until it holds or `limit` passes; true when it held. The
// default limit is generous: it only keeps a broken test from hanging.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace zelvo::testing
