// A private accessibility bus (AT-SPI) for tests: the bus daemon with the
// accessibility configuration, in a temporary folder, named to this process
// and its children through AT_SPI_BUS_ADDRESS. The registry that screen
// readers ask for the running programs is started by the bus on demand.
//
// GTK connects to the bus when the toolkit starts, so a test program starts
// it before that (see wx_test_main.cpp). Everything it started is ended, by
// its process group, when the object goes; the bus daemon also ends when
// this process dies.
#pragma once

#include <string>
#include <sys/types.h>

namespace zelvo::testing {

class accessibility_bus {
public:
    accessibility_bus() = default;
    ~accessibility_bus();
    accessibility_bus(const accessibility_bus&) = delete;
    accessibility_bus& operator=(const accessibility_bus&) = delete;

    // Starts the bus and names it in the environment; the text of what went
    // wrong when it cannot ("" on success). Call it while this process has
    // no other thread: the bus is started with fork.
    std::string start();

    const std::string& address() const { return address_; }

private:
    pid_t daemon_ = -1;
    std::string folder_;
    std::string address_;
};

}  // namespace zelvo::testing
