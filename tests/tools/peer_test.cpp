// The reference peer, CRudpPeer: sessions kept apart, malformed datagrams ignored,
// reassembly and acknowledgement as the library does it, echo through a real
// CRudpSession, both close exchanges, keep-alive and silence, and simulated loss.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "rudp.h"
#include "support/raw_client.h"
#include "core/send_window.h"
#include "packet/packet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls on the calling thread and checks the condition before the clock, so even a wait of 0 ms
// gets one try. The tests need it because the peer changes its counters on its own schedule, not
// in step with the packets a test has already seen. A condition that reads shared data must do its
// own locking.
bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Options with short intervals, so the timing paths run within a fast test.
PeerOptions FastOptions() {
    PeerOptions o;
    o.ackPaceMs = 100;
    o.resendMs = 100;
    // Keep-alive and silence stay far beyond the waits of the tests that use these defaults. A
    // keep-alive sent after, say, 200 ms would land in a Collect that is expected to come back
    // empty.
    o.keepAliveMs = 10000;
    o.silenceMs = 30000;
    o.closeRepeatMs = 200;
    o.lingerMs = 1000;
    return o;
}

// Starts the peer as it is built. A failed start is reported as a non-fatal failure, since a
// constructor cannot use ASSERT, and the test body then runs on. The tests declare it before their
// clients, so it is destroyed after them.
class Peer {
public:
    explicit Peer(const PeerOptions& o = FastOptions()) : peer(o) {
        std::string error;
        started = peer.Start(&error);
        EXPECT_TRUE(started) << error;
    }
    uint16_t Port() const { return peer.Port(); }
    CRudpPeer peer;
    bool started = false;
};

using rudp_test::Packet;
using rudp_test::RawClient;

// ---------------------------------------------------------------------------------
// Sessions

TEST(RudpPeerSessions, ClientsGetTheirOwnIdentifiersAndARepeatedConnectTheSameOne) {
    Peer p;
    RawClient a(p.Port()), b(p.Port());
    const int32_t idA = a.Open(7);
    const int32_t idB = b.Open(7);  // the same token from another address is another session
    ASSERT_NE(-1, idA);
    ASSERT_NE(-1, idB);
    EXPECT_NE(idA, idB);
    // A session is found by address and token together. The same pair returns idA again; token 8
    // from the same address ends that session and opens another. Three sessions are opened in this
    // test, one ends and two remain.
    EXPECT_EQ(idA, a.Open(7)) << "a lost accept: the same token again gets the same identifier";
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 2; }, 1000));

    const int32_t renewed = a.Open(8);  // a new token: the client started over
    EXPECT_NE(idA, renewed);
    EXPECT_NE(idB, renewed);
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().sessionsEnded == 1; }, 1000));
    EXPECT_EQ(2u, p.peer.SessionCount());
}

TEST(RudpPeerSessions, APacketWithAnotherClientsIdentifierIsIgnored) {
    Peer p;
    RawClient a(p.Port()), b(p.Port());
    const int32_t idA = a.Open(1);
    ASSERT_NE(-1, b.Open(2));
    const uint64_t ignoredBefore = p.peer.Counters().ignored;

    // From b's address with a's identifier: a message, and a close.
    b.Send(b.Data(idA, 5, 0, 1, "not yours"));
    b.Send(b.Control(PACK_CLOSE, idA));
    EXPECT_TRUE(b.Collect(300).empty());
    EXPECT_TRUE(a.Collect(50).empty());
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().ignored == ignoredBefore + 2; }, 1000));
    EXPECT_EQ(0u, p.peer.Counters().messagesIn);
    EXPECT_EQ(2u, p.peer.SessionCount());

    // The same message from a's own address is taken in and echoed.
    a.Send(a.Data(idA, 5, 0, 1, "mine"));
    Packet echo;
    ASSERT_TRUE(a.ReceiveKind(PACK_DATA, &echo, 1000));
    EXPECT_EQ(idA, echo.Session());
    EXPECT_EQ("mine", std::string(echo.bytes.begin() + kOffSubData, echo.bytes.end()));
}

TEST(RudpPeerSessions, AConnectBeyondTheLimitIsIgnoredWhileClosedSessionsStillLinger) {
    PeerOptions o = FastOptions();
    o.maxSessions = 2;
    o.lingerMs = 500;
    Peer p(o);
    RawClient a(p.Port()), b(p.Port()), c(p.Port());
    const int32_t idA = a.Open(1);
    ASSERT_NE(-1, idA);
    const int32_t idB = b.Open(2);
    ASSERT_NE(-1, idB);
    // Sessions whose clients answered: no place for a third.
    a.Send(a.Control(PACK_KEEPALIVE, idA));
    b.Send(b.Control(PACK_KEEPALIVE, idB));
    ASSERT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 2; }, 1000));
    const uint64_t ignoredBefore = p.peer.Counters().ignored;
    EXPECT_EQ(-1, c.Open(3)) << "a third session beyond the limit of two";
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().ignored == ignoredBefore + 1; }, 1000));

    // a closes: its session lingers and still counts, then its place is free.
    a.Send(a.Control(PACK_CLOSE, idA));
    Packet answer;
    ASSERT_TRUE(a.ReceiveKind(PACK_CLOSEACK, &answer, 1000));
    EXPECT_EQ(-1, c.Open(3)) << "the closed session lingers";
    EXPECT_TRUE(WaitFor([&] { return c.Open(3) != -1; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 2; }, 1000));
}

TEST(RudpPeerSessions, UnknownSessionsGetNoAnswer) {
    Peer p;
    RawClient a(p.Port());
    a.Send(a.Control(PACK_KEEPALIVE, 1234));
    a.Send(a.Control(PACK_CLOSE, 1234));
    a.Send(a.Data(1234, 1, 0, 1, "x"));
    EXPECT_TRUE(a.Collect(300).empty());
    EXPECT_EQ(0u, p.peer.SessionCount());
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().ignored == 3; }, 1000));
}

