// Both address families end to end on loopback: the library's client and the server over
// IPv6 (::1) and IPv4 (127.0.0.1), the dual-stack server ("::") with clients of both
// families, what every record and filter of either end names, and the datagrams the
// application sends itself (DirectSendTo, a redirecting send filter) across families.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace {

using namespace server_test;
using R = CRudpSession;
using S = CRudpServer;

// The records as programs built before IPv6 know them: every field they read or write
// keeps its place, so such a program keeps working; the address of either family comes
// after all of them.
struct OldSendFilter {
    sockaddr_in addr;
    char* base;
    char* pack;
    int len;
};
struct OldConnect {
    sockaddr_in addr;
    int token;
};
struct OldSession {
    int sessionId;
    sockaddr_in addr;
    int token;
};
struct OldClosed {
    int sessionId;
    sockaddr_in addr;
    int reason;
};
static_assert(offsetof(R::_stSendFilter, addr) == offsetof(OldSendFilter, addr) &&
                  offsetof(R::_stSendFilter, base) == offsetof(OldSendFilter, base) &&
                  offsetof(R::_stSendFilter, pack) == offsetof(OldSendFilter, pack) &&
                  offsetof(R::_stSendFilter, len) == offsetof(OldSendFilter, len) &&
                  offsetof(R::_stSendFilter, address) >= sizeof(OldSendFilter),
              "_stSendFilter keeps its fields' places");
static_assert(offsetof(S::_stConnect, addr) == offsetof(OldConnect, addr) &&
                  offsetof(S::_stConnect, token) == offsetof(OldConnect, token) &&
                  offsetof(S::_stConnect, address) >= sizeof(OldConnect),
              "_stConnect keeps its fields' places");
static_assert(offsetof(S::_stSession, sessionId) == offsetof(OldSession, sessionId) &&
                  offsetof(S::_stSession, addr) == offsetof(OldSession, addr) &&
                  offsetof(S::_stSession, token) == offsetof(OldSession, token) &&
                  offsetof(S::_stSession, address) >= sizeof(OldSession),
              "_stSession keeps its fields' places");
static_assert(offsetof(S::_stClosed, sessionId) == offsetof(OldClosed, sessionId) &&
                  offsetof(S::_stClosed, addr) == offsetof(OldClosed, addr) &&
                  offsetof(S::_stClosed, reason) == offsetof(OldClosed, reason) &&
                  offsetof(S::_stClosed, address) >= sizeof(OldClosed),
              "_stClosed keeps its fields' places");

// An address as text with its port, "[::1]:4000" or "127.0.0.1:4000"; "?" for none.
std::string Describe(const sockaddr* a, size_t len) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (a->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(a);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in->sin6_port));
    }
    return "?";
}

std::string Describe(const sockaddr_storage& a) { return Describe(reinterpret_cast<const sockaddr*>(&a), sizeof(a)); }

