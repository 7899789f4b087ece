#include "platform/host_lookup.h"

#include "held_lookup.h"
#include "polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zelvo::platform::host_lookup;
using zelvo::platform::lookup_slots;

namespace {

host_lookup::clock::time_point in(std::chrono::milliseconds wait) { return host_lookup::clock::now() + wait; }

}  // namespace

// Every slot is taken by a lookup that never ends (held_lookup.h), as on a
// network whose name server has stopped answering.
TEST(HostLookup, ANewLookupWaitsForASlotAndRunsOnceOneFrees) {
    zelvo::testing::hold_lookups();
    std::vector<std::unique_ptr<host_lookup>> held;
    for (int i = 0; i < lookup_slots; ++i) held.push_back(std::make_unique<host_lookup>(zelvo::testing::held_host, 80));
    ASSERT_TRUE(zelvo::testing::wait_until([] { return zelvo::testing::held_lookups_now() == lookup_slots; }));

    // No more lookups run: a new one waits, within its own deadline...
    host_lookup waiting("127.0.0.1", 80);
    EXPECT_FALSE(waiting.wait(in(300ms)));
    // ...or until it is cancelled.
    host_lookup cancelled("127.0.0.1", 80);
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancelled.cancel();
    });
    const auto start = host_lookup::clock::now();
    EXPECT_FALSE(cancelled.wait(in(10s)));
    EXPECT_LT(host_lookup::clock::now() - start, 1s);
    canceller.join();
    EXPECT_EQ(zelvo::testing::held_lookups_now(), lookup_slots);

    // The resolver gives up on the held ones: their slots go to the waiting.
    zelvo::testing::release_held_lookups();
    ASSERT_TRUE(waiting.wait(in(10s)));
    EXPECT_EQ(waiting.addresses(), std::vector<std::string>{"127.0.0.1"});
    for (const auto& lookup : held) {
        ASSERT_TRUE(lookup->wait(in(10s)));
        EXPECT_TRUE(lookup->addresses().empty());
    }
}
