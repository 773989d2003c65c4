// The send window and the pass that sends within it, without sockets: a task of
// fragment buffers and a recorder in place of the channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/send_task.h"

namespace {

constexpr uint32_t kInterval = 500;

// A task whose slots hold 48-byte buffers; the index of each slot in its first byte
// pair, so a recorded run tells which fragments it carried.
struct Pass {
    explicit Pass(uint32_t count, int32_t packetLen = 48) : task(count, 1) {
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
        const uint32_t d = rule == nullptr ? task.SendDue(now, kInterval, record) : task.SendDue(now, kInterval, *rule, record);
        if (due != nullptr) *due = d;
        return sent;
    }
    void Ack(uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) task.MarkAck(i);
    }
    CSendTask task;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(SendWindow, NewMessageLeavesInOneBurstUpToTheStartWindow) {
    struct Case {
        const char* name;
        uint32_t fragments;
        uint32_t firstBurst;
    };
    const Case cases[] = {
        {"one fragment", 1, 1},
        {"a 64 KB message", 50, 50},
        {"exactly the start window", kWindowStart, kWindowStart},
        {"a 1 MB message", 795, kWindowStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pass p(c.fragments);
        std::vector<uint32_t> runs;
        uint32_t due = 0;
        EXPECT_EQ(Range(0, c.firstBurst), p.Run(1000, &due, &runs));
        for (uint32_t n : runs) EXPECT_LE(n, 64u);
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
        Pass p(kWindowStart, packetLen);
        std::vector<uint32_t> runs;
        EXPECT_EQ(Range(0, kWindowStart), p.Run(0, nullptr, &runs));
        EXPECT_EQ(std::vector<uint32_t>(kWindowStart / 64, 64), runs);
    }
}

TEST(SendWindow, AcknowledgementsOpenItAndFreeTheirPlaces) {
    Pass p(2000);
    ASSERT_EQ(kWindowStart, p.Run(0).size());
    // Ten acknowledged: ten places free and the window ten wider.
    p.Ack(0, 10);
    EXPECT_EQ(kWindowStart + 10, p.task.m_window.Size());
    EXPECT_EQ(Range(kWindowStart, kWindowStart + 20), p.Run(1));
    // An acknowledgement repeated, or of a fragment never sent, opens nothing.
    p.Ack(0, 10);
    p.task.MarkAck(1999);
    EXPECT_EQ(kWindowStart + 10, p.task.m_window.Size());
    EXPECT_TRUE(p.Run(2).empty());
    // Every burst acknowledged at once: growth stops at the largest window.
    p.Ack(0, kWindowStart + 20);
    std::vector<uint32_t> burst = p.Run(3);
    for (uint32_t now = 4; now < 2004 && !burst.empty(); ++now) {
        for (uint32_t i : burst) p.task.MarkAck(i);
        burst = p.Run(now);
    }
    EXPECT_EQ(kWindowMax, p.task.m_window.Size());
    EXPECT_TRUE(p.task.Complete());
}

// From a tick count of 0, and from one just before the count wraps, so that the
// intervals run across the wrap.
TEST(SendWindow, ResendsFollowTheIntervalAndNarrowItOncePerInterval) {
    for (const uint32_t base : {0u, 0xFFFFFF00u}) {
        SCOPED_TRACE("tick count from " + std::to_string(base));
        Pass p(2000);
        ASSERT_EQ(kWindowStart, p.Run(base).size());
        p.Ack(0, kWindowStart - 8);  // the last 8 of the burst are lost
        const uint32_t opened = p.task.m_window.Size();
        uint32_t due = 0;
        // Until more than the interval has passed only new fragments go out.
        const std::vector<uint32_t> fresh = p.Run(base + kInterval, &due);
        EXPECT_EQ(opened - 8, fresh.size());
        EXPECT_EQ(kWindowStart, fresh.front());
        EXPECT_EQ(1u, due);
        // Then the lost ones go out again, once, and the window halves.
        const std::vector<uint32_t> resent = p.Run(base + kInterval + 1);
        EXPECT_EQ(Range(kWindowStart - 8, kWindowStart), resent);
        EXPECT_EQ(opened / 2, p.task.m_window.Size());
        // The fragments of the second burst fall due a moment later: the same loss, no second halving.
        EXPECT_EQ(opened - 8, p.Run(base + 2 * kInterval + 1).size());
        EXPECT_EQ(opened / 2, p.task.m_window.Size());
        // A loss in a later interval halves it again, never below the smallest window.
        for (uint32_t round = 2; round < 12; ++round) p.Run(base + round * (kInterval + 1) + 1);
        EXPECT_EQ(kWindowMin, p.task.m_window.Size());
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
        Pass p(1000);
        ASSERT_EQ(kWindowStart, p.RunLoss(c.rule, 100).size());
        p.Ack(0, 10);
        p.Ack(11, 11 + c.ackedAfter);
        const std::vector<uint32_t> sent = p.RunLoss(c.rule, 100 + c.at);
        const bool resent = !sent.empty() && sent.front() == 10;
        EXPECT_EQ(c.resent, resent);
        EXPECT_EQ(c.resent ? 1u : 0u, p.task.m_passLossResent);
        EXPECT_EQ(c.resent ? 2u : 1u, p.task.m_slots[10].sends);
        // Nothing else went out again: only new fragments behind it.
        for (size_t i = c.resent ? 1 : 0; i < sent.size(); ++i) EXPECT_GE(sent[i], kWindowStart);
    }
}

TEST(LossDetection, ResentFragmentWaitsForFragmentsSentAfterTheResend) {
    Pass p(1000);
    const LossRule rule = Detecting(1000);
    ASSERT_EQ(kWindowStart, p.RunLoss(rule, 0).size());
    p.Ack(0, 10);
    p.Ack(11, kWindowStart);  // everything of the burst but 10
    std::vector<uint32_t> sent = p.RunLoss(rule, 2);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(10u, sent.front());
    // Later acknowledgements of fragments sent before the resend show nothing new.
    EXPECT_TRUE(p.RunLoss(rule, 10).empty());
    EXPECT_EQ(2u, p.task.m_slots[10].sends);
    // The fragments sent with and after the resend: once enough of them are in and a
    // round trip has passed since, the lost resend goes out once more.
    for (size_t i = 1; i < sent.size(); ++i) p.task.MarkAck(sent[i]);
    sent = p.RunLoss(rule, 12);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(10u, sent.front());
    EXPECT_EQ(3u, p.task.m_slots[10].sends);
}

// A message too short to show the allowance keeps its resend interval exactly, also
// with every other fragment acknowledged.
TEST(LossDetection, SmallMessageKeepsTheIntervalAlone) {
    for (const uint32_t count : {1u, 2u, 20u, kLossAllowance}) {
        SCOPED_TRACE(count);
        Pass p(count);
        const LossRule rule = Detecting(100);
        ASSERT_EQ(count, p.RunLoss(rule, 1000).size());
        p.Ack(1, count);  // all but the first
        uint32_t due = 0;
        EXPECT_TRUE(p.RunLoss(rule, 1000 + kInterval, &due).empty());
        EXPECT_EQ(1u, due);
        EXPECT_EQ(std::vector<uint32_t>{0}, p.RunLoss(rule, 1000 + kInterval + 1));
    }
}

// The last fragments of a message have too few behind them to show a loss: once no
// acknowledgement has come for a few round trips, they are probed, again after twice the
// wait while nothing new is acknowledged.
TEST(LossDetection, UnacknowledgedTailOfALargeMessageIsProbedWithGrowingGaps) {
    const LossRule rule = Detecting(100);  // the probe waits its 2 ms floor
    Pass p(100);
    ASSERT_EQ(100u, p.RunLoss(rule, 0).size());
    p.Ack(0, 80);
    uint32_t due = 0;
    EXPECT_TRUE(p.RunLoss(rule, 1, &due).empty());
    EXPECT_EQ(3u, due) << "the worker wakes for the probe";
    EXPECT_TRUE(p.RunLoss(rule, 2).empty());
    EXPECT_EQ(Range(80, 100), p.RunLoss(rule, 3));
    EXPECT_EQ(20u, p.task.m_passProbed);
    EXPECT_EQ(kWindowStart + 80, p.task.m_window.Size()) << "a probe does not narrow the window";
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
    const Case cases[] = {{"63 fragments", kProbeMinFragments - 1, rule}, {"detection off", 100, LossRule{}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pass q(c.count);
        ASSERT_EQ(c.count, q.RunLoss(c.rule, 0).size());
        q.Ack(0, c.count - 20);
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
            p.task.MarkAck(1);  // a new fragment acknowledged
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
        {"fixed interval (the client)", false, {501, 501, 501, 501, 501, 501}},
        {"backing off (the server)", true, {501, 1001, 2001, 4001, 4001, 4001}},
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

TEST(ResendBackoff, ANewAcknowledgementBringsTheIntervalBack) {
    Pass p(4);
    p.task.m_backoff = true;
    // Sent at 0, again at 501, 1502 and 3503 (backed off four times the interval), then
    // fragment 1 is acknowledged before the next.
    const std::vector<uint32_t> at = ResendTimes(p, 1000, 6, 3600);
    ASSERT_EQ(6u, at.size());
    EXPECT_EQ(2001u, at[3] - at[2]);
    EXPECT_EQ(501u, at[4] - at[3]) << "the next resend after the acknowledgement";
    EXPECT_EQ(1001u, at[5] - at[4]) << "and backing off again from there";
    // An acknowledgement of a fragment already marked brings nothing back: sent at 0,
    // 501 and 1502, the interval stays at four times.
    Pass q(4);
    q.task.m_backoff = true;
    q.task.MarkAck(1);
    const std::vector<uint32_t> again = ResendTimes(q, 1000, 3);
    ASSERT_EQ(3u, again.size());
    q.task.MarkAck(1);
    uint32_t due = 0;
    EXPECT_TRUE(q.Run(again.back(), &due).empty());
    EXPECT_EQ(2001u, due);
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
    p.task.SendDue(100, kInterval, off, record, &budget);
    EXPECT_EQ(Range(0, 3), sent);
    EXPECT_TRUE(p.task.m_passHeld);
    EXPECT_EQ(49u, budget.bytes);
    EXPECT_EQ(3u, p.task.m_inFlight) << "only what left is in flight";
    // Resends come first: with room for two, fragments 0 and 1 go again and 2 waits,
    // and nothing after it jumps the queue.
    sent.clear();
    budget.bytes = 100;
    p.task.SendDue(100 + kInterval + 1, kInterval, off, record, &budget);
    EXPECT_EQ(Range(0, 2), sent);
    EXPECT_TRUE(p.task.m_passHeld);
    // Without a bound the rest leaves in order.
    sent.clear();
    p.task.SendDue(100 + kInterval + 2, kInterval, off, record, nullptr);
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