// The pair of fields of a server record: "addr|address". addr is all zero for IPv6.
std::string DescribePair(const sockaddr_in& addr, const sockaddr_storage& address) {
    const sockaddr_in zero{};
    const std::string four = memcmp(&addr, &zero, sizeof(zero)) == 0 ? "zero" : Describe(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    return four + "|" + Describe(address);
}

// A server that echoes, and notes what its records and filters named.
struct Noting {
    std::mutex lock;
    std::vector<std::string> connects, sessions, closed;  // DescribePair of each record
    std::vector<std::string> recvFrom, sendTo;             // filters: from (fromLen), addr|address
    std::vector<int> ids;
    S server;

    Noting() { server.StopTimeout(1000); }
    static int OnEvent(S::_enEventType kind, void* data, int, void* user) {
        Noting& n = *static_cast<Noting*>(user);
        std::lock_guard<std::mutex> g(n.lock);
        switch (kind) {
        case S::EVENT_CONNECT: {
            auto* c = static_cast<S::_stConnect*>(data);
            n.connects.push_back(DescribePair(c->addr, c->address));
            return 0;
        }
        case S::EVENT_SESSION: {
            auto* c = static_cast<S::_stSession*>(data);
            n.sessions.push_back(DescribePair(c->addr, c->address));
            n.ids.push_back(c->sessionId);
            return 0;
        }
        case S::EVENT_CLOSED: {
            auto* c = static_cast<S::_stClosed*>(data);
            n.closed.push_back(DescribePair(c->addr, c->address));
            return 0;
        }
        case S::EVENT_DATA: {
            auto* d = static_cast<S::_stData*>(data);
            n.server.PostData(d->sessionId, d->data, static_cast<unsigned>(d->len));
            return 0;
        }
        case S::EVENT_RECVFILTER: {
            auto* f = static_cast<R::_stRecvFilter*>(data);
            const std::string seen = Describe(f->from, static_cast<size_t>(f->fromLen)) + " (" + std::to_string(f->fromLen) + ")";
            if (n.recvFrom.empty() || n.recvFrom.back() != seen) n.recvFrom.push_back(seen);
            return 0;
        }
        case S::EVENT_SENDFILTER: {
            auto* f = static_cast<R::_stSendFilter*>(data);
            const std::string seen = DescribePair(f->addr, f->address);
            if (n.sendTo.empty() || n.sendTo.back() != seen) n.sendTo.push_back(seen);
            return 0;
        }
        case S::EVENT_SENT:
            return 0;
        }
        return 0;
    }
    void Listen(const char* address) {
        for (int k = S::EVENT_CONNECT; k <= S::EVENT_SENT; ++k) {
            ASSERT_EQ(R::ESUCCESS, server.SetEventProc(static_cast<S::_enEventType>(k), &OnEvent, this));
        }
        server.SessionSubPackTimeout(50);
        server.SessionSubPackSendTimeout(50);
        ASSERT_EQ(R::ESUCCESS, server.Listen(address, 0)) << address;
        ASSERT_NE(0, server.Port());
    }
    std::vector<std::string> Copy(const std::vector<std::string>& v) {
        std::lock_guard<std::mutex> g(lock);
        return v;
    }
};

// The library's client with filters that note what they see.
struct NotingClient : LibClient {
    std::vector<std::string> recvFrom, sendTo;
    static int OnFilter(R::_enEventType kind, void* data, int, void* user) {
        NotingClient& c = *static_cast<NotingClient*>(user);
        std::lock_guard<std::mutex> g(c.lock);
        if (kind == R::EVENT_RECVFILTER) {
            auto* f = static_cast<R::_stRecvFilter*>(data);
            const std::string seen = Describe(f->from, static_cast<size_t>(f->fromLen)) + " (" + std::to_string(f->fromLen) + ")";
            if (c.recvFrom.empty() || c.recvFrom.back() != seen) c.recvFrom.push_back(seen);
        } else if (kind == R::EVENT_SENDFILTER) {
            auto* f = static_cast<R::_stSendFilter*>(data);
            const std::string seen = DescribePair(f->addr, f->address);
            if (c.sendTo.empty() || c.sendTo.back() != seen) c.sendTo.push_back(seen);
        }
        return 0;
    }
    void Note() {
        session.SetEventProc(R::EVENT_RECVFILTER, &OnFilter, this);
        session.SetEventProc(R::EVENT_SENDFILTER, &OnFilter, this);
    }
};

void Exchange(LibClient& c, unsigned salt) {
    const size_t sizes[] = {1, 1321, 100000};
    const size_t before = c.Count();
    for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); ++k) {
        std::string m = Pattern(sizes[k], salt + static_cast<unsigned>(k));
        ASSERT_EQ(R::ESUCCESS, c.session.SendData(&m[0], static_cast<unsigned>(m.size())));
        ASSERT_TRUE(WaitFor([&] { return c.Count() == before + k + 1; }, 10000)) << sizes[k];
        std::lock_guard<std::mutex> g(c.lock);
        EXPECT_TRUE(c.messages[before + k] == m) << "echo of " << sizes[k] << " bytes";
    }
}

