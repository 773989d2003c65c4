// Session statistics: the size contract of GetStats, the round-trip estimate and
// Karn's rule, and the counters of a live session on the test peer, each datagram
// dropped for its own reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "client/session.h"
#include "client/stats.h"
#include "support/live_session.h"
#include "support/test_peer.h"
#include "core/rtt.h"
#include "core/send_task.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;
using Stats = CRudpSession::_stStats;

namespace {

// Every byte is set to 0xAB first, so a member that GetStats leaves unwritten shows up as a huge
// number instead of a believable zero. A failing call is reported as a test failure, but the
// record is still returned.
Stats Read(const CSession& s) {
    Stats st;
    memset(&st, 0xAB, sizeof(st));
    EXPECT_EQ(CRudpSession::ESUCCESS, s.GetStats(&st, sizeof(st)));
    return st;
}

// The drop counters of a record, by name, for messages that show which one moved.
struct DropCounts {
    // A further drop counter has to be added here, in the constructor, in the comparison and in
    // the printer; one left out of the comparison would let a wrong count pass unseen.
    unsigned long long malformed, foreign, otherSession, oversized, filtered, late;
    explicit DropCounts(const Stats& s)
        : malformed(s.droppedMalformed), foreign(s.droppedForeign), otherSession(s.droppedOtherSession),
          oversized(s.droppedOversized), filtered(s.droppedFiltered), late(s.droppedLate) {}
    bool operator==(const DropCounts& o) const {
        return malformed == o.malformed && foreign == o.foreign && otherSession == o.otherSession &&
               oversized == o.oversized && filtered == o.filtered && late == o.late;
    }
};

// gtest finds this by argument lookup and uses it when EXPECT_EQ on two DropCounts fails, so the
// message names each counter instead of dumping bytes.
std::ostream& operator<<(std::ostream& os, const DropCounts& d) {
    return os << "malformed " << d.malformed << ", foreign " << d.foreign << ", other session " << d.otherSession
              << ", oversized " << d.oversized << ", filtered " << d.filtered
              << ", late " << d.late;
}

} // namespace

// --- the record's size contract, through the exported facade ---

TEST(StatsRecord, FillsExactlyTheBytesThatTheCallerAsksFor) {
    struct Case {
        const char* name;
        bool nullRecord;
        unsigned int size;
        CRudpSession::_enErrorCode rc;
        size_t written;  // leading bytes overwritten (zero on a fresh session)
    };
    const unsigned int full = sizeof(Stats);
    // The smallest size taken is one whole 8-byte member: 7 is refused and 8 writes just that
    // member. A size beyond the record succeeds too, but only the record's own bytes are written
    // and the extra 16 stay as they were.
    const Case cases[] = {
        {"null record", true, full, CRudpSession::EINVALIDPARAM, 0},
        {"size 0", false, 0, CRudpSession::EINVALIDPARAM, 0},
        {"short of the first member", false, 7, CRudpSession::EINVALIDPARAM, 0},
        {"first member only", false, 8, CRudpSession::ESUCCESS, 8},
        {"an older, shorter record", false, 13 * 8, CRudpSession::ESUCCESS, 13 * 8},
        {"this header's record", false, full, CRudpSession::ESUCCESS, full},
        {"a newer, longer record", false, full + 16, CRudpSession::ESUCCESS, full},
    };
    CRudpSession session;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer holds the largest size in the table, full + 16, so a write past the record
        // lands in filler that the last loop checks and not in foreign memory.
        std::vector<unsigned char> buf(full + 16, 0xAB);
        Stats* rec = c.nullRecord ? nullptr : reinterpret_cast<Stats*>(buf.data());
        EXPECT_EQ(c.rc, session.GetStats(rec, c.size));
        // A fresh session's statistics are all zero and the filler is not, so the run of leading
        // zeros is the number of bytes written. A refused call must leave byte 0 at 0xAB, which
        // gives 0.
        size_t zeros = 0;
        while (zeros < buf.size() && buf[zeros] == 0) ++zeros;
        EXPECT_EQ(c.written, zeros);
        for (size_t i = c.written; i < buf.size(); ++i) ASSERT_EQ(0xAB, buf[i]) << "byte " << i;
    }
}

// --- the round-trip estimate ---

