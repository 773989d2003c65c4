// The send window and the pass that sends within it, without sockets: a task of
// fragment buffers and a recorder in place of the channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/send_task.h"

namespace {

constexpr uint32_t kInterval = 500;

// A task whose slots hold 48-byte buffers; the index of each slot in its first byte
// pair, so a recorded run tells which fragments it carried.
// The session's window starts from window fragments.
struct Pass {
    explicit Pass(uint32_t count, int32_t packetLen = 48, uint32_t window = kInitialWindow) : task(count, 1), cc(window) {
        for (uint32_t i = 0; i < count; ++i) {
            char* buf = static_cast<char*>(calloc(static_cast<size_t>(packetLen), 1));
            buf[0] = static_cast<char>(i & 0xFF);
            buf[1] = static_cast<char>(i >> 8);
            task.SetSlot(i, packetLen, buf, buf);
        }
    }
    // One pass at now; the indices sent, in order, and the runs they came in.
    std::vector<uint32_t> Run(uint32_t now, uint32_t* due = nullptr, std::vector<uint32_t>* runs = nullptr) {
        return RunWith(nullptr, now, due, runs);
    }
    // The same pass with the loss rule; its clock in microseconds is now * 1000.
    std::vector<uint32_t> RunLoss(const LossRule& rule, uint32_t now, uint32_t* due = nullptr) {
        LossRule r = rule;
        r.nowUs = static_cast<uint64_t>(now) * 1000 + 1;
        return RunWith(&r, now, due, nullptr);
    }
    std::vector<uint32_t> RunWith(const LossRule* rule, uint32_t now, uint32_t* due, std::vector<uint32_t>* runs) {
        std::vector<uint32_t> sent;
        const auto record = [&](const OutPack* packs, uint32_t n) {
            if (runs != nullptr) runs->push_back(n);
            for (uint32_t i = 0; i < n; ++i) {
                const unsigned char* b = reinterpret_cast<const unsigned char*>(packs[i].bufferStart);
                sent.push_back(b[0] | (static_cast<uint32_t>(b[1]) << 8));
            }
        };
        const uint32_t d =
            rule == nullptr ? task.SendDue(now, kInterval, cc, record) : task.SendDue(now, kInterval, *rule, cc, record);
        if (due != nullptr) *due = d;
        return sent;
    }
    void Ack(uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) task.MarkAck(i, cc);
    }
    CSendTask task;
    CCongestion cc;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(SendWindow, AFreshSessionSendsItsInitialWindowAtOnce) {
    struct Case {
        const char* name;
        uint32_t fragments;
        uint32_t firstBurst;
    };
    const Case cases[] = {
        {"one fragment", 1, 1},
        {"exactly the initial window", kInitialWindow, kInitialWindow},
        {"a 64 KB message", 50, std::min<uint32_t>(50, kInitialWindow)},
        {"a 1 MB message", 795, kInitialWindow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pass p(c.fragments);
        std::vector<uint32_t> runs;
        uint32_t due = 0;
        EXPECT_EQ(Range(0, c.firstBurst), p.Run(1000, &due, &runs));
        EXPECT_EQ(std::vector<uint32_t>{c.firstBurst}, runs);
        EXPECT_EQ(kInterval + 1, due);
        // Nothing more leaves before an acknowledgement or the resend interval.
        EXPECT_TRUE(p.Run(1000 + kInterval).empty());
        for (uint32_t i = 0; i < c.fragments; ++i) {
            EXPECT_EQ(i < c.firstBurst ? 1u : 0u, p.task.m_slots[i].sends);
            if (i < c.firstBurst) {
                EXPECT_EQ(1000u, p.task.m_slots[i].lastSent);  // one clock reading per pass
            }
        }
    }
}

// A run handed over is what one segmented send carries: up to 64 datagrams and 65,507
// bytes, so full fragments leave 47 to a call and the first burst in 6 calls.
// A run is consecutive fragments, at most 64, whatever their length: cutting it by the
// socket's limits of a segmented send is the channel's business (batch_send_test).
TEST(SendWindow, RunsHoldUpToSixtyFourConsecutiveFragments) {
    const int32_t lengths[] = {kDataHeaderLen + kMaxFragment, 48, 1024};
    for (int32_t packetLen : lengths) {
        SCOPED_TRACE(packetLen);
        Pass p(256, packetLen, 256);
        std::vector<uint32_t> runs;
        EXPECT_EQ(Range(0, 256), p.Run(0, nullptr, &runs));
        EXPECT_EQ(std::vector<uint32_t>(256 / 64, 64), runs);
    }
}

TEST(SendWindow, AcknowledgementsOpenItAndFreeTheirPlaces) {
    Pass p(3000);
    ASSERT_EQ(kInitialWindow, p.Run(0).size());
    // Slow start: five acknowledged, five places free and the window five wider.
    p.Ack(0, 5);
    EXPECT_EQ(kInitialWindow + 5, p.cc.Window());
    EXPECT_EQ(Range(kInitialWindow, kInitialWindow + 10), p.Run(1));
    // An acknowledgement repeated, or of a fragment never sent, opens nothing.
    p.Ack(0, 5);
    p.task.MarkAck(2999, p.cc);
    EXPECT_EQ(kInitialWindow + 5, p.cc.Window());
    EXPECT_TRUE(p.Run(2).empty());
    // Every flight acknowledged at once: the window doubles per flight and stops at the largest.
    p.Ack(0, kInitialWindow + 10);
    std::vector<uint32_t> flight = p.Run(3);
    EXPECT_EQ(2 * (kInitialWindow + 5), flight.size());
    for (uint32_t now = 4; now < 2004 && !flight.empty(); ++now) {
        for (uint32_t i : flight) p.task.MarkAck(i, p.cc);
        flight = p.Run(now);
    }
    EXPECT_EQ(kWindowMax, p.cc.Window());
    EXPECT_TRUE(p.task.Complete());
}

// The window belongs to the session: the next message starts where the last one left it,
// and only an idle period longer than the resend timer takes it back to the initial window.
TEST(SendWindow, TheNextMessageGoesOnWithTheWindowUnlessTheSessionWasIdle) {
    struct Case {
        const char* name;
        uint32_t gapMs;  // from the last acknowledgement of the first message to the second
        uint32_t firstFlight;
    };
    const Case cases[] = {
        {"sent at once", 0, 2 * kInitialWindow},
        {"within the resend interval", kInterval, 2 * kInitialWindow},
        {"idle longer than the interval", kInterval + 1, kInitialWindow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCongestion cc;
        std::vector<uint32_t> sent;
        const auto record = [&](const OutPack*, uint32_t n) { sent.push_back(n); };
        LossRule rule;
        CSendTask first(kInitialWindow, 1);
        for (uint32_t i = 0; i < kInitialWindow; ++i) first.SetSlot(i, 48, nullptr, nullptr);
        rule.nowUs = 1000000;
        first.SendDue(1000, kInterval, rule, cc, record);
        for (uint32_t i = 0; i < kInitialWindow; ++i) first.MarkAck(i, cc);
        ASSERT_TRUE(first.Complete());
        EXPECT_EQ(2 * kInitialWindow, cc.Window());
        CSendTask second(300, 2);
        for (uint32_t i = 0; i < 300; ++i) second.SetSlot(i, 48, nullptr, nullptr);
        sent.clear();
        rule.nowUs = 1000000 + uint64_t(c.gapMs) * 1000;
        second.SendDue(1000 + c.gapMs, kInterval, rule, cc, record);
        EXPECT_EQ(c.firstFlight, second.m_passNew);
    }
}

// NewReno in fragments: slow start up to the threshold, then one more per window's worth;
// a loss halves the window once per episode (the losses of fragments sent before the
// reduction are the same episode), a timer running out takes it to the smallest.
TEST(Congestion, GrowthAndOneReductionPerLossEpisode) {
    CCongestion cc;
    // Every acknowledgement here follows a sending that filled the window.
    const auto filled = [](CCongestion& c) { c.Sent(1, 1000, 0, c.Window()); };
    const auto ackAll = [&](CCongestion& c, const std::vector<uint64_t>& numbers) {
        for (uint64_t n : numbers) {
            filled(c);
            c.Acked(n);
        }
    };
    const auto flightOf = [](CCongestion& c, uint32_t n) {
        std::vector<uint64_t> f;
        for (uint32_t i = 0; i < n; ++i) f.push_back(c.NextSendNumber());
        return f;
    };
    ackAll(cc, flightOf(cc, kInitialWindow));
    EXPECT_EQ(2 * kInitialWindow, cc.Window()) << "slow start doubles per round trip";
    ackAll(cc, flightOf(cc, 2 * kInitialWindow));
    EXPECT_EQ(4 * kInitialWindow, cc.Window());
    EXPECT_TRUE(cc.InSlowStart());
    // A full flight in flight, three of it lost: one halving.
    const uint32_t w = cc.Window();
    std::vector<uint64_t> flight = flightOf(cc, w);
    EXPECT_TRUE(cc.Lost(flight[3]));
    EXPECT_EQ(w / 2, cc.Window());
    EXPECT_EQ(w / 2, cc.Threshold());
    EXPECT_FALSE(cc.Lost(flight[7]));
    EXPECT_FALSE(cc.Lost(flight[w - 1]));
    EXPECT_EQ(w / 2, cc.Window()) << "the same episode reduced once";
    // Acknowledgements of the episode's own fragments open nothing.
    ackAll(cc, flight);
    EXPECT_EQ(w / 2, cc.Window());
    // Congestion avoidance after it: one more per window acknowledged.
    flight = flightOf(cc, w / 2);
    ackAll(cc, std::vector<uint64_t>(flight.begin(), flight.end() - 1));
    EXPECT_EQ(w / 2, cc.Window());
    ackAll(cc, {flight.back()});
    EXPECT_EQ(w / 2 + 1, cc.Window());
    EXPECT_FALSE(cc.InSlowStart());
    // A loss of a fragment sent after the reduction is a new episode, never below the smallest.
    EXPECT_TRUE(cc.Lost(cc.NextSendNumber()));
    EXPECT_EQ(std::max((w / 2 + 1) / 2, kWindowMin), cc.Window());
    EXPECT_TRUE(cc.Lost(cc.NextSendNumber()));
    EXPECT_EQ(kWindowMin, cc.Window());
    // The timer running out in an episode: down to the floor (of a fresh session, the
    // first window), the threshold kept.
    CCongestion timed(400);
    const uint64_t sent = timed.NextSendNumber();
    EXPECT_TRUE(timed.Lost(sent));
    EXPECT_TRUE(timed.TimedOut(sent));
    EXPECT_EQ(kInitialWindow, timed.Floor());
    EXPECT_EQ(kInitialWindow, timed.Window());
    EXPECT_EQ(200u, timed.Threshold());
    EXPECT_FALSE(timed.TimedOut(sent)) << "every fragment of a flight falls due: one reduction";
    // Slow start again up to the threshold.
    ackAll(timed, flightOf(timed, 200));
    EXPECT_EQ(200u, timed.Window());
    // A sender that keeps less than half the window in flight does not widen it.
    CCongestion idle(200);
    idle.Sent(1, 1000, 0, 99);
    for (uint32_t i = 0; i < 300; ++i) idle.Acked(idle.NextSendNumber());
    EXPECT_EQ(200u, idle.Window());
    idle.Sent(1, 1000, 0, 100);
    idle.Acked(idle.NextSendNumber());
    EXPECT_EQ(201u, idle.Window());
    CCongestion wide(kWindowMax);
    wide.Sent(1, 1000, 0, kWindowMax);
    wide.Acked(wide.NextSendNumber());
    EXPECT_EQ(kWindowMax, wide.Window());
}

// The floor a reduction leaves: the first window until that many times its size were
// acknowledged without a stalled flight, then the smallest; a stall raises floor and
// window to the first window again. A session started from a smaller first window
// (prompt acknowledgements agreed) keeps its own sizes.
TEST(Congestion, TheFloorComesDownOnceAcknowledgementsComeByThemselvesAndGoesBackOnAStall) {
    CCongestion cc;
    const auto ack = [](CCongestion& c, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            c.Sent(1, 1000, 0, c.Window());
            c.Acked(c.NextSendNumber());
        }
    };
    EXPECT_EQ(kInitialWindow, cc.Floor());
    ack(cc, kFloorProofWindows * kInitialWindow - 1);
    EXPECT_EQ(kInitialWindow, cc.Floor());
    ack(cc, 1);
    EXPECT_EQ(kWindowMin, cc.Floor());
    // Reductions go down to it.
    for (int i = 0; i < 12; ++i) cc.Lost(cc.NextSendNumber());
    EXPECT_EQ(kWindowMin, cc.Window());
    // A stall: back up, and the proof starts again.
    cc.Stalled();
    EXPECT_EQ(kInitialWindow, cc.Floor());
    EXPECT_EQ(kInitialWindow, cc.Window());
    EXPECT_GE(cc.Threshold(), kInitialWindow) << "no slow start below the floor";
    cc.Lost(cc.NextSendNumber());
    EXPECT_EQ(kInitialWindow, cc.Window());
    ack(cc, kFloorProofWindows * kInitialWindow);
    EXPECT_EQ(kWindowMin, cc.Floor());
    // Sizes of the owner's: a first window of 10 and a smallest of 2.
    CCongestion small(10, 2);
    EXPECT_EQ(10u, small.Window());
    EXPECT_EQ(10u, small.Floor());
    ack(small, kFloorProofWindows * 10);
    EXPECT_EQ(2u, small.Floor());
    for (int i = 0; i < 12; ++i) small.Lost(small.NextSendNumber());
    EXPECT_EQ(2u, small.Window());
    // A large first window keeps the floor at kInitialWindow.
    CCongestion large(400);
    EXPECT_EQ(kInitialWindow, large.Floor());
}

// Resends on the interval go out whatever the window says (the interval is the peer's to
// rely on), count in the flight, and, once a round trip is measured, take the window to
// the smallest once (before it, the fixed interval is no sign of congestion).
TEST(SendWindow, ResendsAreInsideTheWindow) {
    LossRule measured;
    measured.rttUs = 100;  // a timer of the interval all the same; detection off
    for (const uint32_t base : {0u, 0xFFFFFF00u}) {
        SCOPED_TRACE("tick count from " + std::to_string(base));
        Pass unmeasured(200);
        ASSERT_EQ(kInitialWindow, unmeasured.Run(base).size());
        EXPECT_EQ(Range(0, kInitialWindow), unmeasured.Run(base + kInterval + 1));
        EXPECT_EQ(kInitialWindow, unmeasured.cc.Window());
        Pass p(2000);
        const auto run = [&](uint32_t now, uint32_t* due = nullptr) {
            LossRule r = measured;
            r.nowUs = uint64_t(now - base) * 1000 + 1000000;
            return p.RunWith(&r, now, due, nullptr);
        };
        ASSERT_EQ(kInitialWindow, run(base).size());
        p.Ack(0, kInitialWindow - 8);  // the last 8 of the flight are lost
        const uint32_t opened = p.cc.Window();
        EXPECT_EQ(2 * kInitialWindow - 8, opened);
        uint32_t due = 0;
        // Until more than the interval has passed only new fragments go out: 8 in flight.
        const std::vector<uint32_t> fresh = run(base + kInterval, &due);
        EXPECT_EQ(opened - 8, fresh.size());
        EXPECT_EQ(kInitialWindow, fresh.front());
        EXPECT_EQ(1u, due);
        // Then the lost ones go out again, once, though the window is full, and it drops
        // to its floor (a fresh session's: the first window).
        const std::vector<uint32_t> resent = run(base + kInterval + 1);
        EXPECT_EQ(Range(kInitialWindow - 8, kInitialWindow), resent);
        EXPECT_EQ(kInitialWindow, p.cc.Floor());
        EXPECT_EQ(p.cc.Floor(), p.cc.Window());
        EXPECT_EQ(std::max(opened / 2, p.cc.Floor()), p.cc.Threshold());
        // The fragments of the second flight fall due a moment later: the same episode,
        // no second reduction of the threshold; nothing new fits.
        EXPECT_EQ(opened - 8, run(base + 2 * kInterval + 1).size());
        EXPECT_EQ(std::max(opened / 2, p.cc.Floor()), p.cc.Threshold());
        EXPECT_EQ(opened, p.task.m_inFlight) << "resends stay in the flight";
    }
}

TEST(SendWindow, DueTimeIsTheEarliestWaitingResend) {
    Pass p(3);
    ASSERT_EQ(Range(0, 3), p.Run(100));
    p.Ack(0, 1);
    uint32_t due = 0;
    EXPECT_TRUE(p.Run(350, &due).empty());
    EXPECT_EQ(kInterval - 250 + 1, due);
    p.Ack(1, 3);
    EXPECT_TRUE(p.Run(360, &due).empty());
    EXPECT_EQ(kNoResendDue, due);
}

LossRule Detecting(uint32_t rttUs) {
    LossRule r;
    r.on = true;
    r.rttUs = rttUs;
    return r;
}

// The first flight of a session leaves before any round trip is measured (unpaced).
constexpr uint32_t kFlight = 256;
std::vector<uint32_t> FirstFlight(Pass& p, uint32_t now) { return p.RunLoss(Detecting(0), now); }

// Fragment 10 of a burst is lost; the acknowledgements of the fragments sent after it
// show that once kLossAllowance of them are in, and it goes out again at once.
TEST(LossDetection, FragmentPassedByTheAllowanceIsSentAgainBeforeItsInterval) {
    struct Case {
        const char* name;
        LossRule rule;
        uint32_t ackedAfter;  // fragments 11.. acknowledged
        uint32_t at;          // ms after the burst
        bool resent;
    };
    const Case cases[] = {
        {"the allowance reached", Detecting(2000), kLossAllowance, 3, true},
        {"one short of the allowance", Detecting(2000), kLossAllowance - 1, 3, false},
        {"within a round trip of its sending", Detecting(5000), kLossAllowance, 3, false},
        {"no round trip measured yet", Detecting(0), kLossAllowance, 3, false},
        {"detection off", LossRule{}, kLossAllowance + 100, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pass p(1000, 48, kFlight);
        ASSERT_EQ(kFlight, FirstFlight(p, 100).size());
        p.Ack(0, 10);
        p.Ack(11, 11 + c.ackedAfter);
        const std::vector<uint32_t> sent = p.RunLoss(c.rule, 100 + c.at);
        const bool resent = !sent.empty() && sent.front() == 10;
        EXPECT_EQ(c.resent, resent);
        EXPECT_EQ(c.resent ? 1u : 0u, p.task.m_passLossResent);
        EXPECT_EQ(c.resent ? 2u : 1u, p.task.m_slots[10].sends);
        // Nothing else went out again: only new fragments behind it.
        for (size_t i = c.resent ? 1 : 0; i < sent.size(); ++i) EXPECT_GE(sent[i], kFlight);
    }
}

TEST(LossDetection, ResentFragmentWaitsForFragmentsSentAfterTheResend) {
    Pass p(1000, 48, kFlight);
    const LossRule rule = Detecting(1000);
    ASSERT_EQ(kFlight, FirstFlight(p, 0).size());
    p.Ack(0, 10);
    p.Ack(11, kFlight);  // everything of the burst but 10
    std::vector<uint32_t> sent = p.RunLoss(rule, 2);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(10u, sent.front());
    // Later acknowledgements of fragments sent before the resend show nothing new (the
    // pass sends only new fragments, as the pace lets them).
    const std::vector<uint32_t> later = p.RunLoss(rule, 10);
    EXPECT_EQ(later.end(), std::find(later.begin(), later.end(), 10u));
    EXPECT_EQ(2u, p.task.m_slots[10].sends);
    // The fragments sent with and after the resend: once enough of them are in and a
    // round trip has passed since, the lost resend goes out once more.
    for (size_t i = 1; i < sent.size(); ++i) p.task.MarkAck(sent[i], p.cc);
    sent = p.RunLoss(rule, 12);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(10u, sent.front());
    EXPECT_EQ(3u, p.task.m_slots[10].sends);
}

// A message too short to show the allowance: its unacknowledged rest is probed after a
// few round trips without progress (also a message of two fragments); a message of one
// fragment keeps its resend interval exactly.
TEST(LossDetection, SmallMessageIsProbedAndOneFragmentKeepsTheInterval) {
    const LossRule rule = Detecting(100);  // the probe waits its 2 ms floor
    for (const uint32_t count : {2u, 20u, kLossAllowance}) {
        SCOPED_TRACE(count);
        Pass p(count, 48, 64);
        ASSERT_EQ(count, FirstFlight(p, 1000).size());
        p.Ack(1, count);  // all but the first
        uint32_t due = 0;
        EXPECT_TRUE(p.RunLoss(rule, 1001, &due).empty());
        EXPECT_EQ(3u, due) << "the worker wakes for the probe";
        const std::vector<uint32_t> probe = p.RunLoss(rule, 1003);
        ASSERT_FALSE(probe.empty());
        EXPECT_EQ(0u, probe.front());
        EXPECT_EQ(std::min<uint32_t>(count, kProbeAckDue), p.task.m_passProbed);
        EXPECT_EQ(0u, p.task.m_passLossResent);
    }
    Pass one(1);
    ASSERT_EQ(1u, FirstFlight(one, 1000).size());
    uint32_t due = 0;
    EXPECT_TRUE(one.RunLoss(rule, 1003).empty());
    EXPECT_TRUE(one.RunLoss(rule, 1000 + kInterval, &due).empty());
    EXPECT_EQ(1u, due);
    EXPECT_EQ(std::vector<uint32_t>{0}, one.RunLoss(rule, 1000 + kInterval + 1));
}

// The last fragments of a message have too few behind them to show a loss: once no
// acknowledgement has come for a few round trips, they are probed, again after twice the
// wait while nothing new is acknowledged.
TEST(LossDetection, UnacknowledgedTailOfALargeMessageIsProbedWithGrowingGaps) {
    const LossRule rule = Detecting(100);  // the probe waits its 2 ms floor
    Pass p(100, 48, kFlight);
    ASSERT_EQ(100u, FirstFlight(p, 0).size());
    p.Ack(0, 80);
    uint32_t due = 0;
    EXPECT_TRUE(p.RunLoss(rule, 1, &due).empty());
    EXPECT_EQ(3u, due) << "the worker wakes for the probe";
    EXPECT_TRUE(p.RunLoss(rule, 2).empty());
    EXPECT_EQ(Range(80, 100), p.RunLoss(rule, 3));
    EXPECT_EQ(20u, p.task.m_passProbed);
    EXPECT_EQ(kFlight, p.cc.Window()) << "a probe does not narrow the window (a flight of less than half of it does not widen it)";
    // No answer: the next probe 4 ms later, the one after it 8 ms later.
    EXPECT_TRUE(p.RunLoss(rule, 5, &due).empty());
    EXPECT_EQ(3u, due);
    EXPECT_EQ(Range(80, 100), p.RunLoss(rule, 7));
    EXPECT_TRUE(p.RunLoss(rule, 14).empty());
    EXPECT_EQ(Range(80, 100), p.RunLoss(rule, 15));
    // An acknowledgement that marks more starts from the shortest wait again. Fewer than
    // the peer needs to answer for a message it may already hold: filled up with the last
    // acknowledged fragments.
    p.Ack(80, 85);
    EXPECT_TRUE(p.RunLoss(rule, 16).empty());
    std::vector<uint32_t> probe = Range(85, 100);
    for (uint32_t i : Range(80, 85)) probe.push_back(i);
    EXPECT_EQ(probe, p.RunLoss(rule, 18));
    EXPECT_EQ(kProbeAckDue, p.task.m_passProbed);
    EXPECT_EQ(4u, p.task.m_slots[80].sends) << "an acknowledged fragment's bookkeeping stays (sent, 3 probes)";
    // An acknowledgement that marks nothing new does not shorten the gap.
    p.Ack(80, 85);
    EXPECT_TRUE(p.RunLoss(rule, 21).empty());
    EXPECT_EQ(probe, p.RunLoss(rule, 22));
    // After many unanswered probes the gap stops doubling (about 2 s, past the interval,
    // which then decides) instead of shifting past its width.
    p.task.m_probes = 100;
    EXPECT_TRUE(p.RunLoss(rule, 23, &due).empty());
    EXPECT_EQ(22 + kInterval + 1 - 23, due);

    // Smaller messages and detection off: the interval alone.
    struct Case {
        const char* name;
        uint32_t count;
        LossRule rule;
    };
    const Case cases[] = {{"one fragment", 1, rule}, {"detection off", 100, LossRule{}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pass q(c.count, 48, kFlight);
        ASSERT_EQ(c.count, FirstFlight(q, 0).size());
        q.Ack(0, c.count > 20 ? c.count - 20 : 0);
        EXPECT_TRUE(q.RunLoss(c.rule, 1).empty());
        EXPECT_TRUE(q.RunLoss(c.rule, kInterval, &due).empty());
        EXPECT_EQ(1u, due);
    }
}

// --- resends to a peer that acknowledges nothing, and a bound of the bytes ---

// Sending times of fragment 0 over passes run whenever the pass said the next is due.
std::vector<uint32_t> ResendTimes(Pass& p, uint32_t base, size_t sends, uint32_t ackAt = 0) {
    std::vector<uint32_t> at;
    uint32_t now = base;
    bool acked = false;
    for (int guard = 0; guard < 200 && at.size() < sends; ++guard) {
        if (ackAt != 0 && !acked && now - base >= ackAt) {
            p.task.MarkAck(1, p.cc);  // a new fragment acknowledged
            acked = true;
        }
        uint32_t due = 0;
        for (uint32_t i : p.Run(now, &due)) {
            if (i == 0) at.push_back(now);
        }
        if (due == kNoResendDue) break;
        // The acknowledgement comes at its time, between passes.
        if (ackAt != 0 && !acked && now - base < ackAt && now + due - base > ackAt) due = base + ackAt - now;
        now += due;
    }
    return at;
}

TEST(ResendBackoff, OnlyATaskAskedForItBacksOffUpToEightTimesTheInterval) {
    struct Row {
        const char* name;
        bool backoff;
        std::vector<uint32_t> gaps;
    };
    const Row rows[] = {
        {"fixed interval (resendBackoff off)", false, {501, 501, 501, 501, 501, 501}},
        {"backing off (both ends)", true, {501, 1001, 2001, 4001, 4001, 4001}},
    };
    for (const Row& row : rows) {
        for (const uint32_t base : {1000u, 0xFFFFF000u}) {
            SCOPED_TRACE(std::string(row.name) + ", tick count from " + std::to_string(base));
            Pass p(4);
            p.task.m_backoff = row.backoff;
            const std::vector<uint32_t> at = ResendTimes(p, base, row.gaps.size() + 1);
            ASSERT_EQ(row.gaps.size() + 1, at.size());
            for (size_t i = 0; i < row.gaps.size(); ++i) EXPECT_EQ(row.gaps[i], at[i + 1] - at[i]) << "gap " << i;
        }
    }
}

// Karn's rule: only an acknowledgement that is a round-trip sample (of a fragment sent
// once) brings the timer back; one of a fragment sent again cannot tell which copy came.
TEST(ResendBackoff, ASampleBringsTheTimerBack) {
    Pass p(kWindowMin + 3, 48, kWindowMin);
    p.task.m_backoff = true;
    const std::vector<uint32_t> flight = Range(0, kWindowMin);
    ASSERT_EQ(flight, p.Run(1000));
    EXPECT_EQ(flight, p.Run(1501)) << "the timer ran out; it doubles";
    uint32_t due = 0;
    EXPECT_TRUE(p.Run(2001, &due).empty());
    EXPECT_EQ(501u, due);
    // Fragment 1 was sent twice: no sample, the timer stays backed off; its place in the
    // window (one wider: before a sample the interval is no sign of congestion) goes to
    // the next fragments.
    p.Ack(1, 2);
    EXPECT_EQ(Range(kWindowMin, kWindowMin + 2), p.Run(2002, &due));
    EXPECT_EQ(500u, due);
    // Fragment 20 was sent once: a sample, and the flight is due on the interval again.
    p.Ack(kWindowMin, kWindowMin + 1);
    std::vector<uint32_t> flightAgain = Range(0, kWindowMin);
    flightAgain.erase(flightAgain.begin() + 1);
    flightAgain.push_back(kWindowMin + 2);  // and the window's new place
    EXPECT_EQ(flightAgain, p.Run(2003));
    // An acknowledgement of a fragment already marked brings nothing back: sent at 0,
    // 501 and 1502, the interval stays at four times.
    Pass q(4);
    q.task.m_backoff = true;
    q.task.MarkAck(1, q.cc);
    const std::vector<uint32_t> again = ResendTimes(q, 1000, 3);
    ASSERT_EQ(3u, again.size());
    q.task.MarkAck(1, q.cc);
    due = 0;
    EXPECT_TRUE(q.Run(again.back(), &due).empty());
    EXPECT_EQ(2001u, due);
}

// Once sampled, the timer covers the round trip (SRTT + max(4 RTTVAR, SRTT / 2), as the
// core hands it over), never below the interval, at most four intervals, and backed off
// never beyond eight.
TEST(ResendBackoff, OnceSampledTheTimerCoversTheRoundTripWithinItsBounds) {
    struct Row {
        const char* name;
        bool backoff;
        uint64_t rttTimerUs;
        uint32_t doublings;
        uint32_t timerMs;
    };
    const Row rows[] = {
        {"no sample yet: the interval", true, 0, 0, kInterval},
        {"a path shorter than the interval: the interval", true, 30000, 0, kInterval},
        {"a 600 ms path: its round trip", true, 900000, 0, 900},
        {"rounded up to the millisecond", true, 900001, 0, 901},
        {"samples of seconds: four intervals at most", true, 10000000, 0, 4 * kInterval},
        {"backed off from the round trip", true, 900000, 2, 3600},
        {"backed off: eight intervals at most", true, 900000, 3, 8 * kInterval},
        {"backed off from the interval", true, 0, 3, 8 * kInterval},
        {"fixed: the interval whatever was measured", false, 900000, 2, kInterval},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSendTask task(1, 1);
        task.m_backoff = row.backoff;
        task.m_backoffDoublings = row.doublings;
        EXPECT_EQ(row.timerMs, task.ResendInterval(kInterval, row.rttTimerUs));
    }
}

// Reordering the acknowledgements show: a fragment sent once that an earlier
// acknowledgement passed by (one sent after it came back first) shows how far its round
// trip lay above the smallest one; the width decays without new signs.
TEST(Reordering, AnAcknowledgementOutOfSendOrderShowsTheExtent) {
    Pass p(kInitialWindow);
    LossRule rule;
    rule.on = true;
    rule.rttUs = 2000;
    rule.minRttUs = 2000;
    ASSERT_EQ(Range(0, kInitialWindow), p.RunLoss(rule, 1000));  // sent at 1000001 us
    const uint32_t minRtt = 2000;
    p.task.MarkAck(5, p.cc, 1003001, minRtt);
    p.task.MarkAck(3, p.cc, 1003001, minRtt);
    EXPECT_EQ(0u, p.cc.ReorderExtentUs(1003001, 2000)) << "within one acknowledgement the order tells nothing";
    p.task.MarkAck(2, p.cc, 1012001, minRtt);
    EXPECT_EQ(10000u, p.cc.ReorderExtentUs(1012001, 2000)) << "a 12 ms round trip, 10 ms above the smallest";
    p.task.MarkAck(6, p.cc, 1013001, minRtt);
    p.task.MarkAck(4, p.cc, 1014001, minRtt);
    EXPECT_EQ(12000u, p.cc.ReorderExtentUs(1014001, 2000)) << "the widest shown holds";
    p.task.MarkAck(7, p.cc, 1015001, 0);
    p.task.MarkAck(1, p.cc, 1016001, 0);
    EXPECT_EQ(12000u, p.cc.ReorderExtentUs(1016001, 2000)) << "no smallest round trip yet: nothing shown";
    // Halved for every 16 round trips without a sign, at least every 100 ms.
    const uint64_t at = 1014001;
    EXPECT_EQ(12000u, p.cc.ReorderExtentUs(at + 99999, 2000));
    EXPECT_EQ(6000u, p.cc.ReorderExtentUs(at + 100000, 2000));
    EXPECT_EQ(3000u, p.cc.ReorderExtentUs(at + 200000, 2000));
    EXPECT_EQ(6000u, p.cc.ReorderExtentUs(at + 160000, 10000)) << "16 round trips of 10 ms";
    EXPECT_EQ(12000u, p.cc.ReorderExtentUs(at + 159999, 10000));
    EXPECT_EQ(0u, p.cc.ReorderExtentUs(at + 100000000, 2000));
}

// A fragment passed by others is given the extent shown beyond the smoothed round trip
// before it counts as lost, at most half the resend interval.
TEST(Reordering, TheExtentShownKeepsAPassedByFragmentFromBeingTakenForLost) {
    struct Row {
        const char* name;
        uint64_t extentUs;
        uint32_t stillHeldAt;  // ms after the flight left: fragment 0 not yet sent again
        uint32_t resentAt;     // ... and sent again
    };
    const Row rows[] = {
        {"no reordering shown: its round trip and a quarter of the smallest", 0, 2, 3},
        {"10 ms shown", 10000, 11, 12},
        {"seconds shown: half the interval", 10000000, 251, 253},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pass p(200);
        LossRule rule;
        rule.on = true;
        rule.rttUs = 2000;
        rule.minRttUs = 2000;
        if (row.extentUs != 0) p.cc.Reordered(row.extentUs, 1000001);
        ASSERT_EQ(Range(0, kInitialWindow), p.RunLoss(rule, 1000));
        // 1..40 come back at 1002: fragment 0 passed by more than the allowance.
        for (uint32_t i = 1; i <= 40; ++i) p.task.MarkAck(i, p.cc, 1002001, 2000);
        const std::vector<uint32_t> held = p.RunLoss(rule, 1000 + row.stillHeldAt);
        EXPECT_TRUE(std::find(held.begin(), held.end(), 0u) == held.end());
        const std::vector<uint32_t> resent = p.RunLoss(rule, 1000 + row.resentAt);
        ASSERT_FALSE(resent.empty());
        EXPECT_EQ(0u, resent.front());
        EXPECT_EQ(1u, p.task.m_passLossResent);
    }
}

// A resend acknowledged sooner after it left than the smallest round trip was not the
// copy that arrived: the reduction its loss caused is undone, and the reordering shown.
// Acknowledged later, it may have been the copy that arrived: the reduction stays.
TEST(Reordering, ASpuriousResendUndoesTheReductionOfItsEpisode) {
    struct Row {
        const char* name;
        uint32_t ackAfterResendMs;
        bool undone;
    };
    const Row rows[] = {
        {"within the smallest round trip: spurious", 1, true},
        {"after it: the resend may have arrived", 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pass p(400, 48, 200);
        LossRule rule;
        rule.on = true;
        rule.rttUs = 2000;
        rule.minRttUs = 2000;
        LossRule unpaced = rule;  // the flight leaves at once
        unpaced.rttUs = 0;
        ASSERT_EQ(Range(0, 200), p.RunLoss(unpaced, 1000));
        for (uint32_t i = 1; i <= 40; ++i) p.task.MarkAck(i, p.cc, 1002001, 2000);
        const uint32_t grown = p.cc.Window();
        ASSERT_GT(grown / 2, kWindowMin) << "the halving shows";
        const std::vector<uint32_t> sent = p.RunLoss(rule, 1005);
        ASSERT_FALSE(sent.empty());
        ASSERT_EQ(0u, sent.front()) << "fragment 0 taken for lost and sent again";
        const uint32_t reduced = p.cc.Window();
        ASSERT_EQ(grown / 2, reduced);
        const uint64_t ackUs = (1005 + row.ackAfterResendMs) * 1000ull + 1;
        p.task.MarkAck(0, p.cc, ackUs, 2000);
        EXPECT_EQ(row.undone ? grown : reduced, p.cc.Window());
        EXPECT_EQ(row.undone ? kWindowMax : reduced, p.cc.Threshold());
        EXPECT_EQ(row.undone ? ackUs - 1000001 - 2000 : 0u, p.cc.ReorderExtentUs(ackUs, 2000));
        // Once only: a second spurious resend of the episode undoes nothing more.
        EXPECT_FALSE(p.cc.SpuriousResend(0));
    }
}

TEST(SendBudget, APassStopsInOrderAtTheFirstFragmentItCannotAffordAndResumesLater) {
    Pass p(6);
    std::vector<uint32_t> sent;
    const auto record = [&](const OutPack* packs, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) sent.push_back(static_cast<unsigned char>(packs[i].bufferStart[0]));
    };
    LossRule off;
    SendBudget budget;
    budget.bytes = 3 * 50 + 49;  // three fragments of 48 + 2
    budget.perPack = 2;
    p.task.SendDue(100, kInterval, off, p.cc, record, &budget);
    EXPECT_EQ(Range(0, 3), sent);
    EXPECT_TRUE(p.task.m_passHeld);
    EXPECT_EQ(49u, budget.bytes);
    EXPECT_EQ(3u, p.task.m_inFlight) << "only what left is in flight";
    // Resends come first: with room for two, fragments 0 and 1 go again and 2 waits,
    // and nothing after it jumps the queue.
    sent.clear();
    budget.bytes = 100;
    p.task.SendDue(100 + kInterval + 1, kInterval, off, p.cc, record, &budget);
    EXPECT_EQ(Range(0, 2), sent);
    EXPECT_TRUE(p.task.m_passHeld);
    // Without a bound the rest leaves in order.
    sent.clear();
    p.task.SendDue(100 + kInterval + 2, kInterval, off, p.cc, record, nullptr);
    EXPECT_EQ(Range(2, 6), sent);
    EXPECT_FALSE(p.task.m_passHeld);
}

TEST(LossDetection, AckOrderKeepsTheHighestSendNumbers) {
    CAckOrder order;
    // Acknowledged out of order: 0..63 shuffled by a stride.
    for (uint64_t i = 0; i < 64; ++i) order.Acked((i * 37) % 64);
    // 32 of 0..63 lie above 31, 31 above 32.
    EXPECT_TRUE(order.PassedBy(31));
    EXPECT_FALSE(order.PassedBy(32));
    order.Acked(5);  // a low number changes nothing
    EXPECT_FALSE(order.PassedBy(32));
    order.Acked(1000);
    EXPECT_TRUE(order.PassedBy(32));
    EXPECT_FALSE(order.PassedBy(33));
}

}  // namespace
