// CRudpServer::Connect on loopback: a session of the server's own, connected to another
// CRudpServer and to the scripted peer of the legacy rules, served like an accepted one;
// and each way the call fails.
#include <cstring>
#include <functional>
#include <future>
#include <map>

#include "server/server.h"
#include "server/server_fixture.h"
#include "support/session_probe.h"
#include "support/test_peer.h"

using namespace server_test;
using namespace std::chrono_literals;

namespace {

// The server's EVENT_SESSION records as they came (the fixture's Recorder keeps only
// the identifiers).
struct SessionLog {
    std::mutex lock;
    std::vector<CRudpServer::_stSession> seen;
    static int OnSession(CRudpServer::_enEventType, void* data, int, void* user) {
        SessionLog& l = *static_cast<SessionLog*>(user);
        std::lock_guard<std::mutex> g(l.lock);
        l.seen.push_back(*static_cast<CRudpServer::_stSession*>(data));
        return 0;
    }
};

}  // namespace

TEST(ServerConnect, ToAnotherServerMessagesBothWaysAndTheClose) {
    Recorder b;  // echoes every message
    b.Listen();
    Recorder a;
    a.echo = false;
    a.Listen();
    SessionLog log;
    ASSERT_EQ(CRudpServer::ESUCCESS, a.server.SetEventProc(CRudpServer::EVENT_SESSION, &SessionLog::OnSession, &log));
    int id = -1;
    ASSERT_EQ(CRudpServer::ESUCCESS, a.server.Connect("127.0.0.1", b.server.Port(), &id, 5000));
    EXPECT_NE(-1, id);
    {
        std::lock_guard<std::mutex> g(log.lock);
        ASSERT_EQ(1u, log.seen.size()) << "EVENT_SESSION before Connect returned";
        EXPECT_EQ(id, log.seen[0].sessionId);
        EXPECT_EQ(1, log.seen[0].outgoing);
        EXPECT_EQ(b.server.Port(), ntohs(log.seen[0].addr.sin_port));
    }
    EXPECT_EQ(1u, a.server.SessionCount());
    EXPECT_TRUE(WaitFor([&] { return b.server.SessionCount() == 1; }, 2000));

    const std::string big = Pattern(20000, 3);
    EXPECT_EQ(CRudpServer::ESUCCESS, a.server.SendData(id, "hello", 5));
    EXPECT_EQ(CRudpServer::ESUCCESS, a.server.PostData(id, big.data(), static_cast<unsigned>(big.size())));
    ASSERT_TRUE(WaitFor([&] { return a.Messages() == 2; }, 5000)) << "B's echoes reach A's EVENT_DATA";
    {
        std::lock_guard<std::mutex> g(a.lock);
        EXPECT_EQ(id, a.messages[0].first);
        EXPECT_EQ("hello", a.messages[0].second);
        EXPECT_EQ(big, a.messages[1].second);
    }
    EXPECT_TRUE(WaitFor([&] { return a.sentOk.load() == 1; }, 2000)) << "EVENT_SENT of the posted message";
    CRudpSession::_stStats st;
    ASSERT_EQ(CRudpServer::ESUCCESS, a.server.GetStats(id, &st, sizeof(st)));
    EXPECT_GE(st.messagesDelivered, 2u);
    EXPECT_GT(st.rttSamples, 0u);

    // A second Connect to the same peer while the session lives: a session of its own,
    // from a socket of its own.
    int again = -1;
    EXPECT_EQ(CRudpServer::ESUCCESS, a.server.Connect("127.0.0.1", b.server.Port(), &again, 1000));
    EXPECT_NE(-1, again);
    EXPECT_NE(id, again);
    EXPECT_TRUE(WaitFor([&] { return b.server.SessionCount() == 2; }, 2000));
    ASSERT_EQ(CRudpServer::ESUCCESS, a.server.CloseSession(again));
    EXPECT_TRUE(WaitFor([&] { return a.ClosedReason(again) == CRudpServer::END_CLOSED; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return b.ClosedCount() == 1; }, 3000));
    EXPECT_EQ(CRudpServer::ESUCCESS, a.server.SendData(id, "still", 5)) << "the first session is untouched";

    ASSERT_EQ(CRudpServer::ESUCCESS, a.server.CloseSession(id));
    EXPECT_TRUE(WaitFor([&] { return a.ClosedReason(id) == CRudpServer::END_CLOSED; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return b.ClosedCount() == 2; }, 3000));
    {
        std::lock_guard<std::mutex> g(b.lock);
        ASSERT_EQ(2u, b.closed.size());
        for (const auto& c : b.closed) EXPECT_EQ(CRudpServer::END_PEER_CLOSED, c.second);
    }
    EXPECT_EQ(CRudpServer::ESTATE, a.server.SendData(id, "x", 1)) << "the identifier names nothing any more";
    // The ended session lingers; a new Connect to the peer does not wait for it.
    int next = -1;
    EXPECT_EQ(CRudpServer::ESUCCESS, a.server.Connect("127.0.0.1", b.server.Port(), &next, 5000));
    EXPECT_NE(id, next);
}

