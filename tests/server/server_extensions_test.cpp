// What the two ends agree on at connect, on loopback: a library client and a library
// server, each against the other offering less or nothing, and a library client against
// a peer of the plain rules that knows nothing of the reserved bytes.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "packet/extension.h"
#include "packet/packed.h"
#include "server/server_fixture.h"
#include "support/test_peer.h"

using namespace server_test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned int kAll = CRudpSession::EXT_ALL;
constexpr unsigned int kWindow = CRudpSession::EXT_MESSAGE_WINDOW;
constexpr unsigned int kPacking = CRudpSession::EXT_PACKING;
constexpr unsigned int kTimers = CRudpSession::EXT_ADAPTIVE_TIMERS;

bool ReservedZero(const std::vector<char>& p) {
    if (p.size() < static_cast<size_t>(kOffSerial)) return false;
    for (int i = kOffReserved; i < kOffSerial; ++i) {
        if (p[static_cast<size_t>(i)] != 0) return false;
    }
    return true;
}

// The first datagram of a kind that a receive filter saw (either end's: the record is
// the same), and the EVENT_SESSION records.
struct Seen {
    std::mutex lock;
    uint32_t kind;
    std::vector<char> first;
    std::vector<CRudpServer::_stSession> sessions;
    explicit Seen(uint32_t k) : kind(k) {}
    void Take(const CRudpSession::_stRecvFilter& f) {
        std::lock_guard<std::mutex> g(lock);
        if (first.empty() && f.len >= kHeaderLen && GetU32(f.data + kOffPackType) == kind) {
            first.assign(f.data, f.data + f.len);
        }
    }
    std::vector<char> First() {
        std::lock_guard<std::mutex> g(lock);
        return first;
    }
    static int OnClientFilter(CRudpSession::_enEventType, void* data, int, void* user) {
        static_cast<Seen*>(user)->Take(*static_cast<CRudpSession::_stRecvFilter*>(data));
        return 0;
    }
    static int OnServerEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
        Seen& s = *static_cast<Seen*>(user);
        if (kind == CRudpServer::EVENT_RECVFILTER) {
            s.Take(*static_cast<CRudpSession::_stRecvFilter*>(data));
        } else if (kind == CRudpServer::EVENT_SESSION) {
            std::lock_guard<std::mutex> g(s.lock);
            s.sessions.push_back(*static_cast<CRudpServer::_stSession*>(data));
        }
        return 0;
    }
};

}  // namespace

