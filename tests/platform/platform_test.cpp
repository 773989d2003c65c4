// Ticks, sleeping, threads, the per-thread generator and the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Whole milliseconds, cut and not rounded: 1.9 ms reads as 1. The clock is steady, so a change of
// the system time during a test does not disturb the result.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

TEST(PlatformTicks, ElapsedIsUnsignedAcrossTheWrap) {
    const struct {
        uint32_t now;
        uint32_t start;
        uint32_t elapsed;
    } rows[] = {
        {0x00000100u, 0xFFFFFF00u, 512}, // 256 ms before the wrap to 256 ms after it
        {0x00000000u, 0xFFFFFFFFu, 1},
        {1000u, 1000u, 0},
        {1500u, 1000u, 500},
        {1000u, 1001u, 0xFFFFFFFFu}, // a start in the future reads as a huge interval
    };
    // Unsigned subtraction gives the right distance across the wrap: 0x100 - 0xFFFFFF00 is 0x200
    // modulo 2^32, which is 512.
    for (const auto& r : rows) EXPECT_EQ(TickElapsed(r.now, r.start), r.elapsed) << r.now << " - " << r.start;
}

TEST(PlatformTicks, CountIsMonotonicAndSleepSleepsAtLeast) {
    uint32_t prev = TickCount();
    for (int i = 0; i < 200; ++i) {
        uint32_t now = TickCount();
        // A step back of 1 would read as 0xFFFFFFFF, so a difference in the upper half of the
        // range means the count went backwards. Comparing now with prev directly would fail at a
        // wrap.
        ASSERT_LT(TickElapsed(now, prev), 0x80000000u) << "tick count went backwards";
        prev = now;
        // Four short sleeps, at rounds 0, 50, 100 and 150, let the count move on during a loop
        // that may otherwise finish within one tick.
        if (i % 50 == 0) SleepMs(1);
    }

    for (uint32_t ms : {1u, 20u, 120u}) {
        SCOPED_TRACE(ms);
        const auto wallStart = Clock::now();
        // The tick readings lie inside the wall readings, taken after the first and before the
        // second. The order keeps the wall time from coming out shorter than the sleep it
        // surrounds.
        const uint32_t tickStart = TickCount();
        SleepMs(ms);
        const uint32_t ticks = TickElapsed(TickCount(), tickStart);
        const long long wall = MsSince(wallStart);
        EXPECT_GE(wall, static_cast<long long>(ms));
        // Tick resolution is 1 ms; the truncation can lose at most one.
        EXPECT_GE(ticks + 1, ms);
        // The upper bound is loose because a busy machine may wake the thread late. It is there to
        // catch a wrong unit, not to measure precision.
        EXPECT_LT(wall, static_cast<long long>(ms) + 2000);
        EXPECT_LT(ticks, ms + 2000);
    }
    const auto start = Clock::now();
    SleepMs(0);
    EXPECT_LT(MsSince(start), 500);
}

TEST(PlatformTicks, PerfSeedMoves) {
    const uint32_t a = PerfSeed();
    SleepMs(2);
    const uint32_t b = PerfSeed();
    EXPECT_NE(a, b) << "two sessions created apart would start from the same counters";
}

namespace {

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> ran{0};
    // A plain pointer, so it may be read only after the thread has been joined, as the tests do.
    // The two members above are atomic because they can be used while the routine runs.
    void* seenArg = nullptr;
};

// Holds the thread until the test opens the gate. The limit of 10 seconds lets the routine end
// even if the gate stays shut, so a release that waits for it cannot hang the run.
uint32_t WaitAtGate(void* arg) {
    Gate* g = static_cast<Gate*>(arg);
    g->seenArg = arg;
    g->ran.fetch_add(1);
    const auto start = Clock::now();
    while (!g->open.load() && MsSince(start) < 10000) SleepMs(1);
    return 7;
}

} // namespace

TEST(PlatformThreads, NoHandleIsIgnoredWithoutWaiting) {
    for (ThreadHandle h : {static_cast<ThreadHandle>(0), kNoThread}) {
        SCOPED_TRACE(h);
        const auto start = Clock::now();
        ReleaseThread(h);
        EXPECT_LT(MsSince(start), 500);
    }
}

TEST(PlatformThreads, ReleaseWaitsUntilTheRoutineHasReturned) {
    Gate gate;
    ThreadHandle h = 0;
    ASSERT_EQ(StartThread(&h, WaitAtGate, &gate), 0);
    ASSERT_NE(h, 0);
    ASSERT_NE(h, kNoThread);

    std::atomic<bool> released{false};
    // The release blocks while the gate is shut, so it needs a thread of its own; called here
    // directly, it would keep this thread from opening the gate.
    std::thread releaser([&] {
        ReleaseThread(h);
        released.store(true);
    });
    // While the routine runs, the release waits for it.
    SleepMs(100);
    EXPECT_FALSE(released.load()) << "ReleaseThread returned while the thread still ran";

    // The wait that follows is 4 seconds, well under the routine's own limit of 10, so a release
    // seen in that time comes from the open gate and not from the routine giving up.
    gate.open.store(true);
    // It returns as soon as the thread has ended.
    const auto start = Clock::now();
    while (!released.load() && MsSince(start) < 4000) SleepMs(1);
    // A check that carries on after a failure, because leaving the test before the join would
    // destroy a joinable std::thread and end the process.
    EXPECT_TRUE(released.load());
    releaser.join();
    EXPECT_EQ(gate.ran.load(), 1);
    EXPECT_EQ(gate.seenArg, &gate);
}

