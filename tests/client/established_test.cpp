// The established state against the scripted peer, with a real worker on 127.0.0.1:
// messages both ways, resending and what an acknowledgement marks, the peer's reset,
// datagrams from strangers, and a lossy path.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/session.h"
#include "support/live_session.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

size_t FragmentsFor(size_t length) { return (length + kMaxFragment - 1) / kMaxFragment; }

// SendData on a thread of its own; the message lives as long as the call.
class SendCall {
public:
    SendCall(CSession& s, std::vector<char> message) : m_message(std::move(message)) {
        m_future = std::async(std::launch::async, [this, &s] {
            return s.SendData(m_message.data(), static_cast<unsigned int>(m_message.size()));
        });
    }
    std::optional<_enErrorCode> Wait(Ms timeout) {
        if (m_future.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "SendData has not returned within " << timeout.count() << " ms";
            return std::nullopt;
        }
        return m_future.get();
    }

private:
    std::vector<char> m_message;
    std::future<_enErrorCode> m_future;
};

// Indices sent at least twice before `until`.
std::set<uint32_t> ResentBefore(const std::vector<std::vector<PeerPacket>>& byIndex, Clock::time_point until) {
    std::set<uint32_t> out;
    for (size_t i = 0; i < byIndex.size(); ++i) {
        size_t n = 0;
        for (const PeerPacket& p : byIndex[i])
            if (p.at < until) ++n;
        if (n >= 2) out.insert(static_cast<uint32_t>(i));
    }
    return out;
}

std::string Join(const std::set<uint32_t>& s) {
    std::string out = "{";
    for (uint32_t v : s) out += (out.size() > 1 ? "," : "") + std::to_string(v);
    return out + "}";
}

std::vector<char> Cut(std::vector<char> bytes, size_t len) {
    bytes.resize(len);
    return bytes;
}

}  // namespace

// --- messages ---

// Each length goes both ways at once, on a session of its own; the peer checks the
// fragments it gets, the library's EVENT_DATA the message it gets.
TEST(EstablishedMessages, BothWaysIntactByLength) {
    struct Case {
        const char* name;
        size_t length;
    };
    const Case cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"one full fragment", 1320},
        {"one byte past a fragment", 1321},
        {"100,000 bytes", 100000},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveSession live(QuickServer());
        ASSERT_TRUE(live.Connect());
        const std::vector<char> up = Pattern(c.length, seed++);
        const std::vector<char> down = Pattern(c.length, seed++);
        uint32_t downId = 0;
        if (c.length == 0) {
            // The peer's sender has nothing to cut an empty message into: it is one
            // PACK_DATA with a count of 0.
            downId = 0x4D4D;
            ASSERT_TRUE(live.peer.SendDataFragment(downId, 0, 0, {}));
        } else {
            downId = live.peer.SendMessage(down);
        }
        std::vector<char> sent = up;
        ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SendData(sent.data(), static_cast<unsigned int>(sent.size())));

        auto got = live.events.WaitData(5000ms);
        ASSERT_TRUE(got.has_value()) << live.peer.DescribeLog();
        EXPECT_TRUE(SameBytes(down, *got));
        const size_t n = FragmentsFor(c.length);
        if (c.length == 0) {
            // Acknowledged with an empty list; nothing of the library's own went out.
            EXPECT_TRUE(live.peer.WaitUntil(
                [&](const std::vector<PeerPacket>& log) {
                    for (const PeerPacket& p : log)
                        if (p.kind == PACK_ACK && p.msgId == downId && p.acks.empty() && p.Size() == 36) return true;
                    return false;
                },
                2000ms))
                << live.peer.DescribeLog();
            EXPECT_EQ(0u, live.peer.Count(PACK_DATA));
        } else {
            auto there = live.peer.WaitMessage(2000ms);
            ASSERT_TRUE(there.has_value());
            EXPECT_TRUE(SameBytes(up, *there));
            EXPECT_TRUE(live.peer.WaitMessageAcked(downId, 3000ms));
            // Fragments as cut: n of them, 1320 bytes each but the last.
            auto log = OfKind(live.peer.Received(), PACK_DATA);
            ASSERT_FALSE(log.empty());
            const uint32_t msgId = log.front().msgId;
            auto byIndex = live.FragmentsOf(msgId, n);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_FALSE(byIndex[i].empty()) << "fragment " << i << " never sent";
                const PeerPacket& f = byIndex[i].front();
                const size_t want = i + 1 < n ? kMaxFragment : c.length - kMaxFragment * (n - 1);
                EXPECT_EQ(want, f.payload.size()) << "fragment " << i;
                EXPECT_EQ(static_cast<int32_t>(n), f.count) << "fragment " << i;
                EXPECT_EQ(48u + want, f.Size()) << "fragment " << i;
                EXPECT_EQ(live.sessionId, f.sessionId);
            }
            for (const PeerPacket& p : log) EXPECT_EQ(msgId, p.msgId) << Describe(p);
        }
        // Delivered once each way, also after the peer's last resends settle.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(1u, live.events.DataCount());
        EXPECT_EQ(c.length == 0 ? 0u : 1u, live.peer.MessagesDelivered());
    }
}

