// The server's settings: what each setter makes of a value in and out of its range, and
// what the careless values (0 above all) used to do to its sessions.
#include <cstring>

#include "server/server.h"
#include "server/server_fixture.h"

using namespace server_test;

namespace {

using R = CRudpSession;
constexpr unsigned long kHuge = static_cast<unsigned long>(-1);

// One row per setter and value: what the settings of the next Listen hold.
TEST(ServerSettings, EachSetterKeepsItsRange) {
    struct Row {
        const char* setter;
        void (*set)(ServerSettings&, unsigned long);
        uint64_t (*get)(const ServerSettings&);
        unsigned long given;
        uint64_t kept;
    };
#define RUDP_SETTING(name, field) \
    #name, [](ServerSettings& s, unsigned long v) { s.name(v); }, \
        [](const ServerSettings& s) { return static_cast<uint64_t>(s.field); }
    const Row rows[] = {
        {RUDP_SETTING(SessionKeepAlive, keepAliveMs), 0, 100},
        {RUDP_SETTING(SessionKeepAlive, keepAliveMs), 200, 200},
        {RUDP_SETTING(SessionKeepAlive, keepAliveMs), kHuge, 2147483647u},
        {RUDP_SETTING(SessionLiveness, livenessMs), 0, 300},
        {RUDP_SETTING(SessionLiveness, livenessMs), 700, 700},
        {RUDP_SETTING(SessionLiveness, livenessMs), kHuge, 2147483647u},
        {RUDP_SETTING(SessionCloseWait, closeWaitMs), 0, 100},
        {RUDP_SETTING(SessionCloseWait, closeWaitMs), 200, 200},
        {RUDP_SETTING(SessionSendTimeOut, sendTimeoutS), 0, 1},
        {RUDP_SETTING(SessionSendTimeOut, sendTimeoutS), 20, 20},
        {RUDP_SETTING(SessionSendTimeOut, sendTimeoutS), kHuge, 4000000u},
        {RUDP_SETTING(SessionTimeout, sessionTimeoutS), 0, 0},
        {RUDP_SETTING(SessionTimeout, sessionTimeoutS), kHuge, 4000000u},
        {RUDP_SETTING(SessionSubPackTimeout, subPackTimeoutMs), 0, 0},
        {RUDP_SETTING(SessionSubPackTimeout, subPackTimeoutMs), kHuge, 2147483647u},
        {RUDP_SETTING(SessionSubPackSendTimeout, subPackSendTimeoutMs), 0, 1},
        {RUDP_SETTING(SessionSubPackSendTimeout, subPackSendTimeoutMs), 50, 50},
        {RUDP_SETTING(SessionLinger, lingerMs), 0, 0},
        {RUDP_SETTING(SessionLinger, lingerMs), kHuge, 2147483647u},
        {RUDP_SETTING(SessionSendWindow, sendWindow), 0, 0},
        {RUDP_SETTING(SessionSendWindow, sendWindow), kHuge, 0xFFFFFFFFu},
        {RUDP_SETTING(MaxSessions, maxSessions), 0, 1},
        {RUDP_SETTING(MaxSessions, maxSessions), 2, 2},
        {RUDP_SETTING(MaxMessageBytes, maxMessageBytes), 0, 1320},
        {RUDP_SETTING(MaxMessageBytes, maxMessageBytes), 1319, 1320},
        {RUDP_SETTING(MaxMessageBytes, maxMessageBytes), 65536, 65536},
        {RUDP_SETTING(MaxMessageBytes, maxMessageBytes), kHuge, 2147483647u},
        {RUDP_SETTING(MaxQueuedBytes, maxQueuedBytes), 0, 0},
        {RUDP_SETTING(MaxQueuedBytes, maxQueuedBytes), kHuge, kHuge},
        {RUDP_SETTING(ConnectRate, connectRate), 0, 0},
        {RUDP_SETTING(ConnectRate, connectRate), kHuge, 0xFFFFFFFFu},
        {RUDP_SETTING(Loops, loops), 0, 1},
        {RUDP_SETTING(Loops, loops), 65, 64},
        {RUDP_SETTING(SendHeadroom, headroom), 257, 256},
        {RUDP_SETTING(StopTimeout, stopTimeoutMs), 0, 0},
        {RUDP_SETTING(StopTimeout, stopTimeoutMs), kHuge, 2147483647u},
    };
#undef RUDP_SETTING
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.setter) + "(" + std::to_string(r.given) + ")");
        ServerSettings s;
        r.set(s, r.given);
        EXPECT_EQ(r.kept, r.get(s));
    }
}

// Listens with the recording procedures and the short intervals of the fixture, then
// what set changes.
template <class Set>
void ListenWith(Recorder& r, Set set) {
    r.Register();
    r.server.SessionSubPackTimeout(50);
    r.server.SessionSubPackSendTimeout(50);
    r.server.SessionLinger(1000);
    set(r.server);
    ASSERT_EQ(R::ESUCCESS, r.server.Listen("127.0.0.1", 0));
}

size_t CountKind(const std::vector<Packet>& packets, uint32_t kind) {
    size_t n = 0;
    for (const Packet& p : packets) n += p.Kind() == kind ? 1 : 0;
    return n;
}

// SessionKeepAlive(0) sent a keep-alive every millisecond; the shortest interval is 100 ms.
TEST(ServerSettings, KeepAliveZeroDoesNotFlood) {
    Recorder r;
    ListenWith(r, [](CRudpServer& s) { s.SessionKeepAlive(0); });
    RawClient c(r.server.Port());
    const auto start = Clock::now();  // before the accept, from which the keep-alives run
    const int32_t id = c.Open(1);
    ASSERT_NE(-1, id);
    std::vector<Packet> got;
    for (int i = 0; i < 10; ++i) {  // a second, the session kept alive from this side
        c.Send(c.Control(PACK_KEEPALIVE, id));
        const std::vector<Packet> part = c.Collect(100);
        got.insert(got.end(), part.begin(), part.end());
    }
    const size_t n = CountKind(got, PACK_KEEPALIVE);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, static_cast<size_t>(ms / 99 + 1)) << "in " << ms << " ms";
}