// Each pairing of what the client asks for and what the server offers: what both report,
// what the datagrams of the exchange carry, and that messages still go both ways.
TEST(Extensions, ALibraryClientAndServerAgreeOnWhatBothWant) {
    struct Row {
        const char* name;
        unsigned int wanted;   // the client's SessionExtensions
        unsigned int offered;  // the server's Extensions
        unsigned int agreed;
    };
    const Row rows[] = {
        {"everything both ways", kAll, kAll, kAll},
        {"a legacy client", 0, kAll, 0},
        {"a server that offers nothing", kAll, 0, 0},
        {"the window alone", kWindow, kAll, kWindow},
        {"the server's timers alone", kAll, kTimers, kTimers},
        {"packing without the window", kPacking | kTimers, kAll, kTimers},
        {"nothing in common", kWindow | kPacking, kTimers, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Recorder server;
        server.server.Extensions(r.offered);
        server.Listen();
        Seen atServer(PACK_CONNECT);
        ASSERT_EQ(CRudpSession::ESUCCESS, server.server.SetEventProc(CRudpServer::EVENT_SESSION, &Seen::OnServerEvent, &atServer));
        ASSERT_EQ(CRudpSession::ESUCCESS, server.server.SetEventProc(CRudpServer::EVENT_RECVFILTER, &Seen::OnServerEvent, &atServer));
        LibClient client;
        Seen atClient(PACK_ACCEPT);
        client.session.SetEventProc(CRudpSession::EVENT_RECVFILTER, &Seen::OnClientFilter, &atClient);
        client.session.SessionExtensions(r.wanted);
        ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Connect("127.0.0.1", server.server.Port()));
        EXPECT_EQ(r.agreed, client.session.Extensions());
        ASSERT_TRUE(WaitFor([&] { return server.server.SessionCount() == 1; }, 2000));
        {
            std::lock_guard<std::mutex> g(atServer.lock);
            ASSERT_EQ(1u, atServer.sessions.size());
            EXPECT_EQ(r.agreed, atServer.sessions[0].extensions);
        }
        EXPECT_EQ(r.agreed != 0 ? 1u : 0u, server.Totals().extendedSessions);

        const std::vector<char> request = atServer.First();
        const std::vector<char> accept = atClient.First();
        ASSERT_EQ(36u, request.size());
        ASSERT_EQ(36u, accept.size());
        ExtTerms offer, answer;
        EXPECT_EQ(r.wanted != 0, ReadOffer(CPackReader(request.data(), 36), &offer));
        if (r.wanted == 0) {
            EXPECT_TRUE(ReservedZero(request)) << "the legacy request";
        }
        EXPECT_EQ(r.agreed != 0, ReadAnswer(CPackReader(accept.data(), 36), &answer));
        if (r.agreed == 0) {
            EXPECT_TRUE(ReservedZero(accept)) << "the legacy accept";
        } else {
            EXPECT_EQ(r.agreed, answer.flags);
        }

        // Messages go both ways, whatever was agreed (the server echoes).
        std::string ping = "ping";
        std::string big(5000, 'x');
        EXPECT_EQ(CRudpSession::ESUCCESS, client.session.SendData(&ping[0], 4));
        EXPECT_EQ(CRudpSession::ESUCCESS, client.session.SendData(&big[0], static_cast<unsigned>(big.size())));
        EXPECT_TRUE(WaitFor([&] { return client.Count() == 2; }, 5000));
        {
            std::lock_guard<std::mutex> g(client.lock);
            ASSERT_EQ(2u, client.messages.size());
            EXPECT_EQ("ping", client.messages[0]);
            EXPECT_EQ(big, client.messages[1]);
        }
        EXPECT_EQ(CRudpSession::ESUCCESS, client.session.Close());
    }
}

// A client that asks for everything from a peer of the plain rules, which answers with
// zeros, or copies the request's reserved bytes into its accept, or leaves noise there:
// a legacy session, messages through, Extensions() 0.
TEST(Extensions, AClientThatAsksGetsALegacySessionFromALegacyPeer) {
    enum Kind { ZEROS, ECHOED, NOISE };
    struct Row {
        const char* name;
        Kind accept;
    };
    const Row rows[] = {{"zeros", ZEROS}, {"the request's bytes echoed", ECHOED}, {"noise with the answer's magic", NOISE}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        rudp_test::TestPeer peer;
        peer.Configure(rudp_test::ServerBehaviour::WellBehaved(0x2A2A));
        peer.SetHandler([&r](rudp_test::TestPeer& p, const rudp_test::PeerPacket& pk) {
            if (pk.kind != PACK_CONNECT || r.accept == ZEROS) return false;
            std::vector<char> acc = rudp_test::CraftAccept(p.NextSerial(), 0x2A2A, pk.token);
            if (r.accept == ECHOED) {
                std::copy(pk.raw.begin() + kOffReserved, pk.raw.begin() + kOffSerial, acc.begin() + kOffReserved);
            } else {
                uint32_t x = 0x1234567u ^ static_cast<uint32_t>(pk.token);
                for (int i = kOffReserved; i < kOffSerial; ++i) {
                    x = x * 1103515245u + 12345u;
                    acc[static_cast<size_t>(i)] = static_cast<char>(x >> 16);
                }
                PutU32(acc.data() + kOffExtMagic, kExtAnswerMagic);
            }
            p.SetSessionId(0x2A2A);
            p.SendRaw(acc);
            return true;
        });
        CRudpSession session;
        session.SessionTimeout(8);
        session.SessionExtensions(kAll);
        ASSERT_EQ(CRudpSession::ESUCCESS, session.Connect("127.0.0.1", peer.Port()));
        EXPECT_EQ(0u, session.Extensions());
        auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
        ASSERT_TRUE(req.has_value());
        ExtTerms offer;
        ASSERT_TRUE(ReadOffer(CPackReader(req->raw.data(), static_cast<int>(req->raw.size())), &offer)) << "it did ask";
        EXPECT_EQ(kAll, offer.flags);
        // The plain rules' data path: a message of several fragments, acknowledged.
        std::vector<char> msg(3000, 'm');
        EXPECT_EQ(CRudpSession::ESUCCESS, session.SendData(msg.data(), static_cast<unsigned>(msg.size())));
        auto got = peer.WaitMessage(3000ms);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(msg, *got);
        EXPECT_EQ(CRudpSession::ESUCCESS, session.Close());
    }
}