// The peer's fragments come twice, out of order, and once more after delivery: the
// message is delivered once, with the first copy of each fragment, and the late copy
// is answered by a paced acknowledgement of everything.
TEST(EstablishedMessages, RepeatedFragmentsAreDeliveredOnce) {
    LiveSession live(AcceptOnly());
    ASSERT_TRUE(live.Connect());
    const std::vector<char> msg = Pattern(2 * 1320 + 100, 7);
    auto frag = [&](int32_t i) {
        const size_t off = static_cast<size_t>(i) * kMaxFragment;
        const size_t len = std::min<size_t>(kMaxFragment, msg.size() - off);
        return std::vector<char>(msg.begin() + static_cast<long>(off), msg.begin() + static_cast<long>(off + len));
    };
    constexpr uint32_t kMsg = 0x7100;
    std::vector<char> impostor = frag(2);
    for (char& ch : impostor) ch = static_cast<char>(~ch);
    ASSERT_TRUE(live.peer.SendDataFragment(kMsg, 2, 3, frag(2)));
    ASSERT_TRUE(live.peer.SendDataFragment(kMsg, 0, 3, frag(0)));
    ASSERT_TRUE(live.peer.SendDataFragment(kMsg, 2, 3, impostor));  // a second copy, other bytes
    ASSERT_TRUE(live.peer.SendDataFragment(kMsg, 0, 3, frag(0)));
    ASSERT_TRUE(live.peer.SendDataFragment(kMsg, 1, 3, frag(1)));
    ASSERT_TRUE(live.peer.SendDataFragment(kMsg, 1, 3, frag(1)));
    auto got = live.events.WaitData(2000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(SameBytes(msg, *got));

    auto listsAll = [&](const PeerPacket& p) {
        return p.kind == PACK_ACK && p.msgId == kMsg && p.acks == std::vector<uint32_t>{0, 1, 2};
    };
    auto allAcks = [&] {
        size_t n = 0;
        for (const PeerPacket& p : live.peer.Received()) n += listsAll(p) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(WaitTrue([&] { return allAcks() >= 1; }, 1000ms)) << live.peer.DescribeLog();
    std::this_thread::sleep_for(250ms);  // past the pacing interval of 100 ms
    const size_t before = allAcks();
    ASSERT_TRUE(live.peer.SendDataFragment(kMsg, 0, 3, frag(0)));
    EXPECT_TRUE(WaitTrue([&] { return allAcks() > before; }, 1000ms))
        << "a late copy after delivery brought no acknowledgement\n"
        << live.peer.DescribeLog();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1u, live.events.DataCount());
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
}

// --- resending ---

// Fragments 1 and 3 of five stay unacknowledged, once because the peer acknowledges only
// the others, once because they are lost on the way: only they go out again, each time
// the resend interval has passed, with the bytes of their first sending.
TEST(EstablishedResend, OnlyUnacknowledgedFragmentsGoOutAgain) {
    constexpr unsigned long kResendMs = 400;
    struct Case {
        const char* name;
        bool lostOnTheWay;
    };
    for (const Case& c : {Case{"the peer acknowledges 0, 2 and 4 only", false},
                          Case{"fragments 1 and 3 lost on the way", true}}) {
        SCOPED_TRACE(c.name);
        ServerBehaviour b = AcceptOnly();
        if (c.lostOnTheWay) {
            b.reassemble = true;
            b.ackPaceMs = 0;  // every fragment brings an acknowledgement of all held
        }
        Intervals iv;
        iv.subPackSendTimeout = kResendMs;
        LiveSession live(b, iv);
        // The interval alone: no probe of the unacknowledged rest.
        live.s.SessionLossDetection(false);
        if (c.lostOnTheWay) {
            live.peer.AddFault({Direction::kIn, PACK_DATA, 1, FaultAction::kDrop, 1, 1, 1000});
            live.peer.AddFault({Direction::kIn, PACK_DATA, 3, FaultAction::kDrop, 1, 1, 1000});
        }
        ASSERT_TRUE(live.Connect());
        const std::vector<char> msg = Pattern(5 * 1320 - 7, 11);
        SendCall send(live.s, msg);
        ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, 5, 3000ms));
        const uint32_t msgId = live.peer.Received().back().msgId;
        if (!c.lostOnTheWay) {
            ASSERT_TRUE(live.peer.SendAck(msgId, {0, 2, 4}));
        }

        // Two more sendings of 1 and 3 when only acknowledged by hand; one when the peer
        // acknowledges them as they come.
        const size_t rounds = c.lostOnTheWay ? 1 : 2;
        ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, 5 + 2 * rounds, 4000ms));
        if (!c.lostOnTheWay) {
            ASSERT_TRUE(live.peer.SendAck(msgId, {3, 1}));
        }
        auto rc = send.Wait(3000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
        EXPECT_TRUE(live.peer.ExpectNone(PACK_DATA, Ms(2 * kResendMs)));

        auto byIndex = live.FragmentsOf(msgId, 5);
        for (uint32_t i : {0u, 2u, 4u}) EXPECT_EQ(1u, byIndex[i].size()) << "fragment " << i;
        for (uint32_t i : {1u, 3u}) {
            SCOPED_TRACE("fragment " + std::to_string(i));
            const auto& sends = byIndex[i];
            ASSERT_EQ(1 + rounds, sends.size()) << live.peer.DescribeLog();
            for (size_t k = 1; k < sends.size(); ++k) {
                const double gapMs = SecondsBetween(sends[k - 1].at, sends[k].at) * 1000;
                EXPECT_GE(gapMs, kResendMs - 50.0) << "sending " << k;
                EXPECT_LE(gapMs, kResendMs + 1500.0) << "sending " << k;
                EXPECT_EQ(sends[0].raw, sends[k].raw) << "a resend differs from the first sending";
            }
        }
    }
}