TEST(RudpPeerSessions, StartRefusesABadAddressAndABusyPort) {
    PeerOptions o;
    // The bind address has to be a numeric IPv4 address; a host name is refused and not looked up.
    o.bindAddress = "localhost";
    CRudpPeer bad(o);
    std::string error;
    EXPECT_FALSE(bad.Start(&error));
    EXPECT_NE(std::string::npos, error.find("IPv4"));

    Peer first;
    o.bindAddress = "127.0.0.1";
    // The port is still held by first, so this start must fail, and a peer that failed to start
    // reports port 0.
    o.port = first.Port();
    CRudpPeer second(o);
    EXPECT_FALSE(second.Start(&error));
    EXPECT_EQ(0, second.Port());
}

// ---------------------------------------------------------------------------------
// Malformed datagrams

TEST(RudpPeerMalformed, EachIsIgnoredWithoutAnswerAndTheSessionGoesOn) {
    Peer p;
    RawClient c(p.Port());
    const int32_t id = c.Open(3);
    ASSERT_NE(-1, id);

    auto data = [&](int32_t index, int32_t count, uint32_t len, size_t bodyBytes) {
        std::vector<char> b(kDataHeaderLen + bodyBytes, 'x');
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = c.serial++;
        pb.sessionId = id;
        pb.BuildHeader(PACK_DATA);
        PutI32(b.data() + kOffSessionId, id);
        PutU32(b.data() + kOffMsgId, 77);
        PutI32(b.data() + kOffSubIndex, index);
        PutI32(b.data() + kOffSubCount, count);
        PutU32(b.data() + kOffSubLen, len);
        return b;
    };
    auto cut = [](std::vector<char> b, size_t n) {
        b.resize(n);
        return b;
    };
    std::vector<char> noMagic = c.Control(PACK_CLOSE, id);
    noMagic[0] = 0x35;
    struct Case {
        const char* name;
        std::vector<char> bytes;
    } cases[] = {
        {"one byte", std::vector<char>(1, 0x34)},
        {"header cut at 31 bytes", cut(c.Control(PACK_CLOSE, id), 31)},
        {"no magic", noMagic},
        {"wrong session id", c.Control(PACK_CLOSE, id + 1)},
        {"connect without token", cut(c.Connect(9), 35)},
        {"reset without code", cut(c.Control(PACK_RESET, id), 35)},
        {"ack without message id", cut(c.Ack(id, 1, {0}), 35)},
        {"data shorter than its header", cut(data(0, 1, 0, 0), 47)},
        {"negative index", data(-1, 1, 4, 4)},
        {"negative count", data(0, -1, 4, 4)},
        {"fragment length above 2000", data(0, 1, 2001, 100)},
        {"fragment length past the datagram", data(0, 1, 100, 99)},
        {"count above 3,253,764", data(0, 3253765, 4, 4)},
        {"datagram longer than 2048 bytes", data(0, 1, 2000, 2001)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint64_t before = p.peer.Counters().ignored;
        c.Send(k.bytes);
        EXPECT_TRUE(c.Collect(100).empty()) << "no answer";
        EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().ignored == before + 1; }, 1000));
    }
    EXPECT_EQ(0u, p.peer.Counters().messagesIn);
    EXPECT_EQ(1u, p.peer.SessionCount());

    // Still the same session, working as before.
    c.Send(c.Data(id, 78, 0, 1, "after"));
    Packet echo;
    ASSERT_TRUE(c.ReceiveKind(PACK_DATA, &echo, 1000));
    EXPECT_EQ("after", std::string(echo.bytes.begin() + kOffSubData, echo.bytes.end()));
}

// ---------------------------------------------------------------------------------
// Reassembly and acknowledgement, seen on the wire

TEST(RudpPeerReassembly, DeliversOnceInIndexOrderAndAcknowledgesEveryFragment) {
    PeerOptions o = FastOptions();
    o.echo = false;
    Peer p(o);
    RawClient c(p.Port());
    const int32_t id = c.Open(4);
    for (int32_t i : {2, 0, 0, 1}) c.Send(c.Data(id, 9, i, 3, std::string(1, static_cast<char>('a' + i))));
    Packet ack;
    std::set<uint32_t> acked;
    while (acked.size() < 3 && c.ReceiveKind(PACK_ACK, &ack, 1000)) {
        EXPECT_EQ(9u, ack.U32(kOffMsgId));
        for (uint32_t i : ack.AckList()) acked.insert(i);
    }
    EXPECT_EQ((std::set<uint32_t>{0, 1, 2}), acked);
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().messagesIn == 1; }, 1000));
    EXPECT_EQ(3u, p.peer.Counters().bytesIn);

    // A repeat after delivery is acknowledged by the pacing, never delivered again.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c.Send(c.Data(id, 9, 1, 3, "b"));
    ASSERT_TRUE(c.ReceiveKind(PACK_ACK, &ack, 1000));
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), ack.AckList());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, p.peer.Counters().messagesIn);
}

