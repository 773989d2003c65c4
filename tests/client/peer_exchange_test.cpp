// The test peer as a server for an established session: messages both ways through
// its reassembly, acknowledgement and resending, with faults injected on the path.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "client/session.h"
#include "support/connect_call.h"
#include "support/session_probe.h"
#include "support/test_peer.h"
#include "packet/packet.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

std::vector<char> Pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    // The factor 131 is odd, so i * 131 runs through all 256 byte values before it repeats, and i
    // >> 8 shifts each 256-byte block by one. With seed 1, byte 0 is 7 and byte 256 is 8, so
    // blocks that were swapped or written at the wrong offset fail the comparison. The pattern
    // repeats only after 65536 bytes.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return v;
}

// An established session on a well-behaved peer, with short resend and pacing intervals.
struct Established {
    // Connect runs last, once the peer is configured, the recorder installed and the time-outs
    // set. A constructor cannot use ASSERT_TRUE, so the result goes into connected, which each
    // test must assert before it uses the session.
    explicit Established(ServerBehaviour b = ServerBehaviour::WellBehaved()) {
        // Replaces whatever resend interval the caller passed in; the other settings in b, such as
        // keepAliveMs, are kept.
        b.resendMs = 100;
        peer.Configure(b);
        events.Install(s);
        s.SessionTimeout(8);
        s.SessionSendTimeOut(8);
        s.SessionSubPackSendTimeout(100);
        s.SessionSubPackTimeout(100);
        connected = s.Connect("127.0.0.1", peer.Port()) == CRudpSession::ESUCCESS;
    }
    // Members are destroyed in reverse order, so s goes first, while the recorder installed in it
    // and the peer it talks to still exist. Keep s declared after both.
    TestPeer peer;
    EventRecorder events;
    CSession s;
    bool connected = false;
};

}  // namespace

TEST(PeerExchange, LibraryMessageIsReassembledAndAcknowledged) {
    ServerBehaviour b = ServerBehaviour::WellBehaved();
    b.keepAliveMs = 150;
    Established e(b);
    ASSERT_TRUE(e.connected);
    // 3977 bytes: three full fragments of 1320 and a fourth of 17, hence the fragment numbers 0 to
    // 3 expected below.
    std::vector<char> msg = Pattern(3 * 1320 + 17, 1);
    ASSERT_EQ(CRudpSession::ESUCCESS, e.s.SendData(msg.data(), static_cast<unsigned int>(msg.size())));
    auto got = e.peer.WaitMessage(2000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(msg, *got);
    EXPECT_EQ(1u, e.peer.MessagesDelivered());
    // The completion acknowledgement lists every fragment.
    bool complete = false;
    for (const PeerPacket& p : e.peer.SentLog())
        if (p.kind == PACK_ACK && p.acks == std::vector<uint32_t>{0, 1, 2, 3}) complete = true;
    EXPECT_TRUE(complete);
    // Keep-alives of the peer's own, which the library takes without an answer.
    const Clock::time_point end = Clock::now() + 2000ms;
    while (e.peer.SentCount(PACK_KEEPALIVE) < 3 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_GE(e.peer.SentCount(PACK_KEEPALIVE), 3u);
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(e.s));
}

TEST(PeerExchange, CompletionAcknowledgementIsSplitAt503Entries) {
    Established e;
    ASSERT_TRUE(e.connected);
    // 520 entries are 17 more than one acknowledgement of 503 can list, so at least two packets
    // are needed.
    constexpr size_t kFragments = 520;
    std::vector<char> msg = Pattern(kFragments * 1320, 2);
    ASSERT_EQ(CRudpSession::ESUCCESS, e.s.SendData(msg.data(), static_cast<unsigned int>(msg.size())));
    auto got = e.peer.WaitMessage(2000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(msg, *got);
    // A set, because a fragment may be acknowledged more than once.
    std::set<uint32_t> acked;
    for (const PeerPacket& p : e.peer.SentLog()) {
        if (p.kind != PACK_ACK) continue;
        EXPECT_LE(p.acks.size(), static_cast<size_t>(kMaxAckEntries));
        EXPECT_LE(p.Size(), static_cast<size_t>(kRecvBufferSize));
        acked.insert(p.acks.begin(), p.acks.end());
    }
    EXPECT_EQ(kFragments, acked.size());
}

// Faults on the peer's own message: the library still delivers it once, whole.
TEST(PeerExchange, PeerMessageSurvivesDropRepeatAndReorder) {
    Established e;
    ASSERT_TRUE(e.connected);
    // The faults are set before SendMessage, so they already apply when the first fragment leaves.
    e.peer.AddFault({Direction::kOut, PACK_DATA, 0, FaultAction::kRepeat, 2, 1, 1000});
    e.peer.AddFault({Direction::kOut, PACK_DATA, 1, FaultAction::kDrop, 1, 1, 1000});
    e.peer.AddFault({Direction::kOut, PACK_DATA, 2, FaultAction::kHold, 1, 2, 1000});
    e.peer.AddFault({Direction::kIn, PACK_ACK, 0, FaultAction::kDrop, 1, 1, 1000});
    std::vector<char> msg = Pattern(5 * 1320, 3);
    const uint32_t id = e.peer.SendMessage(msg);
    EXPECT_TRUE(e.peer.WaitMessageAcked(id, 4000ms)) << e.peer.DescribeLog();
    auto got = e.events.WaitData(1000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(msg, *got);
    EXPECT_EQ(1u, e.events.DataCount());
    // Five fragments sent once each, plus at least two further sends.
    EXPECT_GE(e.peer.SentCount(PACK_DATA), 5u + 2u);
}

TEST(PeerExchange, MessagesBothWaysUnderRandomLoss) {
    Established e;
    ASSERT_TRUE(e.connected);
    // Loss begins only after the connection is established, so it cannot fail the handshake.
    e.peer.SetRandomLoss(Direction::kIn, 0.2);
    e.peer.SetRandomLoss(Direction::kOut, 0.2);
    // 13195 bytes make ten fragments, the last of 1315; the 13205 bytes below need an eleventh of
    // 5. Different sizes and seeds keep the two directions from being mistaken for each other.
    std::vector<char> up = Pattern(10 * 1320 - 5, 4);
    std::vector<char> down = Pattern(10 * 1320 + 5, 5);
    // Only the id is kept here and its acknowledgement is awaited after SendData, so both
    // transfers can be under way together.
    const uint32_t id = e.peer.SendMessage(down);
    ASSERT_EQ(CRudpSession::ESUCCESS, e.s.SendData(up.data(), static_cast<unsigned int>(up.size())));
    auto got = e.peer.WaitMessage(2000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(up, *got);
    EXPECT_TRUE(e.peer.WaitMessageAcked(id, 8000ms));
    auto data = e.events.WaitData(1000ms);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(down, *data);
    e.peer.ClearFaults();
}