// A fragment of a large message that the peer's acknowledgements pass by goes out again
// long before its resend interval, unless loss detection is off; nothing else is resent.
TEST(EstablishedResend, AcknowledgementsThatPassAFragmentBringItsResendEarly) {
    constexpr unsigned long kResendMs = 3000;
    constexpr uint32_t kCount = 100;  // more than the first flight; 94 acknowledged after the lost one
    constexpr uint32_t kLost = 5;
    for (const bool detect : {true, false}) {
        SCOPED_TRACE(detect ? "detection on" : "detection off");
        Intervals iv;
        iv.subPackSendTimeout = kResendMs;
        LiveSession live(AcceptOnly(), iv);
        live.s.SessionLossDetection(detect);
        ASSERT_TRUE(live.Connect());
        SendCall send(live.s, Pattern(kCount * 1320, 3));
        // The first flight of the window; its acknowledgement (all but the lost one) lets
        // the rest go.
        ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, kInitialWindow, 3000ms));
        const uint32_t msgId = live.peer.Received().back().msgId;
        std::vector<uint32_t> first;
        for (uint32_t i = 0; i < kInitialWindow; ++i)
            if (i != kLost) first.push_back(i);
        ASSERT_TRUE(live.peer.SendAck(msgId, first));
        ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, kCount, 3000ms));
        std::vector<uint32_t> rest;
        for (uint32_t i = kInitialWindow; i < kCount; ++i) rest.push_back(i);
        ASSERT_TRUE(live.peer.SendAck(msgId, rest));
        if (detect) {
            EXPECT_TRUE(live.peer.WaitCount(PACK_DATA, kCount + 1, Ms(kResendMs / 3)));
        } else {
            EXPECT_TRUE(live.peer.ExpectNone(PACK_DATA, Ms(kResendMs / 3)));
        }
        ASSERT_TRUE(live.peer.SendAck(msgId, {kLost}));
        auto rc = send.Wait(3000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
        // The first kCount + 1 sendings: every fragment once and, with detection, the lost
        // one again before its interval (a probe of it may follow while its acknowledgement
        // is on the way).
        std::vector<uint32_t> sends(kCount, 0);
        size_t seen = 0;
        for (const auto& p : live.peer.Received()) {
            if (p.kind != PACK_DATA || p.msgId != msgId || seen == kCount + (detect ? 1u : 0u)) continue;
            ++seen;
            if (p.index >= 0 && static_cast<uint32_t>(p.index) < kCount) ++sends[static_cast<uint32_t>(p.index)];
        }
        for (uint32_t i = 0; i < kCount; ++i)
            EXPECT_EQ(i == kLost && detect ? 2u : 1u, sends[i]) << "fragment " << i;
    }
}

