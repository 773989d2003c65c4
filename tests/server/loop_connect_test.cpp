// Sessions of CRudpServer::Connect on a server loop in virtual time (a CServerLoop of a
// CServer with no socket, every datagram seen by EVENT_SENDFILTER): the requests and
// their repeats, the answers, the limit, and the end of the loop while a Connect waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/server.h"
#include "server/virtual_loop.h"
#include "support/session_probe.h"

namespace {

constexpr uint16_t kPeerPort = 4100;

struct Sent {
    uint32_t at;
    uint32_t kind;
    int32_t session;
    int32_t token;
    int len;
    std::vector<char> bytes;
};

struct ConnectRig {
    CServer server;
    std::unique_ptr<CServerLoop> loop;
    uint32_t now = 0xFFFFFFFFu - 2000u;  // the exchange runs across the wrap
    std::vector<Sent> sent;
    std::vector<CRudpServer::_stSession> sessions;
    std::vector<std::string> delivered;
    int closed = 0;
    bool vetoRequests = false;

    // offered: the server's Extensions setting, which its Connect asks a peer for.
    explicit ConnectRig(uint32_t offered = CRudpSession::EXT_ALL) {
        server.run.stopTimeoutMs = 0;
        server.run.extensions = offered;
        loop.reset(new CServerLoop(server, 0));
        const CRudpServer::_enEventType kinds[] = {CRudpServer::EVENT_SESSION, CRudpServer::EVENT_CLOSED,
                                                   CRudpServer::EVENT_DATA, CRudpServer::EVENT_SENDFILTER};
        for (auto k : kinds) server.SetEventProc(k, &OnEvent, this);
    }
    ~ConnectRig() { loop->EndAll(now); }

    static int OnEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
        ConnectRig& r = *static_cast<ConnectRig*>(user);
        switch (kind) {
        case CRudpServer::EVENT_SESSION:
            r.sessions.push_back(*static_cast<CRudpServer::_stSession*>(data));
            return 0;
        case CRudpServer::EVENT_CLOSED:
            ++r.closed;
            return 0;
        case CRudpServer::EVENT_DATA: {
            auto* d = static_cast<CRudpServer::_stData*>(data);
            r.delivered.emplace_back(d->data, static_cast<size_t>(d->len));
            return 0;
        }
        case CRudpServer::EVENT_SENDFILTER: {
            auto* f = static_cast<CRudpSession::_stSendFilter*>(data);
            const CPackReader p(f->pack, f->len);
            r.sent.push_back(Sent{r.now, p.PackType(), p.SessionId(), p.PackType() == PACK_CONNECT ? p.Token() : 0, f->len,
                                  std::vector<char>(f->pack, f->pack + f->len)});
            return r.vetoRequests && p.PackType() == PACK_CONNECT ? 1 : 0;
        }
        case CRudpServer::EVENT_CONNECT:
        case CRudpServer::EVENT_RECVFILTER:
        case CRudpServer::EVENT_SENT:
            return 0;
        }
        return 0;
    }

    std::shared_ptr<CConnectWaiter> Ask(uint32_t limitMs) {
        auto ask = std::make_shared<CConnectWaiter>();
        ask->to = Address(kPeerPort);
        ask->limitMs = limitMs;
        EXPECT_TRUE(loop->PostConnect(ask));
        Step();
        return ask;
    }
    void In(std::vector<char> p) { DatagramIn(*loop, p, Address(kPeerPort), now); }
    void Step() { StepLoop(*loop, now); }
    // Time passes by ms, every timer run when it falls due.
    void Advance(uint32_t ms) { AdvanceLoop(*loop, &now, ms, 100000); }
    std::vector<uint32_t> RequestTimes(uint32_t from) const {
        std::vector<uint32_t> at;
        for (const Sent& s : sent) {
            if (s.kind == PACK_CONNECT) at.push_back(s.at - from);
        }
        return at;
    }
};

