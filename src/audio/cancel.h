// Cancellation shared by the waits of one operation: every transfer of a
// stream (and the open that is making it) subscribes a waker, and cancel()
// runs them all at once, so no wait has to poll for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvo::platform {
class failed_lookups;
}

namespace zelvo::audio::detail {

class cancel_signal {
public:
    using waker = std::function<void()>;

    // Registers `wake`; it runs at cancel() (at once when already
    // cancelled), on the cancelling thread, and must only wake its waiter.
    std::uint64_t subscribe(waker wake) {
        std::unique_lock lock(mutex_);
        const std::uint64_t id = ++next_;
        if (cancelled_.load()) {
            lock.unlock();
            wake();
            return id;
        }
        wakers_.emplace_back(id, std::move(wake));
        return id;
    }

    // After this returns, the waker no longer runs.
    void unsubscribe(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
    }

    void cancel() {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true)) return;
        for (auto& [id, wake] : wakers_) wake();
    }

    bool cancelled() const { return cancelled_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    std::uint64_t next_ = 0;
    std::vector<std::pair<std::uint64_t, waker>> wakers_;
};

// A waker registered for as long as the object lives.
class cancel_subscription {
public:
    cancel_subscription(cancel_signal& signal, cancel_signal::waker wake)
        : signal_(&signal), id_(signal.subscribe(std::move(wake))) {}
    ~cancel_subscription() { signal_->unsubscribe(id_); }
    cancel_subscription(const cancel_subscription&) = delete;
    cancel_subscription& operator=(const cancel_subscription&) = delete;

private:
    cancel_signal* signal_;
    std::uint64_t id_;
};

// What every transfer of one stream shares: the stream's stop, and while the
// stream is opening, the instant by which the whole open has to be done and
// the play's hosts whose lookup failed.
struct transfer_control {
    using clock = std::chrono::steady_clock;

    cancel_signal stop;
    // Set before the first transfer starts; closed when the open is over.
    std::shared_ptr<platform::failed_lookups> failed_lookups;

    void set_deadline(clock::time_point at) { deadline_ns_ = at.time_since_epoch().count(); }
    void clear_deadline() { deadline_ns_ = never; }
    bool past_deadline(clock::time_point now = clock::now()) const {
        return now.time_since_epoch().count() > deadline_ns_.load();
    }
    // Time left before the deadline (a large value when none is set).
    clock::duration time_left(clock::time_point now = clock::now()) const {
        const auto d = deadline_ns_.load();
        if (d == never) return std::chrono::hours(24);
        return clock::duration(d - now.time_since_epoch().count());
    }

private:
    static constexpr clock::rep never = INT64_MAX;
    std::atomic<clock::rep> deadline_ns_{never};
};

}  // namespace zelvo::audio::detail
