// The receive checks of both ends from one table: each datagram goes through the client
// channel's entry (AcceptDatagram, then CheckPacket as Receive calls them) and the server
// loop's (TakeIn, in virtual time), and both must take or drop it alike, counted under
// the same reason. No socket is used: the datagrams are handed in as received.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "client/session.h"
#include "server/server.h"
#include "socket/receive_checks.h"
#include "support/session_probe.h"

namespace {

typedef CRudpSession R;
typedef std::vector<char> Bytes;

// Used in three places that must agree: the peer set in the client's channel, the sender of the
// client's datagrams and the sender the server's session is opened for.
sockaddr_in PeerAddress() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000009u);  // 127.0.0.9: nothing is sent there for real
    a.sin_port = htons(4242);
    return a;
}

// The packet is built whole and shortened afterwards, so a cut one has correct leading bytes and
// is wrong in length alone. With cutTo at -1 the built length stands; a kind not in the switch
// gives an empty datagram.
Bytes Packet(uint32_t kind, int32_t sessionId, int cutTo = -1) {
    Bytes b(kLargePackBuffer, 0);
    CRudpPackBuilder builder(b.data(), kLargePackBuffer);
    builder.serial = 77;
    builder.sessionId = sessionId;
    int len = 0;
    switch (kind) {
    case PACK_KEEPALIVE: len = builder.BuildKeepAlive(); break;
    case PACK_DATA: len = builder.BuildData(5, 0, 1, 4, "abcd"); break;
    case PACK_ACK: len = builder.BuildAck(5, 0, nullptr); break;
    case PACK_RESET: len = builder.BuildReset(7); break;
    default: break;
    }
    b.resize(static_cast<size_t>(cutTo >= 0 ? cutTo : len));
    return b;
}

// What the receive filter of the row does (both ends get the same procedure).
enum FilterAction { kNoFilter, kPassAll, kRefuse, kDropFlag, kOutside, kUnwrap8 };

// A filter can turn a datagram down in two ways, by a nonzero result or by setting drop and
// returning 0, and both must count as filtered. kNoFilter does not get here through UseFilter,
// which then installs no procedure.
int RecvFilter(FilterAction action, CRudpSession::_stRecvFilter* f) {
    switch (action) {
    case kNoFilter:
    case kPassAll: return 0;
    case kRefuse: return 1;
    case kDropFlag: f->drop = true; return 0;
    // Points just past the end of the buffer with len unchanged, so the range handed back lies
    // wholly outside what was received.
    case kOutside: f->data = f->buf + f->bufSize; return 0;
    // Needs at least 8 bytes, or len would turn negative. The rows that use it all add 8 bytes in
    // front through prefixed, and the two numbers must stay equal.
    case kUnwrap8:
        f->data += 8;
        f->len -= 8;
        return 0;
    }
    return 0;
}

// Serves as the user pointer of the event procedure, so the installed procedure refers to this
// very object. The End structures hold it as a member and must not be moved while it is installed.
struct Filter {
    FilterAction action = kNoFilter;
    int calls = 0;
    static int Client(R::_enEventType, void* data, int, void* user) {
        Filter& f = *static_cast<Filter*>(user);
        ++f.calls;
        return RecvFilter(f.action, static_cast<R::_stRecvFilter*>(data));
    }
    // Forwarding works because both ends hand the procedure the same record type; Client casts
    // data to R::_stRecvFilter whichever end called.
    static int Server(CRudpServer::_enEventType, void* data, int, void* user) { return Client(R::EVENT_RECVFILTER, data, 0, user); }
};

// The four drop reasons both ends count, and whether the packet was taken.
struct Outcome {
    uint64_t malformed = 0, oversized = 0, filtered = 0, otherSession = 0, taken = 0;
    bool operator==(const Outcome& o) const {
        return malformed == o.malformed && oversized == o.oversized && filtered == o.filtered &&
               otherSession == o.otherSession && taken == o.taken;
    }
};

