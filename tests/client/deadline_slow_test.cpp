// The established loop over real time: it sleeps until its next deadline, so a resend
// interval below the socket's 330 ms receive time-out is honoured as set, and it takes
// in a whole burst of the peer's before it sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "client/session.h"
#include "support/live_session.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

TEST(EstablishedDeadline, ResendIntervalBelowTheReceiveTimeOutIsHonoured) {
    const unsigned long intervals[] = {60, 150};
    for (unsigned long interval : intervals) {
        SCOPED_TRACE(interval);
        Intervals iv;
        iv.subPackSendTimeout = interval;
        iv.sendTimeout = 2;  // the unacknowledged call ends by itself
        LiveSession live(AcceptOnly(), iv);
        ASSERT_TRUE(live.Connect());
        char byte = 'r';
        auto call = std::async(std::launch::async, [&] { return live.s.SendData(&byte, 1); });
        ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, 6, 3000ms));
        EXPECT_EQ(CRudpSession::ETIMEOUT, call.get());

        const std::vector<PeerPacket> sends = OfKind(live.peer.Received(), PACK_DATA);
        std::vector<double> gaps;
        for (size_t i = 1; i < sends.size(); ++i) gaps.push_back(SecondsBetween(sends[i - 1].at, sends[i].at) * 1e3);
        std::sort(gaps.begin(), gaps.end());
        // Not before the interval has passed, and typically soon after it, not at the next
        // 330 ms receive time-out. The peer stamps a datagram when its thread reads it, so
        // on a loaded machine one gap can look shorter by the delay of the read before it
        // (and the next one longer): the shortest gap gets a quarter of the interval.
        const double median = gaps[gaps.size() / 2];
        EXPECT_GE(gaps.front(), static_cast<double>(interval) * 0.75);
        EXPECT_GE(median, static_cast<double>(interval) - 2.0);
        EXPECT_LT(median, static_cast<double>(interval) + 100.0);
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
