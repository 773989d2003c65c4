// The client's settings: what each setter makes of a value in and out of its range, and
// what the careless values (0 above all) used to do to a session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/session.h"
#include "support/live_session.h"
#include "support/session_probe.h"
#include "packet/packet.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

using R = CRudpSession;
constexpr unsigned long kHuge = static_cast<unsigned long>(-1);

// One row per setter and value: what the session keeps of it.
TEST(Settings, EachSetterKeepsItsRange) {
    using Set = void (CSession::*)(unsigned long);
    using Get = uint32_t (*)(CSession&);
    struct Row {
        const char* setter;
        Set set;
        Get get;
        unsigned long given;
        uint32_t kept;
    };
    const Get keepAlive = [](CSession& s) { return CSessionTestProbe::KeepAliveSetting(s).load(); };
    const Get liveness = [](CSession& s) { return CSessionTestProbe::LivenessSetting(s).load(); };
    const Get ackPace = [](CSession& s) { return CSessionTestProbe::SubPackTimeoutSetting(s).load(); };
    const Get resend = [](CSession& s) { return CSessionTestProbe::SubPackSendTimeoutSetting(s).load(); };
    const Get sessionTimeout = [](CSession& s) { return CSessionTestProbe::SessionTimeoutSetting(s).load(); };
    const Get sendTimeout = [](CSession& s) { return CSessionTestProbe::SendTimeoutSetting(s).load(); };
    const Row rows[] = {
        {"SessionKeepAlive", &CSession::SessionKeepAlive, keepAlive, 0, 100},
        {"SessionKeepAlive", &CSession::SessionKeepAlive, keepAlive, 99, 100},
        {"SessionKeepAlive", &CSession::SessionKeepAlive, keepAlive, 100, 100},
        {"SessionKeepAlive", &CSession::SessionKeepAlive, keepAlive, 10000, 10000},
        {"SessionKeepAlive", &CSession::SessionKeepAlive, keepAlive, 2147483647ul, 2147483647u},
        {"SessionKeepAlive", &CSession::SessionKeepAlive, keepAlive, 2147483648ul, 2147483647u},
        {"SessionKeepAlive", &CSession::SessionKeepAlive, keepAlive, kHuge, 2147483647u},
        {"SessionLiveness", &CSession::SessionLiveness, liveness, 0, 300},
        {"SessionLiveness", &CSession::SessionLiveness, liveness, 299, 300},
        {"SessionLiveness", &CSession::SessionLiveness, liveness, 300, 300},
        {"SessionLiveness", &CSession::SessionLiveness, liveness, 30000, 30000},
        {"SessionLiveness", &CSession::SessionLiveness, liveness, kHuge, 2147483647u},
        // The legacy setters keep every value they took before that did what it says.
        {"SessionSubPackTimeout", &CSession::SessionSubPackTimeout, ackPace, 0, 0},
        {"SessionSubPackTimeout", &CSession::SessionSubPackTimeout, ackPace, 600000, 600000},
        {"SessionSubPackTimeout", &CSession::SessionSubPackTimeout, ackPace, 2147483648ul, 2147483647u},
        {"SessionSubPackTimeout", &CSession::SessionSubPackTimeout, ackPace, kHuge, 2147483647u},
        {"SessionSubPackSendTimeout", &CSession::SessionSubPackSendTimeout, resend, 0, 1},
        {"SessionSubPackSendTimeout", &CSession::SessionSubPackSendTimeout, resend, 1, 1},
        {"SessionSubPackSendTimeout", &CSession::SessionSubPackSendTimeout, resend, 500, 500},
        {"SessionSubPackSendTimeout", &CSession::SessionSubPackSendTimeout, resend, kHuge, 2147483647u},
        {"SessionTimeout", &CSession::SessionTimeout, sessionTimeout, 0, 0},
        {"SessionTimeout", &CSession::SessionTimeout, sessionTimeout, 4294968ul, 4294967u},
        {"SessionSendTimeOut", &CSession::SessionSendTimeOut, sendTimeout, 0, 0},
        {"SessionSendTimeOut", &CSession::SessionSendTimeOut, sendTimeout, kHuge, 4294967u},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.setter) + "(" + std::to_string(r.given) + ")");
        CSession s;
        (s.*r.set)(r.given);
        EXPECT_EQ(r.kept, r.get(s));
    }
    CSession fresh;
    EXPECT_EQ(10000u, keepAlive(fresh));
    EXPECT_EQ(30000u, liveness(fresh));
}

