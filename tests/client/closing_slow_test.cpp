// Closing over real time: the closing side's 3 s close waits against a peer that never
// confirms, bounded by the session time-out, senders waiting when the session closes,
// and the answering side's default bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/session.h"
#include "support/live_session.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

// PACK_CLOSE goes out about every 3 s with the same session id until more than the
// session time-out has passed since the first one; a peer that talks meanwhile gets
// PACK_RESET code 1 for each packet and does not hold the repetition back. The rows
// run side by side.
TEST(ClosingSide, UnconfirmedCloseIsRepeatedUntilTheSessionTimeout) {
    struct Row {
        const char* name;
        unsigned long sessionTimeout;
        bool chatty;
        size_t closes;  // 3 s waits until the limit has passed
    };
    const Row rows[] = {
        {"SessionTimeout(7), silent peer", 7, false, 3},
        {"SessionTimeout(7), peer sends keep-alives and data meanwhile", 7, true, 3},
        {"SessionTimeout(4), silent peer", 4, false, 2},
    };
    constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);
    std::vector<std::unique_ptr<LiveSession>> lives;
    for (size_t i = 0; i < kRows; ++i) {
        ServerBehaviour b = AcceptOnly(0x2000 + static_cast<int32_t>(i));
        b.onClose = ServerBehaviour::CloseAnswer::kSilent;
        Intervals iv;
        iv.sessionTimeout = rows[i].sessionTimeout;
        lives.push_back(std::make_unique<LiveSession>(b, iv));
        ASSERT_TRUE(lives[i]->Connect()) << rows[i].name;
    }
    std::vector<std::future<Clock::time_point>> closes;
    for (auto& l : lives) {
        closes.push_back(std::async(std::launch::async, [&l] {
            EXPECT_EQ(CRudpSession::ESUCCESS, l->s.Close());
            return Clock::now();
        }));
    }
    // The chatty peer, until its session has closed (bounded).
    for (int n = 0; n < 120 && closes[1].wait_for(0ms) != std::future_status::ready; ++n) {
        LiveSession& l = *lives[1];
        if (n % 2 == 0) {
            l.peer.SendKeepAlive();
        } else {
            l.peer.SendDataFragment(0x9000 + static_cast<uint32_t>(n), 0, 1, Pattern(50, static_cast<unsigned>(n)));
        }
        std::this_thread::sleep_for(200ms);
    }
    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_EQ(std::future_status::ready, closes[i].wait_for(20s));
        const Clock::time_point returned = closes[i].get();
        LiveSession& l = *lives[i];
        auto cl = OfKind(l.peer.Received(), PACK_CLOSE);
        ASSERT_EQ(rows[i].closes, cl.size()) << l.peer.DescribeLog();
        for (size_t k = 0; k < cl.size(); ++k) {
            EXPECT_EQ(l.sessionId, cl[k].sessionId);
            if (k == 0) continue;
            const double gap = SecondsBetween(cl[k - 1].at, cl[k].at);
            EXPECT_GE(gap, 2.95) << "PACK_CLOSE " << k;
            EXPECT_LE(gap, 4.0) << "PACK_CLOSE " << k;
            EXPECT_GT(cl[k].serial, cl[k - 1].serial);
        }
        const double ended = SecondsBetween(cl.front().at, returned);
        EXPECT_GE(ended, 3.0 * static_cast<double>(rows[i].closes) - 0.2);
        EXPECT_LE(ended, 3.0 * static_cast<double>(rows[i].closes) + 2.0);
        EXPECT_EQ(1, l.events.Closed());
        EXPECT_EQ(0u, l.events.DataCount());
        // A Close that waited may store SESSION_CLOSE once more after the worker's end.
        EXPECT_TRUE(CSessionTestProbe::State(l.s) == SESSION_IDLE || CSessionTestProbe::State(l.s) == SESSION_CLOSE) << CSessionTestProbe::State(l.s);
        EXPECT_EQ(-1, CSessionTestProbe::Channel(l.s).m_sock.load());
        EXPECT_FALSE(FdIsOpen(l.sock));
        if (rows[i].chatty) {
            EXPECT_GE(l.peer.Count(PACK_RESET), 20u);
            for (const PeerPacket& r : OfKind(l.peer.Received(), PACK_RESET)) EXPECT_EQ(1, r.resetCode);
        } else {
            EXPECT_EQ(0u, l.peer.Count(PACK_RESET));
        }
    }
}