std::vector<char> Answer(uint32_t kind, int32_t sessionId, int32_t token, const ExtTerms& answer = ExtTerms()) {
    std::vector<char> b(kHeaderLen + 4, 0);
    CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
    pb.serial = 3;
    if (kind == PACK_RESET) {
        CHandshake::BuildRefusal(pb);
    } else {
        CHandshake::BuildAnswer(pb, sessionId, token, answer);
    }
    return b;
}

// The answer's fields written as they are, the refusal (no flags) included.
void PutAnswer(std::vector<char>& p, const ExtTerms& t) {
    auto u16 = [&](int off, uint32_t v) {
        p[static_cast<size_t>(off)] = static_cast<char>(v & 0xFF);
        p[static_cast<size_t>(off) + 1] = static_cast<char>(v >> 8);
    };
    PutU32(p.data() + kOffExtMagic, kExtAnswerMagic);
    p[kOffExtVersion] = static_cast<char>(t.version);
    p[kOffExtFlags] = static_cast<char>(t.flags);
    u16(kOffExtWindowMsgs, t.windowMessages);
    u16(kOffExtWindowKiB, t.windowBytes / 1024);
    u16(kOffExtCheck, ExtCheck(p.data()));
}

bool ReservedZero(const std::vector<char>& p) {
    for (int i = kOffReserved; i < kOffSerial; ++i) {
        if (p[static_cast<size_t>(i)] != 0) return false;
    }
    return true;
}

}  // namespace