TEST(FamiliesWithLibrary, SessionsInEitherFamilyCarryMessagesBothWaysAndEveryRecordNamesTheClientInItsFamily) {
    struct Row {
        const char* listen;
        const char* connect;
        const char* client;  // the client's address as the server's records and filters name it
    };
    const Row rows[] = {
        {"::1", "::1", "[::1]"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        // Dual stack: an IPv4 client is IPv4 in every record, never ::ffff:127.0.0.1.
        {"::", "::1", "[::1]"},
        {"::", "127.0.0.1", "127.0.0.1"},
        // A mapped literal is the IPv4 address: an IPv4 socket, an IPv4 server reached.
        {"127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.listen) + " <- " + r.connect);
        Noting n;
        n.Listen(r.listen);
        NotingClient c;
        c.Note();
        ASSERT_EQ(R::ESUCCESS, c.session.Connect(r.connect, n.server.Port()));
        Exchange(c, 3);
        ASSERT_EQ(R::ESUCCESS, c.session.Close());
        ASSERT_TRUE(WaitFor([&] { return n.Copy(n.closed).size() == 1; }, 3000));

        const bool six = r.client[0] == '[';
        const std::vector<std::string> connects = n.Copy(n.connects);
        ASSERT_EQ(1u, connects.size());
        const std::string pair = connects[0];
        const std::string client = pair.substr(pair.find('|') + 1);
        EXPECT_EQ(0u, client.find(std::string(r.client) + ":")) << pair;
        EXPECT_EQ(pair, (six ? "zero" : client) + "|" + client) << "addr holds IPv4 clients, all zero for IPv6 ones";
        EXPECT_EQ(n.Copy(n.sessions), std::vector<std::string>{pair});
        EXPECT_EQ(n.Copy(n.closed), std::vector<std::string>{pair});
        const std::string len = six ? " (28)" : " (16)";
        EXPECT_EQ(n.Copy(n.recvFrom), std::vector<std::string>{client + len});
        EXPECT_EQ(n.Copy(n.sendTo), std::vector<std::string>{pair});

        // The client's filters name the server in the same family.
        const std::string server = std::string(r.client) + ":" + std::to_string(n.server.Port());
        std::lock_guard<std::mutex> g(c.lock);
        EXPECT_EQ(c.recvFrom, std::vector<std::string>{server + len});
        EXPECT_EQ(c.sendTo, std::vector<std::string>{(six ? "zero" : server) + "|" + server});
    }
}

TEST(FamiliesWithLibrary, ADualStackServerServesAnIPv4AndAnIPv6ClientAtOnce) {
    Noting n;
    n.Listen("::");
    LibClient four, six;
    ASSERT_EQ(R::ESUCCESS, four.session.Connect("127.0.0.1", n.server.Port()));
    ASSERT_EQ(R::ESUCCESS, six.session.Connect("::1", n.server.Port()));
    EXPECT_EQ(2u, n.server.SessionCount());
    // Interleaved, each echo to its own client.
    for (unsigned round = 0; round < 3; ++round) {
        Exchange(four, 10 + round);
        Exchange(six, 20 + round);
    }
    const std::vector<std::string> sessions = n.Copy(n.sessions);
    ASSERT_EQ(2u, sessions.size());
    EXPECT_EQ(0u, sessions[0].find("127.0.0.1:")) << sessions[0];
    EXPECT_EQ(0u, sessions[1].find("zero|[::1]:")) << sessions[1];
    ASSERT_EQ(R::ESUCCESS, n.server.Stop());
    EXPECT_TRUE(WaitFor([&] { return four.closed.load() == 1 && six.closed.load() == 1; }, 3000));
    std::vector<std::string> closed = n.Copy(n.closed);
    std::sort(closed.begin(), closed.end());
    std::vector<std::string> expect = sessions;
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(closed, expect);
}

TEST(FamiliesListen, ListenTakesEitherFamilysLiteralsAndConnectRefusesWhatIsNone) {
    const char* good[] = {"::1", "::", "127.0.0.1", "0.0.0.0", "::ffff:127.0.0.1"};
    for (const char* a : good) {
        S s;
        EXPECT_EQ(R::ESUCCESS, s.Listen(a, 0)) << a;
        EXPECT_NE(0, s.Port()) << a;
        // A second server on the same port of the same family and address is refused.
        S t;
        EXPECT_EQ(R::EBINDSOCKET, t.Listen(a, s.Port())) << a;
    }
    // Listen reads dotted IPv4 strictly; Connect as inet_addr does (127.1 is 127.0.0.1).
    S strict;
    EXPECT_EQ(R::EINVALIDPARAM, strict.Listen("127.1", 0));
    const char* bad[] = {"", "localhost", "[::1]", "::1%no-such-interface", "1::2::3", "::1 "};
    for (const char* a : bad) {
        S s;
        EXPECT_EQ(R::EINVALIDPARAM, s.Listen(a, 0)) << a;
        CRudpSession c;
        EXPECT_EQ(R::EINVALIDPARAM, c.Connect(a, 9)) << a;
        EXPECT_EQ(R::STATE_IDLE, c.GetState()) << a;
    }
}

// A UDP socket on a loopback address of either family, to catch what is sent to it.
struct Catcher {
    int fd = -1;
    sockaddr_storage addr{};
    socklen_t len = 0;
    explicit Catcher(int family) {
        fd = socket(family, SOCK_DGRAM, 0);
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        }
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), len));
        EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    }
    ~Catcher() { close(fd); }
    Catcher(const Catcher&) = delete;
    Catcher& operator=(const Catcher&) = delete;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
    // The next datagram within ms, "" for none.
    std::string Next(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        char buf[4096];
        const ssize_t got = recv(fd, buf, sizeof(buf), 0);
        return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
    }
    // The IPv4 address as the mapped IPv6 one.
    sockaddr_in6 Mapped() const {
        sockaddr_in6 m{};
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        m.sin6_family = AF_INET6;
        m.sin6_port = a->sin_port;
        m.sin6_addr.s6_addr[10] = 0xFF;
        m.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(m.sin6_addr.s6_addr + 12, &a->sin_addr, 4);
        return m;
    }
};

