// Host-name lookups that the whole process shares, for transfers that must
// never wait for a lookup longer than they choose to.
//
// The system's resolver (getaddrinfo) cannot be interrupted, so each lookup
// runs on a thread of its own, and one that nobody waits for any more (its
// waiter stopped, timed out or was cancelled) runs on until the resolver
// gives up. Such abandoned lookups hold nobody up: a lookup that someone
// waits for starts at once, beside them. They are counted, and only while
// abandoned_lookup_cap of them run, far more than clicking through dead
// stations makes within the resolver's time, does a new name wait for one
// of them to end: within its own deadline, or until it is cancelled.
//
// A lookup of a host and port that another one is already making (or
// waiting to make), abandoned or not, waits for that one: one resolver call
// a name at a time. An answer is kept for answers_kept_for, for every lookup
// made with the same service, as libcurl keeps answers within one handle
// (CURLOPT_DNS_CACHE_TIMEOUT, lib/hostip.c); a failure is not kept.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform {

inline constexpr int abandoned_lookup_cap = 32;
inline constexpr std::chrono::seconds answers_kept_for{60};

// What tells lookups apart: the host, in lower case, and the port.
std::string lookup_key(std::string_view host, int port);

// The lookups and the answers kept that a set of host_lookup objects share.
// Copies share them too.
class lookup_service {
public:
    using clock = std::chrono::steady_clock;

    // `now` tells the time by which kept answers age.
    explicit lookup_service(std::function<clock::time_point()> now = &clock::now);

    // The service of every download of the process.
    static lookup_service& shared();

    struct state;  // shared with the threads that look names up

private:
    friend class host_lookup;
    std::shared_ptr<state> state_;
};

class host_lookup {
public:
    using clock = lookup_service::clock;

    // Starts looking up `host` for a TCP connection to `port`. Over at once
    // when `service` keeps an answer for them.
    host_lookup(std::string host, int port, lookup_service& service = lookup_service::shared());
    // Abandons the lookup: it no longer waits to start, and one that runs
    // finishes on its own (and serves others that wait for it).
    ~host_lookup();
    host_lookup(const host_lookup&) = delete;
    host_lookup& operator=(const host_lookup&) = delete;

    // Waits until the lookup is over, `deadline` passes or cancel() is
    // called; true when the lookup is over.
    bool wait(clock::time_point deadline);
    // Ends every wait() at once, now and from now on. Any thread may call it.
    void cancel();

    // Once wait() gave true: the addresses found, in the resolver's order, as
    // numeric text; none when the name was not found.
    const std::vector<std::string>& addresses() const { return addresses_; }

    struct job;  // one resolver call, shared by the lookups that wait for it

private:
    std::shared_ptr<lookup_service::state> service_;
    std::shared_ptr<job> job_;  // none when an answer was kept
    bool cancelled_ = false;    // guarded by the service's mutex
    bool over_ = false;
    std::vector<std::string> addresses_;
};

}  // namespace zelvo::platform