// Has to stay in the namespace of Outcome, where gtest finds it by argument-dependent lookup and
// prints the counts of a failed comparison instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{malformed " << o.malformed << ", oversized " << o.oversized << ", filtered " << o.filtered
              << ", other session " << o.otherSession << ", taken " << o.taken << "}";
}

// The client's end: a session whose channel has the peer's address and the identifier.
struct ClientEnd {
    CSession s;
    Filter filter;
    explicit ClientEnd(int32_t id) {
        // Peer and identifier are written straight into the session through the probe, in place of
        // a handshake. They are what makes a datagram from PeerAddress with this id count as the
        // session's own.
        CSessionTestProbe::Channel(s).m_peerAddr = PeerAddress();
        CSessionTestProbe::SessionId(s) = id;
    }
    void UseFilter(FilterAction a) {
        filter.action = a;
        EXPECT_EQ(R::ESUCCESS, s.SetEventProc(R::EVENT_RECVFILTER, a == kNoFilter ? nullptr : &Filter::Client, &filter));
    }
    Outcome Take(const Bytes& dg) {
        const CSessionStats& st = CSessionTestProbe::Stats(s);
        const Outcome before = Counted(st);
        // A receive buffer holds kRecvBufferSize bytes; a longer datagram was cut short.
        std::vector<char> buf(std::max<size_t>(dg.size(), kRecvBufferSize), 0);
        // An empty vector may give a null pointer, which memcpy must not be passed even for zero
        // bytes.
        if (!dg.empty()) memcpy(buf.data(), dg.data(), dg.size());
        sockaddr_in from = PeerAddress();
        char* data = nullptr;
        // Capacity and datagram length are passed separately, and a length above the capacity is
        // how an oversized datagram shows. On return data may point further into buf, as after a
        // filter has unwrapped 8 bytes.
        const int len = CSessionTestProbe::Channel(s).AcceptDatagram(buf.data(), kRecvBufferSize, static_cast<long>(dg.size()), &data,
                                                                reinterpret_cast<sockaddr*>(&from), sizeof(from));
        bool taken = false;
        // A length of 0 or less means AcceptDatagram has already dropped and counted the datagram.
        // Calling CheckPacket as well could count it a second time.
        if (len > 0) taken = CSessionTestProbe::Channel(s).CheckPacket(CPackReader(data, len), RECV_OWN) == RECV_PACKET;
        Outcome o = Counted(st);
        o.malformed -= before.malformed;
        o.oversized -= before.oversized;
        o.filtered -= before.filtered;
        o.otherSession -= before.otherSession;
        // The client side takes this from the verdict of CheckPacket, not from a counter, so there
        // is nothing to subtract.
        o.taken = taken ? 1 : 0;
        return o;
    }
    static Outcome Counted(const CSessionStats& st) {
        Outcome o;
        o.malformed = st.Get(CStatCounters::kDroppedMalformed);
        o.oversized = st.Get(CStatCounters::kDroppedOversized);
        o.filtered = st.Get(CStatCounters::kDroppedFiltered);
        o.otherSession = st.Get(CStatCounters::kDroppedOtherSession);
        return o;
    }
};