TEST(FamiliesDirect, DirectSendToReachesEitherFamilyFromEitherSocketWhereTheSocketCan) {
    Noting n;
    n.Listen("::");
    Catcher four(AF_INET), six(AF_INET6);
    {
        // An IPv6 session's socket: an IPv4 address leaves as the mapped one.
        LibClient c;
        ASSERT_EQ(R::ESUCCESS, c.session.Connect("::1", n.server.Port()));
        EXPECT_EQ(R::ESUCCESS, c.session.DirectSendTo("to-v4", 5, 0, four.sa(), static_cast<int>(four.len)));
        EXPECT_EQ("to-v4", four.Next(2000));
        EXPECT_EQ(R::ESUCCESS, c.session.DirectSendTo("to-v6", 5, 0, six.sa(), static_cast<int>(six.len)));
        EXPECT_EQ("to-v6", six.Next(2000));
        const sockaddr_in6 mapped = four.Mapped();
        EXPECT_EQ(R::ESUCCESS, c.session.DirectSendTo("mapped", 6, 0, reinterpret_cast<const sockaddr*>(&mapped), sizeof(mapped)));
        EXPECT_EQ("mapped", four.Next(2000));
    }
    {
        // An IPv4 session's socket: a mapped address leaves as IPv4; an IPv6 one cannot.
        LibClient c;
        ASSERT_EQ(R::ESUCCESS, c.session.Connect("127.0.0.1", n.server.Port()));
        const sockaddr_in6 mapped = four.Mapped();
        EXPECT_EQ(R::ESUCCESS, c.session.DirectSendTo("mapped", 6, 0, reinterpret_cast<const sockaddr*>(&mapped), sizeof(mapped)));
        EXPECT_EQ("mapped", four.Next(2000));
        EXPECT_EQ(R::ESUCCESS, c.session.DirectSendTo("plain", 5, 0, four.sa(), static_cast<int>(four.len)));
        EXPECT_EQ("plain", four.Next(2000));
        EXPECT_EQ(R::ESENDTO, c.session.DirectSendTo("to-v6", 5, 0, six.sa(), static_cast<int>(six.len)));
        EXPECT_EQ("", six.Next(200));
    }
}

TEST(FamiliesDirect, ASendFilterRedirectsAcrossFamiliesThroughEitherField) {
    Noting n;
    n.Listen("::");
    Catcher four(AF_INET), six(AF_INET6);
    struct Redirect {
        std::atomic<int> how{0};  // 0 none, 1 write addr, 2 write address
        const Catcher* to = nullptr;
        static int OnSend(R::_enEventType, void* data, int, void* user) {
            Redirect& r = *static_cast<Redirect*>(user);
            auto* f = static_cast<R::_stSendFilter*>(data);
            if (r.how == 1) memcpy(&f->addr, &r.to->addr, sizeof(f->addr));
            if (r.how == 2) memcpy(&f->address, &r.to->addr, r.to->len);
            return 0;
        }
    };
    struct Row {
        const char* connect;
        int how;
        const Catcher* to;
    };
    const Row rows[] = {
        {"::1", 1, &four},        // an old filter's redirect of an IPv6 session, through addr
        {"::1", 2, &four},        // to IPv4 through the wide field
        {"127.0.0.1", 2, &six},   // cannot leave an IPv4 socket: nothing goes anywhere
        {"127.0.0.1", 1, &four},  // as always
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.connect) + " how " + std::to_string(row.how));
        Redirect red;
        LibClient c;
        c.session.SetEventProc(R::EVENT_SENDFILTER, &Redirect::OnSend, &red);
        ASSERT_EQ(R::ESUCCESS, c.session.Connect(row.connect, n.server.Port()));
        red.to = row.to;
        red.how = row.how;
        ASSERT_EQ(R::ESUCCESS, c.session.PostData("redirected", 10));
        const std::string got = const_cast<Catcher*>(row.to)->Next(row.to == &six ? 300 : 2000);
        if (std::string(row.connect) == "127.0.0.1" && row.to == &six) {
            EXPECT_EQ("", got);
        } else {
            ASSERT_GE(got.size(), kDataHeaderLen + 10);
            EXPECT_EQ(PACK_DATA, GetU32(got.data() + kOffPackType));
            EXPECT_EQ("redirected", got.substr(kDataHeaderLen));
        }
        red.how = 0;
    }
}

}  // namespace
