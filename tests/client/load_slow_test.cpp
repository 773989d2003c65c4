// Load and leaks against the reference peer: a thousand sessions in one process
// exchanging messages at once, and a thousand connect-send-close cycles on one facade,
// on fresh facades and on copies of one, with no thread, descriptor or byte left behind.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "rudp.h"
#include "support/live_session.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

constexpr int kSessions = 1000;
constexpr int kCycles = 1000;

// Raises the soft descriptor limit to at least n where the hard limit allows.
bool EnsureDescriptors(rlim_t n) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= n) return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) return false;
    rl.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Runs work(i) for i in [0, n) on `threads` threads.
void InParallel(int n, int threads, const std::function<void(int)>& work) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = next++; i < n; i = next++) work(i);
        });
    }
    for (std::thread& t : pool) t.join();
}

struct Counted {
    std::atomic<int> messages{0};
    std::atomic<int> wrong{0};
    std::atomic<int> closed{0};
    size_t expectLen = 0;
    static int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
        auto* self = static_cast<Counted*>(user);
        auto* d = static_cast<CRudpSession::_stData*>(data);
        if (static_cast<size_t>(d->len) != self->expectLen) ++self->wrong;
        ++self->messages;
        return 0;
    }
    static int OnClosed(CRudpSession::_enEventType, void*, int, void* user) {
        ++static_cast<Counted*>(user)->closed;
        return 0;
    }
};

PeerOptions LoadPeer() {
    PeerOptions o;
    o.ackPaceMs = 100;
    o.resendMs = 100;
    return o;
}

void Prepare(CRudpSession& s, Counted& c) {
    s.SetEventProc(CRudpSession::EVENT_DATA, &Counted::OnData, &c);
    s.SetEventProc(CRudpSession::EVENT_CLOSED, &Counted::OnClosed, &c);
    s.SessionSubPackTimeout(100);
    s.SessionSubPackSendTimeout(100);
    s.SessionSendTimeOut(60);
}

TEST(Load, AThousandSessionsInOneProcessExchangeMessagesAtOnce) {
    // A session holds one socket; the peer, the test and the runtime need a few more.
    if (!EnsureDescriptors(kSessions + 256)) {
        GTEST_SKIP() << "needs a descriptor limit of " << kSessions + 256 << " (ulimit -n); the hard limit is lower";
    }
    CRudpPeer peer(LoadPeer());
    std::string error;
    ASSERT_TRUE(peer.Start(&error)) << error;
    const size_t threadsBefore = CountThreads();
    const size_t fdsBefore = CountOpenFds();
    const uint64_t rssBefore = ResidentBytes();

    Counted counted;
    counted.expectLen = 1000;
    std::vector<std::unique_ptr<CRudpSession>> sessions(kSessions);
    for (auto& s : sessions) {
        s.reset(new CRudpSession);
        Prepare(*s, counted);
    }
    std::atomic<int> connected{0};
    const Clock::time_point t0 = Clock::now();
    InParallel(kSessions, 64, [&](int i) {
        if (sessions[static_cast<size_t>(i)]->Connect("127.0.0.1", peer.Port()) == CRudpSession::ESUCCESS) ++connected;
    });
    const double connectSeconds = SecondsBetween(t0, Clock::now());
    ASSERT_EQ(kSessions, connected.load());
    EXPECT_TRUE(WaitTrue([&] { return peer.SessionCount() == static_cast<size_t>(kSessions); }, 5000ms));
    const uint64_t rssHeld = ResidentBytes();
    EXPECT_GE(CountThreads(), threadsBefore + kSessions) << "one worker per session";

    // Every session sends one message and gets its echo, all at once.
    std::atomic<int> sent{0};
    const Clock::time_point t1 = Clock::now();
    InParallel(kSessions, 64, [&](int i) {
        std::vector<char> m = Pattern(1000, static_cast<unsigned>(i));
        if (sessions[static_cast<size_t>(i)]->SendData(m.data(), 1000) == CRudpSession::ESUCCESS) ++sent;
    });
    EXPECT_EQ(kSessions, sent.load());
    EXPECT_TRUE(WaitTrue([&] { return counted.messages.load() >= kSessions; }, 60000ms))
        << counted.messages.load() << " echoes of " << kSessions;
    const double exchangeSeconds = SecondsBetween(t1, Clock::now());
    EXPECT_EQ(0, counted.wrong.load());
    // The peer's counters are published after the pass that sent the last echo.
    EXPECT_TRUE(WaitTrue([&] { return peer.Counters().messagesIn == static_cast<uint64_t>(kSessions); }, 2000ms))
        << peer.Counters().messagesIn << " messages taken in by the peer";

    InParallel(kSessions, 64, [&](int i) { EXPECT_EQ(CRudpSession::ESUCCESS, sessions[static_cast<size_t>(i)]->Close()); });
    EXPECT_EQ(kSessions, counted.closed.load());
    sessions.clear();
    EXPECT_TRUE(WaitTrue([&] { return CountThreads() <= threadsBefore; }, 10000ms))
        << CountThreads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(WaitTrue([&] { return CountOpenFds() <= fdsBefore; }, 5000ms))
        << CountOpenFds() << " descriptors, " << fdsBefore << " before";

    const double perSession = static_cast<double>(rssHeld > rssBefore ? rssHeld - rssBefore : 0) / kSessions;
    printf("%d sessions held at once: connected in %.2f s, %d messages each way in %.2f s (%.0f messages/s), "
           "resident memory %.1f KB per session\n",
           kSessions, connectSeconds, kSessions, exchangeSeconds, 2.0 * kSessions / exchangeSeconds, perSession / 1024);
    RecordProperty("resident_bytes_per_session", std::to_string(static_cast<uint64_t>(perSession)));
}

