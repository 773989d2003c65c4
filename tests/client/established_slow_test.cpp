// The established state over real time: keep-alive every 10 s, the 30 s liveness
// limit (31 s with its margin) and what renews it, and a message of several megabytes each way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session.h"
#include "support/live_session.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

std::vector<char> Cut(std::vector<char> bytes, size_t len) {
    bytes.resize(len);
    return bytes;
}

std::vector<char> Keepalive(TestPeer& p, int32_t sid) {
    return CraftPacket(p.NextSerial(), sid, [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); });
}

}  // namespace

// Sessions side by side, all with SessionTimeout(5), which must not shorten the 30 s
// liveness limit (the session ends after 31 s: a thirtieth of margin for a peer's late
// keep-alives). Each peer sends what its row says once a second; a "primed" row first
// sends one valid keep-alive about 5 s in, so that the session must end about 31 s
// after that one and not after what follows it.
TEST(Liveness, ThirtySecondsWithoutAValidPacketEndTheSession) {
    using Chatter = std::function<bool(TestPeer& peer, int32_t sid, int round)>;
    struct Row {
        const char* name;
        Chatter chatter;  // null: silence
        bool primed;
        bool staysAlive;
    };
    const Row rows[] = {
        {"a silent peer", nullptr, false, false},
        {"keep-alives only", [](TestPeer& p, int32_t, int) { return p.SendKeepAlive(); }, false, true},
        {"kinds the loop ignores",
         [](TestPeer& p, int32_t sid, int round) {
             const uint32_t kinds[] = {PACK_CLOSEACK, PACK_ACCEPT, 9};
             const uint32_t kind = kinds[round % 3];
             return p.SendRaw(CraftPacket(p.NextSerial(), sid, [kind](CRudpPackBuilder& b) {
                 if (kind == PACK_CLOSEACK) return b.BuildCloseAck();
                 b.BuildHeader(kind);
                 PutI32(b.GetBuffer() + kOffSessionId, b.sessionId);
                 return kHeaderLen + 4;
             }));
         },
         false, true},
        {"keep-alives of another session id",
         [](TestPeer& p, int32_t sid, int) { return p.SendRaw(Keepalive(p, sid + 1)); }, true, false},
        {"datagrams too short for their kind",
         [](TestPeer& p, int32_t sid, int round) {
             switch (round % 3) {
                 case 0:
                     return p.SendRaw(Cut(Keepalive(p, sid), 31));
                 case 1:
                     return p.SendRaw(Cut(
                         CraftPacket(p.NextSerial(), sid, [](CRudpPackBuilder& b) { return b.BuildReset(2); }), 35));
                 default: {
                     const uint32_t list[] = {0};
                     return p.SendRaw(Cut(
                         CraftPacket(p.NextSerial(), sid, [&](CRudpPackBuilder& b) { return b.BuildAck(7, 1, list); }),
                         35));
                 }
             }
         },
         true, false},
        {"keep-alives without magic",
         [](TestPeer& p, int32_t sid, int) {
             auto k = Keepalive(p, sid);
             k[3] = 0;
             return p.SendRaw(k);
         },
         true, false},
        {"keep-alives from another address",
         [](TestPeer& p, int32_t sid, int) { return p.SendRawFrom(Keepalive(p, sid)); }, true, false},
    };
    constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);
    Intervals iv;
    iv.sessionTimeout = 5;
    std::vector<std::unique_ptr<LiveSession>> lives;
    for (size_t i = 0; i < kRows; ++i) {
        lives.push_back(std::make_unique<LiveSession>(AcceptOnly(0x1000 + static_cast<int32_t>(i)), iv));
        ASSERT_TRUE(lives[i]->Connect()) << rows[i].name;
    }
    std::vector<Clock::time_point> primedAt(kRows), closedAt(kRows);
    std::vector<bool> primed(kRows, false), closed(kRows, false);
    std::vector<int> rounds(kRows, 0);
    std::vector<Clock::time_point> nextChatter(kRows);
    for (size_t i = 0; i < kRows; ++i) nextChatter[i] = lives[i]->establishedAt + 1s;
    const Clock::time_point start = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        const double t = SecondsBetween(start, now);
        bool allEnded = true;
        for (size_t i = 0; i < kRows; ++i) {
            LiveSession& l = *lives[i];
            if (!closed[i] && l.events.Closed() > 0) {
                closed[i] = true;
                closedAt[i] = now;
            }
            if (!rows[i].staysAlive && !closed[i]) allEnded = false;
            if (closed[i]) continue;
            if (rows[i].primed && !primed[i] && l.At(now) >= 5.0) {
                EXPECT_TRUE(l.peer.SendKeepAlive()) << rows[i].name;
                primed[i] = true;
                primedAt[i] = now;
            }
            if (rows[i].chatter && (!rows[i].primed || primed[i]) && now >= nextChatter[i]) {
                EXPECT_TRUE(rows[i].chatter(l.peer, l.sessionId, rounds[i])) << rows[i].name;
                ++rounds[i];
                nextChatter[i] = now + 1s;
            }
        }
        if ((allEnded && t >= 34.0) || t >= 40.0) break;
        std::this_thread::sleep_for(50ms);
    }

    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(rows[i].name);
        LiveSession& l = *lives[i];
        // Keep-alives about every 10 s from establishment (9.9 s, 1 % early), whatever
        // the peer sends.
        auto kas = OfKind(l.peer.Received(), PACK_KEEPALIVE);
        ASSERT_GE(kas.size(), 2u) << l.peer.DescribeLog();
        EXPECT_GE(l.At(kas[0].at), 9.8);
        EXPECT_LE(l.At(kas[0].at), 12.0);
        for (size_t k = 1; k < kas.size(); ++k) {
            const double gap = SecondsBetween(kas[k - 1].at, kas[k].at);
            EXPECT_GE(gap, 9.8) << "keep-alive " << k;
            EXPECT_LE(gap, 12.0) << "keep-alive " << k;
        }
        for (const PeerPacket& k : kas) {
            EXPECT_EQ(32u, k.Size());
            EXPECT_EQ(l.sessionId, k.sessionId);
        }
        if (rows[i].staysAlive) {
            EXPECT_FALSE(closed[i]) << "ended after " << l.At(closedAt[i]) << " s";
            EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(l.s));
            EXPECT_GE(kas.size(), 3u);
            continue;
        }
        ASSERT_TRUE(closed[i]) << "still established after " << l.At(Clock::now()) << " s";
        const Clock::time_point heard = rows[i].primed ? primedAt[i] : l.establishedAt;
        const double silence = SecondsBetween(heard, closedAt[i]);
        EXPECT_GE(silence, 30.9) << "ended early: " << l.At(closedAt[i]) << " s after establishment";
        EXPECT_LE(silence, 32.0) << "ended late: " << l.At(closedAt[i]) << " s after establishment";
        ASSERT_TRUE(WaitWorkerEnded(l.s, 2000ms));
        EXPECT_EQ(1, l.events.Closed());
        EXPECT_EQ(0u, l.peer.Count(PACK_CLOSE)) << "silence ends the session without a close exchange";
        EXPECT_EQ(0u, l.peer.Count(PACK_RESET));
        EXPECT_EQ(SESSION_IDLE, CSessionTestProbe::State(l.s));
        EXPECT_EQ(-1, CSessionTestProbe::Channel(l.s).m_sock.load());
    }
    // The rows still alive close side by side.
    std::vector<std::future<_enErrorCode>> closes;
    for (auto& l : lives) closes.push_back(std::async(std::launch::async, [&l] { return l->s.Close(); }));
    for (auto& c : closes) EXPECT_EQ(CRudpSession::ESUCCESS, c.get());
}

