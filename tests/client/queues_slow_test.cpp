// The queues against time on loopback: a full receive queue holds the peer back without
// losing a message, and a posted message not acknowledged within the send time-out ends
// the session.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/live_session.h"

namespace {

using namespace rudp_test;
using namespace std::chrono_literals;
typedef CRudpSession R;

// The peer sends its messages one after the other, as the library's own sender does.
// The queue takes two of them (the first two fill it past its limit), then the peer's
// third is held back: it stays unacknowledged while the peer resends it. Receive drains
// the queue, the resends go on and every message arrives, intact and in order.
TEST(ReceiveQueue, AFullQueueHoldsThePeerBackAndLosesNothing) {
    ServerBehaviour b = QuickServer();
    b.resendMs = 50;
    LiveSession live(b);
    live.s.SetEventProc(R::EVENT_DATA, nullptr, nullptr);
    live.s.SessionQueueLimits(1 << 20, 100);
    ASSERT_TRUE(live.Connect());
    const std::vector<std::vector<char>> messages = {Pattern(80, 1), Pattern(80, 2), Pattern(3000, 3), Pattern(80, 4),
                                                     Pattern(5000, 5)};
    std::atomic<size_t> acked{0};
    std::thread sender([&] {
        for (const std::vector<char>& m : messages) {
            const uint32_t id = live.peer.SendMessage(m);
            if (!live.peer.WaitMessageAcked(id, 20000ms)) return;
            ++acked;
        }
    });
    ASSERT_TRUE(WaitTrue([&] { return StatsOf(live.s).receiveQueueMessages == 2; }, 5000ms));
    // Held back: several resend intervals pass and the third stays unacknowledged.
    const size_t resendsBefore = live.peer.SentCount(PACK_DATA);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(2u, acked.load());
    EXPECT_EQ(2u, StatsOf(live.s).receiveQueueMessages);
    EXPECT_EQ(160u, StatsOf(live.s).receiveQueueBytes);
    EXPECT_GT(live.peer.SentCount(PACK_DATA), resendsBefore + 2) << "the peer keeps resending";

    std::vector<char> buf(8000);
    for (size_t i = 0; i < messages.size(); ++i) {
        unsigned int len = 0;
        ASSERT_EQ(R::ESUCCESS, live.s.Receive(buf.data(), static_cast<unsigned>(buf.size()), &len, 10000)) << i;
        EXPECT_TRUE(SameBytes(messages[i], std::vector<char>(buf.begin(), buf.begin() + len))) << "message " << i;
    }
    sender.join();
    EXPECT_EQ(messages.size(), acked.load());
    const R::_stStats st = StatsOf(live.s);
    EXPECT_EQ(messages.size(), st.messagesDelivered);
    EXPECT_EQ(0u, st.receiveQueueMessages);
    EXPECT_EQ(0u, st.droppedLate);
}

// A posted message the peer never acknowledges ends the session once the send time-out
// has passed: ETIMEOUT as the end reason, the peer told by PACK_RESET code 1, and the
// message with those behind it dropped and counted.
TEST(SendQueue, AnUnacknowledgedPostedMessageEndsTheSessionAfterTheSendTimeOut) {
    LiveSession live(AcceptOnly());
    live.s.SessionSendTimeOut(1);
    ASSERT_TRUE(live.Connect());
    const Clock::time_point t0 = Clock::now();
    for (const char* m : {"first", "second", "third"}) ASSERT_EQ(R::ESUCCESS, live.s.PostData(m, 5));
    EXPECT_LT(SecondsBetween(t0, Clock::now()), 0.5) << "posting does not wait";
    EXPECT_EQ(R::ESTATE, live.s.Flush(10000));
    ASSERT_TRUE(live.events.WaitClosed(1, 5000ms));
    const double took = SecondsBetween(t0, Clock::now());
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(R::ETIMEOUT, live.s.EndReason());
    EXPECT_EQ(R::STATE_CLOSED, live.s.GetState());
    const R::_stStats st = StatsOf(live.s);
    EXPECT_EQ(3u, st.sendQueueDropped);
    EXPECT_EQ(0u, st.sendQueueMessages);
    EXPECT_EQ(0u, st.sendQueueBytes);
    EXPECT_EQ(0u, st.messagesSent);
    auto reset = live.peer.WaitFor(PACK_RESET, 2000ms);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(1, reset->resetCode);
    // Only the first was ever on the wire.
    for (const PeerPacket& p : OfKind(live.peer.Received(), PACK_DATA)) EXPECT_EQ(0, memcmp(p.raw.data() + kDataHeaderLen, "first", 5));
}

}  // namespace