TEST(RudpPeerReassembly, AHigherSerialReplacesAnIncompleteMessageAndALowerOneIsLate) {
    Peer p;
    RawClient c(p.Port());
    const int32_t id = c.Open(5);
    c.Send(c.Data(id, 20, 0, 2, "old-0", 1000));
    c.Send(c.Data(id, 21, 0, 1, "new", 2000));   // replaces message 20
    c.Send(c.Data(id, 20, 1, 2, "old-1", 1001)); // late: serial not above 2000
    c.Send(c.Data(id, 20, 0, 2, "old-0", 1002)); // so is this; together they would complete 20
    Packet echo;
    ASSERT_TRUE(c.ReceiveKind(PACK_DATA, &echo, 1000));
    EXPECT_EQ("new", std::string(echo.bytes.begin() + kOffSubData, echo.bytes.end()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1u, p.peer.Counters().messagesIn);
}

// As the library: a message whose copies keep coming behind a serial far ahead (one
// forged or corrupted datagram) is taken in after about a second of them; a single late
// copy stays dropped.
TEST(RudpPeerReassembly, AMessageKeptBehindAForgedSerialIsTakenInOnceItKeepsComing) {
    PeerOptions o = FastOptions();
    o.echo = false;
    Peer p(o);
    RawClient c(p.Port());
    const int32_t id = c.Open(7);
    c.Send(c.Data(id, 30, 0, 2, "forged", 0x40000000u));  // incomplete, far ahead
    c.Send(c.Data(id, 31, 0, 1, "once", 200));              // one late copy: dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, p.peer.Counters().messagesIn);
    const auto start = Clock::now();
    for (int i = 0; i < 40 && p.peer.Counters().messagesIn == 0; ++i) {
        c.Send(c.Data(id, 32, 0, 1, "real", 300));  // the real message, resent
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(1u, p.peer.Counters().messagesIn) << "the message stayed behind the forged serial";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    c.Send(c.Data(id, 33, 0, 1, "next", 301));  // newer than the real one: at once
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().messagesIn == 2; }, 1000));
}

// The peer applies the same serial rule as the library, across the wrap of the serial.
TEST(RudpPeerReassembly, TheSerialRuleHoldsAcrossTheWrap) {
    PeerOptions o = FastOptions();
    o.echo = false;
    Peer p(o);
    RawClient c(p.Port());
    const int32_t id = c.Open(6);
    const struct {
        const char* name;
        uint32_t serial;
        bool taken;
    } steps[] = {
        {"first message, far from 0", 0x90000000u, true},
        {"just below the wrap", 0xFFFFFFF0u, true},
        {"past the wrap", 5, true},
        {"older than 5 across the wrap", 0xFFFFFFF8u, false},
        {"after 5", 9, true},
    };
    uint32_t msgId = 40;
    uint64_t taken = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        c.Send(c.Data(id, msgId++, 0, 1, "x", step.serial));
        if (step.taken) {
            ++taken;
            EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().messagesIn == taken; }, 1000));
        } else {
            Packet ack;
            EXPECT_FALSE(c.ReceiveKind(PACK_ACK, &ack, 200)) << "a refused message was acknowledged";
            EXPECT_EQ(taken, p.peer.Counters().messagesIn);
        }
        Packet drained;
        while (c.Receive(&drained, 50)) {
        }
    }
}

TEST(RudpPeerReassembly, ACompletionAckOfManyFragmentsComesInPacketsOfOneDatagram) {
    PeerOptions o = FastOptions();
    o.echo = false;
    o.ackPaceMs = 60000;  // only the completion acknowledgement and the every-20th ones
    Peer p(o);
    RawClient c(p.Port());
    const int32_t id = c.Open(6);
    const int32_t n = 600;
    for (int32_t i = 0; i < n; ++i) c.Send(c.Data(id, 30, i, n, "f"));
    ASSERT_TRUE(WaitFor([&] { return p.peer.Counters().messagesIn == 1; }, 3000));
    // Paced ones after every 20th fragment (29 before the last; those of 334 to 503 held
    // in two pieces), the completion in two, and the paced one of the last 20.
    std::vector<Packet> got = c.Collect(300);
    ASSERT_EQ(16u + 2 * 9 + 4 + 2 + 1, got.size());
    for (const Packet& a : got) {
        ASSERT_EQ(PACK_ACK, a.Kind());
        EXPECT_LE(a.bytes.size(), static_cast<size_t>(kDataHeaderLen + kMaxFragment));
    }
    std::vector<uint32_t> first = got[38].AckList(), second = got[39].AckList();
    EXPECT_EQ(333u, first.size());
    EXPECT_EQ(267u, second.size());
    first.insert(first.end(), second.begin(), second.end());
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(static_cast<uint32_t>(i), first[static_cast<size_t>(i)]);
}

TEST(RudpPeerReassembly, BeyondOneAckOfHeldFragmentsThePacedAckListsTheRecentOnes) {
    PeerOptions o = FastOptions();
    o.echo = false;
    o.ackPaceMs = 60000;
    Peer p(o);
    RawClient c(p.Port());
    const int32_t id = c.Open(6);
    // 520 of 1000 fragments held: the 26th paced acknowledgement lists 500..519 only
    // (those of 334 to 503 held come in two pieces each).
    for (int32_t i = 0; i < 520; ++i) c.Send(c.Data(id, 31, i, 1000, "f"));
    std::vector<Packet> got = c.Collect(400);
    ASSERT_EQ(16u + 2 * 9 + 1, got.size());
    EXPECT_EQ(333u, got[32].AckList().size()) << "500 held: every one listed";
    EXPECT_EQ(167u, got[33].AckList().size());
    std::vector<uint32_t> expected;
    for (uint32_t i = 500; i < 520; ++i) expected.push_back(i);
    EXPECT_EQ(expected, got[34].AckList());
}

TEST(RudpPeerEcho, AnEmptyMessageIsTakenInAndItsEchoPutsNothingOnTheWire) {
    Peer p;
    RawClient c(p.Port());
    const int32_t id = c.Open(8);
    c.Send(c.Data(id, 40, 0, 0, ""));  // count 0: complete at once
    Packet ack, echo;
    ASSERT_TRUE(c.ReceiveKind(PACK_ACK, &ack, 1000));
    EXPECT_TRUE(ack.AckList().empty());
    // Echoed as the server sends an empty message: done at once, nothing on the wire.
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().messagesEchoed == 1; }, 1000));
    EXPECT_FALSE(c.ReceiveKind(PACK_DATA, &echo, 600));
}

