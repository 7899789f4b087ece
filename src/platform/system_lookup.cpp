#include "platform/system_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvo::platform {
namespace {

// Whether this machine can make IPv6 sockets: then both families are asked
// for, else IPv4 only (libcurl's Curl_ipv6works, lib/hostip.c).
bool ipv6_works() {
    const int probe = ::socket(PF_INET6, SOCK_DGRAM, 0);
    if (probe < 0) return false;
    ::close(probe);
    return true;
}

}  // namespace

// As Curl_resolver_getaddrinfo (lib/asyn-thread.c) asks: TCP, the port as
// the service; of the answer only IPv4 and IPv6 addresses of their full
// size count (Curl_getaddrinfo_ex, lib/curl_addrinfo.c).
std::vector<std::string> system_lookup(const std::string& host, const std::string& service) {
    addrinfo hints{};
    hints.ai_family = ipv6_works() ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    std::vector<std::string> found;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer) != 0) return found;
    for (const addrinfo* a = answer; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in))
            address = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6 && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in6))
            address = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (address && ::inet_ntop(a->ai_family, address, text, sizeof text)) found.emplace_back(text);
    }
    ::freeaddrinfo(answer);
    return found;
}

}  // namespace zelvo::platform