TEST(ServerConnect, ToThePeerOfTheLegacyRules) {
    rudp_test::TestPeer peer;
    peer.Configure(rudp_test::ServerBehaviour::WellBehaved(0x5E55));
    Recorder a;
    a.echo = false;
    a.Listen();
    int id = -1;
    ASSERT_EQ(CRudpServer::ESUCCESS, a.server.Connect("127.0.0.1", peer.Port(), &id, 5000));
    auto req = peer.WaitFor(PACK_CONNECT, 1000ms);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(36u, req->Size());
    EXPECT_EQ(-1, req->sessionId);
    EXPECT_GE(req->token, 0);
    EXPECT_LE(req->token, 32767);
    EXPECT_EQ(a.server.Port(), req->FromPort()) << "from the listening socket";

    const std::vector<char> mine(3000, 'm');
    EXPECT_EQ(CRudpServer::ESUCCESS, a.server.SendData(id, mine.data(), static_cast<unsigned>(mine.size())));
    auto got = peer.WaitMessage(3000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(mine, *got);
    const uint32_t msg = peer.SendMessage(std::vector<char>(1500, 'p'));
    EXPECT_TRUE(peer.WaitMessageAcked(msg, 3000ms));
    ASSERT_TRUE(WaitFor([&] { return a.Messages() == 1; }, 3000));
    {
        std::lock_guard<std::mutex> g(a.lock);
        EXPECT_EQ(id, a.messages[0].first);
        EXPECT_EQ(std::string(1500, 'p'), a.messages[0].second);
    }
    // Every packet after the accept carries the peer's identifier.
    for (const rudp_test::PeerPacket& p : peer.Received()) {
        if (p.kind != PACK_CONNECT) {
            EXPECT_EQ(0x5E55, p.sessionId) << rudp_test::Describe(p);
        }
    }
    ASSERT_EQ(CRudpServer::ESUCCESS, a.server.CloseSession(id));
    EXPECT_TRUE(WaitFor([&] { return a.ClosedReason(id) == CRudpServer::END_CLOSED; }, 3000));
}

TEST(ServerConnect, EachFailureHasItsName) {
    int id = -1;
    {
        CRudpServer idle;
        EXPECT_EQ(CRudpServer::ESTATE, idle.Connect("127.0.0.1", 9, &id, 100)) << "not listening";
    }
    // Requests as the plain rules time them; the short repeats of a server that offers
    // EXT_ADAPTIVE_TIMERS are in LoopConnect.RequestsAnswersAndTheLimit.
    Recorder a;
    a.server.Extensions(0);
    a.Listen();
    rudp_test::TestPeer silent;
    struct Case {
        const char* name;
        const char* address;
        bool nullId;
        CRudpServer::_enErrorCode expect;
    };
    const Case cases[] = {
        {"null address", nullptr, false, CRudpServer::EINVALIDPARAM},
        {"null identifier", "127.0.0.1", true, CRudpServer::EINVALIDPARAM},
        {"no address literal", "localhost", false, CRudpServer::EINVALIDPARAM},
        {"IPv6 on an IPv4 socket", "::1", false, CRudpServer::EINVALIDPARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expect, a.server.Connect(c.address, silent.Port(), c.nullId ? nullptr : &id, 100));
        EXPECT_EQ(-1, id);
    }
    EXPECT_EQ(0u, silent.Count(rudp_test::kAnyKind)) << "nothing sent for a call refused at once";

    // No answer: the limit ends the exchange, one request for a limit shorter than a window.
    const auto t0 = Clock::now();
    EXPECT_EQ(CRudpServer::ETIMEOUT, a.server.Connect("127.0.0.1", silent.Port(), &id, 300));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(1u, silent.Count(PACK_CONNECT));
    EXPECT_EQ(0u, a.server.SessionCount());

    // The peer's EVENT_CONNECT refuses; the peer accepts with another token.
    Recorder refusing;
    refusing.refuseAll = true;
    refusing.Listen();
    EXPECT_EQ(CRudpServer::EHANDSHAKE, a.server.Connect("127.0.0.1", refusing.server.Port(), &id, 3000));
    rudp_test::TestPeer other;
    other.SetHandler([](rudp_test::TestPeer& p, const rudp_test::PeerPacket& pk) {
        if (pk.kind == PACK_CONNECT) p.Accept(pk.token ^ 0x10, 5);
        return true;
    });
    EXPECT_EQ(CRudpServer::EHANDSHAKE, a.server.Connect("127.0.0.1", other.Port(), &id, 3000));
    EXPECT_EQ(-1, id);

    // The send filter refuses the request.
    a.server.SetEventProc(
        CRudpServer::EVENT_SENDFILTER, [](CRudpServer::_enEventType, void*, int, void*) { return 1; }, nullptr);
    EXPECT_EQ(CRudpServer::ECONNECTREFUSED, a.server.Connect("127.0.0.1", silent.Port(), &id, 3000));
    EXPECT_EQ(1u, silent.Count(PACK_CONNECT));
    a.server.SetEventProc(CRudpServer::EVENT_SENDFILTER, nullptr, nullptr);

    // Several loops share the port: the answers would miss the loop that asked.
    CRudpServer loops;
    loops.Loops(2);
    ASSERT_EQ(CRudpServer::ESUCCESS, loops.Listen("127.0.0.1", 0));
    EXPECT_EQ(CRudpServer::ESTATE, loops.Connect("127.0.0.1", silent.Port(), &id, 100));
    EXPECT_EQ(-1, id);
}

// From a procedure the wait could never end; Stop answers a Connect that waits.
TEST(ServerConnect, ProceduresAndStop) {
    struct Inside {
        CRudpServer server;
        std::atomic<int> rc{-100};
        uint16_t target = 0;
        static int OnSession(CRudpServer::_enEventType, void*, int, void* user) {
            Inside& in = *static_cast<Inside*>(user);
            int id = -1;
            in.rc = in.server.Connect("127.0.0.1", in.target, &id, 100);
            return 0;
        }
    } inside;
    rudp_test::TestPeer silent;
    inside.target = silent.Port();
    inside.server.SetEventProc(CRudpServer::EVENT_SESSION, &Inside::OnSession, &inside);
    inside.server.StopTimeout(300);  // the raw client never confirms the close
    ASSERT_EQ(CRudpServer::ESUCCESS, inside.server.Listen("127.0.0.1", 0));
    RawClient client(inside.server.Port());
    EXPECT_NE(-1, client.Open(5));
    EXPECT_TRUE(WaitFor([&] { return inside.rc.load() != -100; }, 2000));
    EXPECT_EQ(CRudpServer::ESTATE, inside.rc.load());

    Recorder a;
    a.Listen();
    auto waiting = std::async(std::launch::async, [&] {
        int id = -1;
        return a.server.Connect("127.0.0.1", silent.Port(), &id, 20000);
    });
    ASSERT_TRUE(silent.WaitFor(PACK_CONNECT, 2000ms).has_value());
    const auto t0 = Clock::now();
    EXPECT_EQ(CRudpServer::ESUCCESS, a.server.Stop());
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(5s));
    EXPECT_EQ(CRudpServer::ESTATE, waiting.get());
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 3.0);

    // Connects that come while Stop runs (it waits for a close that is never confirmed)
    // wait for it and then find nothing listening; Stop does not wait for them.
    Recorder c;
    c.server.StopTimeout(1000);
    c.Listen();
    RawClient stubborn(c.server.Port());
    ASSERT_NE(-1, stubborn.Open(9));
    auto stopping = std::async(std::launch::async, [&] { return c.server.Stop(); });
    std::this_thread::sleep_for(100ms);
    int late = -1;
    EXPECT_EQ(CRudpServer::ESTATE, c.server.Connect("127.0.0.1", silent.Port(), &late, 20000));
    ASSERT_EQ(std::future_status::ready, stopping.wait_for(5s));
    EXPECT_EQ(CRudpServer::ESUCCESS, stopping.get());
}

