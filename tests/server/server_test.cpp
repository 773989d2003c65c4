// CRudpServer on loopback: accepting (the repeated request, refusal, the limits), no
// answer larger than its cause, the library's client end to end, both close directions,
// the filters, sending to a session, Stop with live sessions.
#include <cstring>

#include "server/server_fixture.h"

using namespace server_test;

namespace {

// --- accepting ---

TEST(ServerAccept, TheAcceptEchoesTheTokenAndARepeatedRequestGetsTheSameSession) {
    Recorder r;
    r.Listen();
    RawClient a(r.server.Port()), b(r.server.Port());
    a.Send(a.Connect(77));
    Packet accept;
    ASSERT_TRUE(a.ReceiveKind(PACK_ACCEPT, &accept, 1000));
    EXPECT_EQ(36u, accept.bytes.size()) << "an accept is no larger than the 36-byte request";
    EXPECT_EQ(77, accept.I32(kOffToken));
    const int32_t id = accept.Session();
    EXPECT_NE(-1, id);
    EXPECT_EQ(id, a.Open(77)) << "the client's retry after a lost accept";
    const int32_t other = b.Open(77);  // the same token from another address
    EXPECT_NE(-1, other);
    EXPECT_NE(id, other);
    EXPECT_TRUE(WaitFor([&] { return r.server.SessionCount() == 2; }, 1000));
    EXPECT_EQ(2u, r.Totals().sessionsOpened);
    {
        std::lock_guard<std::mutex> g(r.lock);
        EXPECT_EQ(2u, r.opened.size()) << "EVENT_SESSION once per session";
    }
    // A new token from the same address: the client started over.
    const int32_t renewed = a.Open(78);
    EXPECT_NE(id, renewed);
    EXPECT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_REPLACED; }, 1000));
}

TEST(ServerAccept, IdentifiersAreUniqueAndNotASequence) {
    Recorder r;
    r.Listen();
    std::vector<int32_t> ids;
    for (int i = 0; i < 16; ++i) {
        RawClient c(r.server.Port());
        const int32_t id = c.Open(i);
        ASSERT_NE(-1, id);
        ids.push_back(id);
    }
    std::vector<int32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "unique";
    int steps = 0;
    for (size_t i = 1; i < ids.size(); ++i) steps += (ids[i] - ids[i - 1] == 1) ? 1 : 0;
    EXPECT_LT(steps, 3) << "drawn, not counted";
}

TEST(ServerAccept, TheConnectProcedureRefusesByTokenWithAResetNoLargerThanTheRequest) {
    Recorder r;
    r.refuse = {5};
    r.Listen();
    RawClient c(r.server.Port());
    c.Send(c.Connect(5));
    Packet p;
    ASSERT_TRUE(c.Receive(&p, 1000));
    EXPECT_EQ(static_cast<uint32_t>(PACK_RESET), p.Kind());
    EXPECT_LE(p.bytes.size(), 36u);
    EXPECT_EQ(0u, r.server.SessionCount());
    EXPECT_EQ(1u, r.Totals().sessionsRefused);
    EXPECT_NE(-1, c.Open(6)) << "another token is accepted";

    // The library's client sees a refusal as a failed handshake, at once.
    r.refuseAll = true;
    LibClient lib;
    const auto t0 = Clock::now();
    EXPECT_EQ(CRudpSession::EHANDSHAKE, lib.session.Connect("127.0.0.1", r.server.Port()));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2000);
}

TEST(ServerAccept, BeyondTheSessionLimitARequestIsDroppedAndCounted) {
    Recorder r;
    r.server.MaxSessions(2);
    r.Listen();
    RawClient a(r.server.Port()), b(r.server.Port()), c(r.server.Port());
    // Two sessions whose clients answered their accepts fill the table.
    int32_t token = 1;
    for (RawClient* k : {&a, &b}) {
        const int32_t id = k->Open(token++);
        ASSERT_NE(-1, id);
        k->Send(k->Control(PACK_KEEPALIVE, id));
    }
    ASSERT_TRUE(WaitFor([&] { return r.server.SessionCount() == 2; }, 1000));
    EXPECT_EQ(-1, c.Open(3));
    EXPECT_EQ(1u, r.Totals().connectsDropped);
    EXPECT_EQ(2u, r.server.SessionCount());
}