// One row per way the exchange ends; requests go out at 0 and after each empty 3 s, or,
// when the server offers EXT_ADAPTIVE_TIMERS, after 250 ms doubling up to 3 s.
TEST(LoopConnect, RequestsAnswersAndTheLimit) {
    struct Row {
        const char* name;
        int answerAt;         // ms after the ask; -1: no answer
        uint32_t answerKind;  // PACK_ACCEPT or PACK_RESET
        bool otherToken;
        bool veto;            // EVENT_SENDFILTER refuses the request
        uint32_t limitMs;
        _enErrorCode result;
        std::vector<uint32_t> requests;  // ms after the ask
        uint32_t doneBy;                 // the waiter is answered by then
        uint32_t offered = 0;            // the server's Extensions setting
    };
    const Row rows[] = {
        {"answered at once", 20, PACK_ACCEPT, false, false, 30000, CRudpSession::ESUCCESS, {0}, 20},
        {"first request lost", 3021, PACK_ACCEPT, false, false, 30000, CRudpSession::ESUCCESS, {0, 3001}, 3021},
        {"no answer", -1, PACK_ACCEPT, false, false, 7000, CRudpSession::ETIMEOUT, {0, 3001, 6002}, 7001},
        {"refused", 20, PACK_RESET, false, false, 30000, CRudpSession::EHANDSHAKE, {0}, 20},
        {"another token", 20, PACK_ACCEPT, true, false, 30000, CRudpSession::EHANDSHAKE, {0}, 20},
        {"request vetoed", -1, PACK_ACCEPT, false, true, 30000, CRudpSession::ECONNECTREFUSED, {0}, 0},
        {"short repeats: answered at once", 20, PACK_ACCEPT, false, false, 30000, CRudpSession::ESUCCESS, {0}, 20,
         CRudpSession::EXT_ALL},
        {"short repeats: first request lost", 271, PACK_ACCEPT, false, false, 30000, CRudpSession::ESUCCESS, {0, 251},
         271, CRudpSession::EXT_ADAPTIVE_TIMERS},
        // 250, 500, 1000, 2000, then 3000 ms windows.
        {"short repeats: no answer", -1, PACK_ACCEPT, false, false, 7000, CRudpSession::ETIMEOUT,
         {0, 251, 752, 1753, 3754, 6755}, 7001, CRudpSession::EXT_ALL},
        {"window alone: repeats as the plain rules", -1, PACK_ACCEPT, false, false, 7000, CRudpSession::ETIMEOUT,
         {0, 3001, 6002}, 7001, CRudpSession::EXT_MESSAGE_WINDOW | CRudpSession::EXT_PACKING},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ConnectRig rig(r.offered);
        rig.vetoRequests = r.veto;
        const uint32_t start = rig.now;
        std::shared_ptr<CConnectWaiter> ask = rig.Ask(r.limitMs);
        if (r.answerAt >= 0) {
            rig.Advance(static_cast<uint32_t>(r.answerAt));
            ASSERT_FALSE(rig.sent.empty());
            const int32_t token = rig.sent.front().token;
            rig.In(Answer(r.answerKind, 0x7EE, r.otherToken ? token ^ 1 : token));
        } else if (r.doneBy > 0) {
            rig.Advance(r.doneBy - 1);
            EXPECT_FALSE(ask->done);
            rig.Advance(1);
        }
        EXPECT_EQ(r.doneBy, rig.now - start);
        ASSERT_TRUE(ask->done);
        EXPECT_EQ(r.result, ask->result);
        EXPECT_EQ(r.requests, rig.RequestTimes(start));
        for (const Sent& s : rig.sent) {
            if (s.kind != PACK_CONNECT) continue;
            EXPECT_EQ(36, s.len);
            EXPECT_EQ(-1, s.session);
            EXPECT_EQ(rig.sent.front().token, s.token);
            EXPECT_GE(s.token, 0);
            EXPECT_LE(s.token, 32767);
            // A server that offers nothing sends the legacy request; every request of
            // one that does carries the same offer.
            const CPackReader p(s.bytes.data(), s.len);
            ExtTerms offer;
            if (r.offered == 0) {
                EXPECT_TRUE(ReservedZero(s.bytes));
                EXPECT_FALSE(ReadOffer(p, &offer));
            } else {
                ASSERT_TRUE(ReadOffer(p, &offer));
                EXPECT_EQ(r.offered, offer.flags);
                EXPECT_TRUE(std::equal(rig.sent.front().bytes.begin() + kOffReserved,
                                       rig.sent.front().bytes.begin() + kOffSerial, s.bytes.begin() + kOffReserved));
            }
        }
        if (r.result != CRudpSession::ESUCCESS) {
            // Nothing held, nothing raised.
            EXPECT_EQ(0u, rig.loop->HeldSessions());
            EXPECT_TRUE(rig.sessions.empty());
            EXPECT_EQ(0, rig.closed);
            EXPECT_EQ(0u, rig.server.m_held.load());
            continue;
        }
        // Live, named by an identifier of this server; its packets carry the peer's.
        ASSERT_EQ(1u, rig.sessions.size());
        EXPECT_EQ(ask->id, rig.sessions[0].sessionId);
        EXPECT_EQ(1, rig.sessions[0].outgoing);
        EXPECT_EQ(rig.sent.front().token, rig.sessions[0].token);
        EXPECT_EQ(1u, rig.server.m_live.load());
        const size_t before = rig.sent.size();
        rig.Advance(10000);  // a keep-alive
        ASSERT_LT(before, rig.sent.size());
        EXPECT_EQ(static_cast<uint32_t>(PACK_KEEPALIVE), rig.sent[before].kind);
        EXPECT_EQ(0x7EE, rig.sent[before].session);
        // A second request no longer goes out, and a late answer changes nothing.
        rig.In(Answer(PACK_ACCEPT, 0x7EF, rig.sent.front().token));
        EXPECT_EQ(r.requests, rig.RequestTimes(start));
        EXPECT_EQ(1u, rig.sessions.size());
    }
}

// A packet of the peer's identifier reaches the session once it is live.
TEST(LoopConnect, TheSessionTakesMessagesUnderThePeersIdentifier) {
    ConnectRig rig;
    std::shared_ptr<CConnectWaiter> ask = rig.Ask(30000);
    rig.In(Answer(PACK_ACCEPT, 0x7EE, rig.sent.front().token));
    ASSERT_EQ(CRudpSession::ESUCCESS, ask->result);
    for (int32_t sid : {ask->id == 0x7EE ? 0x7EF : ask->id, 0x7EE}) {
        std::vector<char> b(kDataHeaderLen + 2, 0);
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = 9;
        pb.sessionId = sid;
        pb.BuildData(0x99, 0, 1, 2, "hi");
        rig.In(b);
    }
    // Only the one of the peer's identifier: the local one is no identifier on the wire.
    EXPECT_EQ(std::vector<std::string>{"hi"}, rig.delivered);
}