// A message of 3 MB each way at once: bytes compared at both ends. Its own send
// time-out is generous: a sanitizer build on two cores takes many resend rounds.
TEST(EstablishedMessages, SeveralMegabytesBothWays) {
    ServerBehaviour b = ServerBehaviour::WellBehaved();
    b.resendMs = 100;
    b.ackPaceMs = 100;
    b.sendDeadlineMs = 90000;
    Intervals iv;
    iv.sendTimeout = 90;
    iv.sessionTimeout = 10;
    LiveSession live(b, iv);
    ASSERT_TRUE(live.Connect());
    constexpr size_t kLength = 3u * 1024u * 1024u;
    const std::vector<char> up = Pattern(kLength, 31);
    const std::vector<char> down = Pattern(kLength, 32);
    const uint32_t downId = live.peer.SendMessage(down);
    std::vector<char> sent = up;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SendData(sent.data(), static_cast<unsigned int>(sent.size())));
    auto got = live.events.WaitData(90000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(SameBytes(down, *got));
    auto there = live.peer.WaitMessage(5000ms);
    ASSERT_TRUE(there.has_value());
    EXPECT_TRUE(SameBytes(up, *there));
    EXPECT_TRUE(live.peer.WaitMessageAcked(downId, 10000ms));
    EXPECT_LT(SecondsBetween(start, Clock::now()), 90.0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1u, live.events.DataCount());
    EXPECT_EQ(1u, live.peer.MessagesDelivered());
}