// A table full of sessions whose clients never answered takes a new client all the same:
// its accept holds nothing, and its first datagram opens its session in the place of the
// oldest of those that never answered.
TEST(ServerAccept, AClientThatAnswersTakesThePlaceOfTheOldestThatNeverDid) {
    Recorder r;
    r.server.MaxSessions(2);
    r.Listen();
    RawClient a(r.server.Port()), b(r.server.Port()), c(r.server.Port()), stranger(r.server.Port());
    const int32_t idA = a.Open(1);
    const int32_t idB = b.Open(2);
    ASSERT_NE(-1, idA);
    ASSERT_NE(-1, idB);
    const int32_t idC = c.Open(3);
    ASSERT_NE(-1, idC) << "accepted although the table is full";
    EXPECT_EQ(1u, r.Totals().statelessAccepts);
    EXPECT_EQ(idC, c.Open(3)) << "a repeated request gets the same accept";
    EXPECT_EQ(2u, r.server.SessionCount());

    // The identifier is the client's own: from another address it opens nothing.
    stranger.Send(stranger.Control(PACK_KEEPALIVE, idC));
    EXPECT_TRUE(WaitFor([&] { return r.Totals().droppedUnknown == 1; }, 1000));
    c.Send(c.Data(idC, 7, 0, 1, "in"));
    Packet echo;
    ASSERT_TRUE(c.ReceiveKind(PACK_DATA, &echo, 1000)) << "its first datagram opened the session";
    EXPECT_EQ(idC, echo.Session());
    EXPECT_EQ(CRudpServer::END_SILENT, r.ClosedReason(idA)) << "the oldest that never answered made room";
    EXPECT_EQ(-1, r.ClosedReason(idB));
    EXPECT_EQ(2u, r.server.SessionCount());
    {
        std::lock_guard<std::mutex> g(r.lock);
        ASSERT_EQ(3u, r.opened.size());
        EXPECT_EQ(idC, r.opened.back()) << "EVENT_SESSION when the session opened";
    }
    EXPECT_EQ(idC, c.Open(3)) << "a repeated request after the session opened";
    EXPECT_EQ(-1, r.ClosedReason(idC));
}

TEST(ServerAccept, AConnectFloodIsHeldToTheConnectRate) {
    Recorder r;
    r.server.ConnectRate(5);
    r.Listen();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back(new RawClient(r.server.Port()));
        clients.back()->Send(clients.back()->Connect(i));
    }
    ASSERT_TRUE(WaitFor([&] { return r.Totals().datagramsReceived >= 12; }, 2000));
    const auto t = r.Totals();
    EXPECT_LE(t.sessionsOpened, 6u) << "a second's worth, not the flood";
    EXPECT_EQ(12u, t.sessionsOpened + t.connectsDropped + t.statelessAccepts)
        << "every request accepted, answered without a session held, or counted";
}