// An accept whose answer takes up more than the request offered is a faulty peer's:
// Connect fails with EHANDSHAKE, and nothing is reported agreed.
TEST(Extensions, AnAnswerBeyondTheOfferFailsTheConnect) {
    rudp_test::TestPeer peer;
    peer.SetHandler([](rudp_test::TestPeer& p, const rudp_test::PeerPacket& pk) {
        if (pk.kind != PACK_CONNECT) return true;
        std::vector<char> acc = rudp_test::CraftAccept(p.NextSerial(), 0x77, pk.token);
        ExtTerms t;
        t.version = kExtVersion;
        t.flags = kWindow | kTimers;  // the timers were not asked for
        t.windowMessages = 8;
        t.windowBytes = 8192;
        EXPECT_TRUE(WriteAnswer(acc.data(), static_cast<int>(acc.size()), t));
        p.SendRaw(acc);
        return true;
    });
    CRudpSession session;
    session.SessionTimeout(8);
    session.SessionExtensions(kWindow);
    EXPECT_EQ(CRudpSession::EHANDSHAKE, session.Connect("127.0.0.1", peer.Port()));
    EXPECT_EQ(0u, session.Extensions());
    EXPECT_EQ(CRudpSession::STATE_IDLE, session.GetState());
}

// SessionExtensions is read at the next Connect; Extensions() is 0 from a Connect until
// its accept, and what that accept agreed from then on.
TEST(Extensions, WhatIsAgreedBelongsToOneConnection) {
    Recorder server;
    server.Listen();
    struct Probe {
        std::atomic<unsigned int> duringConnect{99};
        CRudpSession* s = nullptr;
        static int OnConnect(CRudpSession::_enEventType, void*, int, void* user) {
            Probe& p = *static_cast<Probe*>(user);
            p.duringConnect = p.s->Extensions();
            return 0;
        }
    } probe;
    LibClient client;
    probe.s = &client.session;
    client.session.SetEventProc(CRudpSession::EVENT_CONNECT, &Probe::OnConnect, &probe);
    EXPECT_EQ(0u, client.session.Extensions()) << "before the first Connect";
    client.session.SessionExtensions(kAll);
    ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Connect("127.0.0.1", server.server.Port()));
    EXPECT_EQ(0u, probe.duringConnect.load());
    EXPECT_EQ(kAll, client.session.Extensions());
    // A change while connected waits for the next Connect.
    client.session.SessionExtensions(kTimers);
    EXPECT_EQ(kAll, client.session.Extensions());
    ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Close());
    EXPECT_EQ(kAll, client.session.Extensions()) << "the last connection's, until the next Connect";
    probe.duringConnect = 99;
    ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Connect("127.0.0.1", server.server.Port()));
    EXPECT_EQ(0u, probe.duringConnect.load());
    EXPECT_EQ(kTimers, client.session.Extensions());
    ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Close());
    client.session.SessionExtensions(0);
    ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Connect("127.0.0.1", server.server.Port()));
    EXPECT_EQ(0u, client.session.Extensions());
    ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Close());
    EXPECT_EQ(2u, server.Totals().extendedSessions);
}

