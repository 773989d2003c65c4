// Stop's wait for the calls of other threads still on their way through the server, in
// real time: it sleeps until the last one ends and returns then, without looking every
// millisecond.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "server/server.h"

namespace {

typedef std::chrono::steady_clock Clock;

// The times the calling thread has been switched out so far (each sleep is one).
long long OwnSwitches() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    long long n = -1;
    while (std::getline(status, line)) {
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) n = atoll(line.c_str() + 24);
    }
    return n;
}

}  // namespace

TEST(CallCount, WaitSleepsUntilTheLastCallEndsAndReturnsThen) {
    const struct {
        const char* name;
        int calls;
        int holdMs;
    } rows[] = {
        {"no call in progress", 0, 0},
        {"one call for 300 ms", 1, 300},
        {"three calls ending one after the other", 3, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CCallCount count;
        for (int i = 0; i < row.calls; ++i) count.Enter();
        std::atomic<long long> lastLeftUs{0};
        const Clock::time_point start = Clock::now();
        std::thread caller([&] {
            for (int i = 0; i < row.calls; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(row.holdMs / row.calls));
                if (i + 1 == row.calls) {
                    lastLeftUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
                }
                count.Leave();
            }
        });
        const long long before = OwnSwitches();
        count.WaitNone();
        const long long returnedUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        const long long after = OwnSwitches();
        caller.join();
        ASSERT_GE(before, 0);
        EXPECT_GE(returnedUs, lastLeftUs.load()) << "returned while a call was in progress";
        EXPECT_LT(returnedUs - lastLeftUs.load(), 400000) << "returned long after the last call ended";
        EXPECT_LE(after - before, 2 * row.calls + 5) << "wake-ups while waiting";
    }
}