TEST(RudpPeerEcho, FragmentsAreResentUntilAcknowledgedAndTheQueueWaitsBehind) {
    Peer p;
    RawClient c(p.Port());
    const int32_t id = c.Open(9);
    const std::string big(1320 + 5, 'q');
    c.Send(c.Data(id, 50, 0, 1, "first"));
    c.Send(c.Data(id, 51, 0, 2, big.substr(0, 1320)));
    c.Send(c.Data(id, 51, 1, 2, big.substr(1320)));
    Packet d;
    ASSERT_TRUE(c.ReceiveKind(PACK_DATA, &d, 1000));
    const uint32_t firstId = d.U32(kOffMsgId);
    EXPECT_EQ("first", std::string(d.bytes.begin() + kOffSubData, d.bytes.end()));
    // Unacknowledged: the same bytes again, and nothing of the second message yet.
    Packet again;
    ASSERT_TRUE(c.ReceiveKind(PACK_DATA, &again, 1000));
    EXPECT_EQ(d.bytes, again.bytes);
    c.Send(c.Ack(id, firstId, {0}));
    std::vector<Packet> second;
    Packet x;
    while (second.size() < 2 && c.ReceiveKind(PACK_DATA, &x, 1000)) {
        if (x.U32(kOffMsgId) != firstId) second.push_back(x);
    }
    ASSERT_EQ(2u, second.size());
    EXPECT_NE(firstId, second[0].U32(kOffMsgId));
    EXPECT_GT(second[0].U32(kOffSerial), d.U32(kOffSerial));
    EXPECT_EQ(1320u, second[0].U32(kOffSubLen));
    EXPECT_EQ(5u, second[1].U32(kOffSubLen));
    // An ack entry at or beyond the count ends the walk: 1 is never marked here.
    c.Send(c.Ack(id, second[0].U32(kOffMsgId), {0, 2, 1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, p.peer.Counters().messagesEchoed);
    c.Send(c.Ack(id, second[0].U32(kOffMsgId), {1}));
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().messagesEchoed == 2; }, 1000));
}

// However the echo leaves the socket, each fragment arrives as a datagram of its own,
// whole and in index order, and the window still bounds what is sent ahead.
TEST(RudpPeerEcho, EachEchoFragmentIsADatagramOfItsOwnInIndexOrder) {
    struct Case {
        const char* name;
        uint32_t window;
        uint32_t fragments;
        uint32_t lastLen;
    };
    const Case cases[] = {
        {"a window's burst, the rest once acknowledged", 12, 70, 77},
        {"no window: the congestion window's first flight", 0, 70, 1320},
        {"fewer fragments than the window", 12, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerOptions o = FastOptions();
        o.sendWindow = c.window;
        o.resendMs = 10000;  // no resend within the test
        Peer p(o);
        RawClient c1(p.Port());
        const int32_t id = c1.Open(11);
        ASSERT_GE(id, 0);
        std::string message;
        for (uint32_t i = 0; i < c.fragments; ++i) {
            const uint32_t len = i + 1 < c.fragments ? 1320 : c.lastLen;
            for (uint32_t k = 0; k < len; ++k) message.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
        }
        for (uint32_t i = 0; i < c.fragments; ++i) {
            c1.Send(c1.Data(id, 70, static_cast<int32_t>(i), static_cast<int32_t>(c.fragments),
                               message.substr(1320u * i, 1320)));
        }
        const uint32_t burst = std::min(c.window == 0 ? kInitialWindow : c.window, c.fragments);
        std::vector<Packet> echoed;
        // A fragment already here again (the probe of a flight that brought no
        // acknowledgement within a few round trips) is the same datagram, byte for byte.
        auto collect = [&](size_t want) {
            Packet d;
            while (echoed.size() < want && c1.ReceiveKind(PACK_DATA, &d, 1000)) {
                const uint32_t index = d.U32(kOffSubIndex);
                if (index < echoed.size()) {
                    EXPECT_EQ(echoed[index].bytes, d.bytes) << "a repeat of fragment " << index;
                    continue;
                }
                echoed.push_back(d);
            }
        };
        collect(burst);
        ASSERT_EQ(burst, echoed.size());
        // Nothing beyond the window before an acknowledgement.
        for (const Packet& extra : c1.Collect(150)) EXPECT_NE(static_cast<uint32_t>(PACK_DATA), extra.Kind());
        // Each flight acknowledged as it comes, until the message is through.
        for (int round = 0; round < 20 && echoed.size() < c.fragments; ++round) {
            std::vector<uint32_t> list;
            for (uint32_t i = 0; i < echoed.size(); ++i) list.push_back(i);
            c1.Send(c1.Ack(id, echoed[0].U32(kOffMsgId), list));
            collect(c.fragments);
        }
        ASSERT_EQ(c.fragments, echoed.size());
        for (uint32_t i = 0; i < c.fragments; ++i) {
            SCOPED_TRACE(i);
            const Packet& d = echoed[i];
            const uint32_t len = i + 1 < c.fragments ? 1320 : c.lastLen;
            ASSERT_EQ(static_cast<size_t>(kDataHeaderLen + len), d.bytes.size());
            EXPECT_EQ(i, d.U32(kOffSubIndex));
            EXPECT_EQ(c.fragments, d.U32(kOffSubCount));
            EXPECT_EQ(len, d.U32(kOffSubLen));
            EXPECT_EQ(message.substr(1320u * i, 1320), std::string(d.bytes.begin() + kOffSubData, d.bytes.end()));
            if (i > 0) {
                EXPECT_EQ(echoed[i - 1].U32(kOffSerial) + 1, d.U32(kOffSerial));
            }
        }
    }
}

// ---------------------------------------------------------------------------------
// Keep-alive, silence and the close exchanges on the wire

TEST(RudpPeerTimers, KeepAliveAfterQuietAndDropAfterSilence) {
    PeerOptions o = FastOptions();
    o.keepAliveMs = 200;
    o.silenceMs = 700;
    Peer p(o);
    RawClient c(p.Port());
    const int32_t id = c.Open(10);
    const auto t0 = Clock::now();
    Packet k;
    ASSERT_TRUE(c.ReceiveKind(PACK_KEEPALIVE, &k, 1000));
    EXPECT_EQ(id, k.Session());
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 100);
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 0; }, 3000)) << "silent session kept";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 500);
    c.Collect(50);  // keep-alives sent before the drop
    c.Send(c.Control(PACK_KEEPALIVE, id));
    EXPECT_TRUE(c.Collect(300).empty()) << "a forgotten session answers nothing";
}