TEST(PlatformThreads, ManyThreadsStartAndRelease) {
    // Created at full size and not grown afterwards: the threads keep pointers to the gates, and a
    // Gate with its atomics could not be moved to a new block.
    std::vector<Gate> gates(8);
    std::vector<ThreadHandle> handles(gates.size(), 0);
    for (size_t i = 0; i < gates.size(); ++i) ASSERT_EQ(StartThread(&handles[i], WaitAtGate, &gates[i]), 0);
    for (size_t i = 0; i < gates.size(); ++i) {
        // Compared while the gates are still shut, so the eight threads exist at the same time and
        // two of them cannot share a handle through reuse.
        for (size_t j = i + 1; j < gates.size(); ++j) ASSERT_NE(handles[i], handles[j]);
    }
    for (Gate& g : gates) g.open.store(true);
    for (size_t i = 0; i < gates.size(); ++i) {
        ReleaseThread(handles[i]); // joins
        EXPECT_EQ(gates[i].ran.load(), 1);
        EXPECT_EQ(gates[i].seenArg, &gates[i]);
    }
}

namespace {

// Reseeds the calling thread's generator and leaves it n draws further on, so a caller in the
// middle of a sequence loses its place.
std::vector<int> Draw(uint32_t seed, int n) {
    SeedRandom(seed);
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(DrawRandom());
    return v;
}

} // namespace

TEST(PlatformRandom, RangeAndSeedDetermineTheSequence) {
    for (uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu, PerfSeed()}) {
        SCOPED_TRACE(seed);
        std::vector<int> a = Draw(seed, 2000);
        bool varied = false;
        for (int v : a) {
            ASSERT_GE(v, 0);
            ASSERT_LE(v, 32767);
            if (v != a[0]) varied = true;
        }
        EXPECT_TRUE(varied);
        EXPECT_EQ(Draw(seed, 2000), a) << "the same seed must give the same sequence";
    }
    EXPECT_NE(Draw(1, 8), Draw(2, 8));
}

TEST(PlatformRandom, GeneratorIsPerThreadAndLeavesRandAlone) {
    const std::vector<int> reference = Draw(4242, 10);

    // Another thread seeding and drawing in between does not change this thread's sequence.
    SeedRandom(4242);
    std::vector<int> mine;
    for (int i = 0; i < 5; ++i) mine.push_back(DrawRandom());
    std::vector<int> theirs;
    // Runs between this thread's fifth and sixth draw with the same seed. If the state were
    // shared, the next draw here would be the eleventh of the sequence instead of the sixth.
    std::thread other([&] { theirs = Draw(4242, 10); });
    other.join();
    for (int i = 0; i < 5; ++i) mine.push_back(DrawRandom());
    EXPECT_EQ(mine, reference);
    EXPECT_EQ(theirs, reference) << "a fresh thread seeded alike draws alike";

    // The library's generator does not move the runtime's rand() sequence.
    srand(99);
    // The first two values after srand(99). Below, the seed is set again and the library draws
    // between the two calls, so the second value changes if both use one generator.
    const int r1 = rand();
    const int r2 = rand();
    srand(99);
    EXPECT_EQ(rand(), r1);
    SeedRandom(PerfSeed());
    for (int i = 0; i < 10; ++i) DrawRandom();
    EXPECT_EQ(rand(), r2);
}

TEST(PlatformLock, ExcludesOtherThreads) {
    CMutex lock;
    long long counter = 0; // plain on purpose: only the lock protects it
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    const int kThreads = 4;
    const int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Half the rounds use the guard and half the bare calls, shifted by thread number,
                // so the two ways of locking must also exclude each other.
                if ((i + t) % 2 == 0) {
                    CLockGuard guard(lock);
                    const int now = inside.fetch_add(1) + 1;
                    int seen = maxInside.load();
                    // Raises the maximum without losing a higher value from another thread. A
                    // failed exchange reloads seen, so the loop ends once the stored maximum is at
                    // least now.
                    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                    }
                    ++counter;
                    inside.fetch_sub(1);
                } else {
                    lock.Lock();
                    // This branch records no maximum, but it raises the same count, so a guard
                    // holder overlapping with it would see 2.
                    inside.fetch_add(1);
                    ++counter;
                    inside.fetch_sub(1);
                    lock.Unlock();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Each round adds exactly one in either branch: 4 * 20000 = 80000. Overlapping increments of
    // the plain counter could lose some.
    EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(PlatformLock, HeldLocksAreCountedPerThreadAndCheckedBeforeApplicationCode) {
    CMutex a;
    CMutex b;
    EXPECT_EQ(0, LocksHeldByThread());
    {
        CLockGuard ga(a);
        CLockGuard gb(b);
        EXPECT_EQ(2, LocksHeldByThread());
        // Starts at -1, so the 0 expected below has to come from the other thread.
        int other = -1;
        std::thread([&] { other = LocksHeldByThread(); }).join();
        EXPECT_EQ(0, other) << "another thread's locks were counted";
    }
    EXPECT_EQ(0, LocksHeldByThread());
    CheckNoLockHeld("nothing");  // returns: no lock is held
    // The held-lock counts above are expected in either build; the abort tested below needs the
    // checks compiled in.
    if (!LockChecksBuiltIn()) GTEST_SKIP() << "built without RUDP_CHECK_LOCKS";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in a child process, so the abort does not end this one. The guard is taken
    // inside the block because the message must report exactly one lock held by the calling
    // thread.
    EXPECT_DEATH(
        {
            CLockGuard ga(a);
            CheckNoLockHeld("a procedure");
        },
        "a procedure called with 1 lock");
}