// The facade hands the new setters on, to the session its copies share: keep-alives
// every 99 ms instead of 10 s, and a quiet peer's session ended after about 310 ms
// instead of 31 s.
TEST(Settings, TheFacadeHandsKeepAliveAndLivenessOn) {
    TestPeer peer;
    peer.Configure(AcceptOnly(0x5EA));
    CRudpSession f;
    CRudpSession copy(f);
    copy.SessionKeepAlive(0);
    f.SessionLiveness(0);
    ASSERT_EQ(R::ESUCCESS, f.Connect("127.0.0.1", peer.Port()));
    EXPECT_TRUE(peer.WaitCount(PACK_KEEPALIVE, 2, 2000ms));
    EXPECT_TRUE(WaitTrue([&] { return f.GetState() == R::STATE_CLOSED; }, 3000ms));
    EXPECT_EQ(R::ETIMEOUT, f.EndReason());
}

TEST(Settings, KeepAliveZeroDoesNotFlood) {
    // At most one keep-alive per 99 ms (100 ms less 1 %): about 10 in a second, where 0
    // was taken as it came and sent one every millisecond.
    LiveSession live(AcceptOnly(0x5E7));
    live.s.SessionKeepAlive(0);
    live.s.SessionLiveness(60000);
    const auto start = Clock::now();
    ASSERT_TRUE(live.Connect());
    std::this_thread::sleep_for(1000ms);
    const size_t n = live.peer.Count(PACK_KEEPALIVE);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, static_cast<size_t>(ms / 99 + 1)) << "in " << ms << " ms";
}

TEST(Settings, KeepAliveAndLivenessApplyToARunningSession) {
    LiveSession live(AcceptOnly(0x5E8));
    ASSERT_TRUE(live.Connect());
    EXPECT_FALSE(live.peer.Poll(PACK_KEEPALIVE, 300ms).has_value()) << "the default interval is 10 s";
    live.s.SessionKeepAlive(100);
    ASSERT_TRUE(live.peer.WaitCount(PACK_KEEPALIVE, 3, 2000ms)) << "the new interval, at once";
    // The peer stays quiet: a liveness limit of 300 ms ends the session about 310 ms
    // after it was last heard (the accept), not at once.
    live.s.SessionLiveness(0);
    ASSERT_TRUE(live.events.WaitClosed(1, 3000ms));
    EXPECT_EQ(R::ETIMEOUT, live.s.EndReason());
}

// SessionLiveness(0) used to end every session at the first look. Now the limit is at
// least 300 ms: a peer that speaks every 50 ms keeps the session, and a quiet one ends
// it no sooner than 310 ms after it was last heard.
TEST(Settings, LivenessZeroKeepsASessionThatHearsItsPeer) {
    LiveSession live(AcceptOnly(0x5E9));
    live.s.SessionLiveness(0);
    ASSERT_TRUE(live.Connect());
    for (int i = 0; i < 20; ++i) {  // a second of keep-alives of the peer
        ASSERT_TRUE(live.peer.SendKeepAlive());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s)) << "ended while its peer spoke";
    const auto quiet = Clock::now();  // at least 50 ms after the last keep-alive went
    ASSERT_TRUE(live.events.WaitClosed(1, 3000ms));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quiet).count(), 200);
    EXPECT_EQ(R::ETIMEOUT, live.s.EndReason());
}

// A posted message has no EVENT_SENDTIMEOUT to ask: with SessionSendTimeOut(0) it still
// gets a second, so one lost fragment (resent after 100 ms) does not end the session.
TEST(Settings, SendTimeOutZeroGivesAPostedMessageASecond) {
    LiveSession live(QuickServer());
    live.s.SessionSendTimeOut(0);
    ASSERT_TRUE(live.Connect());
    FaultRule lose;
    lose.dir = Direction::kIn;
    lose.kind = PACK_DATA;
    live.peer.AddFault(lose);
    const std::vector<char> m = Pattern(100, 1);
    ASSERT_EQ(R::ESUCCESS, live.s.PostData(m.data(), static_cast<unsigned>(m.size())));
    EXPECT_EQ(R::ESUCCESS, live.s.Flush(3000));
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
    EXPECT_EQ(2u, live.peer.Count(PACK_DATA)) << "sent, lost, and sent again";
}

}  // namespace