// --silence-ms holds for a session of ours that is closing too: a client that ignores
// our PACK_CLOSE and says nothing more is dropped after the silence, not only when the
// close is given up.
TEST(RudpPeerTimers, AClosingSessionIsDroppedAfterSilence) {
    PeerOptions o = FastOptions();
    o.echo = false;
    o.closeAfter = 1;
    o.silenceMs = 700;
    Peer p(o);
    RawClient c(p.Port());
    const int32_t id = c.Open(15);
    ASSERT_NE(-1, id);
    c.Send(c.Data(id, 1, 0, 1, "only"));
    const auto last = Clock::now();
    Packet close;
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSE, &close, 1000)) << "the close after the first message";
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 0; }, 5000)) << "kept until the close is given up (30 s)";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count(), 600);
}

// The echo's send time-out is the peer's option: an echo never acknowledged ends its
// session once it has passed, with the PACK_RESET code 1 that tells the client, and not
// at the server's default of 10 s.
TEST(RudpPeerTimers, AnEchoNeverAcknowledgedEndsTheSessionAfterTheSendTimeOut) {
    PeerOptions o = FastOptions();
    o.sendTimeoutMs = 1000;
    Peer p(o);
    RawClient c(p.Port());
    const int32_t id = c.Open(16);
    ASSERT_NE(-1, id);
    // The time-out runs from the echo's start, after the message came in.
    const auto t0 = Clock::now();
    c.Send(c.Data(id, 1, 0, 1, "never acknowledged"));
    Packet echo;
    ASSERT_TRUE(c.ReceiveKind(PACK_DATA, &echo, 1000));
    Packet reset;
    ASSERT_TRUE(c.ReceiveKind(PACK_RESET, &reset, 5000)) << "the echo was kept past its send time-out";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 950);
    EXPECT_EQ(1, reset.I32(kOffResetCode));
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 0; }, 1000));
    EXPECT_EQ(0u, p.peer.Counters().messagesEchoed);
}

TEST(RudpPeerClose, TheClientsCloseIsAnsweredAlsoWhenRepeated) {
    Peer p;
    RawClient c(p.Port());
    const int32_t id = c.Open(11);
    c.Send(c.Control(PACK_CLOSE, id));
    Packet a;
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSEACK, &a, 1000));
    EXPECT_EQ(id, a.Session());
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 0; }, 1000));
    c.Send(c.Control(PACK_CLOSE, id));  // our close ack was lost
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSEACK, &a, 1000));
    c.Send(c.Data(id, 1, 0, 1, "late"));
    EXPECT_TRUE(c.Collect(200).empty()) << "the session itself is gone";
    EXPECT_EQ(0u, p.peer.Counters().messagesIn);
}

// The library answers a resent echo fragment that reaches its close wait with
// PACK_RESET code 1; its own PACK_CLOSE may have been lost before that. The peer must
// still confirm the PACK_CLOSE that the library repeats, or the library's Close waits
// out its whole session time-out.
TEST(RudpPeerClose, AfterTheClientsResetARepeatedCloseIsStillAnswered) {
    Peer p;
    RawClient c(p.Port());
    const int32_t id = c.Open(13);
    ASSERT_NE(-1, id);
    c.Send(c.Control(PACK_RESET, id, 1));
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 0; }, 1000)) << "a reset ends the session";
    c.Send(c.Control(PACK_CLOSE, id));
    Packet a;
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSEACK, &a, 1000)) << "the repeated close went unanswered";
    EXPECT_EQ(id, a.Session());
    c.Send(c.Data(id, 1, 0, 1, "late"));
    EXPECT_TRUE(c.Collect(200).empty()) << "the session itself is gone";
    EXPECT_EQ(0u, p.peer.Counters().messagesIn);
    EXPECT_EQ(1u, p.peer.Counters().sessionsEnded);
}