// What a PACK_ACK marks, for a task of three fragments: each case sends its
// acknowledgements after the first burst, and the resend round shows what stayed
// unmarked. The cases run side by side on sessions of their own.
TEST(EstablishedAcks, WhatAnAcknowledgementMarks) {
    constexpr unsigned long kResendMs = 1000;
    struct Case {
        const char* name;
        // Sends the acknowledgements for message m of the session sid.
        std::function<void(TestPeer& peer, uint32_t m, int32_t sid)> acks;
        std::set<uint32_t> resent;
    };
    auto ack = [](TestPeer& p, int32_t sid, uint32_t m, std::vector<uint32_t> list, size_t cutTo) {
        std::vector<char> bytes = CraftPacket(p.NextSerial(), sid, [&](CRudpPackBuilder& b) {
            return b.BuildAck(m, static_cast<uint32_t>(list.size()), list.empty() ? nullptr : list.data());
        });
        if (cutTo != 0) bytes = Cut(bytes, cutTo);
        EXPECT_TRUE(p.SendRaw(bytes));
    };
    const Case cases[] = {
        {"the walk stops at an index not below the count",
         [&](TestPeer& p, uint32_t m, int32_t sid) { ack(p, sid, m, {0, 5, 1}, 0); },
         {1, 2}},
        {"an acknowledgement of exactly 36 bytes marks nothing",
         [&](TestPeer& p, uint32_t m, int32_t sid) { ack(p, sid, m, {}, 0); },
         {0, 1, 2}},
        {"an acknowledgement of another message changes nothing",
         [&](TestPeer& p, uint32_t m, int32_t sid) { ack(p, sid, m + 1, {0, 1, 2}, 0); },
         {0, 1, 2}},
        {"an acknowledgement of another session changes nothing",
         [&](TestPeer& p, uint32_t m, int32_t sid) { ack(p, sid + 1, m, {0, 1, 2}, 0); },
         {0, 1, 2}},
        {"an entry cut short by the end of the datagram is not read",
         [&](TestPeer& p, uint32_t m, int32_t sid) { ack(p, sid, m, {0, 1}, 36 + 4 + 3); },
         {1, 2}},
        {"too short for its msgId",
         [&](TestPeer& p, uint32_t m, int32_t sid) { ack(p, sid, m, {0, 1, 2}, 35); },
         {0, 1, 2}},
        {"an index listed twice",
         [&](TestPeer& p, uint32_t m, int32_t sid) { ack(p, sid, m, {2, 2}, 0); },
         {0, 1}},
        {"acknowledgements add up",
         [&](TestPeer& p, uint32_t m, int32_t sid) {
             ack(p, sid, m, {0}, 0);
             ack(p, sid, m, {2}, 0);
         },
         {1}},
    };
    constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
    Intervals iv;
    iv.subPackSendTimeout = kResendMs;
    std::vector<std::unique_ptr<LiveSession>> lives;
    std::vector<std::unique_ptr<SendCall>> sends;
    const std::vector<char> msg = Pattern(2 * 1320 + 5, 13);
    for (size_t i = 0; i < kCases; ++i) {
        lives.push_back(std::make_unique<LiveSession>(AcceptOnly(0x100 + static_cast<int32_t>(i)), iv));
        lives[i]->s.SessionLossDetection(false);  // the interval alone: no probe of the rest
        ASSERT_TRUE(lives[i]->Connect()) << cases[i].name;
    }
    for (size_t i = 0; i < kCases; ++i) sends.push_back(std::make_unique<SendCall>(lives[i]->s, msg));
    std::vector<uint32_t> msgIds(kCases);
    for (size_t i = 0; i < kCases; ++i) {
        LiveSession& l = *lives[i];
        ASSERT_TRUE(l.peer.WaitCount(PACK_DATA, 3, 3000ms)) << cases[i].name;
        msgIds[i] = l.peer.Received().back().msgId;
        cases[i].acks(l.peer, msgIds[i], l.sessionId);
    }
    // The first resend round of each session, including one split over two passes.
    std::vector<Clock::time_point> firstResend(kCases);
    for (size_t i = 0; i < kCases; ++i) {
        auto p = lives[i]->peer.WaitFor(PACK_DATA, 4000ms, 3);
        ASSERT_TRUE(p.has_value()) << cases[i].name;
        firstResend[i] = p->at;
    }
    std::this_thread::sleep_for(600ms);
    for (size_t i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        LiveSession& l = *lives[i];
        auto byIndex = l.FragmentsOf(msgIds[i], 3);
        const std::set<uint32_t> resent = ResentBefore(byIndex, firstResend[i] + 500ms);
        EXPECT_EQ(Join(cases[i].resent), Join(resent)) << l.peer.DescribeLog();
        if (resent.empty()) continue;
        const double firstGap = SecondsBetween(byIndex[*resent.begin()].front().at, firstResend[i]) * 1000;
        EXPECT_GE(firstGap, kResendMs - 50.0);
        ASSERT_TRUE(l.peer.SendAck(msgIds[i], {0, 1, 2}));
    }
    for (size_t i = 0; i < kCases; ++i) {
        auto rc = sends[i]->Wait(3000ms);
        ASSERT_TRUE(rc.has_value()) << cases[i].name;
        EXPECT_EQ(CRudpSession::ESUCCESS, *rc) << cases[i].name;
    }
    // Closed side by side rather than one after the other by the destructors.
    std::vector<std::future<_enErrorCode>> closes;
    for (auto& l : lives) closes.push_back(std::async(std::launch::async, [&l] { return l->s.Close(); }));
    for (auto& c : closes) EXPECT_EQ(CRudpSession::ESUCCESS, c.get());
}

// --- the peer's reset, and what is not one ---

