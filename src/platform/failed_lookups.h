// The hosts whose lookup failed during one play (its playlist fetches and
// its stream's open), so that the play's later requests to them fail at
// once instead of asking the resolver again: a resolver that gives up on a
// name takes 10 s each time it is asked. A failure counts whether the
// resolver gave up or the name does not exist; a wait that ended before the
// lookup did is no failure.
//
// Thread-safe. Once closed it keeps and reports nothing: requests made
// after the play's open, a live stream's reloads hours later among them,
// look every name up afresh, so that a passing failure never sticks.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace zelvo::platform {

class failed_lookups {
public:
    // Whether the lookup of `host` for `port` failed earlier (case ignored).
    bool failed(const std::string& host, int port) const;
    // Notes that the lookup of `host` for `port` failed; not once closed.
    void add(const std::string& host, int port);
    // Forgets every failure, and notes none from now on.
    void close();

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::set<std::string> keys_;  // as host_lookup keys its lookups
};

}  // namespace zelvo::platform