namespace {

constexpr int kManySessions = 50;

// The peer of the legacy rules for many clients at once, told apart by their ports: an
// identifier of their own in each accept, each one-fragment message acknowledged and
// answered once with "re:" and what came, each close confirmed.
struct ManyClientsPeer {
    std::mutex lock;
    std::map<uint16_t, int32_t> ids;  // client port -> identifier of its session
    std::map<uint16_t, std::string> got;
    std::vector<std::string> faults;
    rudp_test::TestPeer peer;  // last: its receiver stops before the rest goes

    ManyClientsPeer() {
        peer.SetHandler([this](rudp_test::TestPeer& p, const rudp_test::PeerPacket& pk) {
            std::lock_guard<std::mutex> g(lock);
            const uint16_t port = pk.FromPort();
            if (pk.kind == PACK_CONNECT) {
                auto at = ids.find(port);
                const int32_t id = at != ids.end() ? at->second : 0x100 + static_cast<int32_t>(ids.size());
                ids[port] = id;
                p.Accept(pk.token, id);
                return true;
            }
            auto at = ids.find(port);
            if (at == ids.end()) {
                faults.push_back("a packet of no session: " + rudp_test::Describe(pk));
                return true;
            }
            if (pk.sessionId != at->second) faults.push_back("another session's identifier: " + rudp_test::Describe(pk));
            p.SetSessionId(at->second);
            if (pk.kind == PACK_DATA && pk.count == 1) {
                p.SendAck(pk.msgId, {static_cast<uint32_t>(pk.index)});
                if (got.count(port) == 0) {
                    const std::string text(pk.payload.begin(), pk.payload.end());
                    got[port] = text;
                    const std::string answer = "re:" + text;
                    p.SendDataFragment(0x7000 + port, 0, 1, std::vector<char>(answer.begin(), answer.end()));
                }
            } else if (pk.kind == PACK_CLOSE) {
                p.SendCloseAck();
            }
            return true;
        });
    }
};

// Connects kManySessions sessions of a to the peer at port, a message each way on each
// (answer gives what comes back for a message), the close of each; then as many again,
// left live for Stop. Each session but the first has a socket of its own, closed when
// the session goes. live(a's listening port) looks at the peer once the first sessions
// are connected.
void ManySessionsToOnePeer(Recorder& a, uint16_t port, const std::function<std::string(const std::string&)>& answer,
                           const std::function<void(uint16_t)>& live) {
    const size_t fdsBefore = rudp_test::CountOpenFds();
    a.Listen();
    const size_t fdsListening = rudp_test::CountOpenFds();
    std::vector<int> ids;
    for (int k = 0; k < kManySessions; ++k) {
        int id = -1;
        ASSERT_EQ(CRudpServer::ESUCCESS, a.server.Connect("127.0.0.1", port, &id, 5000)) << "session " << k;
        ASSERT_NE(-1, id);
        ids.push_back(id);
    }
    EXPECT_EQ(static_cast<unsigned>(kManySessions), a.server.SessionCount());
    EXPECT_EQ(fdsListening + kManySessions - 1, rudp_test::CountOpenFds()) << "a socket for each but the first";
    live(a.server.Port());

    for (int k = 0; k < kManySessions; ++k) {
        const std::string text = "message " + std::to_string(k);
        ASSERT_EQ(CRudpServer::ESUCCESS, a.server.PostData(ids[k], text.data(), static_cast<unsigned>(text.size())));
    }
    ASSERT_TRUE(WaitFor([&] { return a.Messages() == kManySessions; }, 10000)) << a.Messages();
    EXPECT_TRUE(WaitFor([&] { return a.sentOk.load() == kManySessions; }, 5000));
    {
        std::lock_guard<std::mutex> g(a.lock);
        std::map<int, std::string> byId(a.messages.begin(), a.messages.end());
        for (int k = 0; k < kManySessions; ++k) {
            EXPECT_EQ(answer("message " + std::to_string(k)), byId[ids[k]]) << "session " << k;
        }
    }
    // A blocking send on each too: its acknowledgement comes back on its own socket.
    for (int k = 0; k < kManySessions; ++k) EXPECT_EQ(CRudpServer::ESUCCESS, a.server.SendData(ids[k], "x", 1));
    for (int k = 0; k < kManySessions; ++k) ASSERT_EQ(CRudpServer::ESUCCESS, a.server.CloseSession(ids[k]));
    for (int k = 0; k < kManySessions; ++k) {
        EXPECT_TRUE(WaitFor([&] { return a.ClosedReason(ids[k]) == CRudpServer::END_CLOSED; }, 5000)) << k;
    }
    EXPECT_TRUE(WaitFor([&] { return rudp_test::CountOpenFds() == fdsListening; }, 5000))
        << "the sessions' sockets closed: " << rudp_test::CountOpenFds() << " open, " << fdsListening << " before";

    // Stop with sessions of sockets of their own live.
    for (int k = 0; k < kManySessions; ++k) {
        int id = -1;
        ASSERT_EQ(CRudpServer::ESUCCESS, a.server.Connect("127.0.0.1", port, &id, 5000)) << "again " << k;
    }
    EXPECT_EQ(CRudpServer::ESUCCESS, a.server.Stop());
    EXPECT_EQ(0u, a.server.SessionCount());
    EXPECT_EQ(fdsBefore, rudp_test::CountOpenFds()) << "every socket closed with Stop";
}

}  // namespace