TEST(EstablishedReset, CodeOneEndsTheSessionAndNothingElseDoes) {
    ServerBehaviour b = ServerBehaviour::WellBehaved(0x0A0B);
    b.resetOnCloseAck = false;
    LiveSession live(b);
    ASSERT_TRUE(live.Connect());
    const int32_t sid = live.sessionId;
    auto reset = [&](int32_t sessionId, int32_t code) {
        return CraftPacket(live.peer.NextSerial(), sessionId, [&](CRudpPackBuilder& x) { return x.BuildReset(code); });
    };
    struct Ignored {
        const char* name;
        std::function<bool()> send;
    };
    const Ignored ignored[] = {
        {"code 2", [&] { return live.peer.SendRaw(reset(sid, 2)); }},
        {"code 0", [&] { return live.peer.SendRaw(reset(sid, 0)); }},
        {"code -1", [&] { return live.peer.SendRaw(reset(sid, -1)); }},
        {"code 1 of another session", [&] { return live.peer.SendRaw(reset(sid + 1, 1)); }},
        {"code 1 from another address", [&] { return live.peer.SendRawFrom(reset(sid, 1)); }},
        {"code 1 in a datagram of 35 bytes", [&] { return live.peer.SendRaw(Cut(reset(sid, 1), 35)); }},
        {"code 1 without magic",
         [&] {
             auto r = reset(sid, 1);
             r[0] = 0;
             return live.peer.SendRaw(r);
         }},
    };
    for (const Ignored& i : ignored) ASSERT_TRUE(i.send()) << i.name;
    // Still established and working: a message goes through.
    std::vector<char> one = {'x'};
    EXPECT_EQ(CRudpSession::ESUCCESS, live.s.SendData(one.data(), 1));
    EXPECT_TRUE(live.peer.ExpectNone(PACK_CLOSE, 300ms));
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
    EXPECT_EQ(0, live.events.Closed());

    ASSERT_TRUE(live.peer.Reset(1, sid));
    const Clock::time_point reset1 = Clock::now();
    ASSERT_TRUE(live.events.WaitClosed(1, 2000ms));
    ASSERT_TRUE(WaitWorkerEnded(live.s, 2000ms));
    EXPECT_LT(SecondsBetween(reset1, Clock::now()), 1.5);
    EXPECT_EQ(SESSION_IDLE, CSessionTestProbe::State(live.s));
    EXPECT_EQ(-1, CSessionTestProbe::Channel(live.s).m_sock.load());
    EXPECT_FALSE(FdIsOpen(live.sock)) << "the session's own socket stayed open";
    EXPECT_EQ(-1, CSessionTestProbe::SessionId(live.s).load());
    EXPECT_EQ(-1, CSessionTestProbe::Token(live.s).load());
    EXPECT_TRUE(live.peer.ExpectNone(kAnyKind, 300ms));
    EXPECT_EQ(1, live.events.Closed());
    EXPECT_EQ(0u, live.peer.Count(PACK_CLOSE));
    EXPECT_EQ(0u, live.peer.Count(PACK_RESET));
    EXPECT_EQ(CRudpSession::ESTATE, live.s.SendData(one.data(), 1));
    EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
    EXPECT_EQ(1, live.events.Closed());
}

// --- strangers ---

// Without a receive filter only the peer speaks to the session; with one, the filter
// sees the stranger and decides.
TEST(EstablishedStrangers, DatagramsFromOtherAddressesNeedAReceiveFilter) {
    // Outlives the session: the filter runs until its worker ends.
    struct Seen {
        std::mutex mu;
        std::vector<uint16_t> ports;
    } seen;
    LiveSession live(AcceptOnly(0x5151));
    ASSERT_TRUE(live.Connect());
    const int32_t sid = live.sessionId;
    auto data = [&](uint32_t msgId, const std::vector<char>& bytes) {
        return CraftPacket(live.peer.NextSerial(), sid, [&](CRudpPackBuilder& b) {
            return b.BuildData(msgId, 0, 1, static_cast<uint32_t>(bytes.size()), bytes.data());
        });
    };
    const std::vector<char> first = Pattern(200, 21);
    ASSERT_TRUE(live.peer.SendRawFrom(data(0x61, first)));
    ASSERT_TRUE(live.peer.SendRawFrom(
        CraftPacket(live.peer.NextSerial(), sid, [](CRudpPackBuilder& b) { return b.BuildClose(); })));
    ASSERT_TRUE(live.peer.SendRawFrom(
        CraftPacket(live.peer.NextSerial(), sid, [](CRudpPackBuilder& b) { return b.BuildReset(1); })));
    EXPECT_TRUE(live.peer.ExpectNone(kAnyKind, 500ms));
    EXPECT_EQ(0u, live.events.DataCount());
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));

    auto filter = [](CRudpSession::_enEventType, void* d, int, void* user) -> int {
        auto* rec = static_cast<CRudpSession::_stRecvFilter*>(d);
        auto* s = static_cast<Seen*>(user);
        const auto* from = reinterpret_cast<const sockaddr_in*>(rec->from);
        std::lock_guard<std::mutex> lock(s->mu);
        s->ports.push_back(ntohs(from->sin_port));
        return 0;
    };
    ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(CRudpSession::EVENT_RECVFILTER, filter, &seen));
    const std::vector<char> second = Pattern(300, 22);
    ASSERT_TRUE(live.peer.SendRawFrom(data(0x62, second)));
    auto got = live.events.WaitData(2000ms);
    ASSERT_TRUE(got.has_value()) << "the filter let the stranger's message through, the session did not take it";
    EXPECT_TRUE(SameBytes(second, *got));
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_FALSE(seen.ports.empty());
    EXPECT_EQ(live.peer.StrangerPort(), seen.ports.back());
}