// The client repeats its PACK_CLOSE every 3 s for as long as its session time-out while
// no answer reaches it; on a lossy link that is longer than the linger time. Each
// repeat answered starts the linger time again, so the client is answered as long as
// it keeps asking.
TEST(RudpPeerClose, ARepeatedCloseKeepsTheSessionLingering) {
    Peer p;  // lingers 1000 ms
    RawClient c(p.Port());
    const int32_t id = c.Open(14);
    ASSERT_NE(-1, id);
    Packet a;
    for (int i = 0; i < 5; ++i) {  // 3 s in all, every answer lost but the last
        c.Send(c.Control(PACK_CLOSE, id));
        ASSERT_TRUE(c.ReceiveKind(PACK_CLOSEACK, &a, 500)) << "repeat " << i << " went unanswered";
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    // Once the client stops asking, the session goes after the linger time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    c.Send(c.Control(PACK_CLOSE, id));
    EXPECT_FALSE(c.ReceiveKind(PACK_CLOSEACK, &a, 300)) << "the session should be gone";
}

TEST(RudpPeerClose, OurCloseIsRepeatedUntilAnsweredAndEndsWithResetCode1) {
    Peer p;
    RawClient c(p.Port());
    const int32_t id = c.Open(12);
    p.peer.CloseAll();
    Packet first, second;
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSE, &first, 1000));
    const auto t0 = Clock::now();
    ASSERT_TRUE(c.ReceiveKind(PACK_CLOSE, &second, 1000));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 100);
    EXPECT_EQ(id, second.Session());
    c.Send(c.Control(PACK_CLOSEACK, id));
    // The confirmation is answered with the reset that ends the client's answering side.
    Packet reset;
    ASSERT_TRUE(c.ReceiveKind(PACK_RESET, &reset, 1000));
    EXPECT_EQ(1, reset.I32(kOffResetCode));
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 0; }, 1000));
    // An answering side that missed it repeats its PACK_CLOSEACK: the lingering session
    // answers again.
    c.Send(c.Control(PACK_CLOSEACK, id));
    ASSERT_TRUE(c.ReceiveKind(PACK_RESET, &reset, 1000));
    EXPECT_EQ(1, reset.I32(kOffResetCode));
    EXPECT_EQ(1u, p.peer.Counters().closesCompleted);
}

// ---------------------------------------------------------------------------------
// With the library

struct Received {
    // Guards messages, which the event procedure fills while the test thread reads. closed is
    // atomic and needs no lock.
    std::mutex lock;
    std::vector<std::vector<char>> messages;
    std::atomic<int> closed{0};
    static int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
        auto* self = static_cast<Received*>(user);
        auto* d = static_cast<CRudpSession::_stData*>(data);
        std::lock_guard<std::mutex> g(self->lock);
        // Copies the bytes out, so nothing here depends on the library's buffer after the
        // procedure returns.
        self->messages.emplace_back(d->data, d->data + d->len);
        return 0;
    }
    static int OnClosed(CRudpSession::_enEventType, void*, int, void* user) {
        // Counts the calls instead of setting a flag, so the tests can check that the event came
        // exactly once.
        ++static_cast<Received*>(user)->closed;
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return messages.size();
    }
};

std::vector<char> Pattern(size_t n, unsigned salt) {
    std::vector<char> m(n);
    // i * 13 alone repeats every 256 bytes; the added i >> 10 shifts the values after each 1024,
    // so byte 0 is 0 and byte 1024 is 1 with salt 0. Blocks put together in the wrong order thus
    // show up, and the salt keeps messages of one test apart.
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>((i * 13 + salt * 101 + (i >> 10)) & 0xFF);
    return m;
}

// The tests call this before Connect, so the event procedures are in place before the first packet
// can arrive.
void Prepare(CRudpSession& s, Received& r) {
    s.SetEventProc(CRudpSession::EVENT_DATA, &Received::OnData, &r);
    s.SetEventProc(CRudpSession::EVENT_CLOSED, &Received::OnClosed, &r);
    s.SessionSubPackSendTimeout(100);
    s.SessionSubPackTimeout(100);
    s.SessionSendTimeOut(20);
}

// Sends each message and expects its echo back intact, in order.
void ExchangeAndCheck(CRudpSession& s, Received& r, const std::vector<size_t>& sizes, int echoWaitMs) {
    // Needs a Received that holds no messages yet, because the number of echoes expected so far is
    // also the index of the next one. Only one message is under way at a time. A failed ASSERT
    // leaves this function and not the calling test.
    size_t expected = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        std::vector<char> m = Pattern(sizes[k], static_cast<unsigned>(k));
        ASSERT_EQ(CRudpSession::ESUCCESS, s.SendData(m.data(), static_cast<unsigned>(m.size()))) << sizes[k] << " bytes";
        if (m.empty()) continue;  // nothing goes on the wire, so nothing comes back
        ++expected;
        ASSERT_TRUE(WaitFor([&] { return r.Count() >= expected; }, echoWaitMs)) << "no echo of " << sizes[k] << " bytes";
        std::lock_guard<std::mutex> g(r.lock);
        EXPECT_TRUE(r.messages[expected - 1] == m) << "echo of " << sizes[k] << " bytes differs";
    }
}

TEST(RudpPeerWithLibrary, EchoesMessagesOfSeveralSizesIntact) {
    Peer p;
    CRudpSession s;
    Received r;
    Prepare(s, r);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
    // One byte, exactly one fragment, one more, and more than one acknowledgement holds.
    ExchangeAndCheck(s, r, {1, 1320, 1321, 0, 65536, 700000}, 20000);
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    EXPECT_EQ(1, r.closed.load());
    // Six sizes were sent but the empty one stays inside the library, so five are echoed. 700000
    // bytes make 531 fragments, more than the 503 entries of one acknowledgement. The wait is
    // needed because the library delivers an echo before the peer has handled its acknowledgement.
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().messagesEchoed == 5; }, 2000));
    EXPECT_EQ(5u, p.peer.Counters().messagesIn);
}

TEST(RudpPeerWithLibrary, DiscardModeAcknowledgesAndSendsNothingBack) {
    PeerOptions o = FastOptions();
    o.echo = false;
    Peer p(o);
    CRudpSession s;
    Received r;
    Prepare(s, r);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
    std::vector<char> m = Pattern(5000, 1);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.SendData(m.data(), static_cast<unsigned>(m.size())));
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().bytesIn == 5000; }, 1000));
    // Long enough for an echo to arrive if the peer sent one by mistake.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, r.Count());
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
}

