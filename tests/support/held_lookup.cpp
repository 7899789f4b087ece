/*
 * Interposes getaddrinfo for the process: the definition at the end sorts each lookup by name and
 * blocks it in hold(), answers it from loopback after a delay, or passes it to the next
 * getaddrinfo in load order. These paths and the control functions share one process-wide state
 * under a single mutex, with a condition variable joining blocked lookups to
 * release_held_lookups(). Held names block from the start, so a test that needs its threads back
 * has to release them.
 */
#include "held_lookup.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace zelvo::testing {
namespace {

struct held_state {
    std::mutex mutex;
    std::condition_variable released;
    bool holding = true;
    int releases = 0;  // a lookup held before the latest release ends, whatever came since
    int begun = 0;
    int now = 0;
    std::chrono::milliseconds answer_delay{0};
    std::map<std::string, int> calls;  // by name in lower case
};

// Never destroyed: a lookup may still be held while the process exits.
held_state& state() {
    static auto* s = new held_state;
    return *s;
}

std::string lower(std::string_view name) {
    std::string out(name);
    // tolower is undefined for negative values, so a char goes through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// `name` is `domain` or a name under it (case ignored).
bool in_domain(const char* name, const char* domain) {
    const std::size_t length = std::strlen(name), domain_length = std::strlen(domain);
    if (length == domain_length) return ::strcasecmp(name, domain) == 0;
    // The dot has to sit right before the suffix. For the 19 characters of held_host,
    // "a.held-lookup.invalid" (21) has it at index 1 and matches, while "xheld-lookup.invalid"
    // (20) has "x" at index 0 and doesn't.
    return length > domain_length && name[length - domain_length - 1] == '.' &&
           ::strcasecmp(name + length - domain_length, domain) == 0;
}

void log_held_lookup() {
    const char* path = std::getenv(held_lookup_log_variable);
    if (!path || !*path) return;
    // O_APPEND puts each line at the end of the file even when several processes write to it. A
    // file that can't be opened is ignored, and the lookup is held all the same.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static constexpr char line[] = "held\n";
    (void)!::write(fd, line, sizeof line - 1);
    ::close(fd);
}

void count_call(const char* name) {
    std::lock_guard lock(state().mutex);
    ++state().calls[lower(name)];
}

int hold() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    ++s.begun;
    ++s.now;
    log_held_lookup();
    // Remembering the count before waiting keeps a quick hold_lookups() from trapping this thread:
    // if a release raises it from 0 to 1 and holding turns true again before the thread wakes, 1
    // != 0 still ends the wait. While holding is false the wait returns at once.
    const int releases = s.releases;
    s.released.wait(lock, [&] { return !s.holding || s.releases != releases; });
    --s.now;
    return EAI_AGAIN;
}

std::chrono::milliseconds answer_delay() {
    std::lock_guard lock(state().mutex);
    return state().answer_delay;
}

bool is_sanitizer_runtime(const char* path) {
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    // Comparing just the first 10 characters leaves the version suffix open, so "libasan.so.8"
    // matches too.
    return std::strncmp(name, "libasan.so", 10) == 0 || std::strncmp(name, "libtsan.so", 10) == 0;
}

}  // namespace

std::string held_name(std::string_view label) { return std::string(label) + "." + held_host; }

std::string answered_name(std::string_view label) { return std::string(label) + "." + answered_host; }

std::string held_url(std::string_view label, std::string_view path) {
    return "http://" + held_name(label) + ":8000" + std::string(path);
}

std::string on_answered_name(const std::string& loopback_url, std::string_view label) {
    static constexpr std::string_view loopback = "127.0.0.1";
    std::string url = loopback_url;
    if (const auto at = url.find(loopback); at != std::string::npos)
        url.replace(at, loopback.size(), answered_name(label));
    return url;
}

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
    ++s.releases;
    s.released.notify_all();
}

void hold_lookups() {
    std::lock_guard lock(state().mutex);
    state().holding = true;
}

void set_answer_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state().mutex);
    state().answer_delay = delay;
}

int lookups_of(std::string_view name) {
    std::lock_guard lock(state().mutex);
    const auto found = state().calls.find(lower(name));
    return found == state().calls.end() ? 0 : found->second;
}

std::string held_lookup_preload() {
    std::string preload;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // Each match gets a colon, which separates LD_PRELOAD entries; returning 0 keeps the
            // walk over the loaded objects going.
            if (info->dlpi_name && is_sanitizer_runtime(info->dlpi_name))
                *static_cast<std::string*>(out) += std::string(info->dlpi_name) + ":";
            return 0;
        },
        &preload);
    Dl_info self{};
    // The address of a function defined here leads dladdr to the file this code was loaded from.
    if (dladdr(reinterpret_cast<void*>(&held_lookups_begun), &self) && self.dli_fname) preload += self.dli_fname;
    return preload;
}

}  // namespace zelvo::testing

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    using lookup_function = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // RTLD_NEXT skips this definition; calling getaddrinfo by name would come straight back here.
    static const auto system_lookup = reinterpret_cast<lookup_function>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    // A null node has no name to count or compare, and the string functions below need one.
    if (!node) return system_lookup(node, service, hints, res);
    zelvo::testing::count_call(node);
    if (zelvo::testing::in_domain(node, zelvo::testing::held_host)) return zelvo::testing::hold();
    if (zelvo::testing::in_domain(node, zelvo::testing::answered_host)) {
        // The delay is read under the mutex but slept without it, so other lookups go on
        // meanwhile.
        std::this_thread::sleep_for(zelvo::testing::answer_delay());
        return system_lookup("127.0.0.1", service, hints, res);
    }
    return system_lookup(node, service, hints, res);
}
