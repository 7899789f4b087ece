// One call of the system's resolver, made as libcurl's threaded resolver
// makes it. It blocks for as long as the resolver takes, which nothing can
// shorten: callers run it on a thread of its own (host_lookup.h).
#pragma once

#include <string>
#include <vector>

namespace zelvo::platform {

// The addresses of `host` for a TCP connection to `service` (a port
// number), in the resolver's order, as numeric text; none when the name
// was not found or the resolver failed.
std::vector<std::string> system_lookup(const std::string& host, const std::string& service);

}  // namespace zelvo::platform
