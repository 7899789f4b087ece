// Whether a request's Host header names this machine. A page that reached the
// remote control through DNS rebinding sends its own site's name as Host,
// never an address or one of this machine's names, so commands check it.
#pragma once

#include <string_view>

namespace zelvo::remote {

// True when `host` (a Host header's value) is an IPv4 literal, an IPv6 literal
// in brackets, "localhost", this machine's host name (short or fully
// qualified) or its short name followed by ".local"; each may be followed by
// ":" and a port. Names are compared without letter case, and one final dot
// (an absolute name) is ignored.
bool names_this_machine(std::string_view host);

}  // namespace zelvo::remote
