#include "held_lookup.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zelvo::testing {
namespace {

struct held_state {
    std::mutex mutex;
    std::condition_variable released;
    bool holding = true;
    int begun = 0;
    int now = 0;
};

// Never destroyed: a lookup may still be held while the process exits.
held_state& state() {
    static auto* s = new held_state;
    return *s;
}

void log_held_lookup() {
    const char* path = std::getenv(held_lookup_log_variable);
    if (!path || !*path) return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static constexpr char line[] = "held\n";
    (void)!::write(fd, line, sizeof line - 1);
    ::close(fd);
}

int hold() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    ++s.begun;
    ++s.now;
    log_held_lookup();
    s.released.wait(lock, [&] { return !s.holding; });
    --s.now;
    return EAI_AGAIN;
}

bool is_sanitizer_runtime(const char* path) {
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    return std::strncmp(name, "libasan.so", 10) == 0 || std::strncmp(name, "libtsan.so", 10) == 0;
}

}  // namespace

int held_lookups_begun() {
    std::lock_guard lock(state().mutex);
    return state().begun;
}

int held_lookups_now() {
    std::lock_guard lock(state().mutex);
    return state().now;
}

void release_held_lookups() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.holding = false;
    s.released.notify_all();
}

void hold_lookups() {
    std::lock_guard lock(state().mutex);
    state().holding = true;
}

std::string held_lookup_preload() {
    std::string preload;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && is_sanitizer_runtime(info->dlpi_name))
                *static_cast<std::string*>(out) += std::string(info->dlpi_name) + ":";
            return 0;
        },
        &preload);
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&held_lookups_begun), &self) && self.dli_fname) preload += self.dli_fname;
    return preload;
}

}  // namespace zelvo::testing

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    if (node && ::strcasecmp(node, zelvo::testing::held_host) == 0) return zelvo::testing::hold();
    using lookup_function = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto system_lookup = reinterpret_cast<lookup_function>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return system_lookup(node, service, hints, res);
}