TEST(ServerConnect, ManySessionsToOneServer) {
    Recorder b;  // echoes every message
    b.Listen();
    Recorder a;
    a.echo = false;
    ManySessionsToOnePeer(a, b.server.Port(), [](const std::string& text) { return text; }, [&](uint16_t) {
        EXPECT_TRUE(WaitFor([&] { return b.server.SessionCount() == kManySessions; }, 3000)) << "a session of the peer for each";
    });
    EXPECT_TRUE(WaitFor([&] { return b.ClosedCount() == 2 * kManySessions; }, 5000)) << b.ClosedCount();
    std::lock_guard<std::mutex> g(b.lock);
    EXPECT_EQ(static_cast<size_t>(2 * kManySessions), b.opened.size());
}

TEST(ServerConnect, ManySessionsToThePeerOfTheLegacyRules) {
    ManyClientsPeer legacy;
    Recorder a;
    a.echo = false;
    ManySessionsToOnePeer(a, legacy.peer.Port(), [](const std::string& text) { return "re:" + text; }, [&](uint16_t listening) {
        std::lock_guard<std::mutex> g(legacy.lock);
        EXPECT_EQ(static_cast<size_t>(kManySessions), legacy.ids.size()) << "each session from a port of its own";
        EXPECT_EQ(1u, legacy.ids.count(listening)) << "the first from the listening socket";
    });
    std::lock_guard<std::mutex> g(legacy.lock);
    for (const std::string& f : legacy.faults) ADD_FAILURE() << f;
}

