// Connection establishment over several accept windows (3 s each): repeated requests,
// the session time-out, and requests or answers lost on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/session.h"
#include "support/connect_call.h"
#include "support/session_probe.h"
#include "support/test_peer.h"
#include "packet/packet.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

// A peer that never accepts; when chatty it keeps sending datagrams that the accept
// window must ignore, which must not stretch the window either.
class UnansweredRequests : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(UnansweredRequests, TimeOutAfterTwoRequestsWithOneToken) {
    const bool chatty = GetParam();
    TestPeer peer;
    EventRecorder events;
    CSession s;
    s.SessionTimeout(5);
    events.Install(s);
    ConnectCall call(s, peer.Port());
    auto first = peer.WaitFor(PACK_CONNECT, 2000ms);
    ASSERT_TRUE(first.has_value());

    std::atomic<bool> stopChatter{false};
    std::thread chatter;
    if (chatty) {
        chatter = std::thread([&] {
            const uint32_t kinds[] = {PACK_KEEPALIVE, PACK_DATA, PACK_CLOSE, PACK_CLOSEACK, PACK_ACK, 0};
            for (int i = 0; i < 60 && !stopChatter.load(); ++i) {
                const uint32_t kind = kinds[i % 6];
                if (kind == 0) {
                    peer.SendRaw(std::vector<char>(36, 0x7E));
                } else {
                    peer.Send([kind](CRudpPackBuilder& b) {
                        b.BuildHeader(kind);
                        return 48;
                    });
                }
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    auto rc = call.Wait(12000ms);
    stopChatter = true;
    if (chatter.joinable()) chatter.join();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ETIMEOUT, *rc);
    EXPECT_GT(call.Seconds(), 5.5);
    EXPECT_LT(call.Seconds(), 9.0);

    auto log = peer.Received();
    std::vector<PeerPacket> requests;
    for (const PeerPacket& p : log)
        if (p.kind == PACK_CONNECT) requests.push_back(p);
    ASSERT_EQ(2u, requests.size()) << peer.DescribeLog();
    EXPECT_EQ(requests[0].token, requests[1].token);
    EXPECT_GT(requests[1].serial, requests[0].serial);
    const double gap = SecondsBetween(requests[0].at, requests[1].at);
    EXPECT_GT(gap, 2.9);
    EXPECT_LT(gap, 4.2);

    auto calls = events.ConnectCalls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(requests[0].token, calls[0].token);
    EXPECT_EQ(requests[0].token, calls[1].token);
    EXPECT_EQ(calls[0].thread, calls[1].thread);

    EXPECT_FALSE(call.WorkerRunningAtReturn());
    EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
    EXPECT_EQ(-1, CSessionTestProbe::SessionId(s).load());
    EXPECT_EQ(0, events.Closed());
}

INSTANTIATE_TEST_SUITE_P(Peer, UnansweredRequests, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Chatty" : "Silent"; });

// The first request or its answer is lost: the second request, one accept window
// later and with the same token, is accepted.
struct LostFirst {
    const char* name;
    FaultRule rule;
};

// Test names and their listing show the case by its name.
void PrintTo(const LostFirst& c, std::ostream* os) { *os << c.name; }

class LostFirstExchange : public ::testing::TestWithParam<LostFirst> {};

TEST_P(LostFirstExchange, SecondRequestIsAccepted) {
    TestPeer peer;
    ServerBehaviour b = ServerBehaviour::WellBehaved(0x2222);
    peer.Configure(b);
    peer.AddFault(GetParam().rule);
    EventRecorder events;
    CSession s;
    s.SessionTimeout(10);
    events.Install(s);
    ConnectCall call(s, peer.Port());
    auto rc = call.Wait(8000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
    EXPECT_GT(call.Seconds(), 2.9);
    EXPECT_LT(call.Seconds(), 6.0);
    EXPECT_EQ(0x2222, CSessionTestProbe::SessionId(s).load());
    ASSERT_EQ(2u, peer.Count(PACK_CONNECT)) << peer.DescribeLog();
    EXPECT_EQ(peer.WaitFor(PACK_CONNECT, 0ms, 0)->token, peer.WaitFor(PACK_CONNECT, 0ms, 1)->token);
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    EXPECT_EQ(1, events.Closed());
}

INSTANTIATE_TEST_SUITE_P(Faults, LostFirstExchange,
                         ::testing::Values(LostFirst{"RequestLost", FaultRule{Direction::kIn, PACK_CONNECT, 0,
                                                                              FaultAction::kDrop, 1, 1, 1000}},
                                           LostFirst{"AcceptLost", FaultRule{Direction::kOut, PACK_ACCEPT, 0,
                                                                             FaultAction::kDrop, 1, 1, 1000}}),
                         [](const ::testing::TestParamInfo<LostFirst>& i) { return i.param.name; });
