// Runs work of the request thread in step with the GUI thread: the work is
// posted through the toolkit's call-after queue and the request thread waits
// for its result. `cancel` (called by the server's stop, on the GUI thread)
// ends every wait at once, so stopping never waits for a request that waits
// for the GUI thread; work that has not started by then is skipped.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace zelvo::remote {

// Thrown on the request thread when the server stopped before the GUI thread
// took the work: the request is dropped without a reply.
class request_dropped : public std::runtime_error {
public:
    request_dropped() : std::runtime_error("request dropped: the server is stopping") {}
};

class gui_step : public std::enable_shared_from_this<gui_step> {
public:
    // Runs `work` on the GUI thread and returns its result; an error of the
    // work is thrown here as std::runtime_error with the same text. Without a toolkit application the work runs at once on
    // the calling thread. Throws request_dropped once cancelled.
    template <class F>
    auto run(F&& work) -> decltype(work()) {
        using result_t = decltype(work());
        if constexpr (std::is_void_v<result_t>) {
            run_erased([&] { work(); });
        } else {
            std::optional<result_t> result;
            run_erased([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // Ends every present and later wait, except the wait for a body that the
    // GUI thread has already begun (it finishes first).
    void cancel();
    bool cancelled() const;

private:
    struct job {
        bool started = false;
        bool done = false;
        // The error is handed over as text: the exception object itself stays
        // on the GUI thread, so no two threads share it.
        bool failed = false;
        std::string error;
    };

    void run_erased(const std::function<void()>& work);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
};

}  // namespace zelvo::remote
