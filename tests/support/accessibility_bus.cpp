#include "accessibility_bus.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zelvo::testing {
namespace {

// Where Debian's at-spi2-core keeps the accessibility bus's configuration.
constexpr const char* bus_config = "/usr/share/defaults/at-spi2/accessibility.conf";

}  // namespace

std::string accessibility_bus::start() {
    if (!std::filesystem::exists(bus_config)) return std::string("no accessibility bus configuration at ") + bus_config;
    char pattern[] = "/tmp/zelvo-a11y.XXXXXX";
    if (!::mkdtemp(pattern)) return "no temporary folder";
    folder_ = pattern;
    const std::string socket = folder_ + "/bus";
    address_ = "unix:path=" + socket;
    const std::string log = folder_ + "/bus.log";

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        // A process group of its own, so the registry that the bus starts
        // can be ended with it; and no bus outlives the test.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        // Not the test's output pipes: ctest waits for every holder of them.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (in >= 0) ::dup2(in, 0);
        // The registry, started by the bus, finds the bus by this name too.
        ::setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
        const std::string config = std::string("--config-file=") + bus_config;
        const std::string address = "--address=" + address_;
        ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", address.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);
    daemon_ = child;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket)) {
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            return "the bus daemon ended at once (see dbus-daemon's output in " + log + ")";
        }
        if (std::chrono::steady_clock::now() > deadline) return "the bus daemon did not open " + socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
    // The toolkit leaves accessibility off when told so.
    ::unsetenv("NO_AT_BRIDGE");
    return "";
}

accessibility_bus::~accessibility_bus() {
    if (daemon_ > 0) {
        ::kill(-daemon_, SIGTERM);  // the daemon and the registry it started
        int status = 0;
        while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

}  // namespace zelvo::testing