TEST(RudpPeerWithLibrary, TheLibrarysCloseIsAnswered) {
    Peer p;
    CRudpSession s;
    Received r;
    Prepare(s, r);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
    // Makes sure the peer has the session on its books before the close is timed.
    ASSERT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 1; }, 1000));
    const auto t0 = Clock::now();
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    // Answered at once: well inside the library's 3 s close wait.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2000);
    EXPECT_EQ(1, r.closed.load());
    // The peer publishes its counters after it has sent the answer, and Close may return
    // before that.
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().closesAnswered != 0; }, 1000));
    EXPECT_EQ(1u, p.peer.Counters().closesAnswered);
    EXPECT_TRUE(WaitFor([&] { return p.peer.SessionCount() == 0; }, 1000));
}

TEST(RudpPeerWithLibrary, CloseAfterNMessagesEndsTheLibrarysSession) {
    PeerOptions o = FastOptions();
    o.closeAfter = 2;
    Peer p(o);
    CRudpSession s;
    Received r;
    Prepare(s, r);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
    // Both echoes have to come back although the peer closes after the second message, so its
    // close must wait for the echo to be delivered.
    ExchangeAndCheck(s, r, {100, 3000}, 5000);
    ASSERT_TRUE(WaitFor([&] { return r.closed.load() == 1; }, 5000)) << "the library never saw EVENT_CLOSED";
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().closesCompleted == 1; }, 1000));
    EXPECT_EQ(0u, p.peer.SessionCount());
    char byte = 0;
    // The session was ended from the other side: sending is refused with ESTATE, while Close still
    // succeeds and does not raise EVENT_CLOSED a second time.
    EXPECT_EQ(CRudpSession::ESTATE, s.SendData(&byte, 1));
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    EXPECT_EQ(1, r.closed.load());
}

// A client that goes on sending after the Nth message is closed all the same: what it
// sends after the Nth is not taken in, and the close begins once the Nth is echoed.
TEST(RudpPeerWithLibrary, CloseAfterNMessagesEndsASessionThatKeepsSending) {
    PeerOptions o = FastOptions();
    o.closeAfter = 3;
    Peer p(o);
    CRudpSession s;
    Received r;
    Prepare(s, r);
    // A send that the peer leaves unacknowledged ends through its time-out.
    s.SessionSendTimeOut(2);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
    int accepted = 0;
    CRudpSession::_enErrorCode last = CRudpSession::ESUCCESS;
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (int k = 0; k < 200 && Clock::now() < end; ++k) {
        std::vector<char> m = Pattern(2000, static_cast<unsigned>(k));
        last = s.SendData(m.data(), static_cast<unsigned>(m.size()));
        if (last != CRudpSession::ESUCCESS) break;
        ++accepted;
    }
    EXPECT_NE(CRudpSession::ESUCCESS, last) << "the client was never stopped";
    EXPECT_EQ(3, accepted);
    ASSERT_TRUE(WaitFor([&] { return r.closed.load() == 1; }, 5000)) << "the library never saw EVENT_CLOSED";
    EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().closesCompleted == 1; }, 1000));
    const PeerCounters c = p.peer.Counters();
    EXPECT_EQ(3u, c.messagesIn);
    EXPECT_EQ(3u, c.messagesEchoed);
    EXPECT_EQ(3u, r.Count());
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
}

TEST(RudpPeerWithLibrary, SimulatedLossStillDeliversIntact) {
    PeerOptions o = FastOptions();
    o.lossIn = 0.2;
    o.lossOut = 0.2;
    // A fixed seed repeats the sequence of random numbers, though timing can still change which
    // packet meets which number.
    o.seed = 12345;
    o.lingerMs = 35000;  // a lost PACK_CLOSEACK is answered again when the close is repeated 3 s later
    SCOPED_TRACE("loss seed " + std::to_string(o.seed));
    Peer p(o);
    CRudpSession s;
    Received r;
    Prepare(s, r);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
    ExchangeAndCheck(s, r, {1, 20000, 200000}, 30000);
    // The three sizes take 1 + 16 + 152 = 169 fragments in each direction. With a fifth of the
    // packets lost, some loss both ways and some resending are as good as certain.
    const PeerCounters c = p.peer.Counters();
    EXPECT_GT(c.lostIn, 0u);
    EXPECT_GT(c.lostOut, 0u);
    EXPECT_GT(c.fragmentsResent, 0u);
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
}