// Stop's end of the loop answers a Connect still waiting, and one handed over after it.
TEST(LoopConnect, TheLoopsEndAnswersWaitingConnects) {
    ConnectRig rig;
    std::shared_ptr<CConnectWaiter> ask = rig.Ask(30000);
    rig.Advance(500);
    ASSERT_FALSE(ask->done);
    rig.loop->EndAll(rig.now);
    ASSERT_TRUE(ask->done);
    EXPECT_EQ(CRudpSession::ESTATE, ask->result);
    EXPECT_EQ(0u, rig.loop->HeldSessions());
    EXPECT_EQ(0, rig.closed);
    auto late = std::make_shared<CConnectWaiter>();
    late->to = Address(kPeerPort);
    EXPECT_FALSE(rig.loop->PostConnect(late));
}

// A second session to the peer has a socket of its own: only the peer's datagrams on it
// are the session's, requests on it are no one's, and the socket closes with the session.
TEST(LoopConnect, ASocketOfItsOwnTakesOnlyItsPeer) {
    ConnectRig rig;
    ASSERT_EQ(CRudpSession::ESUCCESS, rig.loop->m_socket.Open("127.0.0.1", 0, false));
    std::shared_ptr<CConnectWaiter> first = rig.Ask(30000);
    std::shared_ptr<CConnectWaiter> second = rig.Ask(30000);
    ASSERT_EQ(2u, rig.RequestTimes(rig.now).size()) << "both requests went out";
    rig.In(Answer(PACK_ACCEPT, 0x7EE, rig.sent[0].token));
    ASSERT_TRUE(first->done);
    EXPECT_EQ(CRudpSession::ESUCCESS, first->result);
    EXPECT_FALSE(second->done) << "the first's accept came on the listening socket";
    CLoopSession* own = nullptr;
    for (const auto& entry : rig.loop->Sessions()) {
        if (entry.second->socket != nullptr) own = entry.second.get();
    }
    ASSERT_NE(nullptr, own);
    EXPECT_NE(rig.loop->m_socket.Port(), own->socket->Port());
    const int fd = own->socket->Handle();
    auto onOwn = [&](std::vector<char> p, uint16_t fromPort) {
        rig.loop->m_nowUs = uint64_t(rig.now) * 1000u;
        rig.loop->TakeIn(p.data(), static_cast<long>(p.size()), Address(fromPort), rig.now, own);
        rig.Step();
    };
    auto data = [](int32_t sid, const char* text) {
        std::vector<char> b(kDataHeaderLen + 2, 0);
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = 9;
        pb.sessionId = sid;
        pb.BuildData(0x99, 0, 1, 2, text);
        return b;
    };
    onOwn(Answer(PACK_ACCEPT, 0x7EF, rig.sent[1].token), kPeerPort);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(CRudpSession::ESUCCESS, second->result);
    EXPECT_EQ(second->id, own->id);

    CRudpServer::_stServerStats before;
    ASSERT_EQ(CRudpSession::ESUCCESS, rig.server.GetServerStats(&before, sizeof(before)));
    const size_t sentBefore = rig.sent.size();
    onOwn(data(0x7EF, "st"), kPeerPort + 1);  // a stranger with the session's identifier
    std::vector<char> request(kHeaderLen + 4, 0);
    CRudpPackBuilder rb(request.data(), static_cast<int>(request.size()));
    CHandshake client(CORE_ROLE_CLIENT);
    ASSERT_LT(0, client.BuildRequest(rb, 77));
    onOwn(request, kPeerPort);
    EXPECT_EQ(sentBefore, rig.sent.size()) << "nothing answers either";
    CRudpServer::_stServerStats after;
    ASSERT_EQ(CRudpSession::ESUCCESS, rig.server.GetServerStats(&after, sizeof(after)));
    EXPECT_EQ(before.droppedUnknown + 1, after.droppedUnknown);
    EXPECT_EQ(before.droppedOtherSession + 1, after.droppedOtherSession);
    EXPECT_EQ(1u, own->shared->counters[CStatCounters::kDroppedForeign].load());

    // Each session takes its own identifier on its own socket only.
    rig.In(data(0x7EF, "l2"));  // the second's identifier on the listening socket
    onOwn(data(0x7EE, "o1"), kPeerPort);
    EXPECT_TRUE(rig.delivered.empty());
    rig.In(data(0x7EE, "l1"));
    onOwn(data(0x7EF, "o2"), kPeerPort);
    EXPECT_EQ((std::vector<std::string>{"l1", "o2"}), rig.delivered);

    EXPECT_TRUE(rudp_test::FdIsOpen(fd));
    rig.loop->EndAll(rig.now);
    EXPECT_FALSE(rudp_test::FdIsOpen(fd)) << "closed with its session";
}