// A server's own Connect asks for what the server offers, and the other server answers.
TEST(Extensions, ServerConnectAsksForWhatTheServerOffers) {
    struct Row {
        const char* name;
        unsigned int asking;    // Extensions of the server that connects
        unsigned int answering;
        unsigned int agreed;
    };
    const Row rows[] = {
        {"both everything", kAll, kAll, kAll},
        {"the connecting one legacy", 0, kAll, 0},
        {"the answering one timers only", kAll, kTimers, kTimers},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Recorder b;
        b.server.Extensions(r.answering);
        b.Listen();
        Recorder a;
        a.echo = false;
        a.server.Extensions(r.asking);
        a.Listen();
        Seen seen(PACK_ACCEPT);
        ASSERT_EQ(CRudpSession::ESUCCESS, a.server.SetEventProc(CRudpServer::EVENT_SESSION, &Seen::OnServerEvent, &seen));
        int id = -1;
        ASSERT_EQ(CRudpServer::ESUCCESS, a.server.Connect("127.0.0.1", b.server.Port(), &id, 5000));
        {
            std::lock_guard<std::mutex> g(seen.lock);
            ASSERT_EQ(1u, seen.sessions.size());
            EXPECT_EQ(1, seen.sessions[0].outgoing);
            EXPECT_EQ(r.agreed, seen.sessions[0].extensions);
        }
        EXPECT_EQ(r.agreed != 0 ? 1u : 0u, a.Totals().extendedSessions);
        EXPECT_TRUE(WaitFor([&] { return b.Totals().extendedSessions == (r.agreed != 0 ? 1u : 0u) && b.server.SessionCount() == 1; }, 2000));
        EXPECT_EQ(CRudpServer::ESUCCESS, a.server.SendData(id, "hello", 5));
        EXPECT_TRUE(WaitFor([&] { return a.Messages() == 1; }, 5000)) << "the echo comes back";
    }
}

// A client that asks for adaptive timers repeats a lost request after a short first
// window (250 ms) rather than the plain 3 s, also against a peer that takes up nothing.
TEST(Extensions, AClientAskingForTimersRepeatsALostRequestSooner) {
    rudp_test::TestPeer peer;
    peer.Configure(rudp_test::ServerBehaviour::WellBehaved(0x3B3B));
    rudp_test::FaultRule lose;
    lose.dir = rudp_test::Direction::kIn;
    lose.kind = PACK_CONNECT;
    lose.ordinal = 0;
    lose.action = rudp_test::FaultAction::kDrop;
    peer.AddFault(lose);
    CRudpSession session;
    session.SessionTimeout(8);
    session.SessionExtensions(kTimers);
    const auto start = Clock::now();
    ASSERT_EQ(CRudpSession::ESUCCESS, session.Connect("127.0.0.1", peer.Port()));
    const auto took = Clock::now() - start;
    EXPECT_EQ(0u, session.Extensions());
    const std::vector<rudp_test::PeerPacket> log = peer.Received();
    std::vector<rudp_test::Clock::time_point> requests;
    for (const rudp_test::PeerPacket& p : log) {
        if (p.kind == PACK_CONNECT) requests.push_back(p.at);
    }
    ASSERT_EQ(2u, requests.size());
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(requests[1] - requests[0]).count();
    EXPECT_GE(gap, 240);
    EXPECT_LT(gap, 2500) << "the plain rules wait 3000 ms";
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(CRudpSession::ESUCCESS, session.Close());
}

namespace {

// The server's side of a burst: a message of the client's has the server post kBurst
// small ones from within its procedure (so that they are all queued when its loop next
// sends); its send filter counts the datagrams as they leave, each whole.
struct Burst {
    static constexpr int kBurst = 1000;
    CRudpServer* server = nullptr;
    std::atomic<int> posted{0};
    std::atomic<int> packedData{0}, plainData{0}, packedAcksIn{0}, oversize{0}, malformed{0};
    static std::string Message(int i) { return "small message " + std::to_string(i); }
    static int OnEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
        Burst& b = *static_cast<Burst*>(user);
        if (kind == CRudpServer::EVENT_DATA) {
            const int id = static_cast<CRudpServer::_stData*>(data)->sessionId;
            for (int i = 0; i < kBurst; ++i) {
                const std::string m = Message(i);
                if (b.server->PostData(id, m.data(), static_cast<unsigned>(m.size())) == CRudpSession::ESUCCESS) ++b.posted;
            }
        } else if (kind == CRudpServer::EVENT_SENDFILTER) {
            const auto* f = static_cast<CRudpSession::_stSendFilter*>(data);
            if (f->len < kHeaderLen) return 0;
            const uint32_t type = GetU32(f->pack + kOffPackType);
            if (type == PACK_PACKED_DATA) {
                ++b.packedData;
                if (f->len > kMaxPackedLen) ++b.oversize;
                if (!CPackedReader(CPackReader(f->pack, f->len)).Valid()) ++b.malformed;
            } else if (type == PACK_DATA) {
                ++b.plainData;
            }
        } else if (kind == CRudpServer::EVENT_RECVFILTER) {
            const auto* f = static_cast<CRudpSession::_stRecvFilter*>(data);
            if (f->len >= kHeaderLen && GetU32(f->data + kOffPackType) == PACK_PACKED_ACK) ++b.packedAcksIn;
        }
        return 0;
    }
};

}  // namespace