// --- a lossy path ---

// One datagram in ten lost each way; every message still arrives once and intact, in
// both directions, within a bound. Set RUDP_TEST_SEED to replay a failed run.
TEST(EstablishedLoss, TenPercentEachWayStillDeliversEverything) {
    uint32_t seed = 0;
    if (const char* env = std::getenv("RUDP_TEST_SEED")) seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 0));
    const ServerBehaviour b = QuickServer();
    LiveSession live(b);
    ASSERT_TRUE(live.Connect());
    const uint32_t seedIn = live.peer.SetRandomLoss(Direction::kIn, 0.1, seed);
    const uint32_t seedOut = live.peer.SetRandomLoss(Direction::kOut, 0.1, seedIn + 1);
    SCOPED_TRACE("loss seeds in " + std::to_string(seedIn) + " out " + std::to_string(seedOut) +
                 " (RUDP_TEST_SEED=" + std::to_string(seedIn) + " replays)");

    const size_t lengths[] = {1, 1320, 1321, 7000, 100000, 40000};
    std::vector<std::vector<char>> ups, downs;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        ups.push_back(Pattern(lengths[i], 100 + static_cast<unsigned>(i)));
        downs.push_back(Pattern(lengths[i], 200 + static_cast<unsigned>(i)));
    }
    const Clock::time_point start = Clock::now();
    // The peer's messages one after the other, while the library sends its own.
    auto downDone = std::async(std::launch::async, [&] {
        for (const auto& d : downs) {
            const uint32_t id = live.peer.SendMessage(d);
            if (!live.peer.WaitMessageAcked(id, 15000ms)) return false;
        }
        return true;
    });
    for (size_t i = 0; i < ups.size(); ++i) {
        std::vector<char> m = ups[i];
        ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SendData(m.data(), static_cast<unsigned int>(m.size())))
            << "message " << i;
    }
    ASSERT_EQ(std::future_status::ready, downDone.wait_for(30s));
    EXPECT_TRUE(downDone.get()) << "a message of the peer stayed unacknowledged";
    for (size_t i = 0; i < ups.size(); ++i) {
        auto there = live.peer.WaitMessage(2000ms);
        ASSERT_TRUE(there.has_value()) << "message " << i;
        EXPECT_TRUE(SameBytes(ups[i], *there)) << "message " << i;
    }
    for (size_t i = 0; i < downs.size(); ++i) {
        auto got = live.events.WaitData(2000ms);
        ASSERT_TRUE(got.has_value()) << "message " << i;
        EXPECT_TRUE(SameBytes(downs[i], *got)) << "message " << i;
    }
    EXPECT_LT(SecondsBetween(start, Clock::now()), 30.0);
    live.peer.ClearFaults();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(downs.size(), live.events.DataCount());
    EXPECT_EQ(ups.size(), live.peer.MessagesDelivered());
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
}

// --- SendData from inside an event procedure ---

namespace {

// An event procedure that, on its first call, sends one message on `target` and keeps
// the result. For EVENT_SENDTIMEOUT it leaves goOn at 0, so the outer call gives up.
struct SendFromProcedure {
    CSession* target = nullptr;
    std::vector<char> message = Pattern(37, 99);
    std::atomic<bool> called{false};
    std::atomic<int> result{-1};
    std::atomic<bool> returned{false};
    static int Proc(_enEventType, void*, int, void* user) {
        auto* self = static_cast<SendFromProcedure*>(user);
        if (self->called.exchange(true)) return 0;
        self->result = self->target->SendData(self->message.data(), static_cast<unsigned int>(self->message.size()));
        self->returned = true;
        return 0;
    }
    bool WaitReturned(Ms timeout) const { return WaitTrue([&] { return returned.load(); }, timeout); }
};

bool CarriesPayload(const TestPeer& peer, const std::vector<char>& payload) {
    for (const PeerPacket& p : peer.Received())
        if (p.kind == PACK_DATA && p.payload == payload) return true;
    return false;
}

}  // namespace

