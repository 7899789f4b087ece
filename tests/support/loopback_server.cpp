/*
 * Serves HTTP on a loopback port with one acceptor thread and one worker thread for each
 * connection. A worker reads a single request, records it, lets the handler write raw bytes back,
 * and closes the socket, so connections are not reused. mutex_ guards the recorded requests and
 * the open sockets, and orders a worker's end against the acceptor's clean-up. The destructor sets
 * stopping_ and shuts sockets down to wake blocked threads, then joins them.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace zelvo::testing {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, hence the unsigned char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

std::string_view status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// Names match in any case and the first match wins. A missing header and an empty one both give an
// empty string.
std::string http_request::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return {};
}

// Sends everything, however many partial sends it takes. False means the server is stopping or the
// send failed; some bytes may already have gone out.
bool http_connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (stopping_.load()) return false;
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end
        // the test program.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

loopback_server::loopback_server(handler h) : handler_(std::move(h)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

loopback_server::~loopback_server() {
    // Set before the shutdown, so that the acceptor finds it true when poll wakes.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no worker or socket can be added behind the loops below.
    acceptor_.join();
    ::close(listen_fd_);
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because each worker takes mutex_ to finish.
    for (auto& w : workers_) w.thread.join();
}

std::string loopback_server::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<http_request> loopback_server::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Only builds the text; the handler has to write it. Extra headers are added after the two
// standard ones and do not replace them.
std::string loopback_server::reply(int status, std::string_view body, std::string_view content_type,
                                   std::vector<std::pair<std::string, std::string>> extra_headers) {
    std::string out = "HTTP/1.0 " + std::to_string(status) + " " + std::string(status_text(status)) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : extra_headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

void loopback_server::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms limit makes the loop look at stopping_ again even when nobody connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        for (auto w = workers_.begin(); w != workers_.end();) {
            if (!w->done) {
                ++w;
                continue;
            }
            w->thread.join();  // it has only to return
            w = workers_.erase(w);
        }
        open_fds_.push_back(fd);
        // The thread keeps a reference to this entry, so workers_ must leave its elements in place
        // when others are added or erased. Holding mutex_ here also keeps the worker from setting
        // done before its thread member is assigned.
        worker& started = workers_.emplace_back();
        started.thread = std::thread([this, fd, &started] { serve(fd, started); });
    }
}

void loopback_server::serve(int fd, worker& self) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    // A peer that closes early, or sends about 1 MiB without a blank line, is dropped unrecorded
    // and the handler never runs.
    while (header_end == std::string::npos && data.size() < (1 << 20)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        header_end = data.find("\r\n\r\n");
    }
    if (header_end != std::string::npos) {
        http_request req;
        std::string_view head(data.data(), header_end);
        std::size_t line_end = head.find("\r\n");
        std::string_view first = head.substr(0, line_end);
        const auto s1 = first.find(' ');
        const auto s2 = first.rfind(' ');
        // "GET /a HTTP/1.0" has its spaces at 3 and 6, so the target is the two characters from 4.
        // With fewer than two spaces the fields stay unset, yet the handler still runs.
        if (s1 != std::string_view::npos && s2 != s1) {
            req.method = first.substr(0, s1);
            req.target = first.substr(s1 + 1, s2 - s1 - 1);
            req.version = first.substr(s2 + 1);
        }
        while (line_end != std::string_view::npos) {
            head.remove_prefix(line_end + 2);
            line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos)
                req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        // The reads above may already have taken in part of the body.
        req.body = data.substr(header_end + 4);
        std::size_t length = 0;
        try {
            // A length that is not a number throws and leaves 0, so no more is read.
            length = std::stoul(req.header("content-length").empty() ? "0" : req.header("content-length"));
        } catch (...) {
        }
        while (req.body.size() < length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler answers, so a client holding a response can already find
            // its request in requests().
            seen_.push_back(req);
        }
        ++requests_;
        http_connection conn(fd, stopping_);
        try {
            // An exception leaving a thread's function would terminate the program; here it just
            // ends the connection.
            handler_(req, conn);
        } catch (...) {
        }
    }
    // Closing the socket and removing it from open_fds_ under one lock keeps the destructor from
    // shutting down a descriptor number that has since been reused.
    std::lock_guard lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    self.done = true;
}

}  // namespace zelvo::testing