// Both ends of the library: with packing agreed the server's small messages leave packed,
// many to a datagram, each within a full fragment's size and seen whole by the send
// filter; the client takes them in order and acknowledges them packed; both count. With
// the window alone, every message its own PACK_DATA. (The server's window also runs its
// paced runs and resends from its timer: a burst of a thousand once stalled there.)
TEST(Extensions, SmallMessagesOfTheServerGoPackedToALibraryClient) {
    struct Row {
        const char* name;
        unsigned int wanted;
        bool packed;
    };
    const Row rows[] = {
        {"everything agreed", kAll, true},
        {"the window without packing", kWindow | kTimers, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder server;
        server.Listen();
        Burst burst;
        burst.server = &server.server;
        for (auto k : {CRudpServer::EVENT_DATA, CRudpServer::EVENT_SENDFILTER, CRudpServer::EVENT_RECVFILTER}) {
            ASSERT_EQ(CRudpSession::ESUCCESS, server.server.SetEventProc(k, &Burst::OnEvent, &burst));
        }
        LibClient client;
        client.session.SessionExtensions(row.wanted);
        ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Connect("127.0.0.1", server.server.Port()));
        ASSERT_EQ(row.wanted, client.session.Extensions());
        ASSERT_EQ(CRudpSession::ESUCCESS, client.session.PostData("go", 2));
        ASSERT_TRUE(WaitFor([&] { return client.Count() == size_t(Burst::kBurst); }, 20000)) << client.Count();
        EXPECT_EQ(Burst::kBurst, burst.posted.load());
        {
            std::lock_guard<std::mutex> g(client.lock);
            for (int i = 0; i < Burst::kBurst; ++i) ASSERT_EQ(Burst::Message(i), client.messages[static_cast<size_t>(i)]);
        }
        int sid = 0;
        {
            std::lock_guard<std::mutex> g(server.lock);
            ASSERT_EQ(1u, server.opened.size());
            sid = server.opened[0];
        }
        CRudpSession::_stStats cs, ss;
        ASSERT_EQ(CRudpSession::ESUCCESS, client.session.GetStats(&cs, sizeof(cs)));
        ASSERT_EQ(CRudpSession::ESUCCESS, server.server.GetStats(sid, &ss, sizeof(ss)));
        EXPECT_EQ(0, burst.oversize.load());
        EXPECT_EQ(0, burst.malformed.load());
        if (!row.packed) {
            EXPECT_EQ(0, burst.packedData.load());
            EXPECT_GE(burst.plainData.load(), Burst::kBurst);
            EXPECT_EQ(0u, cs.packedMessagesReceived);
            EXPECT_EQ(0u, ss.packedMessagesSent);
            EXPECT_EQ(0, burst.packedAcksIn.load());
            EXPECT_EQ(CRudpSession::ESUCCESS, client.session.Close());
            continue;
        }
        EXPECT_GT(burst.packedData.load(), 0);
        // Well below a datagram per message.
        EXPECT_LT(burst.packedData.load() + burst.plainData.load(), Burst::kBurst / 4);
        EXPECT_GT(cs.packedMessagesReceived, 0u);
        EXPECT_LE(cs.packedMessagesReceived, unsigned(Burst::kBurst));
        // First sendings only: each message at most once, and at least every one the
        // client took packed.
        EXPECT_GE(ss.packedMessagesSent, cs.packedMessagesReceived);
        EXPECT_LE(ss.packedMessagesSent, unsigned(Burst::kBurst));
        EXPECT_EQ(ss.packedMessagesSent, server.Totals().packedMessagesSent);
        // The client's acknowledgements of them, packed too.
        EXPECT_GT(burst.packedAcksIn.load(), 0);
        EXPECT_EQ(CRudpSession::ESUCCESS, client.session.Close());
    }
}