// Forged requests from addresses that never answer their accepts must not lock a real
// client out, whether they would fill the session table or use up the connect rate.
TEST(ServerAccept, ARealClientGetsInDuringAForgedConnectFlood) {
    struct Row {
        const char* name;
        unsigned long maxSessions;
        unsigned long connectRate;
    };
    const Row rows[] = {
        {"forged requests fill the session table", 16, 0},
        {"forged requests use up the connect rate", 65536, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder r;
        r.server.MaxSessions(row.maxSessions);
        r.server.ConnectRate(row.connectRate);
        r.Listen();
        ForgedConnects flood(r.server.Port(), 500);
        flood.Start(15000);
        ASSERT_TRUE(WaitFor([&] { return r.Totals().datagramsReceived >= 100; }, 5000)) << "the flood arrives";
        LibClient lib;
        lib.session.SessionTimeout(5);
        const CRudpSession::_enErrorCode connected = lib.session.Connect("127.0.0.1", r.server.Port());
        EXPECT_EQ(CRudpSession::ESUCCESS, connected);
        if (connected != CRudpSession::ESUCCESS) continue;
        char hello[] = "hello";
        EXPECT_EQ(CRudpSession::ESUCCESS, lib.session.SendData(hello, 5));
        EXPECT_TRUE(WaitFor([&] { return lib.Count() == 1; }, 3000)) << "the echo of a session the server holds";
        flood.Stop();
        EXPECT_GT(r.Totals().statelessAccepts, 0u) << "forged requests beyond the table or the budget hold nothing";
        EXPECT_LE(r.server.SessionCount(), row.maxSessions);
        EXPECT_EQ(CRudpSession::ESUCCESS, lib.session.Close());
    }
}

TEST(ServerAccept, MalformedAndStrangersAreDroppedUnansweredAndCounted) {
    Recorder r;
    r.Listen();
    RawClient c(r.server.Port());
    const int32_t id = c.Open(9);
    ASSERT_NE(-1, id);
    struct Row {
        const char* name;
        std::vector<char> bytes;
        unsigned long long CRudpServer::_stServerStats::*counter;
    };
    std::vector<char> cut = c.Connect(3);
    cut.resize(35);
    RawClient stranger(r.server.Port());
    const Row rows[] = {
        {"connect without its token", cut, &CRudpServer::_stServerStats::droppedMalformed},
        {"one byte", std::vector<char>(1, 0x34), &CRudpServer::_stServerStats::droppedMalformed},
        {"another identifier", c.Control(PACK_KEEPALIVE, id + 1), &CRudpServer::_stServerStats::droppedOtherSession},
        {"longer than a receive buffer", std::vector<char>(2049, 'x'), &CRudpServer::_stServerStats::droppedOversized},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const unsigned long long before = r.Totals().*row.counter;
        c.Send(row.bytes);
        Packet p;
        EXPECT_FALSE(c.Receive(&p, 100)) << "no answer";
        EXPECT_TRUE(WaitFor([&] { return r.Totals().*row.counter == before + 1; }, 1000));
    }
    stranger.Send(stranger.Control(PACK_CLOSE, id));
    EXPECT_TRUE(WaitFor([&] { return r.Totals().droppedUnknown == 1; }, 1000));
    Packet p;
    EXPECT_FALSE(stranger.Receive(&p, 100));
    EXPECT_EQ(1u, r.server.SessionCount());
}

// A send filter that enlarges every datagram (as a framing of its own might) would turn
// the accept into an answer larger than the request: it is not sent, and counted.
TEST(ServerAccept, AnAnswerLargerThanItsRequestIsNotSent) {
    Recorder r;
    r.server.SendHeadroom(16);
    r.server.SetEventProc(
        CRudpServer::EVENT_SENDFILTER,
        [](CRudpServer::_enEventType, void* data, int, void*) {
            static_cast<CRudpSession::_stSendFilter*>(data)->len += 16;
            return 0;
        },
        nullptr);
    r.Listen();
    RawClient c(r.server.Port());
    c.Send(c.Connect(4));
    Packet p;
    EXPECT_FALSE(c.Receive(&p, 300));
    EXPECT_EQ(1u, r.Totals().droppedAmplifying);
    // A request padded to the answer's size is answered.
    c.Send(c.Connect(4, 52));
    ASSERT_TRUE(c.Receive(&p, 1000));
    EXPECT_EQ(52u, p.bytes.size());
}

// A connect request whose address sends nothing more (a forged one names a victim):
// what the greeting of EVENT_SESSION would send it stays within three times the request
// until a packet with the session's identifier comes from there.
TEST(ServerAccept, AnAddressDrawsAtMostThreeTimesItsBytesUntilItShowsItGotTheAccept) {
    Recorder r;
    r.greeting = Pattern(100 * 1024, 3);
    r.Listen();
    RawClient victim(r.server.Port());
    victim.Send(victim.Connect(9));  // 36 bytes, 64 on the wire with IPv4 and UDP
    size_t drawn = 0;
    int32_t id = -1;
    for (const Packet& p : victim.Collect(1500)) {
        drawn += 28 + p.bytes.size();
        if (p.Kind() == PACK_ACCEPT) id = p.Session();
    }
    EXPECT_LE(drawn, 3u * 64u) << "resends every 50 ms would have sent the window again and again";
    ASSERT_NE(-1, id);
    EXPECT_EQ(0u, r.Totals().messagesSent);
    // The client's keep-alive shows it got the accept: the greeting leaves, all of it.
    victim.Send(victim.Control(PACK_KEEPALIVE, id));
    std::vector<bool> seen((r.greeting.size() + kMaxFragment - 1) / kMaxFragment, false);
    Packet p;
    size_t fragments = 0;
    while (fragments < seen.size() && victim.ReceiveKind(PACK_DATA, &p, 2000)) {
        const uint32_t index = p.U32(kOffSubIndex);
        ASSERT_LT(index, seen.size());
        if (!seen[index]) ++fragments;
        seen[index] = true;
        // Acknowledged as it comes, so that the window opens.
        victim.Send(victim.Ack(id, p.U32(kOffMsgId), {index}));
    }
    EXPECT_EQ(seen.size(), fragments);
}

// --- with the library's client ---

TEST(ServerWithLibrary, MessagesOfSeveralSizesBothWays) {
    Recorder r;
    r.Listen();
    LibClient c;
    ASSERT_EQ(CRudpSession::ESUCCESS, c.session.Connect("127.0.0.1", r.server.Port()));
    const size_t sizes[] = {1, 1320, 1321, 65536, 400000};
    for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); ++k) {
        std::string m = Pattern(sizes[k], static_cast<unsigned>(k));
        ASSERT_EQ(CRudpSession::ESUCCESS, c.session.SendData(&m[0], static_cast<unsigned>(m.size())));
        ASSERT_TRUE(WaitFor([&] { return c.Count() == k + 1; }, 10000)) << sizes[k];
        std::lock_guard<std::mutex> g(c.lock);
        EXPECT_TRUE(c.messages[k] == m) << "echo of " << sizes[k] << " bytes";
    }
    EXPECT_EQ(CRudpSession::ESTATE, r.inProcedureSend.load()) << "SendData from a procedure";
    EXPECT_TRUE(WaitFor([&] { return r.sentOk.load() == 5; }, 2000));

    // SendData from another thread blocks until the client acknowledged it.
    int id = -1;
    {
        std::lock_guard<std::mutex> g(r.lock);
        id = r.opened.at(0);
    }
    const std::string big = Pattern(200000, 9);
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.SendData(id, big.data(), static_cast<unsigned>(big.size())));
    ASSERT_TRUE(WaitFor([&] { return c.Count() == 6; }, 2000));
    {
        std::lock_guard<std::mutex> g(c.lock);
        EXPECT_TRUE(c.messages[5] == big);
    }
    // An empty message from the server puts nothing on the wire, as the client's: it is
    // done at once, and the client is handed nothing.
    const auto e0 = Clock::now();
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.SendData(id, nullptr, 0));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - e0).count(), 2000);
    EXPECT_FALSE(WaitFor([&] { return c.Count() != 6; }, 300));
    CRudpSession::_stStats st;
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.GetStats(id, &st, sizeof(st)));
    EXPECT_EQ(5u, st.messagesDelivered);
    EXPECT_EQ(7u, st.messagesSent);
    EXPECT_GT(st.rttSamples, 0u);
    EXPECT_EQ(CRudpSession::ESTATE, r.server.GetStats(id + 1, &st, sizeof(st)));
    EXPECT_EQ(CRudpSession::ESTATE, r.server.SendData(id + 1, "x", 1));
    EXPECT_EQ(CRudpSession::EINVALIDPARAM, r.server.PostData(id, nullptr, 3));

    // The client closes: answered at once, the server reports the end.
    const auto t0 = Clock::now();
    EXPECT_EQ(CRudpSession::ESUCCESS, c.session.Close());
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2000);
    EXPECT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_PEER_CLOSED; }, 1000));
    EXPECT_EQ(0u, r.server.SessionCount());
    EXPECT_EQ(CRudpSession::ESTATE, r.server.PostData(id, "x", 1)) << "an ended session takes nothing";
}

