// What the application and the main window use of the remote-control server.
#pragma once

namespace zelvo {

class remote_control {
public:
    virtual ~remote_control() = default;

    // The port that the next `start` binds.
    virtual int port() const = 0;
    virtual void set_port(int port) = 0;
    // Starts serving on its own thread, or logs why not; never throws.
    virtual void start() = 0;
    // Stops a running server; does nothing when none runs; never throws.
    virtual void stop() = 0;
    virtual bool running() const = 0;
};

}  // namespace zelvo