// Sessions of sockets of their own, each sending its next message from the EVENT_DATA
// of the answer to the last, all at once: what a session's procedure queued while its
// datagrams were read leaves with the acknowledgement just built for its socket, one
// send call for both, even when other sessions' sockets were ready in the same wake.
TEST(ServerConnect, AnAcknowledgementAndTheNextMessageLeaveInOneSendCall) {
    constexpr int kChains = 8;
    constexpr int kRounds = 150;  // messages of each session
    Recorder b;                   // echoes every message
    b.Listen();
    struct Chains {
        CServer* server = nullptr;
        std::map<int, int> left;  // session -> messages still to send, written before the first
        std::atomic<int> answers{0};
        std::atomic<int> failures{0};
        static int OnData(CRudpServer::_enEventType, void* data, int, void* user) {
            Chains& c = *static_cast<Chains*>(user);
            const int id = static_cast<CRudpServer::_stData*>(data)->sessionId;
            ++c.answers;
            auto it = c.left.find(id);  // only the loop thread reads or writes it now
            if (it == c.left.end() || it->second == 0) return 0;
            --it->second;
            if (c.server->PostData(id, "next message", 12) != CRudpServer::ESUCCESS) ++c.failures;
            return 0;
        }
    } chains;
    CServer a;
    chains.server = &a;
    a.m_next.Loops(1);  // no other thread yet
    ASSERT_EQ(CRudpServer::ESUCCESS, a.SetEventProc(CRudpServer::EVENT_DATA, &Chains::OnData, &chains));
    ASSERT_EQ(CRudpServer::ESUCCESS, a.Listen("127.0.0.1", 0));
    int first = -1;  // the listening socket's session, left idle
    ASSERT_EQ(CRudpServer::ESUCCESS, a.Connect("127.0.0.1", b.server.Port(), &first, 5000));
    std::vector<int> ids;
    std::vector<const CListenSocket*> sockets;
    for (int k = 0; k < kChains; ++k) {
        int id = -1;
        ASSERT_EQ(CRudpServer::ESUCCESS, a.Connect("127.0.0.1", b.server.Port(), &id, 5000)) << k;
        ids.push_back(id);
        chains.left[id] = kRounds - 1;
    }
    // No session opens or goes on the loop until the end: its table holds still.
    for (int id : ids) {
        const auto& table = a.loops[0]->Sessions();
        const auto it = table.find(id);
        ASSERT_TRUE(it != table.end());
        ASSERT_NE(nullptr, it->second->socket.get()) << "a socket of its own";
        sockets.push_back(it->second->socket.get());
    }
    uint64_t callsBefore = 0;
    for (const CListenSocket* sock : sockets) callsBefore += sock->SendCalls();
    for (int id : ids) ASSERT_EQ(CRudpServer::ESUCCESS, a.PostData(id, "first message", 13));
    ASSERT_TRUE(WaitFor([&] { return chains.answers.load() == kChains * kRounds; }, 30000)) << chains.answers.load();
    EXPECT_EQ(0, chains.failures.load());
    // The last answers' acknowledgements leave alone, one call each, perhaps after the
    // count reached its end.
    uint64_t calls = 0;
    EXPECT_TRUE(WaitFor([&] {
        calls = 0;
        for (const CListenSocket* sock : sockets) calls += sock->SendCalls();
        return calls - callsBefore >= static_cast<uint64_t>(kChains * kRounds);
    }, 3000));
    const double perMessage = static_cast<double>(calls - callsBefore) / (kChains * kRounds);
    // One call a message (its acknowledged answer's acknowledgement rides with the next
    // message); two when each left on its own. A resend now and then adds a little.
    EXPECT_LT(perMessage, 1.2) << calls - callsBefore << " send calls for " << kChains * kRounds << " messages";
    EXPECT_EQ(CRudpServer::ESUCCESS, a.Stop());
}