TEST(ServerWithLibrary, TheServersCloseEndsTheClientsSession) {
    Recorder r;
    r.Listen();
    LibClient c;
    ASSERT_EQ(CRudpSession::ESUCCESS, c.session.Connect("127.0.0.1", r.server.Port()));
    ASSERT_TRUE(WaitFor([&] { return r.server.SessionCount() == 1; }, 1000));
    int id = -1;
    {
        std::lock_guard<std::mutex> g(r.lock);
        id = r.opened.at(0);
    }
    // Queued messages of a closing session are dropped and reported.
    const std::string m = Pattern(3000000, 1);
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, m.data(), static_cast<unsigned>(m.size())));
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, m.data(), static_cast<unsigned>(m.size())));
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.CloseSession(id));
    ASSERT_TRUE(WaitFor([&] { return c.closed.load() == 1; }, 5000)) << "the client never saw EVENT_CLOSED";
    EXPECT_TRUE(WaitFor([&] { return r.ClosedReason(id) == CRudpServer::END_CLOSED; }, 2000));
    EXPECT_EQ(1u, r.Totals().closesConfirmed);
    EXPECT_GE(r.sentDropped.load(), 1);
    char byte = 0;
    EXPECT_EQ(CRudpSession::ESTATE, c.session.SendData(&byte, 1));
    EXPECT_EQ(CRudpSession::ESTATE, r.server.CloseSession(id));
}

