// Host-name lookups on a few threads that the whole process shares, for
// transfers that must never wait for a lookup longer than they choose to.
//
// The system's resolver (getaddrinfo) cannot be interrupted: a lookup that
// nobody waits for any more runs on until the resolver gives up, on a thread
// of its own that holds nothing but its slot. At most lookup_slots such
// threads exist at once, so lookups that a silent name server holds do not
// pile up: a new lookup waits for a free slot within its own deadline, or
// until it is cancelled, rather than adding one more.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::platform {

inline constexpr int lookup_slots = 4;

class host_lookup {
public:
    using clock = std::chrono::steady_clock;

    // Starts looking up `host` for a TCP connection to `port`: now when a
    // slot is free, else as soon as one frees.
    host_lookup(std::string host, int port);
    // Abandons the lookup: it no longer waits for a slot, and one that runs
    // finishes on its own.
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
    const std::vector<std::string>& addresses() const;

    struct job;  // shared with the thread that looks the name up

private:
    std::shared_ptr<job> job_;
};

}  // namespace zelvo::platform
