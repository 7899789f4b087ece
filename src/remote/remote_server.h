// The remote-control server: serves the JSON interface and the web page over
// HTTP on every IPv4 interface. Requests are read side by side and served one
// at a time, in the order they arrive complete, on its own threads.
#pragma once

#include "core/application.h"
#include "core/logging.h"
#include "core/remote_control.h"

#include <chrono>
#include <memory>

namespace zelvo {

class RemoteServer : public remote_control {
public:
    // Connections open at once (being read, waiting for their turn or being
    // answered); when a new one arrives at the bound, the connection that has
    // waited longest for its request to arrive is dropped.
    static constexpr int max_connections = 64;

    explicit RemoteServer(application& app, int port = 8080);
    ~RemoteServer() override;

    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    int port() const override;
    void set_port(int port) override;
    void start() override;
    void stop() override;
    bool running() const override;

    // How long a request may take to arrive, from the connection to its last
    // byte, and its reply to be taken, before the connection is dropped (5 s
    // unless set; takes effect at the next start).
    void set_io_timeout(std::chrono::milliseconds timeout);

    application& app;

private:
    class server;

    int port_;
    std::chrono::milliseconds io_timeout_{5000};
    std::unique_ptr<server> server_;
    const logging::logger& logger;
};

}  // namespace zelvo