// A new message goes out at once wherever the tick count stands, also while it is still
// below the resend interval: just after it started, and just after its 32-bit wrap.
TEST(EstablishedResend, NewFragmentsLeaveAtOnceWithTheTickCountNearZero) {
    struct Case {
        const char* name;
        uint32_t tickAtConnect;
    };
    const Case cases[] = {
        {"tick count starting at 0", 0},
        {"tick count wrapping just before the send", 0xFFFFFFFFu - 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerBehaviour b = ServerBehaviour::WellBehaved();
        Intervals iv;
        iv.subPackSendTimeout = 3000;
        LiveSession live(b, iv);
        SetTickOffsetForTests(0);
        SetTickOffsetForTests(c.tickAtConnect - TickCount());
        struct Restore {
            ~Restore() { SetTickOffsetForTests(0); }
        } restore;
        ASSERT_TRUE(live.Connect());
        ASSERT_TRUE(WaitTrue([] { return TickCount() < 0x80000000u; }, 2000ms));
        const uint32_t tickAtSend = TickCount();
        ASSERT_LT(tickAtSend, 2000u);
        std::vector<char> message = Pattern(100, 5);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(CRudpSession::ESUCCESS, live.s.SendData(message.data(), static_cast<unsigned int>(message.size())));
        const double took = SecondsBetween(start, Clock::now());
        EXPECT_LT(took, 1.0) << "sent with the tick count at " << tickAtSend;
        // Closed under the same offset, since a jump of the tick count upsets running timers.
        EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
    }
}

namespace {


// What one thread has cost so far: the times it was switched out (each sleep is one), and
// its CPU time in ms.
struct ThreadCost {
    long long switches = -1;
    long long cpuMs = -1;
};

ThreadCost CostOf(int tid) {
    ThreadCost c;
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(dir + "/status");
    std::string line;
    long long switches = 0;
    int found = 0;
    while (std::getline(status, line)) {
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0 || line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) {
            switches += atoll(line.c_str() + line.find(':') + 1);
            ++found;
        }
    }
    if (found == 2) c.switches = switches;
    std::ifstream stat(dir + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = all.rfind(')');  // the name may hold spaces; fields 14 and 15 are utime and stime
    if (end == std::string::npos) return c;
    std::istringstream fields(all.substr(end + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += atoll(field.c_str());
    }
    c.cpuMs = ticks * 1000 / sysconf(_SC_CLK_TCK);
    return c;
}

}  // namespace

// An established session with nothing to do sleeps until its next deadline (the
// keep-alive, 9.9 s away) or a datagram: over a second its worker wakes a few times at
// most and spends no CPU to speak of. Also on an attached socket whose error queue holds
// entries of the application's (send timestamps it asked for), which keep the socket
// reported ready with nothing to receive: the worker neither spins nor wakes every
// millisecond for them.
TEST(IdleWorker, SleepsUntilItsNextDeadline) {
    const struct {
        const char* name;
        bool attachedWithTimestamps;
    } rows[] = {
        {"own socket", false},
        {"attached socket with send timestamps", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        struct Fd {
            int fd = -1;
            ~Fd() {
                if (fd >= 0) close(fd);
            }
        } attached;  // outlives the session
        LiveSession live(AcceptOnly(0x1D1E));
        if (row.attachedWithTimestamps) {
            attached.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(attached.fd, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, bind(attached.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
            const int stamps = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
            ASSERT_EQ(0, setsockopt(attached.fd, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof(stamps)));
            ASSERT_EQ(CRudpSession::ESUCCESS, live.s.Attach(static_cast<unsigned int>(attached.fd), -1));
        }
        const std::set<int> before = ThreadIds();
        ASSERT_TRUE(live.Connect());
        std::vector<int> started;
        for (int id : ThreadIds()) {
            if (before.count(id) == 0) started.push_back(id);
        }
        ASSERT_EQ(1u, started.size()) << "the worker alone was started";
        const int worker = started[0];
        // The connect's last steps settle first.
        std::this_thread::sleep_for(100ms);
        const ThreadCost a = CostOf(worker);
        std::this_thread::sleep_for(1000ms);
        const ThreadCost b = CostOf(worker);
        ASSERT_GE(a.switches, 0);
        ASSERT_GE(a.cpuMs, 0);
        EXPECT_LE(b.switches - a.switches, 20) << "wake-ups of the worker in one idle second";
        EXPECT_LE(b.cpuMs - a.cpuMs, 300) << "CPU ms of the worker in one idle second";
        EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
    }
}
