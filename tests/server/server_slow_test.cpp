// CRudpServer's timing rules for real on loopback: many library clients at once, keep-
// alive and liveness, the linger of an ended session, the close repeated until answered.
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/platform.h"
#include "server/server_fixture.h"

using namespace server_test;

namespace {

// Which loop thread handed over each session's messages.
struct LoopThreads {
    // Must be set before OnData is registered, since every event is passed on to it.
    Recorder* recorder = nullptr;
    std::mutex lock;
    // Thread ids gather in a set, so a session handed over many times by the same loop still
    // counts one entry, and a second entry proves that it moved to another loop.
    std::map<int, std::set<std::thread::id>> bySession;

    // Notes the calling thread under the session's identifier, then forwards the event with the
    // Recorder as its user pointer. Without the forwarding the Recorder would count no messages
    // and the clients would wait in vain for their echoes.
    static int OnData(CRudpServer::_enEventType kind, void* data, int len, void* user) {
        LoopThreads& t = *static_cast<LoopThreads*>(user);
        {
            // Several loops may call in at once, so the map needs the lock; it is released before
            // the Recorder runs, which keeps one loop's handling from holding up the others here.
            std::lock_guard<std::mutex> g(t.lock);
            t.bySession[static_cast<CRudpServer::_stData*>(data)->sessionId].insert(std::this_thread::get_id());
        }
        return Recorder::OnEvent(kind, data, len, t.recorder);
    }
};

struct LoopCase {
    const char* name;
    unsigned loops;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class ServerMany : public ::testing::TestWithParam<LoopCase> {};

// With several loops on the shared port every client is served, and each session by one
// loop thread only; with 24 clients the kernel's spread reaches more than one loop.
TEST_P(ServerMany, ManyLibraryClientsExchangeAtOnce) {
    const unsigned loops = GetParam().loops;
    Recorder r;
    r.server.Loops(loops);
    r.Listen();
    LoopThreads seen;
    seen.recorder = &r;
    // Registered before any client connects, so no message can slip past the thread record.
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.SetEventProc(CRudpServer::EVENT_DATA, &LoopThreads::OnData, &seen));
    constexpr int kClients = 24;
    constexpr int kRounds = 5;
    std::vector<std::unique_ptr<LibClient>> clients;
    // The vector is filled before the first thread starts: the threads index into it without a
    // lock, so it must not grow while they run.
    for (int i = 0; i < kClients; ++i) clients.emplace_back(new LibClient);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, i] {
            LibClient& c = *clients[i];
            // Failures are counted rather than asserted, because an ASSERT would only leave the
            // lambda and not the test.
            if (c.session.Connect("127.0.0.1", r.server.Port()) != CRudpSession::ESUCCESS) {
                ++failures;
                return;
            }
            for (int k = 0; k < kRounds; ++k) {
                // Sizes run from 1000 bytes in round 0 to 13000 in round 4. The second argument
                // differs for every client and round (client 2, round 3 gives 23), so an echo that
                // reached the wrong client or round would not compare equal.
                std::string m = Pattern(1000 + 3000 * static_cast<size_t>(k), static_cast<unsigned>(i * 10 + k));
                if (c.session.SendData(&m[0], static_cast<unsigned>(m.size())) != CRudpSession::ESUCCESS ||
                    !WaitFor([&] { return c.Count() == static_cast<size_t>(k + 1); }, 20000)) {
                    ++failures;
                    return;
                }
                std::lock_guard<std::mutex> g(c.lock);
                if (c.messages[k] != m) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    // Checked before the clients close, while all 24 sessions must still be open; the message
    // total below is 24 * 5 = 120.
    EXPECT_EQ(static_cast<unsigned>(kClients), r.server.SessionCount());
    EXPECT_EQ(static_cast<size_t>(kClients * kRounds), r.Messages());
    {
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(static_cast<size_t>(kClients), seen.bySession.size());
        std::set<std::thread::id> all;
        for (const auto& s : seen.bySession) {
            EXPECT_EQ(1u, s.second.size()) << "session " << s.first << " was served by several loops";
            all.insert(s.second.begin(), s.second.end());
        }
        if (loops == 1) {
            EXPECT_EQ(1u, all.size());
        } else {
            // The lower bound rests on chance: if each client landed on one of four loops evenly
            // and independently, all 24 would share one with probability 4 * (1/4)^24, which is
            // negligible.
            EXPECT_GT(all.size(), 1u) << "every client landed on one loop of " << loops;
            EXPECT_LE(all.size(), static_cast<size_t>(loops));
        }
    }
    for (auto& c : clients) EXPECT_EQ(CRudpSession::ESUCCESS, c->session.Close());
    EXPECT_TRUE(WaitFor([&] { return r.server.SessionCount() == 0; }, 3000));
    EXPECT_EQ(static_cast<size_t>(kClients), r.ClosedCount());
}

INSTANTIATE_TEST_SUITE_P(Loops, ServerMany,
                         ::testing::Values(LoopCase{"OneLoop", 1}, LoopCase{"FourLoopsOnOnePort", 4}),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });


TEST(ServerTimers, KeepAliveWhileQuietAndTheEndOfASilentSession) {
    Recorder r;
    r.server.SessionKeepAlive(200);
    r.server.SessionLiveness(700);
    r.Listen();
    RawClient c(r.server.Port());
    const int32_t id = c.Open(1);
    ASSERT_NE(-1, id);
    // The clock starts after the accept arrived, slightly later than the server's own timers, so
    // the lower bounds below allow 50 ms less than the configured 200 and 700 ms.
    const auto t0 = Clock::now();
    Packet k;
    ASSERT_TRUE(c.ReceiveKind(PACK_KEEPALIVE, &k, 1000));
    EXPECT_EQ(id, k.Session());
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 150);
    ASSERT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_SILENT; }, 3000));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 650);
    Packet p;
    // Empties the socket of keep-alives sent before the session ended; one left over would be
    // taken for an answer to the close below.
    while (c.Receive(&p, 50)) {
    }
    c.Send(c.Control(PACK_CLOSE, id));
    EXPECT_FALSE(c.Receive(&p, 300)) << "a silent session is forgotten, not lingering";
}

