// Lookups through the stand-in for the system's resolver (held_lookup.h):
// names that never answer, as on a network whose name server has stopped
// answering them, names that answer late, and how many times the resolver
// is asked. Each test has a lookup service of its own.
#include "platform/host_lookup.h"

#include "held_lookup.h"
#include "polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zelvo::platform::abandoned_lookup_cap;
using zelvo::platform::host_lookup;
using zelvo::platform::lookup_service;
using zelvo::testing::answered_name;
using zelvo::testing::held_lookups_begun;
using zelvo::testing::held_name;
using zelvo::testing::lookups_of;
using zelvo::testing::wait_until;

namespace {

using clock_type = host_lookup::clock;

clock_type::time_point in(std::chrono::milliseconds wait) { return clock_type::now() + wait; }

const std::vector<std::string> loopback{"127.0.0.1"};

class HostLookup : public ::testing::Test {
protected:
    void SetUp() override { zelvo::testing::hold_lookups(); }
    void TearDown() override {
        zelvo::testing::release_held_lookups();
        zelvo::testing::set_answer_delay(0ms);
    }

    // Starts lookups of `count` distinct held names, "<prefix><n>", kept in
    // `into`, and waits until the resolver holds every one.
    void hold_names(const std::string& prefix, int count, std::vector<std::unique_ptr<host_lookup>>& into) {
        const int begun = held_lookups_begun();
        for (int n = 0; n < count; ++n)
            into.push_back(std::make_unique<host_lookup>(held_name(prefix + std::to_string(n)), 80, service_));
        ASSERT_TRUE(wait_until([&] { return held_lookups_begun() == begun + count; }))
            << held_lookups_begun() - begun << " of " << count << " lookups began";
    }

    lookup_service service_;
};

TEST_F(HostLookup, AbandonedLookupsOfDistinctNamesLeaveANewNameToStartAtOnce) {
    // Twenty dead stations clicked through, each lookup given up.
    std::vector<std::unique_ptr<host_lookup>> abandoned;
    hold_names("dead", 20, abandoned);
    abandoned.clear();

    host_lookup healthy(answered_name("healthy"), 80, service_);
    ASSERT_TRUE(healthy.wait(in(1s))) << "the lookup queued behind abandoned ones";
    EXPECT_EQ(healthy.addresses(), loopback);
}

TEST_F(HostLookup, LookupsOfOneNameWhileOneRunsShareItsCall) {
    // Lookups made while the first one is under way, each waited for.
    zelvo::testing::set_answer_delay(300ms);
    const std::string slow = answered_name("shared");
    const int slow_calls = lookups_of(slow);
    std::vector<std::unique_ptr<host_lookup>> waiting;
    for (int n = 0; n < 6; ++n) waiting.push_back(std::make_unique<host_lookup>(slow, 443, service_));
    for (const auto& lookup : waiting) {
        ASSERT_TRUE(lookup->wait(in(10s)));
        EXPECT_EQ(lookup->addresses(), loopback);
    }
    EXPECT_EQ(lookups_of(slow) - slow_calls, 1);

    // A dead station played again: its new lookup joins the abandoned one,
    // and ends with it.
    const std::string dead = held_name("replayed");
    const int dead_calls = lookups_of(dead);
    { host_lookup abandoned(dead, 80, service_); }
    ASSERT_TRUE(wait_until([&] { return lookups_of(dead) == dead_calls + 1; }));
    host_lookup replayed(dead, 80, service_);
    EXPECT_FALSE(replayed.wait(in(200ms)));
    zelvo::testing::release_held_lookups();
    ASSERT_TRUE(replayed.wait(in(10s)));
    EXPECT_TRUE(replayed.addresses().empty());
    EXPECT_EQ(lookups_of(dead) - dead_calls, 1);
}

TEST_F(HostLookup, PastTheCapOfAbandonedLookupsANewNameWaitsWithinItsDeadlineAndCancel) {
    std::vector<std::unique_ptr<host_lookup>> held;
    hold_names("held", abandoned_lookup_cap, held);

    // As many lookups that are still waited for hold nobody up.
    host_lookup beside_waited(answered_name("beside-waited"), 80, service_);
    ASSERT_TRUE(beside_waited.wait(in(1s)));
    EXPECT_EQ(beside_waited.addresses(), loopback);

    // Abandoned, they reach the cap: a new name waits, within its own
    // deadline...
    held.clear();
    const int begun = held_lookups_begun();
    const std::string past_cap = answered_name("past-cap");
    const int past_cap_calls = lookups_of(past_cap);
    host_lookup waiting(past_cap, 80, service_);
    EXPECT_FALSE(waiting.wait(in(300ms)));
    // ...or until it is cancelled;
    host_lookup cancelled(answered_name("cancelled"), 80, service_);
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancelled.cancel();
    });
    const auto start = clock_type::now();
    EXPECT_FALSE(cancelled.wait(in(10s)));
    EXPECT_LT(clock_type::now() - start, 1s);
    canceller.join();
    // ...and no resolver call starts meanwhile.
    EXPECT_EQ(lookups_of(past_cap), past_cap_calls);
    EXPECT_EQ(held_lookups_begun(), begun);
    // A name whose answer is kept needs no call.
    host_lookup kept(answered_name("beside-waited"), 80, service_);
    EXPECT_TRUE(kept.wait(in(1s)));

    // The resolver gives up on the abandoned ones: the waiting name starts.
    zelvo::testing::release_held_lookups();
    ASSERT_TRUE(waiting.wait(in(10s)));
    EXPECT_EQ(waiting.addresses(), loopback);
    EXPECT_EQ(lookups_of(past_cap) - past_cap_calls, 1);
}

// The service's clock, moved on by the test.
class moved_clock {
public:
    clock_type::time_point now() const { return start_ + clock_type::duration(offset_.load()); }
    void move_on(clock_type::duration by) { offset_ += by.count(); }

private:
    const clock_type::time_point start_ = clock_type::now();
    std::atomic<clock_type::rep> offset_{0};
};

TEST(HostLookupAnswers, AnAnswerIsKeptAMinuteAndAFailureNotAtAll) {
    struct again_case {
        const char* what;
        std::string name;
        std::chrono::seconds later;
        int calls;  // of the resolver, for both lookups
    };
    const again_case cases[] = {
        {"an answer, a moment later", answered_name("kept"), 0s, 1},
        {"an answer, 59 s later", answered_name("kept-59"), 59s, 1},
        {"an answer, a minute later", answered_name("kept-60"), 60s, 2},
        {"a failure, a moment later", held_name("failed"), 0s, 2},
    };
    // Held names fail at once.
    zelvo::testing::release_held_lookups();
    moved_clock clock;
    lookup_service service([&clock] { return clock.now(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int calls = lookups_of(c.name);
        host_lookup first(c.name, 80, service);
        ASSERT_TRUE(first.wait(in(10s)));
        clock.move_on(c.later);
        host_lookup again(c.name, 80, service);
        ASSERT_TRUE(again.wait(in(10s)));
        EXPECT_EQ(again.addresses(), first.addresses());
        EXPECT_EQ(lookups_of(c.name) - calls, c.calls);
    }
}

}  // namespace
