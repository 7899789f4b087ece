#include "remote/host_check.h"

#include "core/text.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <map>
#include <mutex>
#include <string>

#include <netdb.h>
#include <unistd.h>

namespace zelvo::remote {
namespace {

bool all_digits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// The resolver's fully qualified name for `name`, or empty. It may wait on
// DNS, so it is asked once per host name (a failure is remembered too) and
// only for a Host that nothing cheaper matched.
std::string canonical_name(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    std::lock_guard lock(mutex);
    if (const auto it = known.find(name); it != known.end()) return it->second;
    std::string canonical;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname) canonical = found->ai_canonname;
        ::freeaddrinfo(found);
    }
    return known[name] = canonical;
}

bool is_machine_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return false;
    if (text::iequals_ascii(name, "localhost")) return true;
    const std::string full = host_name();
    if (full.empty()) return false;
    const std::string short_name = full.substr(0, full.find('.'));
    if (text::iequals_ascii(name, full) || text::iequals_ascii(name, short_name) ||
        text::iequals_ascii(name, short_name + ".local"))
        return true;
    const std::string canonical = canonical_name(full);
    return !canonical.empty() && text::iequals_ascii(name, canonical);
}

}  // namespace

bool names_this_machine(std::string_view host) {
    boost::system::error_code ec;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
        boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
        return !ec;
    }
    const auto colon = host.find(':');
    if (colon != std::string_view::npos && !all_digits(host.substr(colon + 1))) return false;
    const std::string_view name = host.substr(0, colon);
    // A dotted-quad IPv4 address; shorter or other forms are names, and
    // browsers never send them (they write an address as a dotted quad).
    boost::asio::ip::make_address_v4(std::string(name), ec);
    if (!ec) return true;
    return is_machine_name(name);
}

}  // namespace zelvo::remote