// The 8-byte prefix framing of the event_procs example, on both ends.
namespace framing {
constexpr uint32_t kMagic = 0x52554450u;
int Reserve(CRudpSession::_enEventType, void* data, int, void*) {
    *static_cast<int*>(data) = 8;
    return 0;
}
int Wrap(void* data) {
    auto* f = static_cast<CRudpSession::_stSendFilter*>(data);
    PutU32(f->base, kMagic);
    PutU32(f->base + 4, static_cast<uint32_t>(f->len));
    f->len += 8;
    return 0;
}
int Unwrap(void* data) {
    auto* f = static_cast<CRudpSession::_stRecvFilter*>(data);
    if (f->len < 8 || GetU32(f->data) != kMagic || GetU32(f->data + 4) != static_cast<uint32_t>(f->len - 8)) {
        f->drop = true;
        return 0;
    }
    f->data += 8;
    f->len -= 8;
    return 0;
}
int ClientFilter(CRudpSession::_enEventType kind, void* data, int, void*) {
    return kind == CRudpSession::EVENT_SENDFILTER ? Wrap(data) : Unwrap(data);
}
int ServerFilter(CRudpServer::_enEventType kind, void* data, int, void*) {
    return kind == CRudpServer::EVENT_SENDFILTER ? Wrap(data) : Unwrap(data);
}
}  // namespace framing

TEST(ServerFilters, ThePrefixFramingWorksOnBothEnds) {
    Recorder r;
    r.server.SendHeadroom(8);
    r.server.SetEventProc(CRudpServer::EVENT_SENDFILTER, &framing::ServerFilter, nullptr);
    r.server.SetEventProc(CRudpServer::EVENT_RECVFILTER, &framing::ServerFilter, nullptr);
    r.Listen();
    LibClient c;
    c.session.SetEventProc(CRudpSession::EVENT_RESERVE, &framing::Reserve, nullptr);
    c.session.SetEventProc(CRudpSession::EVENT_SENDFILTER, &framing::ClientFilter, nullptr);
    c.session.SetEventProc(CRudpSession::EVENT_RECVFILTER, &framing::ClientFilter, nullptr);
    ASSERT_EQ(CRudpSession::ESUCCESS, c.session.Connect("127.0.0.1", r.server.Port()));
    std::string m = Pattern(5000, 3);
    ASSERT_EQ(CRudpSession::ESUCCESS, c.session.SendData(&m[0], static_cast<unsigned>(m.size())));
    ASSERT_TRUE(WaitFor([&] { return c.Count() == 1; }, 5000));
    {
        std::lock_guard<std::mutex> g(c.lock);
        EXPECT_TRUE(c.messages[0] == m);
    }
    // An unframed datagram does not pass the server's filter.
    RawClient raw(r.server.Port());
    raw.Send(raw.Connect(1));
    Packet p;
    EXPECT_FALSE(raw.Receive(&p, 200));
    EXPECT_EQ(1u, r.Totals().droppedFiltered);
    EXPECT_EQ(CRudpSession::ESUCCESS, c.session.Close());
    EXPECT_EQ(0u, r.Totals().droppedAmplifying) << "framed answers are no larger than framed requests";
}

// --- sending ---

TEST(ServerSend, AFullQueueRefusesAndAnUnacknowledgedSendTimesOut) {
    Recorder r;
    r.server.MaxQueuedBytes(10000);
    r.server.SessionSendTimeOut(1);
    r.Listen();
    RawClient c(r.server.Port());
    const int32_t id = c.Open(2);
    ASSERT_NE(-1, id);
    const std::string m(6000, 'q');
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, m.data(), 6000));
    EXPECT_EQ(CRudpSession::EQUEUEFULL, r.server.PostData(id, m.data(), 6000)) << "beyond the queue's bound";
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, m.data(), 4000));
    EXPECT_EQ(CRudpSession::EQUEUEFULL, r.server.SendData(id, "x", 1)) << "the queue is full";
    // A client that is alive (its keep-alive) and acknowledges nothing: the waiting send
    // gives up after its time-out, and the session that cannot deliver ends.
    RawClient d(r.server.Port());
    const int32_t other = d.Open(3);
    ASSERT_NE(-1, other);
    d.Send(d.Control(PACK_KEEPALIVE, other));
    const auto t0 = Clock::now();
    EXPECT_EQ(CRudpSession::ETIMEOUT, r.server.SendData(other, "abc", 3));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(WaitFor([&] { return r.ClosedReason(other) == CRudpServer::END_UNDELIVERED; }, 1000));
    Packet p;
    ASSERT_TRUE(d.ReceiveKind(PACK_RESET, &p, 1000)) << "the client is told";
    EXPECT_EQ(1, p.I32(kOffResetCode));
    EXPECT_EQ(CRudpSession::ESTATE, r.server.PostData(other, "next", 4));
}