TEST(StatsRoundTrip, SmoothsSamplesAsRfc6298) {
    struct Case {
        const char* name;
        std::vector<uint64_t> samples;
        uint32_t srtt, rttVar, last;
    };
    // The first sample R gives R and R / 2. After that the error is taken against the old average,
    // which moves by an eighth of it, while the variation moves by a quarter of its distance to
    // the error's size. For 1000 then 2000: 1000 + 1000 / 8 = 1125 and 500 + (1000 - 500) / 4 =
    // 625. In the last row, rounding down instead of toward zero would give 875, not 876.
    const Case cases[] = {
        {"first sample", {1000}, 1000, 500, 1000},
        {"slower second", {1000, 2000}, 1125, 625, 2000},
        {"faster second", {1000, 200}, 900, 575, 200},
        {"three", {800, 800, 1600}, 900, 425, 1600},
        {"beyond 32 bits is clamped", {0x1FFFFFFFFull}, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu},
        // Each step truncated toward zero: 1000 - 999 / 8 and 500 + 499 / 4.
        {"a fall truncated toward zero", {1000, 1}, 876, 624, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The core's estimator, as the statistics report it.
        CRttEstimator rtt;
        for (uint64_t r : c.samples) rtt.Sample(r);
        CSessionStats stats;
        // The statistics do no smoothing of their own here: they take over the finished estimate,
        // and Fill copies it into the record.
        stats.SetRtt(rtt.Estimate());
        Stats out;
        stats.Fill(&out);
        EXPECT_EQ(c.samples.size(), out.rttSamples);
        EXPECT_EQ(c.srtt, out.srttUs);
        EXPECT_EQ(c.rttVar, out.rttVarUs);
        EXPECT_EQ(c.last, out.lastRttUs);
    }
}

TEST(StatsRoundTrip, SteadySamplesSettleAndResetStartsAfresh) {
    CRttEstimator rtt;
    CSessionStats stats;
    // The variation starts at 200, half of the first sample, and loses about a quarter with each
    // equal sample. Integer division may stop it just above zero, hence a bound of 4 below and not
    // an exact value.
    for (int i = 0; i < 40; ++i) rtt.Sample(400);
    stats.SetRtt(rtt.Estimate());
    Stats out;
    stats.Fill(&out);
    EXPECT_EQ(400u, out.srttUs);
    EXPECT_LE(out.rttVarUs, 4u);
    stats.Reset();
    stats.Fill(&out);
    EXPECT_EQ(0u, out.rttSamples);
    EXPECT_EQ(0u, out.srttUs);
    // Resetting the statistics does not touch the estimator, which is a separate object. Without
    // this line the sample of 90 would be blended into the old average, 400 - 310 / 8 = 362, and
    // counted as the 41st.
    rtt.Reset();
    rtt.Sample(90);
    stats.SetRtt(rtt.Estimate());
    stats.Fill(&out);
    EXPECT_EQ(1u, out.rttSamples);
    EXPECT_EQ(90u, out.srttUs);
    EXPECT_EQ(45u, out.rttVarUs);
}

TEST(StatsRoundTrip, OnlyFragmentsSentOnceGiveTheSendTime) {
    SendSlot once{};
    once.sends = 1;
    once.firstSentUs = 1000;
    SendSlot twice{};
    twice.sends = 2;
    twice.firstSentUs = 900;
    // Value-initialised, so its send count is 0: a slot that has not gone out has no send time to
    // offer.
    SendSlot never{};
    EXPECT_EQ(1000u, KarnSendTime(once, 0));
    EXPECT_EQ(0u, KarnSendTime(twice, 0)) << "a resent fragment gave a sample";
    EXPECT_EQ(0u, KarnSendTime(never, 0));
    // The newest first send among those acknowledged together is kept.
    EXPECT_EQ(1005u, KarnSendTime(once, 1005));
    // With the line above, this shows that the later of the two times wins whichever way they are
    // passed, so the slots of one acknowledgement can be folded in any order.
    EXPECT_EQ(1000u, KarnSendTime(once, 995));
}

TEST(StatsRoundTrip, TheSendPassCountsFirstSendsAndResends) {
    CSendTask task(3, 1);
    ASSERT_TRUE(task.IsValid());
    for (uint32_t i = 0; i < 3; ++i) task.SetSlot(i, 48, nullptr, nullptr);
    uint32_t handed = 0;
    // Nothing reaches a socket: the callback only adds up the packets it is handed, 3 in the first
    // pass and 2 in the second.
    const auto send = [&](const OutPack*, uint32_t n) { handed += n; };
    CCongestion cc;
    task.SendDue(1000, 500, cc, send, 5000);
    EXPECT_EQ(3u, task.m_passNew);
    EXPECT_EQ(0u, task.m_passResent);
    // Kept before the second pass, since that pass sends slot 0 again and the time must come
    // through unchanged.
    const uint64_t first = task.m_slots[0].firstSentUs;
    EXPECT_NE(0u, first);
    // The acknowledgement has to come before the second pass; otherwise slot 1 would be due as
    // well and three fragments would be resent.
    task.MarkAck(1, cc);
    task.SendDue(1600, 500, cc, send, 5600);  // the interval has passed for 0 and 2
    // The pass counters describe the latest pass only: the 3 first sends of the pass before are
    // gone from here.
    EXPECT_EQ(0u, task.m_passNew);
    EXPECT_EQ(2u, task.m_passResent);
    EXPECT_EQ(5u, handed);
    EXPECT_EQ(2u, task.m_slots[0].sends);
    EXPECT_EQ(1u, task.m_slots[1].sends);
    EXPECT_EQ(first, task.m_slots[0].firstSentUs) << "a resend moved the first send's time";
    EXPECT_EQ(first, KarnSendTime(task.m_slots[1], 0));
    EXPECT_EQ(0u, KarnSendTime(task.m_slots[0], 0));
}

// --- a live session ---

TEST(StatsLive, CountsAnExchangeBothWaysAndZeroesAtTheNextConnect) {
    LiveSession live(ServerBehaviour::WellBehaved(0x5747));
    ASSERT_TRUE(live.Connect());
    // 3955 bytes at 1320 to a fragment make two full ones and a last one of 1315. The reply of
    // 1321 bytes spills a single byte into a second fragment.
    const std::vector<char> out = Pattern(3 * 1320 - 5, 1);
    ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SendData(const_cast<char*>(out.data()), static_cast<unsigned>(out.size())));
    ASSERT_TRUE(live.peer.WaitMessage(2000ms).has_value());
    const uint32_t back = live.peer.SendMessage(Pattern(1320 + 1, 2));
    ASSERT_TRUE(live.events.WaitData(2000ms).has_value());
    ASSERT_TRUE(live.peer.WaitMessageAcked(back, 2000ms));

    // A paced acknowledgement may still follow the delivery: wait for the two ends to agree.
    EXPECT_TRUE(WaitTrue(
        [&] {
            const Stats now = Read(live.s);
            return now.datagramsSent == live.peer.Received().size() && now.acksSent == live.peer.Count(PACK_ACK);
        },
        2000ms));
    Stats st = Read(live.s);
    EXPECT_EQ(1u, st.messagesSent);
    EXPECT_EQ(1u, st.messagesDelivered);
    EXPECT_EQ(3u, st.fragmentsSent);
    EXPECT_EQ(0u, st.fragmentsResent);
    EXPECT_GE(st.acksReceived, 1u);
    EXPECT_EQ(live.peer.Count(PACK_ACK), st.acksSent);
    // Connect request and the three fragments at least; every datagram the peer sent
    // to the session was taken off the socket.
    EXPECT_EQ(live.peer.Received().size(), st.datagramsSent);
    // Headers count as well: at least 32 bytes for each of the four datagrams, so no less than
    // 3955 + 128 = 4083.
    EXPECT_GE(st.bytesSent, out.size() + 4 * 32);
    EXPECT_EQ(live.peer.SentLog().size(), st.datagramsReceived);
    EXPECT_GT(st.bytesReceived, 1321u);
    EXPECT_EQ(DropCounts(Stats{}), DropCounts(st));
    // An assertion, because without a sample the average stays 0 and the two checks after it would
    // say nothing.
    ASSERT_GE(st.rttSamples, 1u);
    EXPECT_GT(st.srttUs, 0u);
    EXPECT_LT(st.srttUs, 500000u) << "half a second for a loopback round trip";

    // Still readable after the end, zeroed by the next Connect.
    ASSERT_EQ(CRudpSession::ESUCCESS, live.s.Close());
    EXPECT_EQ(1u, Read(live.s).messagesSent);
    ASSERT_TRUE(live.Connect());
    st = Read(live.s);
    EXPECT_EQ(0u, st.messagesSent);
    EXPECT_EQ(0u, st.rttSamples);
    // The first connection sent at least four datagrams, so a count this low is possible only if
    // the counter started again.
    EXPECT_LE(st.datagramsSent, 2u);
}