// What the peer's accept answers decides what a session of Connect runs: the core's
// settings, the EVENT_SESSION record and the server's count of extended sessions.
TEST(LoopConnect, TheAnswerDecidesWhatTheSessionRuns) {
    auto terms = [](uint32_t flags, uint32_t messages, uint32_t bytes, uint32_t version = kExtVersion) {
        ExtTerms t;
        t.version = version;
        t.flags = flags;
        t.windowMessages = messages;
        t.windowBytes = bytes;
        return t;
    };
    const uint32_t w = CRudpSession::EXT_MESSAGE_WINDOW;
    struct Row {
        const char* name;
        uint32_t offered;
        ExtTerms answer;      // flags 0 and version 0: no answer at all
        bool spoilCheck;      // one bit of the answer's check flipped
        _enErrorCode result;
        uint32_t runs;        // the flags the session runs
        uint32_t windowMessages, windowBytes;
    };
    const Row rows[] = {
        {"a legacy accept", CRudpSession::EXT_ALL, ExtTerms(), false, CRudpSession::ESUCCESS, 0, 0, 0},
        {"the window, smaller", CRudpSession::EXT_ALL, terms(w, 16, 64 << 10), false, CRudpSession::ESUCCESS, w, 16,
         64 << 10},
        {"everything offered", CRudpSession::EXT_ALL, terms(CRudpSession::EXT_ALL, 256, 4 << 20), false,
         CRudpSession::ESUCCESS, CRudpSession::EXT_ALL, 256, 4 << 20},
        {"timers alone", CRudpSession::EXT_ALL, terms(CRudpSession::EXT_ADAPTIVE_TIMERS, 0, 0), false,
         CRudpSession::ESUCCESS, CRudpSession::EXT_ADAPTIVE_TIMERS, 0, 0},
        {"an explicit refusal", CRudpSession::EXT_ALL, terms(0, 0, 0), false, CRudpSession::ESUCCESS, 0, 0, 0},
        {"an answer with a bad check", CRudpSession::EXT_ALL, terms(w, 16, 64 << 10), true, CRudpSession::ESUCCESS, 0,
         0, 0},
        {"a flag not offered", w, terms(w | CRudpSession::EXT_ADAPTIVE_TIMERS, 16, 64 << 10), false,
         CRudpSession::EHANDSHAKE, 0, 0, 0},
        {"a window above the offer", CRudpSession::EXT_ALL, terms(w, 257, 64 << 10), false, CRudpSession::EHANDSHAKE, 0,
         0, 0},
        {"a later version", CRudpSession::EXT_ALL, terms(w, 16, 64 << 10, kExtVersion + 1), false,
         CRudpSession::EHANDSHAKE, 0, 0, 0},
        // A server that offers nothing reads no answer, whatever comes.
        {"an answer to no offer", 0, terms(w, 16, 64 << 10), false, CRudpSession::ESUCCESS, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ConnectRig rig(r.offered);
        std::shared_ptr<CConnectWaiter> ask = rig.Ask(30000);
        ASSERT_FALSE(rig.sent.empty());
        std::vector<char> accept = Answer(PACK_ACCEPT, 0x7EE, rig.sent.front().token);
        if (r.answer.version != 0) PutAnswer(accept, r.answer);
        if (r.spoilCheck) accept[kOffExtCheck] = static_cast<char>(accept[kOffExtCheck] ^ 1);
        rig.In(accept);
        ASSERT_TRUE(ask->done);
        EXPECT_EQ(r.result, ask->result);
        CRudpServer::_stServerStats stats;
        ASSERT_EQ(CRudpSession::ESUCCESS, rig.server.GetServerStats(&stats, sizeof(stats)));
        EXPECT_EQ(r.runs != 0 ? 1u : 0u, stats.extendedSessions);
        if (r.result != CRudpSession::ESUCCESS) {
            EXPECT_EQ(0u, rig.loop->HeldSessions());
            EXPECT_TRUE(rig.sessions.empty());
            continue;
        }
        ASSERT_EQ(1u, rig.sessions.size());
        EXPECT_EQ(r.runs, rig.sessions[0].extensions);
        ASSERT_EQ(1u, rig.loop->Sessions().size());
        const CoreSettings& cs = rig.loop->Sessions().begin()->second->core.settings;
        EXPECT_EQ(r.runs, cs.extensions);
        EXPECT_EQ(r.windowMessages, cs.windowMessages);
        EXPECT_EQ(r.windowBytes, cs.windowBytes);
    }
}

// The accepting side: a request's offer is answered in its accept and in the accept of
// every repeat; a request without one, or with noise in the reserved bytes, gets the
// legacy accept; and an accept without a session held carries no answer, the session
// that the client's first datagram opens being a legacy one.
TEST(LoopConnect, AcceptsAnswerTheOfferAlone) {
    auto request = [](int32_t token, uint32_t wanted, const std::vector<char>* reserved) {
        std::vector<char> req(kHeaderLen + 4, 0);
        CRudpPackBuilder b(req.data(), static_cast<int>(req.size()));
        b.serial = 11;
        CHandshake c;
        c.Offer(wanted, ClientExtLimits());
        EXPECT_EQ(36, c.BuildRequest(b, token));
        if (reserved != nullptr) std::copy(reserved->begin(), reserved->end(), req.begin() + kOffReserved);
        return req;
    };
    auto lastAccept = [](const ConnectRig& rig) -> const Sent* {
        for (auto it = rig.sent.rbegin(); it != rig.sent.rend(); ++it) {
            if (it->kind == PACK_ACCEPT) return &*it;
        }
        return nullptr;
    };
    auto from = [](uint16_t port) { return CEndpoint(Address(port)); };
    const uint32_t all = CRudpSession::EXT_ALL;
    {
        SCOPED_TRACE("an offer, and its repeat");
        ConnectRig rig(all);
        rig.server.run.maxMessageBytes = 1u << 20;
        std::vector<char> req = request(40, all, nullptr);
        DatagramIn(*rig.loop, req, from(5000), rig.now);
        const Sent* first = lastAccept(rig);
        ASSERT_NE(nullptr, first);
        ExtTerms answer;
        ASSERT_TRUE(ReadAnswer(CPackReader(first->bytes.data(), first->len), &answer));
        ExtTerms expect;
        expect.version = kExtVersion;
        expect.flags = all;
        expect.windowMessages = kExtWindowMessages;
        expect.windowBytes = 1u << 20;  // the server's MaxMessageBytes, below the constant
        EXPECT_TRUE(expect == answer) << answer.flags << " " << answer.windowMessages << " " << answer.windowBytes;
        const std::vector<char> firstBytes = first->bytes;
        rig.Advance(100);
        DatagramIn(*rig.loop, req, from(5000), rig.now);
        const Sent* second = lastAccept(rig);
        ASSERT_NE(nullptr, second);
        EXPECT_NE(firstBytes, second->bytes) << "a new datagram (its serial)";
        EXPECT_TRUE(std::equal(firstBytes.begin() + kOffReserved, firstBytes.begin() + kOffSerial,
                               second->bytes.begin() + kOffReserved))
            << "the same answer";
        ASSERT_EQ(1u, rig.sessions.size());
        EXPECT_EQ(all, rig.sessions[0].extensions);
        EXPECT_EQ(0, rig.sessions[0].outgoing);
        const CoreSettings& cs = rig.loop->Sessions().begin()->second->core.settings;
        EXPECT_EQ(all, cs.extensions);
        EXPECT_EQ(kExtWindowMessages, cs.windowMessages);
        EXPECT_EQ(1u << 20, cs.windowBytes);
        CRudpServer::_stServerStats stats;
        ASSERT_EQ(CRudpSession::ESUCCESS, rig.server.GetServerStats(&stats, sizeof(stats)));
        EXPECT_EQ(1u, stats.extendedSessions);
        EXPECT_EQ(1u, stats.sessionsOpened);
    }
    struct Row {
        const char* name;
        uint32_t offered;  // the server's
        uint32_t wanted;   // the request's offer
        bool noise;        // the request's reserved bytes random instead
        uint32_t runs;
    };
    const Row rows[] = {
        {"a legacy request", all, 0, false, 0},
        {"noise in a request's reserved bytes", all, 0, true, 0},
        {"a legacy server", 0, all, false, 0},
        {"what both want", CRudpSession::EXT_ADAPTIVE_TIMERS | CRudpSession::EXT_MESSAGE_WINDOW,
         CRudpSession::EXT_ADAPTIVE_TIMERS | CRudpSession::EXT_PACKING, false, CRudpSession::EXT_ADAPTIVE_TIMERS},
    };
    uint32_t seed = 0xC0FFEEu;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ConnectRig rig(r.offered);
        const int requests = r.noise ? 100 : 1;
        for (int i = 0; i < requests; ++i) {
            std::vector<char> noise(static_cast<size_t>(kOffSerial - kOffReserved));
            for (char& c : noise) {
                seed = seed * 1103515245u + 12345u;
                c = static_cast<char>(seed >> 16);
            }
            // Half of them with the offer's magic, so that the check is what refuses them.
            if (i % 2 == 0) PutU32(noise.data(), kExtOfferMagic);
            std::vector<char> req = request(100 + i, r.wanted, r.noise ? &noise : nullptr);
            DatagramIn(*rig.loop, req, from(static_cast<uint16_t>(6000 + i)), rig.now);
            const Sent* acc = lastAccept(rig);
            ASSERT_NE(nullptr, acc);
            EXPECT_EQ(100 + i, GetI32(acc->bytes.data() + kOffToken));
            ExtTerms answer;
            EXPECT_EQ(r.runs != 0, ReadAnswer(CPackReader(acc->bytes.data(), acc->len), &answer));
            if (r.runs == 0) {
                EXPECT_TRUE(ReservedZero(acc->bytes)) << "the legacy accept, byte for byte";
            } else {
                EXPECT_EQ(r.runs, answer.flags);
            }
        }
        ASSERT_EQ(static_cast<size_t>(requests), rig.sessions.size());
        for (const CRudpServer::_stSession& s : rig.sessions) EXPECT_EQ(r.runs, s.extensions);
        CRudpServer::_stServerStats stats;
        ASSERT_EQ(CRudpSession::ESUCCESS, rig.server.GetServerStats(&stats, sizeof(stats)));
        EXPECT_EQ(r.runs != 0 ? 1u : 0u, stats.extendedSessions);
    }
    {
        SCOPED_TRACE("an accept without a session held");
        ConnectRig rig(all);
        rig.server.run.connectRate = 2;  // the first request holds a session, the second cannot
        std::vector<char> a = request(50, all, nullptr);
        DatagramIn(*rig.loop, a, from(7000), rig.now);
        std::vector<char> b = request(51, all, nullptr);
        DatagramIn(*rig.loop, b, from(7001), rig.now);
        CRudpServer::_stServerStats stats;
        ASSERT_EQ(CRudpSession::ESUCCESS, rig.server.GetServerStats(&stats, sizeof(stats)));
        ASSERT_EQ(1u, stats.statelessAccepts);
        const Sent* acc = lastAccept(rig);
        ASSERT_NE(nullptr, acc);
        EXPECT_EQ(51, GetI32(acc->bytes.data() + kOffToken));
        EXPECT_TRUE(ReservedZero(acc->bytes)) << "no answer: nothing remembers the offer";
        // The client's first datagram, with the identifier of that accept, opens a legacy session.
        rig.Advance(600);
        std::vector<char> ka(kHeaderLen, 0);
        CRudpPackBuilder kb(ka.data(), static_cast<int>(ka.size()));
        kb.serial = 12;
        kb.sessionId = GetI32(acc->bytes.data() + kOffSessionId);
        ka.resize(static_cast<size_t>(kb.BuildKeepAlive()));
        DatagramIn(*rig.loop, ka, from(7001), rig.now);
        ASSERT_EQ(2u, rig.sessions.size());
        EXPECT_EQ(all, rig.sessions[0].extensions);
        EXPECT_EQ(-1, rig.sessions[1].token);
        EXPECT_EQ(0u, rig.sessions[1].extensions);
        for (const auto& entry : rig.loop->Sessions()) {
            if (entry.first == rig.sessions[1].sessionId) {
                EXPECT_EQ(0u, entry.second->core.settings.extensions);
            }
        }
        ASSERT_EQ(CRudpSession::ESUCCESS, rig.server.GetServerStats(&stats, sizeof(stats)));
        EXPECT_EQ(1u, stats.extendedSessions);
    }
}