// PostData returns before anything is sent: the message leaves as its bytes were at the
// call, though the caller overwrote and freed its buffer at once (a sanitizer build
// catches any read of the freed bytes); SendData sends the caller's bytes as they are.
TEST(ServerSend, APostedMessageIsTheBytesAtTheCallWhateverTheBufferHoldsAfter) {
    Recorder r;
    r.echo = false;
    r.Listen();
    LibClient c;
    ASSERT_EQ(CRudpSession::ESUCCESS, c.session.Connect("127.0.0.1", r.server.Port()));
    // The client's first message shows the server its address is its own: from then on
    // the server's sends are not held to the bound of an unconfirmed address.
    char hello[] = "hello";
    ASSERT_EQ(CRudpSession::ESUCCESS, c.session.SendData(hello, 5));
    int id = -1;
    {
        std::lock_guard<std::mutex> g(r.lock);
        id = r.opened.at(0);
    }
    const size_t sizes[] = {1, 1320, 150001};
    for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); ++k) {
        std::string* buffer = new std::string(Pattern(sizes[k], static_cast<unsigned>(k + 5)));
        ASSERT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, buffer->data(), static_cast<unsigned>(buffer->size())));
        std::fill(buffer->begin(), buffer->end(), '\0');
        delete buffer;
    }
    const std::string sent = Pattern(70001, 11);
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.SendData(id, sent.data(), static_cast<unsigned>(sent.size())));
    ASSERT_TRUE(WaitFor([&] { return c.Count() == 4; }, 10000));
    std::lock_guard<std::mutex> g(c.lock);
    for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); ++k) {
        EXPECT_TRUE(c.messages[k] == Pattern(sizes[k], static_cast<unsigned>(k + 5))) << sizes[k] << " bytes";
    }
    EXPECT_TRUE(c.messages[3] == sent);
}

// --- stopping ---

TEST(ServerStop, StopClosesLiveSessionsWithTheExchangeWithinItsBound) {
    Recorder r;
    r.server.StopTimeout(3000);
    r.Listen();
    LibClient a, b;
    ASSERT_EQ(CRudpSession::ESUCCESS, a.session.Connect("127.0.0.1", r.server.Port()));
    ASSERT_EQ(CRudpSession::ESUCCESS, b.session.Connect("127.0.0.1", r.server.Port()));
    RawClient silent(r.server.Port());  // never answers the close
    ASSERT_NE(-1, silent.Open(1));
    ASSERT_TRUE(WaitFor([&] { return r.server.SessionCount() == 3; }, 1000));
    const auto t0 = Clock::now();
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.Stop());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_LT(ms, 4500) << "bounded by the stop time-out";
    EXPECT_EQ(3u, r.ClosedCount()) << "EVENT_CLOSED for every session";
    EXPECT_TRUE(WaitFor([&] { return a.closed.load() == 1 && b.closed.load() == 1; }, 2000));
    EXPECT_EQ(0, r.server.Port());
    EXPECT_EQ(CRudpSession::ESUCCESS, r.server.Stop()) << "again: nothing to do";
    // Listen again on a fresh port.
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.Listen("127.0.0.1", 0));
    EXPECT_EQ(0u, r.Totals().sessionsOpened);
}

TEST(ServerListen, RefusesABadAddressABusyPortAndASecondListen) {
    CRudpServer s;
    EXPECT_EQ(CRudpSession::EINVALIDPARAM, s.Listen("localhost", 0));
    EXPECT_EQ(CRudpSession::EINVALIDPARAM, s.Listen(nullptr, 0));
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Listen("127.0.0.1", 0));
    EXPECT_EQ(CRudpSession::ECONNECTED, s.Listen("127.0.0.1", 0));
    CRudpServer t;
    EXPECT_EQ(CRudpSession::EBINDSOCKET, t.Listen("127.0.0.1", s.Port()));
    EXPECT_EQ(CRudpSession::EINVALIDEVENT, s.SetEventProc(static_cast<CRudpServer::_enEventType>(7), nullptr, nullptr));
}

}  // namespace