// The server's end: one loop with no socket, holding a session of the peer's address.
struct ServerEnd {
    CServer server;
    std::unique_ptr<CServerLoop> loop;
    Filter filter;
    int32_t id = -1;
    uint32_t now = 1000;
    // Opens the session by feeding a connect packet through In, the same way the rows arrive
    // later. No filter is installed yet, so the packet is neither filtered nor counted in
    // filter.calls.
    ServerEnd() {
        server.run.stopTimeoutMs = 0;
        loop.reset(new CServerLoop(server, 0));
        Bytes connect(kHeaderLen + 4, 0);
        CRudpPackBuilder b(connect.data(), static_cast<int>(connect.size()));
        b.token = 31;
        b.BuildConnect();
        In(connect);
        // The id stays -1 unless exactly one session was opened, which the test checks before it
        // uses any row.
        if (loop->Sessions().size() == 1) id = loop->Sessions().begin()->first;
    }
    // Sessions are ended while server and filter still exist. After that loop goes before server,
    // since members are destroyed in reverse order and the loop was built on the server.
    ~ServerEnd() { loop->EndAll(now); }
    void UseFilter(FilterAction a) {
        filter.action = a;
        EXPECT_EQ(R::ESUCCESS,
                  server.SetEventProc(CRudpServer::EVENT_RECVFILTER, a == kNoFilter ? nullptr : &Filter::Server, &filter));
    }
    void In(const Bytes& dg) {
        // The loop's buffers hold a packet and a filter's headroom.
        std::vector<char> buf(std::max<size_t>(dg.size(), CListenBatch::kBufferSize), 0);
        if (!dg.empty()) memcpy(buf.data(), dg.data(), dg.size());
        CEndpoint from;
        from = PeerAddress();
        // The loop's microsecond clock is set by hand to match the milliseconds passed to TakeIn:
        // 1000 becomes 1000000. The cast comes before the multiplication so that the product is
        // formed in 64 bits.
        loop->m_nowUs = uint64_t(now) * 1000u;
        loop->TakeIn(buf.data(), static_cast<long>(dg.size()), from, now);
        // Each datagram arrives one millisecond after the last: the connect at 1000, the first row
        // at 1001. The results do not depend on the real clock.
        ++now;
    }
    Outcome Take(const Bytes& dg) {
        const Outcome before = Counted();
        In(dg);
        Outcome o = Counted();
        o.malformed -= before.malformed;
        o.oversized -= before.oversized;
        o.filtered -= before.filtered;
        o.otherSession -= before.otherSession;
        // Here taken is a running total of the session's received datagrams, so it needs the
        // difference as the drop counters do.
        o.taken -= before.taken;
        return o;
    }
    Outcome Counted() {
        CRudpServer::_stServerStats t;
        server.GetServerStats(&t, sizeof(t));
        Outcome o;
        o.malformed = t.droppedMalformed;
        o.oversized = t.droppedOversized;
        o.filtered = t.droppedFiltered;
        o.otherSession = t.droppedOtherSession;
        R::_stStats st;
        memset(&st, 0, sizeof(st));
        // If the session were gone, taken would stay 0 and the subtraction in Take would wrap to a
        // huge number, so the row would fail instead of passing as a plain drop.
        if (server.GetStats(id, &st, sizeof(st)) == R::ESUCCESS) o.taken = st.datagramsReceived;
        return o;
    }
};

}  // namespace