// The tick count wraps half a second after Listen: a session kept busy by a library
// client stays and exchanges across the wrap, and a silent one still gets its keep-alive
// and ends by the liveness limit, not 49 days later.
TEST(ServerTimers, KeepAliveLivenessAndExchangeAcrossTheTickWrap) {
    struct Restore {
        // A destructor resets the offset even when an ASSERT returns early, so later tests do not
        // inherit the shifted clock.
        ~Restore() { SetTickOffsetForTests(0); }
    } restore;  // last to go: after the server and the clients have stopped
    // Clears any earlier offset first, so that TickCount() in the next line reads the unshifted
    // value.
    SetTickOffsetForTests(0);
    // Unsigned arithmetic makes the shifted count start at 0xFFFFFFFF - 500 = 0xFFFFFE0B, whatever
    // the real count is. It is set before Listen so that the sessions' times begin before the
    // wrap.
    SetTickOffsetForTests(0xFFFFFFFFu - 500u - TickCount());
    Recorder r;
    r.server.SessionKeepAlive(200);
    r.server.SessionLiveness(700);
    r.Listen();
    LibClient busy;
    ASSERT_EQ(CRudpSession::ESUCCESS, busy.session.Connect("127.0.0.1", r.server.Port()));
    RawClient silent(r.server.Port());
    const int32_t id = silent.Open(3);
    ASSERT_NE(-1, id);
    const auto t0 = Clock::now();
    size_t echoes = 0;
    for (int i = 0; i < 15; ++i) {  // 1.5 s of messages every 100 ms, the wrap inside
        std::string m = Pattern(2000, static_cast<unsigned>(i));
        ASSERT_EQ(CRudpSession::ESUCCESS, busy.session.SendData(&m[0], static_cast<unsigned>(m.size())));
        ASSERT_TRUE(WaitFor([&] { return busy.Count() == echoes + 1; }, 2000)) << "message " << i;
        ++echoes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Before the wrap the count was near the top of the range; about a second after it, it is a
    // small number, so the midpoint tells the two apart.
    EXPECT_LT(TickCount(), 0x80000000u) << "the tick count has wrapped";
    {
        std::lock_guard<std::mutex> g(busy.lock);
        EXPECT_TRUE(busy.messages.back() == Pattern(2000, 14));
    }
    EXPECT_EQ(0, busy.closed.load()) << "the busy session lives on after the wrap";
    Packet k;
    // The session has outlived its 700 ms by now, so this reads a keep-alive already waiting in
    // the socket.
    EXPECT_TRUE(silent.ReceiveKind(PACK_KEEPALIVE, &k, 100)) << "the silent session had its keep-alives";
    EXPECT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_SILENT; }, 3000))
        << "ended by the liveness limit across the wrap";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 8000);
    EXPECT_EQ(CRudpSession::ESUCCESS, busy.session.Close());
}

