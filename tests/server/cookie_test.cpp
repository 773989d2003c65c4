// Connect cookies and the admission of new clients, in virtual time: the identifier of a
// stateless accept, how long it is taken back, and a server loop (no socket) that answers
// requests without holding them once its table or its connect budget says so, and opens
// the session at the client's first datagram.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "server/cookie.h"
#include "server/server.h"
#include "packet/packet.h"

namespace {

sockaddr_in Client(uint32_t host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(port);
    return a;
}

// --- the identifier ---

TEST(ConnectCookie, TheSameClientGetsTheSameAcceptAndAnotherClientAnother) {
    CConnectCookies c;
    c.Start(5000, 30000);
    const sockaddr_in mine = Client(0x7F000002u, 40000);
    uint32_t serial = 0, again = 0;
    const int32_t id = c.Issue(mine, 5000, &serial);
    EXPECT_EQ(id, c.Issue(mine, 20000, &again)) << "a repeated request, answered the same";
    EXPECT_EQ(serial, again);
    EXPECT_GT(id, 0) << "never -1, never 0";
    EXPECT_TRUE(c.Valid(mine, id, 20000));
    struct Row {
        const char* name;
        sockaddr_in other;
    };
    const Row rows[] = {
        {"another port", Client(0x7F000002u, 40001)},
        {"another address", Client(0x7F000003u, 40000)},
        {"port and address swapped halves", Client(0x7F009C40u, 2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(c.Valid(row.other, id, 20000)) << "shown back from somewhere else";
        const int32_t theirs = c.Issue(row.other, 20000, nullptr);
        EXPECT_NE(id, theirs);
        EXPECT_TRUE(c.Valid(row.other, theirs, 20000));
    }
    CConnectCookies other;
    other.Start(5000, 30000);
    EXPECT_NE(id, other.Issue(mine, 5000, nullptr)) << "made from a secret, not from the address alone";
}

TEST(ConnectCookie, AGuessedIdentifierIsNotTaken) {
    CConnectCookies c;
    c.Start(0, 30000);
    const sockaddr_in mine = Client(0x7F000002u, 40000);
    const int32_t id = c.Issue(mine, 0, nullptr);
    uint32_t x = 0x2545F491u;
    int taken = 0;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        const int32_t guess = static_cast<int32_t>(x & 0x7FFFFFFFu);
        if (guess != id && c.Valid(mine, guess, 0)) ++taken;
    }
    EXPECT_EQ(0, taken);
    EXPECT_FALSE(c.Valid(mine, -1, 0));
    EXPECT_FALSE(c.Valid(mine, id | static_cast<int32_t>(0x80000000u), 0));
}

// An identifier is taken back while its secret is the current or the previous one: from
// its issue for at least one period, never for two.
TEST(ConnectCookie, AnIdentifierLastsAtLeastOnePeriodAndLessThanTwo) {
    const uint32_t kPeriod = 30000;
    struct Row {
        const char* name;
        uint32_t start;   // of the cookies
        uint32_t issued;  // after start
        uint32_t shown;   // after issued
        bool valid;
    };
    const Row rows[] = {
        {"at once", 1000, 0, 0, true},
        {"a legacy client's first keep-alive", 1000, 0, 10000, true},
        {"within the first period", 1000, 0, kPeriod - 1, true},
        {"in the next period", 1000, 0, kPeriod + 5000, true},
        {"issued late, a period later", 1000, kPeriod - 1, kPeriod, true},
        {"issued late, past the next renewal", 1000, kPeriod - 1, kPeriod + 1, false},
        {"two periods later", 1000, 0, 2 * kPeriod, false},
        {"long after", 1000, 0, 7 * kPeriod + 123, false},
        {"across the wrap of the tick count", 0xFFFFF000u, 0, kPeriod + 100, true},
        {"across the wrap, too late", 0xFFFFF000u, 0, 2 * kPeriod, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CConnectCookies c;
        c.Start(row.start, kPeriod);
        const sockaddr_in mine = Client(0x7F000002u, 40000);
        const uint32_t at = row.start + row.issued;
        const int32_t id = c.Issue(mine, at, nullptr);
        EXPECT_EQ(row.valid, c.Valid(mine, id, at + row.shown));
    }
    // Renewed secrets issue other identifiers.
    CConnectCookies c;
    c.Start(0, kPeriod);
    const sockaddr_in mine = Client(0x7F000002u, 40000);
    EXPECT_NE(c.Issue(mine, 0, nullptr), c.Issue(mine, kPeriod, nullptr));
}

// --- a loop's admission, in virtual time ---

// Sessions the loop accepted with state whose client has sent nothing since.
size_t HalfOpen(const CServerLoop& loop) {
    size_t n = 0;
    for (const auto& e : loop.Sessions()) n += e.second->halfOpen ? 1 : 0;
    return n;
}

// A server loop with no socket: what it would send is caught by the send filter (and then
// refused), what it tells the application is recorded.
struct Admission {
    CServer server;
    std::unique_ptr<CServerLoop> loop;
    std::vector<std::pair<sockaddr_in, std::vector<char>>> sent;
    std::vector<int> opened;
    std::map<int, int> closed;
    uint32_t serial = 1;

    explicit Admission(uint64_t maxSessions, uint32_t connectRate) {
        ServerSettings& st = server.run;
        st.maxSessions = maxSessions;
        st.connectRate = connectRate;
        loop.reset(new CServerLoop(server, 0));
        const CRudpServer::_enEventType kinds[] = {CRudpServer::EVENT_SENDFILTER, CRudpServer::EVENT_SESSION,
                                                   CRudpServer::EVENT_CLOSED};
        for (auto k : kinds) server.SetEventProc(k, &OnEvent, this);
    }
    ~Admission() { loop->EndAll(0); }

    static int OnEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
        Admission& a = *static_cast<Admission*>(user);
        switch (kind) {
        case CRudpServer::EVENT_SENDFILTER: {
            auto* f = static_cast<CRudpSession::_stSendFilter*>(data);
            a.sent.emplace_back(f->addr, std::vector<char>(f->pack, f->pack + f->len));
            return 1;
        }
        case CRudpServer::EVENT_SESSION: a.opened.push_back(static_cast<CRudpServer::_stSession*>(data)->sessionId); return 0;
        case CRudpServer::EVENT_CLOSED: {
            auto* c = static_cast<CRudpServer::_stClosed*>(data);
            a.closed[c->sessionId] = c->reason;
            return 0;
        }
        case CRudpServer::EVENT_CONNECT:
        case CRudpServer::EVENT_DATA:
        case CRudpServer::EVENT_RECVFILTER:
        case CRudpServer::EVENT_SENT:
            return 0;
        }
        return 0;
    }
    void In(std::vector<char> p, const sockaddr_in& from, uint32_t now) {
        loop->TakeIn(p.data(), static_cast<long>(p.size()), from, now);
    }
    // Connects; the identifier of the accept, -1 for none.
    int32_t Open(const sockaddr_in& from, int32_t token, uint32_t now) {
        std::vector<char> p(36, 0);
        CRudpPackBuilder b(p.data(), 36);
        b.serial = serial++;
        b.token = token;
        b.BuildConnect();
        const size_t before = sent.size();
        In(p, from, now);
        for (size_t i = before; i < sent.size(); ++i) {
            const std::vector<char>& d = sent[i].second;
            if (d.size() >= 36 && GetU32(d.data() + kOffPackType) == PACK_ACCEPT && GetI32(d.data() + kOffToken) == token)
                return GetI32(d.data() + kOffSessionId);
        }
        return -1;
    }
    void KeepAlive(const sockaddr_in& from, int32_t id, uint32_t now) {
        std::vector<char> p(32, 0);
        CRudpPackBuilder b(p.data(), 32);
        b.serial = serial++;
        b.sessionId = id;
        b.BuildKeepAlive();
        In(p, from, now);
    }
    bool Holds(int32_t id) const { return loop->Sessions().count(id) != 0; }
    CRudpServer::_stServerStats Totals() const {
        CRudpServer::_stServerStats t;
        memset(&t, 0, sizeof(t));
        server.GetServerStats(&t, sizeof(t));
        return t;
    }
};

// A client accepted without state may take as long as the library's own client does
// before its first datagram (its first keep-alive, 10 s after the accept), not for ever.
TEST(ServerAdmission, AStatelessAcceptOpensItsSessionAtTheClientsFirstDatagram) {
    struct Row {
        const char* name;
        uint32_t after;  // ms from the accept to the client's first datagram
        bool opens;
    };
    const Row rows[] = {
        {"at once", 0, true},
        {"the first keep-alive", 10000, true},
        {"at the liveness limit", kLivenessMs - 1, true},
        {"two liveness limits later", 2 * kLivenessMs, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Admission a(1, 0);
        const sockaddr_in first = Client(0x7F000002u, 40000), late = Client(0x7F000003u, 40000);
        const uint32_t t0 = 1000;
        ASSERT_NE(-1, a.Open(first, 1, t0));
        EXPECT_EQ(1u, HalfOpen(*a.loop));
        const int32_t id = a.Open(late, 2, t0);
        ASSERT_NE(-1, id) << "a full table of clients that never answered still accepts";
        EXPECT_FALSE(a.Holds(id));
        EXPECT_EQ(1u, a.Totals().statelessAccepts);
        a.KeepAlive(late, id, t0 + row.after);
        EXPECT_EQ(row.opens, a.Holds(id));
        EXPECT_EQ(row.opens ? 0u : 1u, a.Totals().droppedUnknown);
        if (row.opens) {
            EXPECT_EQ(id, a.opened.back());
            EXPECT_EQ(0u, HalfOpen(*a.loop)) << "the first client made room";
            EXPECT_EQ(1u, a.server.m_held.load());
        }
    }
}

// Forged requests may use the connect budget only down to its half: the rest is kept for
// the first datagrams of clients accepted without state.
TEST(ServerAdmission, ForgedRequestsLeaveHalfTheConnectBudgetToClientsThatAnswer) {
    Admission a(65536, 10);
    const uint32_t t0 = 1000;
    for (uint32_t i = 0; i < 40; ++i) ASSERT_NE(-1, a.Open(Client(0x7F010000u + i, 5000), 1, t0));
    const auto t = a.Totals();
    EXPECT_EQ(5u, t.sessionsOpened) << "half the budget of 10";
    EXPECT_EQ(35u, t.statelessAccepts);
    // Real clients among them answer at once: the other half is theirs.
    int opened = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        const sockaddr_in real = Client(0x7F020000u + i, 6000);
        const int32_t id = a.Open(real, 7, t0);
        a.KeepAlive(real, id, t0);
        opened += a.Holds(id) ? 1 : 0;
    }
    EXPECT_EQ(5, opened);
    // Beyond the budget a first datagram is dropped; the next one, once the budget has
    // grown again, opens the session.
    const sockaddr_in more = Client(0x7F030000u, 7000);
    const int32_t id = a.Open(more, 8, t0);
    a.KeepAlive(more, id, t0);
    EXPECT_FALSE(a.Holds(id));
    EXPECT_EQ(1u, a.Totals().connectsDropped);
    a.KeepAlive(more, id, t0 + 200);
    EXPECT_TRUE(a.Holds(id));
}

}  // namespace
