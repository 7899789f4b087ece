/*
 * Runs each resolver call on a detached thread and shares its outcome among the host_lookup
 * objects that want it. A constructor takes a kept answer, joins the job already listed under its
 * key, or makes a new one, which starts or queues; completion publishes the addresses and wakes
 * the waiters. One mutex per service guards the jobs, the queue and the counts, and functions
 * ending in _locked expect it held. Threads and lookups share ownership of the state, so a call
 * that outlasts its waiters still has it.
 */
#include "platform/host_lookup.h"

#include "platform/kept_answers.h"
#include "platform/system_lookup.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelvo::platform {

struct host_lookup::job {
    std::string key;  // host (in lower case) and port
    std::string host;
    std::string service;

    // The rest is guarded by the service's mutex.
    std::condition_variable changed;
    int waiters = 0;  // host_lookup objects that want the answer
    bool running = false;
    bool over = false;
    std::vector<std::string> addresses;
};

struct lookup_service::state : std::enable_shared_from_this<state> {
    using job = host_lookup::job;

    explicit state(std::function<clock::time_point()> clock_now) : now(std::move(clock_now)) {}

    const std::function<clock::time_point()> now;
    std::mutex mutex;
    kept_answers answers{answers_kept_for};
    std::map<std::string, std::shared_ptr<job>> current;  // by key, every one not over
    std::deque<std::shared_ptr<job>> queued;              // waiting to start, oldest first
    int abandoned = 0;                                    // running, and nobody waits for them

    // Runs the resolver call of `j` on a thread of its own.
    void start_locked(const std::shared_ptr<job>& j) {
        try {
            std::thread([self = shared_from_this(), j] {
                // Called without the mutex, as it may block for seconds.
                auto found = system_lookup(j->host, j->service);
                std::lock_guard lock(self->mutex);
                self->complete_locked(*j, std::move(found));
                self->start_queued_locked();
            }).detach();
            // Not too late: the new thread needs the mutex, held here, before it can complete the
            // job.
            j->running = true;
        } catch (const std::system_error&) {
            complete_locked(*j, {});  // no thread to be had: the name stays unknown
        }
    }

    void start_queued_locked() {
        // Starting a job adds nothing to `abandoned`, so one drop from 32 to 31 empties the whole
        // queue.
        while (abandoned < abandoned_lookup_cap && !queued.empty()) {
            const auto next = std::move(queued.front());
            queued.pop_front();
            start_locked(next);
        }
    }

    void complete_locked(job& j, std::vector<std::string> found) {
        // A running job without waiters was counted as abandoned by the last destructor; that
        // count ends here.
        if (j.running && j.waiters == 0) --abandoned;
        j.running = false;
        j.over = true;
        if (!found.empty()) answers.keep(j.key, found, now());
        j.addresses = std::move(found);
        current.erase(j.key);
        j.changed.notify_all();
    }
};

std::string lookup_key(std::string_view host, int port) {
    std::string key(host);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key + ":" + std::to_string(port);
}

lookup_service::lookup_service(std::function<clock::time_point()> now)
    : state_(std::make_shared<state>(std::move(now))) {}

lookup_service& lookup_service::shared() {
    // Never destroyed: a lookup may outlive everything else, the process's
    // exit included.
    static auto* service = new lookup_service;
    return *service;
}

host_lookup::host_lookup(std::string host, int port, lookup_service& service) : service_(service.state_) {
    std::string key = lookup_key(host, port);
    auto& s = *service_;
    std::lock_guard lock(s.mutex);
    if (auto kept = s.answers.find(key, s.now())) {
        addresses_ = std::move(*kept);
        over_ = true;
        return;
    }
    if (const auto running = s.current.find(key); running != s.current.end()) {
        job_ = running->second;
        const bool was_abandoned = job_->running && job_->waiters == 0;
        ++job_->waiters;
        // The call has a waiter again, so it leaves the abandoned count, which may make room for
        // queued names.
        if (was_abandoned) {
            --s.abandoned;
            s.start_queued_locked();
        }
        return;
    }
    job_ = std::make_shared<job>();
    job_->key = key;
    job_->host = std::move(host);
    job_->service = std::to_string(port);
    job_->waiters = 1;
    s.current.emplace(std::move(key), job_);
    if (s.abandoned < abandoned_lookup_cap)
        s.start_locked(job_);
    else
        s.queued.push_back(job_);
}

host_lookup::~host_lookup() {
    if (!job_) return;
    auto& s = *service_;
    std::lock_guard lock(s.mutex);
    // Others still want the job, or it has finished and left the counts already.
    if (--job_->waiters > 0 || job_->over) return;
    if (job_->running) {
        ++s.abandoned;
    } else {
        // Still waiting to start: nobody wants it any more.
        std::erase(s.queued, job_);
        s.current.erase(job_->key);
    }
}

bool host_lookup::wait(clock::time_point deadline) {
    // Without a job the constructor took a kept answer and set over_.
    if (!job_) return over_;
    std::unique_lock lock(service_->mutex);
    job_->changed.wait_until(lock, deadline, [this] { return job_->over || cancelled_; });
    // A finished lookup gives true even after cancel().
    if (!job_->over) return false;
    // Copied on the first success only, so a repeated wait() leaves addresses() as it was.
    if (!over_) {
        addresses_ = job_->addresses;
        over_ = true;
    }
    return true;
}

void host_lookup::cancel() {
    std::lock_guard lock(service_->mutex);
    cancelled_ = true;
    if (job_) job_->changed.notify_all();
}

}  // namespace zelvo::platform