TEST(StatsLive, ResentFragmentCountsButGivesNoRoundTrip) {
    LiveSession live(ServerBehaviour::WellBehaved(0x5748));
    ASSERT_TRUE(live.Connect());
    // Added once the session is connected, so that it meets the message's single fragment.
    live.peer.AddFault(FaultRule{Direction::kIn, PACK_DATA, 0, FaultAction::kDrop, 1, 1, 1000});
    const std::vector<char> m = Pattern(100, 3);
    ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SendData(const_cast<char*>(m.data()), static_cast<unsigned>(m.size())));
    // Read without waiting: the counters must already be settled when SendData returns.
    const Stats st = Read(live.s);
    // One fragment sent twice counts once as sent and once as resent; the first counter does not
    // include repeats.
    EXPECT_EQ(1u, st.fragmentsSent);
    EXPECT_EQ(1u, st.fragmentsResent);
    EXPECT_EQ(0u, st.rttSamples) << "the acknowledgement of a resent fragment was taken as a sample";
    EXPECT_EQ(1u, st.messagesSent);
}

// Each datagram that the session throws away is counted under its own reason, once.
TEST(StatsLive, EachDroppedDatagramCountsUnderItsReason) {
    LiveSession live(AcceptOnly(0x5749));
    ASSERT_TRUE(live.Connect());
    const int32_t sid = live.sessionId;
    auto keepAlive = [&](int32_t session) {
        return CraftPacket(live.peer.NextSerial(), session, [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); });
    };
    // A well-formed packet of this very session, so when a stranger sends it only the sender's
    // address can be the reason for the drop.
    const std::vector<char> valid = keepAlive(sid);
    // The first 20 bytes of a good packet: its beginning is right, and only its length is at
    // fault.
    const std::vector<char> cut(valid.begin(), valid.begin() + 20);
    std::vector<char> badData = CraftPacket(live.peer.NextSerial(), sid, [](CRudpPackBuilder& b) {
        return b.BuildData(0x77, 0, -1, 4, "abcd");
    });
    // A message being received, then a fragment of another one with an older serial.
    const unsigned long long received = Read(live.s).datagramsReceived;
    // Announces two fragments and brings only the first, so the message stays incomplete and is
    // still being received when the late fragment arrives.
    ASSERT_TRUE(live.peer.SendRaw(CraftPacket(0x50000000u, sid, [](CRudpPackBuilder& b) { return b.BuildData(0x78, 0, 2, 4, "abcd"); })));
    // The session must have taken this datagram before the cases begin, or it would be counted
    // into the first case's total.
    ASSERT_TRUE(WaitTrue([&] { return Read(live.s).datagramsReceived > received; }, 2000ms));
    const std::vector<char> lateData =
        CraftPacket(0x40000000u, sid, [](CRudpPackBuilder& b) { return b.BuildData(0x79, 0, 2, 4, "abcd"); });
    struct Case {
        const char* name;
        std::vector<char> bytes;
        bool fromStranger;
        unsigned long long DropCounts::*counter;
    };
    const Case cases[] = {
        {"empty datagram", {}, false, &DropCounts::malformed},
        {"no magic", std::vector<char>(32, 0), false, &DropCounts::malformed},
        {"shorter than a header", cut, false, &DropCounts::malformed},
        {"data with a negative count", badData, false, &DropCounts::malformed},
        {"from a stranger", valid, true, &DropCounts::foreign},
        {"another session", keepAlive(sid + 1), false, &DropCounts::otherSession},
        {"larger than the receive buffer", std::vector<char>(3000, 'x'), false, &DropCounts::oversized},
        {"a fragment of another message with an older serial", lateData, false, &DropCounts::late},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stats before = Read(live.s);
        ASSERT_TRUE(c.fromStranger ? live.peer.SendRawFrom(c.bytes) : live.peer.SendRaw(c.bytes));
        // The expected state is the one before with a single counter raised by one, so the
        // comparison also fails if another counter moves.
        DropCounts want(before);
        ++(want.*c.counter);
        ASSERT_TRUE(WaitTrue([&] { return DropCounts(Read(live.s)) == want; }, 2000ms))
            << "wanted " << want << "; have " << DropCounts(Read(live.s));
        // A dropped datagram still counts as received, even one from a stranger or one too large
        // for the buffer.
        EXPECT_EQ(before.datagramsReceived + 1, Read(live.s).datagramsReceived);
    }
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
}