// The three ways an application reaches a session for its cycles.
enum class Facades { kOne, kFresh, kCopies };

struct CycleRunner {
    explicit CycleRunner(Facades h) : how(h) {
        counted.expectLen = 300;
        Prepare(one, counted);
    }
    Facades how;
    Counted counted;
    CRudpSession one;
    int cycles = 0;

    // One connect-send-close cycle; false (with a test failure) when a step fails.
    bool Cycle(uint16_t port) {
        std::unique_ptr<CRudpSession> fresh;
        std::unique_ptr<CRudpSession> copy;
        CRudpSession* connecting = &one;
        CRudpSession* sending = &one;
        if (how == Facades::kFresh) {
            fresh.reset(new CRudpSession);
            Prepare(*fresh, counted);
            connecting = sending = fresh.get();
        } else if (how == Facades::kCopies) {
            copy.reset(new CRudpSession(one));  // the copy connects and closes, the original sends
            connecting = copy.get();
        }
        std::vector<char> m = Pattern(300, static_cast<unsigned>(cycles));
        const int want = counted.messages.load() + 1;  // the echo may come before SendData returns
        ++cycles;
        bool ok = connecting->Connect("127.0.0.1", port) == CRudpSession::ESUCCESS;
        EXPECT_TRUE(ok) << "Connect in cycle " << cycles;
        ok = ok && sending->SendData(m.data(), static_cast<unsigned int>(m.size())) == CRudpSession::ESUCCESS;
        EXPECT_TRUE(ok) << "SendData in cycle " << cycles;
        ok = ok && WaitTrue([&] { return counted.messages.load() >= want; }, 5000ms);
        EXPECT_TRUE(ok) << "no echo in cycle " << cycles;
        EXPECT_EQ(CRudpSession::ESUCCESS, connecting->Close()) << "cycle " << cycles;
        return ok;
    }
};

// The three ways side by side, each on a thread of its own: what the process holds
// afterwards is compared with what it held before any of them began.
TEST(Leaks, AThousandCyclesEachOnOneFacadeOnFreshFacadesAndOnCopies) {
    PeerOptions o = LoadPeer();
    o.lingerMs = 100;  // the peer's closed sessions go soon, so its table does not count as ours
    CRudpPeer peer(o);
    std::string error;
    ASSERT_TRUE(peer.Start(&error)) << error;
    CycleRunner runners[] = {CycleRunner(Facades::kOne), CycleRunner(Facades::kFresh), CycleRunner(Facades::kCopies)};

    // A few cycles first, so what the runtime keeps for good is in the baseline.
    for (CycleRunner& r : runners) {
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(r.Cycle(peer.Port()));
    }
    std::this_thread::sleep_for(300ms);
    const size_t threadsBefore = CountThreads();
    const size_t fdsBefore = CountOpenFds();
    const size_t bytesBefore = mallinfo2().uordblks;
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> threads;
    for (CycleRunner& r : runners) {
        threads.emplace_back([&r, &peer] {
            for (int i = 0; i < kCycles; ++i) {
                if (!r.Cycle(peer.Port())) return;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = SecondsBetween(t0, Clock::now());
    for (CycleRunner& r : runners) {
        EXPECT_EQ(kCycles + 10, r.cycles);
        EXPECT_EQ(kCycles + 10, r.counted.closed.load());
        EXPECT_EQ(0, r.counted.wrong.load());
    }

    EXPECT_TRUE(WaitTrue([&] { return CountThreads() <= threadsBefore; }, 5000ms))
        << CountThreads() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(fdsBefore, CountOpenFds());
    EXPECT_TRUE(WaitTrue([&] { return peer.SessionCount() == 0; }, 2000ms));
    std::this_thread::sleep_for(300ms);
    // malloc counts the bytes in a plain build; the sanitizer builds find leaks themselves.
    const size_t bytesAfter = mallinfo2().uordblks;
    if (bytesBefore != 0 && bytesAfter > bytesBefore) {
        EXPECT_LT(bytesAfter - bytesBefore, 64u * 1024) << "bytes left behind by " << 3 * kCycles << " cycles";
    }
    printf("3 x %d connect-send-close cycles in %.1f s (%.1f ms each); threads %zu -> %zu, descriptors %zu -> %zu, "
           "allocated bytes %zu -> %zu\n",
           kCycles, seconds, 1000 * seconds / kCycles, threadsBefore, CountThreads(), fdsBefore, CountOpenFds(),
           bytesBefore, bytesAfter);
}

}  // namespace
