// A small HTTP server on 127.0.0.1 for tests: streams, playlists and
// directory replies are served by a handler that writes raw bytes, so a test
// can send exactly what a real (or broken) server would.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelvo::testing {

struct http_request {
    std::string method;
    std::string target;   // path and query as sent
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Value of the first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

class http_connection {
public:
    explicit http_connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Sends all bytes; false once the peer has gone or the server is stopping.
    bool write(std::string_view bytes);
    bool stopping() const { return stopping_.load(); }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

class loopback_server {
public:
    using handler = std::function<void(const http_request&, http_connection&)>;

    explicit loopback_server(handler h);
    ~loopback_server();

    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;
    int request_count() const { return requests_.load(); }
    // The requests seen so far, in order of arrival.
    std::vector<http_request> requests() const;

    // A complete HTTP/1.0 reply with Content-Type and Content-Length.
    static std::string reply(int status, std::string_view body,
                             std::string_view content_type = "text/plain",
                             std::vector<std::pair<std::string, std::string>> extra_headers = {});

private:
    // One thread per connection. A finished one is joined when the next
    // connection comes, so a client that makes thousands of requests does
    // not leave thousands of threads behind.
    struct worker {
        std::thread thread;
        bool done = false;  // guarded by mutex_
    };

    void accept_loop();
    void serve(int fd, worker& self);

    handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<http_request> seen_;
    std::list<worker> workers_;
    std::thread acceptor_;
};

}  // namespace zelvo::testing
