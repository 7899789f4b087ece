#include "platform/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelvo::platform {

struct host_lookup::job {
    std::string host;
    std::string service;

    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
    bool cancelled = false;
    std::vector<std::string> addresses;

    void finish(std::vector<std::string> found) {
        std::lock_guard lock(mutex);
        addresses = std::move(found);
        over = true;
        changed.notify_all();
    }
};

namespace {

// Whether this machine can make IPv6 sockets: then both families are asked
// for, else IPv4 only (libcurl's Curl_ipv6works, lib/hostip.c).
bool ipv6_works() {
    const int probe = ::socket(PF_INET6, SOCK_DGRAM, 0);
    if (probe < 0) return false;
    ::close(probe);
    return true;
}

// The lookup itself, as libcurl's threaded resolver makes it
// (Curl_resolver_getaddrinfo, lib/asyn-thread.c): TCP, the port as the
// service; of the answer only IPv4 and IPv6 addresses of their full size
// count (Curl_getaddrinfo_ex, lib/curl_addrinfo.c).
std::vector<std::string> look_up(const std::string& host, const std::string& service) {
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

// The process's lookup threads, one per running lookup, at most
// lookup_slots of them. Never destroyed: a lookup may outlive everything
// else, the process's exit included.
class lookup_threads {
public:
    static lookup_threads& get() {
        static auto* threads = new lookup_threads;
        return *threads;
    }

    void start(std::shared_ptr<host_lookup::job> job) {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(job));
        start_waiting_locked();
    }

    // A lookup that nobody waits for does not wait for a slot either.
    void forget(const host_lookup::job* job) {
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [job](const auto& waiting) { return waiting.get() == job; });
    }

private:
    void start_waiting_locked() {
        while (running_ < lookup_slots && !waiting_.empty()) {
            auto job = std::move(waiting_.front());
            waiting_.pop_front();
            try {
                std::thread([this, job] {
                    job->finish(look_up(job->host, job->service));
                    slot_freed();
                }).detach();
                ++running_;
            } catch (const std::system_error&) {
                job->finish({});  // no thread to be had: the name stays unknown
            }
        }
    }

    void slot_freed() {
        std::lock_guard lock(mutex_);
        --running_;
        start_waiting_locked();
    }

    std::mutex mutex_;
    int running_ = 0;
    std::deque<std::shared_ptr<host_lookup::job>> waiting_;
};

}  // namespace

host_lookup::host_lookup(std::string host, int port) : job_(std::make_shared<job>()) {
    job_->host = std::move(host);
    job_->service = std::to_string(port);
    lookup_threads::get().start(job_);
}

host_lookup::~host_lookup() { lookup_threads::get().forget(job_.get()); }

bool host_lookup::wait(clock::time_point deadline) {
    std::unique_lock lock(job_->mutex);
    job_->changed.wait_until(lock, deadline, [this] { return job_->over || job_->cancelled; });
    return job_->over;
}

void host_lookup::cancel() {
    std::lock_guard lock(job_->mutex);
    job_->cancelled = true;
    job_->changed.notify_all();
}

const std::vector<std::string>& host_lookup::addresses() const { return job_->addresses; }

}  // namespace zelvo::platform