// A socket of its own is of the listening socket's family and address: an IPv6 one, and
// a dual-stack one that reaches IPv4 peers through mapped addresses and IPv6 ones.
TEST(ServerConnect, SocketsOfTheirOwnInEachFamily) {
    struct Row {
        const char* listen;
        const char* connect;
    };
    const Row rows[] = {{"::1", "::1"}, {"::", "127.0.0.1"}, {"::", "::1"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.listen) + " to " + r.connect);
        Recorder b;  // echoes, both families
        b.Register();
        ASSERT_EQ(CRudpServer::ESUCCESS, b.server.Listen("::", 0));
        Recorder a;
        a.echo = false;
        a.Register();
        ASSERT_EQ(CRudpServer::ESUCCESS, a.server.Listen(r.listen, 0));
        constexpr int kSessions = 3;
        std::vector<int> ids;
        for (int k = 0; k < kSessions; ++k) {
            int id = -1;
            ASSERT_EQ(CRudpServer::ESUCCESS, a.server.Connect(r.connect, b.server.Port(), &id, 5000)) << k;
            ids.push_back(id);
            const std::string text = "m" + std::to_string(k);
            ASSERT_EQ(CRudpServer::ESUCCESS, a.server.SendData(id, text.data(), static_cast<unsigned>(text.size())));
        }
        ASSERT_TRUE(WaitFor([&] { return a.Messages() == kSessions; }, 5000));
        EXPECT_EQ(static_cast<unsigned>(kSessions), b.server.SessionCount());
        std::lock_guard<std::mutex> g(a.lock);
        std::map<int, std::string> byId(a.messages.begin(), a.messages.end());
        for (int k = 0; k < kSessions; ++k) EXPECT_EQ("m" + std::to_string(k), byId[ids[k]]);
    }
}