TEST(ReceiveChecks, BothEndsTakeAndDropTheSameDatagramsUnderTheSameReason) {
    enum Reason { kTaken, kMalformed, kOversized, kFiltered, kOtherSession };
    struct Row {
        const char* name;
        std::function<Bytes(int32_t id)> bytes;
        FilterAction filter;
        Reason reason;
    };
    // Takes its argument by value, so the packet can be changed and returned freely. The 8 is the
    // amount kUnwrap8 removes.
    const auto prefixed = [](Bytes b) {
        b.insert(b.begin(), 8, 'P');
        return b;
    };
    // Some rows pin the order of checks. The oversized ones hold only 'x' and would be malformed
    // by content, so length must be judged first. The one unwrapped to a short header arrives with
    // kHeaderLen + 7 bytes, enough for a header, and only a check made after the filter can find
    // it too short.
    const Row rows[] = {
        {"a keep-alive of the session", [](int32_t id) { return Packet(PACK_KEEPALIVE, id); }, kNoFilter, kTaken},
        {"empty", [](int32_t) { return Bytes(); }, kNoFilter, kMalformed},
        {"three bytes of the magic", [](int32_t) { return Bytes{0x34, 0x12, static_cast<char>(0x9A)}; }, kNoFilter, kMalformed},
        {"a header with no magic", [](int32_t) { return Bytes(kHeaderLen, 0); }, kNoFilter, kMalformed},
        {"a header one byte short", [](int32_t id) { return Packet(PACK_KEEPALIVE, id, kHeaderLen - 1); }, kNoFilter, kMalformed},
        {"PACK_DATA cut to its header", [](int32_t id) { return Packet(PACK_DATA, id, kHeaderLen); }, kNoFilter, kMalformed},
        {"PACK_DATA one short of its fields", [](int32_t id) { return Packet(PACK_DATA, id, kDataHeaderLen - 1); }, kNoFilter, kMalformed},
        {"PACK_ACK one short of its message", [](int32_t id) { return Packet(PACK_ACK, id, kAckHeaderLen - 1); }, kNoFilter, kMalformed},
        {"PACK_RESET without its code", [](int32_t id) { return Packet(PACK_RESET, id, kHeaderLen); }, kNoFilter, kMalformed},
        {"another session's keep-alive", [](int32_t id) { return Packet(PACK_KEEPALIVE, id + 1); }, kNoFilter, kOtherSession},
        {"one byte past a receive buffer", [](int32_t) { return Bytes(kRecvBufferSize + 1, 'x'); }, kNoFilter, kOversized},
        {"longer than the server's buffer too", [](int32_t) { return Bytes(3000, 'x'); }, kNoFilter, kOversized},
        {"oversized, through a filter that passes all", [](int32_t) { return Bytes(3000, 'x'); }, kPassAll, kOversized},
        {"refused by the filter", [](int32_t id) { return Packet(PACK_KEEPALIVE, id); }, kRefuse, kFiltered},
        {"dropped by the filter's flag", [](int32_t id) { return Packet(PACK_KEEPALIVE, id); }, kDropFlag, kFiltered},
        {"handed on outside the bytes received", [](int32_t id) { return Packet(PACK_KEEPALIVE, id); }, kOutside, kFiltered},
        {"unwrapped by the filter", [&](int32_t id) { return prefixed(Packet(PACK_KEEPALIVE, id)); }, kUnwrap8, kTaken},
        {"unwrapped to a short header", [&](int32_t id) { return prefixed(Packet(PACK_KEEPALIVE, id, kHeaderLen - 1)); }, kUnwrap8, kMalformed},
        {"unwrapped, of another session", [&](int32_t id) { return prefixed(Packet(PACK_KEEPALIVE, id + 1)); }, kUnwrap8, kOtherSession},
        {"empty, with a filter", [](int32_t) { return Bytes(); }, kPassAll, kMalformed},
    };
    ServerEnd server;
    ASSERT_NE(-1, server.id) << "the server opened no session for the peer";
    // The client is given the id the server assigned, so one datagram per row suits both ends and
    // id + 1 is foreign to both.
    ClientEnd client(server.id);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Exactly one field becomes 1 and the others stay 0. A datagram dropped under two reasons,
        // or both taken and counted as dropped, therefore fails as well.
        Outcome want;
        switch (row.reason) {
        case kTaken: want.taken = 1; break;
        case kMalformed: want.malformed = 1; break;
        case kOversized: want.oversized = 1; break;
        case kFiltered: want.filtered = 1; break;
        case kOtherSession: want.otherSession = 1; break;
        }
        client.UseFilter(row.filter);
        server.UseFilter(row.filter);
        const Bytes dg = row.bytes(server.id);
        EXPECT_EQ(want, client.Take(dg)) << "client";
        EXPECT_EQ(want, server.Take(dg)) << "server";
        // Where the ends differ: the server's filter is shown an oversized datagram
        // (rudp_server.h), the client's never; neither sees an empty one.
        const bool shown = row.filter != kNoFilter && !dg.empty();
        const bool oversized = dg.size() > static_cast<size_t>(kRecvBufferSize);
        // For 3000 bytes with kPassAll, shown and oversized are both true: the client's filter
        // must have run 0 times and the server's once.
        EXPECT_EQ(shown && !oversized ? 1 : 0, client.filter.calls) << "client's filter";
        EXPECT_EQ(shown ? 1 : 0, server.filter.calls) << "server's filter";
        // The counts add up over calls and the same two ends serve all rows, so they go back to 0
        // before the next one.
        client.filter.calls = 0;
        server.filter.calls = 0;
    }
    // The connect in ServerEnd opened one session, and it must be the only one after the last row.
    EXPECT_EQ(1u, server.loop->Sessions().size()) << "a dropped datagram ended or opened a session";
}