TEST(RudpPeerWithLibrary, ManySessionsAtOnceStayApart) {
    Peer p;
    const int kClients = 6;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int k = 0; k < kClients; ++k) {
        // k is copied because the loop changes it while the threads run. The rest is taken by
        // reference, which is sound since the threads are joined before the test returns.
        threads.emplace_back([&, k] {
            CRudpSession s;
            Received r;
            Prepare(s, r);
            // A thread that fails just returns and leaves good one short; the test thread checks
            // the total after the join.
            if (s.Connect("127.0.0.1", p.Port()) != CRudpSession::ESUCCESS) return;
            // Length and salt differ per client, so an echo that went to the wrong session would
            // not compare equal.
            std::vector<char> m = Pattern(3000 + 100 * static_cast<size_t>(k), static_cast<unsigned>(k));
            if (s.SendData(m.data(), static_cast<unsigned>(m.size())) != CRudpSession::ESUCCESS) return;
            bool ok = WaitFor([&] { return r.Count() == 1; }, 5000);
            if (ok) {
                std::lock_guard<std::mutex> g(r.lock);
                ok = r.messages[0] == m;
            }
            s.Close();
            if (ok) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(kClients, good.load());
    EXPECT_EQ(static_cast<uint64_t>(kClients), p.peer.Counters().sessionsOpened);
}

// Threads sending on one session at once: every message reaches the peer once and is
// echoed once, and no call times out.
TEST(RudpPeerWithLibrary, SeveralThreadsSendingOnOneSessionLoseNothing) {
    Peer p;
    CRudpSession s;
    Received r;
    Prepare(s, r);
    s.SessionSendTimeOut(3);  // a message the peer never takes in ends its call in bounded time
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
    constexpr int kThreads = 4;
    constexpr int kMessages = 25;
    // A multiset, so that a message delivered twice makes the comparison fail where a set would
    // hide it. The sending threads do not touch it; they build their texts themselves.
    std::multiset<std::string> sent;
    std::vector<std::thread> threads;
    std::mutex resultsLock;
    std::vector<int> failures;
    for (int t = 0; t < kThreads; ++t) {
        for (int m = 0; m < kMessages; ++m) sent.insert("thread " + std::to_string(t) + " message " + std::to_string(m));
        threads.emplace_back([&, t] {
            for (int m = 0; m < kMessages; ++m) {
                std::string text = "thread " + std::to_string(t) + " message " + std::to_string(m);
                const int rc = s.SendData(&text[0], static_cast<unsigned>(text.size()));
                if (rc != CRudpSession::ESUCCESS) {
                    std::lock_guard<std::mutex> g(resultsLock);
                    failures.push_back(rc);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // The message after << is evaluated only when the check fails, so failures[0] is read only if
    // there is an entry.
    EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, the first with " << failures[0];
    const size_t total = static_cast<size_t>(kThreads * kMessages);
    EXPECT_TRUE(WaitFor([&] { return r.Count() >= total; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a repeated delivery
    std::multiset<std::string> echoed;
    {
        std::lock_guard<std::mutex> g(r.lock);
        for (const auto& m : r.messages) echoed.insert(std::string(m.begin(), m.end()));
    }
    // Threads interleave freely, so the order of the echoes is not fixed. Comparing sorted
    // collections ignores the order but finds a lost, repeated or altered message.
    EXPECT_EQ(sent, echoed);
    EXPECT_EQ(total, p.peer.Counters().messagesIn);
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
}

// The framing of the event_procs example: the peer strips and writes the 8-byte prefix.
TEST(RudpPeerWithLibrary, PrefixFramingMatchesAnApplicationsOwnFilters) {
    PeerOptions o = FastOptions();
    o.prefix = true;
    o.prefixMagic = 0x4A4B4C4Du;
    Peer p(o);
    CRudpSession s;
    Received r;
    Prepare(s, r);
    s.SetEventProc(CRudpSession::EVENT_RESERVE,
                   [](CRudpSession::_enEventType, void* d, int, void*) {
                       *static_cast<int*>(d) = 8;
                       return 0;
                   },
                   nullptr);
    s.SetEventProc(CRudpSession::EVENT_SENDFILTER,
                   [](CRudpSession::_enEventType, void* d, int, void*) {
                       auto* f = static_cast<CRudpSession::_stSendFilter*>(d);
                       PutU32(f->base, 0x4A4B4C4Du);
                       PutU32(f->base + 4, static_cast<uint32_t>(f->len));
                       f->len += 8;
                       return 0;
                   },
                   nullptr);
    s.SetEventProc(CRudpSession::EVENT_RECVFILTER,
                   [](CRudpSession::_enEventType, void* d, int, void*) {
                       auto* f = static_cast<CRudpSession::_stRecvFilter*>(d);
                       if (f->len < 8 || GetU32(f->data) != 0x4A4B4C4Du ||
                           GetU32(f->data + 4) != static_cast<uint32_t>(f->len - 8)) {
                           f->drop = true;
                           return 0;
                       }
                       f->data += 8;
                       f->len -= 8;
                       return 0;
                   },
                   nullptr);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
    ExchangeAndCheck(s, r, {10, 5000}, 5000);
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());

    // Without the prefix the peer takes nothing in.
    RawClient raw(p.Port());
    raw.Send(raw.Connect(1));
    EXPECT_TRUE(raw.Collect(200).empty());
}

} // namespace

// --verbose names each message by its number in the session, from its arrival to the
// acknowledgement of its echo.
TEST(RudpPeerWithLibrary, VerboseLinesNameEachMessageByOneNumber) {
    // A writable array, because mkstemp replaces the X characters with the name it chose.
    char path[] = "/tmp/rudp-peer-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, so fclose releases both.
    FILE* log = fdopen(fd, "w");
    ASSERT_NE(nullptr, log);
    {
        PeerOptions o = FastOptions();
        o.verbosity = 1;
        o.log = log;
        Peer p(o);
        CRudpSession s;
        Received r;
        Prepare(s, r);
        ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", p.Port()));
        ExchangeAndCheck(s, r, {10, 2000, 30}, 5000);
        EXPECT_TRUE(WaitFor([&] { return p.peer.Counters().messagesEchoed == 3; }, 2000));
        EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    }
    // The inner block has ended by now and the peer is destroyed, so nothing can write to the log
    // after it is closed.
    fclose(log);
    std::ifstream in(path);
    // The extra parentheses around the first argument keep the compiler from reading this line as
    // a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    for (int n = 1; n <= 3; ++n) {
        const std::string number = std::to_string(n);
        EXPECT_NE(std::string::npos, text.find("message " + number + " received")) << text;
        EXPECT_NE(std::string::npos, text.find("echo of message " + number + " acknowledged")) << text;
    }
    // Numbers start at 1, and arrival and echo share one number per message. If the echoes had
    // been numbered on from the arrivals, a message 4 would appear.
    EXPECT_EQ(std::string::npos, text.find("message 4")) << text;
    EXPECT_EQ(std::string::npos, text.find("message 0")) << text;
}