// SessionLiveness(0) ended every session at the first look; the shortest limit is 300 ms.
TEST(ServerSettings, LivenessZeroKeepsASessionThatSpeaks) {
    Recorder r;
    ListenWith(r, [](CRudpServer& s) { s.SessionLiveness(0); });
    RawClient c(r.server.Port());
    const int32_t id = c.Open(2);
    ASSERT_NE(-1, id);
    for (int i = 0; i < 20; ++i) {  // a keep-alive every 50 ms for a second
        c.Send(c.Control(PACK_KEEPALIVE, id));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(-1, r.ClosedReason(id)) << "ended while its client spoke";
    EXPECT_EQ(1u, r.server.SessionCount());
    const auto quiet = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_SILENT; }, 3000));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quiet).count(), 200);
}

// SessionCloseWait(0) repeated an unconfirmed PACK_CLOSE every millisecond.
TEST(ServerSettings, CloseWaitZeroDoesNotFlood) {
    Recorder r;
    ListenWith(r, [](CRudpServer& s) { s.SessionCloseWait(0); });
    RawClient c(r.server.Port());  // never confirms
    const int32_t id = c.Open(3);
    ASSERT_NE(-1, id);
    // The client shows the address is its own, so that nothing bounds what goes to it.
    c.Send(c.Control(PACK_KEEPALIVE, id));
    const auto start = Clock::now();
    ASSERT_EQ(R::ESUCCESS, r.server.CloseSession(id));
    const size_t n = CountKind(c.Collect(1000), PACK_CLOSE);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, static_cast<size_t>(ms / 100 + 1)) << "in " << ms << " ms";
}

// A library client's answering side ends at the server's PACK_RESET code 1. The server
// sent it only from its linger, at the client's next PACK_CLOSEACK (500 ms later): with
// SessionLinger(0), or a Stop that ended its loop first, the client waited out its
// session time-out (30 s) after the server's close.
TEST(ServerSettings, AClientEndsSoonAfterTheServersCloseWithoutALinger) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "Stop" : "CloseSession");
        Recorder r;
        ListenWith(r, [](CRudpServer& s) { s.SessionLinger(0); });
        LibClient c;
        ASSERT_EQ(R::ESUCCESS, c.session.Connect("127.0.0.1", r.server.Port()));
        ASSERT_TRUE(WaitFor([&] { return r.server.SessionCount() == 1; }, 3000));
        const auto start = Clock::now();
        if (stop) {
            ASSERT_EQ(R::ESUCCESS, r.server.Stop());
        } else {
            int id = -1;
            {
                std::lock_guard<std::mutex> g(r.lock);
                ASSERT_EQ(1u, r.opened.size());
                id = r.opened[0];
            }
            ASSERT_EQ(R::ESUCCESS, r.server.CloseSession(id));
        }
        ASSERT_TRUE(WaitFor([&] { return c.closed.load() == 1; }, 10000));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_LT(ms, 2000);
    }
}

// MaxMessageBytes(0) let no message of a client complete: every SendData timed out.
TEST(ServerSettings, MaxMessageBytesZeroStillTakesAFullFragment) {
    Recorder r;
    ListenWith(r, [](CRudpServer& s) { s.MaxMessageBytes(0); });
    LibClient c;
    c.session.SessionSendTimeOut(2);
    ASSERT_EQ(R::ESUCCESS, c.session.Connect("127.0.0.1", r.server.Port()));
    std::string m = Pattern(1320, 4);
    EXPECT_EQ(R::ESUCCESS, c.session.SendData(&m[0], static_cast<unsigned>(m.size())));
    EXPECT_EQ(1u, r.Messages());
    std::string two = Pattern(1321, 5);  // two fragments: above the bound, never completed
    EXPECT_EQ(R::ETIMEOUT, c.session.SendData(&two[0], static_cast<unsigned>(two.size())));
    EXPECT_EQ(1u, r.Messages());
    EXPECT_EQ(R::ESUCCESS, c.session.Close());
}

// SessionSendTimeOut(0) gave the server's SendData a millisecond; it gets a second.
TEST(ServerSettings, SendTimeOutZeroWaitsASecond) {
    Recorder r;
    ListenWith(r, [](CRudpServer& s) { s.SessionSendTimeOut(0); });
    RawClient c(r.server.Port());  // acknowledges nothing
    const int32_t id = c.Open(5);
    ASSERT_NE(-1, id);
    // The time-out runs from the client's first packet after the accept.
    c.Send(c.Control(PACK_KEEPALIVE, id));
    const auto start = Clock::now();
    EXPECT_EQ(R::ETIMEOUT, r.server.SendData(id, "unanswered", 10));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 900);
}

// MaxSessions(0) refused every client.
TEST(ServerSettings, MaxSessionsZeroAcceptsOne) {
    Recorder r;
    ListenWith(r, [](CRudpServer& s) { s.MaxSessions(0); });
    RawClient a(r.server.Port()), b(r.server.Port());
    const int32_t id = a.Open(6);
    ASSERT_NE(-1, id);
    // A client that answered its accept holds its place (one that never answered would
    // give it up to the next client's first datagram).
    a.Send(a.Control(PACK_KEEPALIVE, id));
    EXPECT_EQ(-1, b.Open(7)) << "one session at most";
}

}  // namespace