// Threads in SendData when another closes the session: a call still waiting for its
// turn ends at once with ESTATE (its message was never installed); the message in flight
// ends through its send time-out, as ever. Unacknowledged, and under loss.
TEST(ClosingSide, CloseWhileSeveralThreadsSend) {
    struct Case {
        const char* name;
        bool acknowledge;  // the peer takes in and acknowledges (with loss), or stays silent
        int threads;
    } cases[] = {
        {"nothing acknowledged, four senders", false, 4},
        {"nothing acknowledged, eight senders", false, 8},
        {"ten percent loss each way, eight senders", true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerBehaviour b = c.acknowledge ? QuickServer() : AcceptOnly(0xC4);
        Intervals iv;
        iv.sendTimeout = 3;
        LiveSession live(b, iv);
        if (c.acknowledge) {
            live.peer.SetRandomLoss(Direction::kIn, 0.1, 11);
            live.peer.SetRandomLoss(Direction::kOut, 0.1, 12);
        }
        ASSERT_TRUE(live.Connect());
        std::atomic<bool> stop{false};
        std::mutex lock;
        std::vector<std::pair<int, Clock::time_point>> ends;  // result, when
        std::vector<std::thread> senders;
        for (int t = 0; t < c.threads; ++t) {
            senders.emplace_back([&, t] {
                std::vector<char> m = Pattern(3000, static_cast<unsigned>(t));
                // Bounded: each call ends within the send time-out once the session ends.
                for (int i = 0; i < 50 && !stop.load(); ++i) {
                    const int rc = live.s.SendData(m.data(), static_cast<unsigned int>(m.size()));
                    std::lock_guard<std::mutex> g(lock);
                    ends.emplace_back(rc, Clock::now());
                    if (rc != CRudpSession::ESUCCESS) break;
                }
            });
        }
        std::this_thread::sleep_for(300ms);
        const Clock::time_point closedAt = Clock::now();
        EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
        stop = true;
        for (std::thread& th : senders) th.join();

        // The calls that were running at the close: one result per thread that had not ended.
        int late = 0;
        int running = 0;
        for (const auto& e : ends) {
            if (e.second < closedAt) continue;
            ++running;
            const double after = SecondsBetween(closedAt, e.second);
            EXPECT_LT(after, iv.sendTimeout + 1.5) << "a call outlived the send time-out of the message in flight";
            if (after > 1.0) {
                ++late;
                EXPECT_EQ(CRudpSession::ETIMEOUT, e.first) << "only the message in flight ends through its time-out";
            } else {
                EXPECT_TRUE(e.first == CRudpSession::ESTATE || e.first == CRudpSession::ESUCCESS ||
                            e.first == CRudpSession::ETIMEOUT)
                    << e.first;
            }
        }
        // Each thread's call at the close; under loss one may succeed just after it and
        // its thread's next call then finds the session closed.
        EXPECT_GE(running, c.threads);
        EXPECT_LE(late, 1) << late << " calls waited out the closed session one after another";
        EXPECT_EQ(SESSION_IDLE, CSessionTestProbe::State(live.s));
    }
}

// With the default session time-out of 30 s the answering side repeats PACK_CLOSEACK
// until about 30 s after the peer's PACK_CLOSE and then ends by itself.
TEST(AnsweringSide, DefaultBoundIsThirtySeconds) {
    Intervals iv;
    iv.sessionTimeout = 30;
    LiveSession live(AcceptOnly(0xDEF), iv);
    ASSERT_TRUE(live.Connect());
    const Clock::time_point closeSent = Clock::now();
    ASSERT_TRUE(live.peer.SendClose());
    std::this_thread::sleep_for(1s);
    auto close = std::async(std::launch::async, [&] {
        EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
        return Clock::now();
    });
    ASSERT_TRUE(live.events.WaitClosed(1, 40000ms));
    const Clock::time_point closedAt = Clock::now();
    ASSERT_EQ(std::future_status::ready, close.wait_for(2s));
    const Clock::time_point returned = close.get();
    const double after = SecondsBetween(closeSent, closedAt);
    EXPECT_GE(after, 29.95);
    EXPECT_LE(after, 32.0);
    EXPECT_LT(SecondsBetween(closedAt, returned), 0.5);

    auto acks = OfKind(live.peer.Received(), PACK_CLOSEACK);
    EXPECT_GE(acks.size(), 25u);
    EXPECT_LE(acks.size(), 65u);
    for (size_t k = 2; k < acks.size(); ++k) {
        const double gap = SecondsBetween(acks[k - 1].at, acks[k].at);
        EXPECT_GE(gap, 0.45) << "PACK_CLOSEACK " << k;
        EXPECT_LE(gap, 1.5) << "PACK_CLOSEACK " << k;
    }
    ASSERT_FALSE(acks.empty());
    EXPECT_GE(SecondsBetween(closeSent, acks.back().at), 28.5) << "the repetition stopped early";
    EXPECT_LT(acks.back().at, closedAt);
    EXPECT_EQ(0u, live.peer.Count(PACK_CLOSE));
    EXPECT_EQ(0u, live.peer.Count(PACK_RESET));
    EXPECT_TRUE(CSessionTestProbe::State(live.s) == SESSION_IDLE || CSessionTestProbe::State(live.s) == SESSION_CLOSE) << CSessionTestProbe::State(live.s);
    EXPECT_EQ(-1, CSessionTestProbe::Channel(live.s).m_sock.load());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1, live.events.Closed());
}