// Each procedure calls SendData of its own session: refused at once with ESTATE and
// nothing sent, on the worker and on the thread in SendData alike; the session goes on.
TEST(EstablishedProcedures, SendDataOfTheOwnSessionIsRefused) {
    enum Trigger { kOuterSend, kOuterSendUnanswered, kPeerMessage };
    struct Case {
        const char* name;
        _enEventType kind;
        Trigger trigger;
    };
    const Case cases[] = {
        {"EVENT_RESERVE, on the thread in SendData", CRudpSession::EVENT_RESERVE, kOuterSend},
        {"EVENT_SENDTIMEOUT, on the thread in SendData", CRudpSession::EVENT_SENDTIMEOUT, kOuterSendUnanswered},
        {"EVENT_SENDFILTER, on the worker in its resend pass", CRudpSession::EVENT_SENDFILTER, kOuterSend},
        {"EVENT_DATA, on the worker", CRudpSession::EVENT_DATA, kPeerMessage},
        {"EVENT_RECVFILTER, on the worker", CRudpSession::EVENT_RECVFILTER, kPeerMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerBehaviour b = c.trigger == kOuterSendUnanswered ? AcceptOnly() : ServerBehaviour::WellBehaved();
        b.resendMs = 100;
        b.ackPaceMs = 100;
        SendFromProcedure proc;  // declared first: it outlives the session that calls it
        LiveSession live(b);
        ASSERT_TRUE(live.Connect());
        proc.target = &live.s;
        live.s.SetEventProc(c.kind, &SendFromProcedure::Proc, &proc);

        std::vector<char> outer = Pattern(100, 7);
        if (c.trigger == kPeerMessage) {
            live.peer.SendMessage(Pattern(10, 8));
        } else {
            if (c.trigger == kOuterSendUnanswered) live.s.SessionSendTimeOut(0);
            const _enErrorCode want = c.trigger == kOuterSendUnanswered ? CRudpSession::ETIMEOUT : CRudpSession::ESUCCESS;
            EXPECT_EQ(want, live.s.SendData(outer.data(), static_cast<unsigned int>(outer.size())));
        }
        ASSERT_TRUE(proc.WaitReturned(3000ms)) << "SendData did not return inside the procedure";
        EXPECT_EQ(CRudpSession::ESTATE, proc.result.load());
        EXPECT_FALSE(CarriesPayload(live.peer, proc.message)) << live.peer.DescribeLog();

        // Still established and working.
        live.s.SetEventProc(c.kind, nullptr, nullptr);
        if (c.kind == CRudpSession::EVENT_DATA) live.events.Install(live.s);
        if (c.trigger == kOuterSendUnanswered) continue;  // the peer acknowledges nothing
        std::vector<char> after = Pattern(50, 9);
        EXPECT_EQ(CRudpSession::ESUCCESS, live.s.SendData(after.data(), static_cast<unsigned int>(after.size())));
        EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
    }
}

// Every event procedure of a session, on whichever thread it runs, sees no lock of the
// library held by that thread: a message each way with lost and repeated fragments (so
// resends run the send filter), a send time-out, and the peer's close.
TEST(EstablishedProcedures, NoProcedureRunsUnderALibraryLock) {
    struct Watch {
        std::atomic<int> calls{0};
        std::atomic<int> underLock{0};
        std::atomic<int> kinds{0};  // bit per event kind seen
        static int Proc(_enEventType kind, void* data, int, void* user) {
            auto* w = static_cast<Watch*>(user);
            ++w->calls;
            w->kinds |= 1 << kind;
            if (LocksHeldByThread() != 0) ++w->underLock;
            if (kind == CRudpSession::EVENT_SENDTIMEOUT) static_cast<CRudpSession::_stSendTimeout*>(data)->goOn = 1;
            return 0;
        }
    };
    Watch watch;  // declared first: it outlives the session that calls it
    ServerBehaviour b = QuickServer();
    LiveSession live(b);
    for (int k = 0; k < 7; ++k) {
        if (k == CRudpSession::EVENT_DATA || k == CRudpSession::EVENT_CLOSED) continue;  // the recorder's
        live.s.SetEventProc(static_cast<_enEventType>(k), &Watch::Proc, &watch);
    }
    live.peer.AddFault({Direction::kIn, PACK_DATA, 1, FaultAction::kDrop, 1, 1, 1000});
    live.peer.AddFault({Direction::kIn, PACK_DATA, 2, FaultAction::kRepeat, 2, 1, 1000});
    live.peer.AddFault({Direction::kIn, PACK_ACK, 0, FaultAction::kDrop, 1, 1, 1000});
    ASSERT_TRUE(live.Connect());
    live.s.SessionSendTimeOut(0);  // EVENT_SENDTIMEOUT on the thread in SendData, every ms
    const std::vector<char> out = Pattern(4 * 1320, 3);
    EXPECT_EQ(CRudpSession::ESUCCESS, live.s.SendData(const_cast<char*>(out.data()), static_cast<unsigned>(out.size())));
    const std::vector<char> in = Pattern(3000, 4);
    live.peer.SendMessage(in);
    auto got = live.events.WaitData(3000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(SameBytes(in, *got));
    ASSERT_TRUE(live.peer.SendClose());
    ASSERT_TRUE(live.peer.Reset(1, live.sessionId));
    EXPECT_TRUE(live.events.WaitClosed(1, 3000ms));
    const int seen = watch.kinds.load();
    for (int k : {CRudpSession::EVENT_SENDTIMEOUT, CRudpSession::EVENT_SENDFILTER, CRudpSession::EVENT_RESERVE,
                  CRudpSession::EVENT_RECVFILTER, CRudpSession::EVENT_CONNECT}) {
        EXPECT_NE(0, seen & (1 << k)) << "event " << k << " never ran";
    }
    EXPECT_GT(live.peer.Count(PACK_DATA), 4u) << "no resend ran the send filter";
    EXPECT_EQ(0, watch.underLock.load()) << "of " << watch.calls.load() << " procedure calls";
}

// A procedure of session A may send on session B; B's own procedures called meanwhile on
// the same thread are still inside A's procedure, so SendData of A from them is refused.
TEST(EstablishedProcedures, SendDataOfAnotherSessionWorksFromInsideAProcedure) {
    const ServerBehaviour b = QuickServer();
    // The procedures' contexts are declared first: they outlive the sessions that call
    // them (B's EVENT_RESERVE also runs for the PACK_CLOSE of its closing destructor).
    SendFromProcedure onData;     // A's EVENT_DATA, on A's worker: sends on B
    SendFromProcedure onReserve;  // B's EVENT_RESERVE, on A's worker inside that call: sends on A
    LiveSession a(b);
    LiveSession other(b);
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(other.Connect());
    onData.target = &other.s;
    onReserve.target = &a.s;
    a.s.SetEventProc(CRudpSession::EVENT_DATA, &SendFromProcedure::Proc, &onData);
    other.s.SetEventProc(CRudpSession::EVENT_RESERVE, &SendFromProcedure::Proc, &onReserve);

    a.peer.SendMessage(Pattern(10, 3));
    ASSERT_TRUE(onData.WaitReturned(5000ms));
    EXPECT_EQ(CRudpSession::ESUCCESS, onData.result.load());
    auto got = other.peer.WaitMessage(2000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(onData.message, *got);
    ASSERT_TRUE(onReserve.returned.load());
    EXPECT_EQ(CRudpSession::ESTATE, onReserve.result.load());
    EXPECT_FALSE(CarriesPayload(a.peer, onReserve.message));

    // Outside every procedure, SendData of A works again from this thread.
    a.s.SetEventProc(CRudpSession::EVENT_DATA, nullptr, nullptr);
    std::vector<char> after = Pattern(20, 4);
    EXPECT_EQ(CRudpSession::ESUCCESS, a.s.SendData(after.data(), static_cast<unsigned int>(after.size())));
}

namespace {

// The threads a procedure ran on.
struct ProcThreads {
    std::mutex mu;
    std::set<std::thread::id> threads;
    static int Proc(CRudpSession::_enEventType, void*, int, void* user) {
        ProcThreads* t = static_cast<ProcThreads*>(user);
        std::lock_guard<std::mutex> lock(t->mu);
        t->threads.insert(std::this_thread::get_id());
        return 0;
    }
    bool Saw(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mu);
        return threads.count(id) != 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu);
        return threads.size();
    }
};

}  // namespace

// The caller sends a message's first burst itself only where nothing of the
// application's must run on the worker for it: the send filter sees every datagram on
// the worker, the first burst included, and so does a headroom procedure for a posted
// message (SendData's caller builds its own fragments, and so raises it itself).
TEST(CallerBurst, ProceduresRunOnTheThreadsTheHeaderGives) {
    enum class Call { kSendData, kPostData };
    const struct {
        const char* name;
        Call call;
        CRudpSession::_enEventType kind;
        bool onCaller;
    } rows[] = {
        {"SendData, send filter", Call::kSendData, CRudpSession::EVENT_SENDFILTER, false},
        {"PostData, send filter", Call::kPostData, CRudpSession::EVENT_SENDFILTER, false},
        {"PostData, headroom", Call::kPostData, CRudpSession::EVENT_RESERVE, false},
        {"SendData, headroom", Call::kSendData, CRudpSession::EVENT_RESERVE, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LiveSession live(QuickServer());
        ASSERT_TRUE(live.Connect());
        ProcThreads seen;
        ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(row.kind, &ProcThreads::Proc, &seen));
        for (unsigned i = 0; i < 5; ++i) {
            std::vector<char> message = Pattern(64 + i * kMaxFragment, i);
            if (row.call == Call::kSendData) {
                ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SendData(message.data(), static_cast<unsigned int>(message.size())));
            } else {
                ASSERT_EQ(CRudpSession::ESUCCESS, live.s.PostData(message.data(), static_cast<unsigned int>(message.size())));
                ASSERT_EQ(CRudpSession::ESUCCESS, live.s.Flush(3000));
            }
            const std::optional<std::vector<char>> got = live.peer.WaitMessage(2000ms);
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(SameBytes(message, *got));
        }
        ASSERT_GE(seen.Count(), 1u) << "the procedure ran";
        EXPECT_EQ(row.onCaller, seen.Saw(std::this_thread::get_id()));
        ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(row.kind, nullptr, nullptr));
    }
}