TEST(ServerTimers, AKeptUpSessionStaysAndAnEndedOneAnswersARepeatedCloseWhileItLingers) {
    Recorder r;
    r.server.SessionLiveness(500);
    r.Listen();  // lingers 1000 ms
    RawClient c(r.server.Port());
    const int32_t id = c.Open(2);
    ASSERT_NE(-1, id);
    // The 1.2 s are more than twice the 500 ms liveness limit while each gap stays well below it,
    // so the session survives only if keep-alives count.
    for (int i = 0; i < 8; ++i) {  // 1.2 s of keep-alives every 150 ms
        c.Send(c.Control(PACK_KEEPALIVE, id));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(1u, r.server.SessionCount()) << "every packet is a sign of life";
    c.Send(c.Control(PACK_CLOSE, id));
    Packet a;
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSEACK, &a, 1000));
    ASSERT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_PEER_CLOSED; }, 1000));
    // The repeats come about 600, 1200 and 1800 ms after the first close. The last two lie beyond
    // a single 1000 ms linger, so each answered repeat has to start the linger anew.
    for (int i = 0; i < 3; ++i) {  // the answer lost, the close repeated: answered each time
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        c.Send(c.Control(PACK_CLOSE, id));
        ASSERT_TRUE(c.ReceiveKind(PACK_CLOSEACK, &a, 500)) << "repeat " << i;
    }
    c.Send(c.Data(id, 1, 0, 1, "late"));
    Packet p;
    EXPECT_FALSE(c.ReceiveKind(PACK_DATA, &p, 200)) << "the session itself is gone";
    // With the 200 ms wait above, this makes 1500 ms since the last repeat, past the 1000 ms
    // linger even if the late data had renewed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    c.Send(c.Control(PACK_CLOSE, id));
    EXPECT_FALSE(c.ReceiveKind(PACK_CLOSEACK, &a, 300)) << "gone after the linger time";
}

TEST(ServerClose, TheServersCloseIsRepeatedUntilConfirmedAndTheLingerEndsTheAnsweringSide) {
    Recorder r;
    r.Listen();  // close wait 200 ms
    RawClient c(r.server.Port());
    const int32_t id = c.Open(3);
    ASSERT_NE(-1, id);
    // Returns without waiting for the client's confirmation, which this same thread sends only
    // further down.
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.CloseSession(id));
    Packet first, second;
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSE, &first, 1000));
    const auto t0 = Clock::now();
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSE, &second, 1000));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 150);
    // Data reaching the closing side is answered with reset code 1, not taken in.
    c.Send(c.Data(id, 9, 0, 1, "late"));
    Packet reset;
    // Waits by kind, since further repeats of the unconfirmed close may arrive ahead of the reset.
    ASSERT_TRUE(c.ReceiveKind(PACK_RESET, &reset, 1000));
    EXPECT_EQ(1, reset.I32(kOffResetCode));
    EXPECT_EQ(0u, r.Messages());
    c.Send(c.Control(PACK_CLOSEACK, id));
    // The confirmation is answered with the reset that ends the client's answering side.
    ASSERT_TRUE(c.ReceiveKind(PACK_RESET, &reset, 1000));
    EXPECT_EQ(1, reset.I32(kOffResetCode));
    EXPECT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_CLOSED; }, 1000));
    // An answering side that missed it repeats its PACK_CLOSEACK: the linger answers again.
    c.Send(c.Control(PACK_CLOSEACK, id));
    ASSERT_TRUE(c.ReceiveKind(PACK_RESET, &reset, 1000));
    EXPECT_EQ(1, reset.I32(kOffResetCode));
}

TEST(ServerClose, ACloseNeverConfirmedEndsAfterTheSessionTimeOut) {
    Recorder r;
    r.server.SessionTimeout(1);
    r.Listen();
    RawClient c(r.server.Port());
    const int32_t id = c.Open(4);
    ASSERT_NE(-1, id);
    // Taken before the close is requested, so the full 1000 ms can be demanded below without
    // slack. The raw client never sends PACK_CLOSEACK, hence END_UNCONFIRMED instead of
    // END_CLOSED.
    const auto t0 = Clock::now();
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.CloseSession(id));
    ASSERT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_UNCONFIRMED; }, 4000));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1000);
}

}  // namespace
