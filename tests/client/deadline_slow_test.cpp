// The established loop over real time: it sleeps until its next deadline, so a resend
// timer below the socket's 330 ms receive time-out is honoured as set, and it takes
// in a whole burst of the peer's before it sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "client/session.h"
#include "support/live_session.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

// A peer that acknowledges nothing gives no round-trip sample: the first resend leaves on
// the interval as set, and each one after it waits twice as long as the one before (the
// timer's back-off, eight times the interval at most).
TEST(EstablishedDeadline, ResendIntervalBelowTheReceiveTimeOutIsHonoured) {
    const unsigned long intervals[] = {60, 150};
    for (unsigned long interval : intervals) {
        SCOPED_TRACE(interval);
        Intervals iv;
        iv.subPackSendTimeout = interval;
        iv.sendTimeout = 3;  // the unacknowledged call ends by itself
        LiveSession live(AcceptOnly(), iv);
        ASSERT_TRUE(live.Connect());
        char byte = 'r';
        auto call = std::async(std::launch::async, [&] { return live.s.SendData(&byte, 1); });
        // The first sending and four resends: after 1, 2, 4 and 8 intervals.
        ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, 5, 4000ms));
        EXPECT_EQ(CRudpSession::ETIMEOUT, call.get());

        const std::vector<PeerPacket> sends = OfKind(live.peer.Received(), PACK_DATA);
        ASSERT_GE(sends.size(), 5u);
        // Not before the timer has passed, and soon after it, not at the next 330 ms
        // receive time-out. The peer stamps a datagram when its thread reads it, so on a
        // loaded machine one gap can look shorter by the delay of the read before it (and
        // the next one longer): a gap may fall short by a quarter of the interval.
        for (size_t i = 1; i < 5; ++i) {
            SCOPED_TRACE(i);
            const double timer = static_cast<double>(interval << (i - 1));
            const double gap = SecondsBetween(sends[i - 1].at, sends[i].at) * 1e3;
            EXPECT_GE(gap, timer - static_cast<double>(interval) * 0.25);
            EXPECT_LT(gap, timer + 100.0);
        }
    }
}

TEST(EstablishedDeadline, WholeBurstOfThePeerIsTakenIn) {
    // The peer sends all 795 fragments of a 1 MB message at once and resends nothing for
    // 20 s: the message arrives in time only if no datagram of the burst was dropped.
    ServerBehaviour b = ServerBehaviour::WellBehaved();
    b.resendMs = 20000;
    LiveSession live(b);
    ASSERT_TRUE(live.Connect());
    const std::vector<char> message = Pattern(1 << 20, 7);
    live.peer.SendMessage(message);
    const std::optional<std::vector<char>> got = live.events.WaitData(10000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(SameBytes(message, *got));
    // What the system granted is what the socket reports.
    int granted = 0;
    socklen_t len = sizeof(granted);
    ASSERT_EQ(0, getsockopt(live.sock, SOL_SOCKET, SO_RCVBUF, &granted, &len));
    EXPECT_EQ(granted, CSessionTestProbe::Channel(live.s).m_recvBufferGranted.load());
}
