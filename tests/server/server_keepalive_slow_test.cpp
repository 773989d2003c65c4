// Keep-alives lost in a row, end to end over loopback in real time: a library client and
// the server, each with a send filter that drops its own second and third keep-alive.
// The intervals are shortened in proportion (2 s keep-alive, 6 s liveness: three
// intervals to the limit, as 10 s and 30 s), so a few periods take seconds.
#include <cstring>
#include <mutex>
#include <sstream>

#include "server/server_fixture.h"

using namespace server_test;

namespace {

using R = CRudpSession;

// A send filter that drops the second and third keep-alive it sees and notes when each
// one was offered (ms after start).
struct KeepAliveDrops {
    Clock::time_point start = Clock::now();
    std::mutex lock;
    std::vector<long> offered;
    std::vector<long> dropped;
    static int Filter(int, void* data, void* user) {
        KeepAliveDrops& d = *static_cast<KeepAliveDrops*>(user);
        const auto* rec = static_cast<CRudpSession::_stSendFilter*>(data);
        if (rec->len < 32 || GetU32(rec->pack + kOffPackType) != PACK_KEEPALIVE) return 0;
        std::lock_guard<std::mutex> g(d.lock);
        const long at = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - d.start).count());
        d.offered.push_back(at);
        if (d.offered.size() == 2 || d.offered.size() == 3) {
            d.dropped.push_back(at);
            return 1;
        }
        return 0;
    }
    void Restart() {
        std::lock_guard<std::mutex> g(lock);
        start = Clock::now();
    }
    size_t Offered() {
        std::lock_guard<std::mutex> g(lock);
        return offered.size();
    }
    std::string Describe() {
        std::lock_guard<std::mutex> g(lock);
        std::ostringstream o;
        o << "keep-alives at";
        for (long t : offered) o << " " << t;
        o << " ms, dropped:";
        for (long t : dropped) o << " " << t;
        return o.str();
    }
};

int ClientFilter(CRudpSession::_enEventType kind, void* data, int, void* user) {
    return KeepAliveDrops::Filter(kind, data, user);
}
int ServerFilter(CRudpServer::_enEventType kind, void* data, int, void* user) {
    return KeepAliveDrops::Filter(kind, data, user);
}

TEST(KeepAliveEndToEnd, TwoLostInARowEachWayEndNeitherSide) {
    constexpr unsigned long kKeepAlive = 2000;
    constexpr unsigned long kLiveness = 6000;
    KeepAliveDrops fromServer, fromClient;
    Recorder r;
    r.Register();
    r.server.SessionKeepAlive(kKeepAlive);
    r.server.SessionLiveness(kLiveness);
    ASSERT_EQ(R::ESUCCESS, r.server.SetEventProc(CRudpServer::EVENT_SENDFILTER, &ServerFilter, &fromServer));
    ASSERT_EQ(R::ESUCCESS, r.server.Listen("127.0.0.1", 0));
    LibClient c;
    c.session.SessionKeepAlive(kKeepAlive);
    c.session.SessionLiveness(kLiveness);
    ASSERT_EQ(R::ESUCCESS, c.session.SetEventProc(CRudpSession::EVENT_SENDFILTER, &ClientFilter, &fromClient));
    ASSERT_EQ(R::ESUCCESS, c.session.Connect("127.0.0.1", r.server.Port()));
    fromServer.Restart();  // before either keep-alive is offered
    fromClient.Restart();

    // Five keep-alives each way: the fourth, the first heard after the two lost, arrives
    // 5.94 s after the first, inside both ends' limits.
    EXPECT_TRUE(WaitFor([&] { return fromServer.Offered() >= 5 && fromClient.Offered() >= 5; }, 14000))
        << "server " << fromServer.Describe() << "; client " << fromClient.Describe();
    SCOPED_TRACE("server " + fromServer.Describe() + "; client " + fromClient.Describe());
    EXPECT_EQ(0u, r.ClosedCount()) << "the server ended the session";
    EXPECT_EQ(1u, r.server.SessionCount());
    EXPECT_EQ(R::STATE_ESTABLISHED, c.session.GetState()) << "the client ended the session";
    EXPECT_EQ(0, c.closed.load());
    // And the session still carries a message each way.
    std::string m = Pattern(3000, 9);
    EXPECT_EQ(R::ESUCCESS, c.session.SendData(&m[0], static_cast<unsigned>(m.size())));
    EXPECT_TRUE(WaitFor([&] { return c.Count() == 1; }, 3000)) << "the echo";
    EXPECT_EQ(R::ESUCCESS, c.session.Close());
}

}  // namespace