// A request answered without a session held whose accept is slow, and its repeat answered
// with one: the client takes whichever accept comes first. When it took the first, its
// datagrams name that accept's identifier, and the session of the repeat, which it never
// answered, gives way to the session they open.
TEST(LoopConnect, AClientThatTookTheAcceptWithoutASessionIsServed) {
    ConnectRig rig(CRudpSession::EXT_ALL);
    rig.server.run.connectRate = 2;
    auto request = [](int32_t token) {
        std::vector<char> req(kHeaderLen + 4, 0);
        CRudpPackBuilder b(req.data(), static_cast<int>(req.size()));
        b.serial = 11;
        CHandshake c;
        c.Offer(CRudpSession::EXT_ALL, ClientExtLimits());
        EXPECT_EQ(36, c.BuildRequest(b, token));
        return req;
    };
    const CEndpoint other(Address(7100)), client(Address(7101));
    std::vector<char> first = request(60);
    DatagramIn(*rig.loop, first, other, rig.now);  // takes the budget down to half
    std::vector<char> req = request(61);
    DatagramIn(*rig.loop, req, client, rig.now);
    ASSERT_EQ(PACK_ACCEPT, rig.sent.back().kind);
    const int32_t cookie = rig.sent.back().session;
    rig.Advance(1000);  // the budget is back
    DatagramIn(*rig.loop, req, client, rig.now);  // the repeat
    ASSERT_EQ(PACK_ACCEPT, rig.sent.back().kind);
    ASSERT_NE(cookie, rig.sent.back().session) << "the repeat got a session of its own";
    ASSERT_EQ(2u, rig.sessions.size());
    const int32_t repeatId = rig.sessions[1].sessionId;

    // The first accept is the one that reached the client.
    std::vector<char> data(kDataHeaderLen + 2, 0);
    CRudpPackBuilder db(data.data(), static_cast<int>(data.size()));
    db.serial = 12;
    db.sessionId = cookie;
    db.BuildData(0x42, 0, 1, 2, "hi");
    DatagramIn(*rig.loop, data, client, rig.now);
    EXPECT_EQ(std::vector<std::string>{"hi"}, rig.delivered);
    ASSERT_EQ(3u, rig.sessions.size());
    EXPECT_EQ(cookie, rig.sessions[2].sessionId);
    EXPECT_EQ(-1, rig.sessions[2].token);
    EXPECT_EQ(0u, rig.sessions[2].extensions) << "opened without its offer: legacy";
    EXPECT_EQ(1, rig.closed) << "the repeat's session ended";
    bool repeatHeld = false;
    for (const auto& entry : rig.loop->Sessions()) repeatHeld = repeatHeld || entry.first == repeatId;
    EXPECT_FALSE(repeatHeld);
    // From then on the client's datagrams are its session's.
    db.serial = 13;
    db.BuildData(0x43, 0, 1, 2, "ho");
    DatagramIn(*rig.loop, data, client, rig.now);
    EXPECT_EQ((std::vector<std::string>{"hi", "ho"}), rig.delivered);
}