TEST(StatsLive, DatagramsRefusedByTheReceiveFilterCount) {
    LiveSession live(AcceptOnly(0x574A));
    ASSERT_TRUE(live.Connect());
    // Refuses 5-byte datagrams by result, 6-byte ones with drop, and hands on a packet
    // outside the buffer for 7-byte ones.
    auto filter = [](CRudpSession::_enEventType, void* d, int, void*) -> int {
        auto* rec = static_cast<CRudpSession::_stRecvFilter*>(d);
        if (rec->len == 5) return 1;
        if (rec->len == 6) rec->drop = true;
        // Points just past the end of the receive buffer while the filter still returns 0, so the
        // session has to check the pointer itself.
        if (rec->len == 7) rec->data = rec->buf + rec->bufSize;
        return 0;
    };
    ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(CRudpSession::EVENT_RECVFILTER, filter, nullptr));
    for (size_t len : {5, 6, 7}) ASSERT_TRUE(live.peer.SendRaw(std::vector<char>(len, 'f')));
    EXPECT_TRUE(WaitTrue([&] { return Read(live.s).droppedFiltered == 3; }, 2000ms))
        << DropCounts(Read(live.s));
    // Datagrams this short would be malformed if they were parsed; zero here shows that the
    // filter's verdict comes first and that each drop has one reason.
    EXPECT_EQ(0u, Read(live.s).droppedMalformed);
}
