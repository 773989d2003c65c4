// Taking in PACK_DATA packets on an established session, as its worker does: the
// test feeds crafted packets and reads the PACK_ACKs that reach the peer socket.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "core/loopback_session.h"
#include "core/reassembly.h"
#include "support/session_probe.h"

namespace {

using transfer_test::Datagram;
using transfer_test::LoopbackSession;

// One PACK_DATA, possibly malformed: claimLen overrides subPackLen, datagramLen the
// received length (the buffer is made large enough for it).
struct Data {
    uint32_t serial;
    uint32_t msgId;
    int32_t index;
    int32_t count;
    std::string bytes;
    int64_t claimLen = -1;
    int datagramLen = -1;
};

void Feed(CSession* s, CReassembly& st, const Data& d) {
    const int built = kDataHeaderLen + static_cast<int>(d.bytes.size());
    const int len = d.datagramLen >= 0 ? d.datagramLen : built;
    char* buffer = static_cast<char*>(calloc(static_cast<size_t>(std::max({len, built, kRecvBufferSize})), 1));
    CRudpPackBuilder b(buffer, kRecvBufferSize);
    b.serial = d.serial;
    b.sessionId = transfer_test::kSessionId;
    b.BuildData(d.msgId, d.index, d.count, static_cast<uint32_t>(d.bytes.size()), d.bytes.data());
    if (d.claimLen >= 0) PutU32(buffer + kOffSubLen, static_cast<uint32_t>(d.claimLen));
    CSessionTestProbe::TakeInData(*s, st, CPackReader(buffer, len));
    free(buffer);
}

struct Ack {
    uint32_t msgId;
    std::vector<uint32_t> list;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// EVENT_DATA: copies each message and notes whether the completion ack was already out.
struct Deliveries {
    LoopbackSession* ls = nullptr;
    std::vector<std::string> messages;
    std::vector<bool> ackedFirst;
    static int Proc(_enEventType kind, void* data, int len, void* user) {
        Deliveries* d = static_cast<Deliveries*>(user);
        EXPECT_EQ(CRudpSession::EVENT_DATA, kind);
        EXPECT_EQ(static_cast<int>(sizeof(CRudpSession::_stData)), len);
        auto* rec = static_cast<CRudpSession::_stData*>(data);
        EXPECT_NE(nullptr, rec->data);
        EXPECT_GE(rec->len, 0);
        d->messages.emplace_back(rec->data, static_cast<size_t>(rec->len));
        d->ackedFirst.push_back(d->ls->Pending());
        return 0;
    }
};

class TakeIn : public ::testing::Test {
protected:
    TakeIn() : st(TickCount()) {
        deliveries.ls = &ls;
        ls.s->SetEventProc(CRudpSession::EVENT_DATA, Deliveries::Proc, &deliveries);
        // Pacing by time stays out of the way unless a test asks for it.
        ls.s->SessionSubPackTimeout(600000);
    }

    void FeedData(const Data& d) { Feed(ls.s, st, d); }

    // Every PACK_ACK sent so far, checked for form.
    std::vector<Ack> Acks() {
        std::vector<Ack> out;
        for (const Datagram& d : ls.Drain()) {
            EXPECT_TRUE(d.IsPacket(PACK_ACK));
            EXPECT_GE(d.bytes.size(), static_cast<size_t>(kAckHeaderLen));
            // Never larger than a full PACK_DATA datagram: no IP fragments on the way.
            EXPECT_LE(d.bytes.size(), static_cast<size_t>(kDataHeaderLen + kMaxFragment));
            EXPECT_EQ(0u, (d.bytes.size() - kAckHeaderLen) % 4);
            out.push_back({d.U32(kOffMsgId), d.AckList()});
        }
        return out;
    }

    LoopbackSession ls;
    CReassembly st;
    Deliveries deliveries;
};

TEST_F(TakeIn, ReorderedMessageIsAcknowledgedThenDeliveredOnce) {
    FeedData({10, 100, 2, 3, "ccc"});
    FeedData({11, 100, 0, 3, "a"});
    EXPECT_TRUE(Acks().empty());
    EXPECT_TRUE(deliveries.messages.empty());
    FeedData({12, 100, 1, 3, "bb"});
    std::vector<Ack> acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(100u, acks[0].msgId);
    EXPECT_EQ(Range(0, 3), acks[0].list);
    ASSERT_EQ(1u, deliveries.messages.size());
    EXPECT_EQ("abbccc", deliveries.messages[0]);
    EXPECT_TRUE(deliveries.ackedFirst[0]);

    // A repeat after delivery: no second delivery; once the pacing interval has passed
    // it brings an acknowledgement of everything held.
    FeedData({13, 100, 1, 3, "bb"});
    EXPECT_TRUE(Acks().empty());
    ls.s->SessionSubPackTimeout(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    FeedData({14, 100, 0, 3, "a"});
    acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(Range(0, 3), acks[0].list);
    EXPECT_EQ(1u, deliveries.messages.size());
}

TEST_F(TakeIn, RepeatedFragmentIsDeliveredOnceWithFirstCopy) {
    FeedData({10, 7, 0, 2, "first"});
    FeedData({11, 7, 0, 2, "other"});
    FeedData({12, 7, 1, 2, "-x"});
    FeedData({13, 7, 1, 2, "-y"});
    ASSERT_EQ(1u, deliveries.messages.size());
    EXPECT_EQ("first-x", deliveries.messages[0]);
    std::vector<Ack> acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(Range(0, 2), acks[0].list);
}

TEST_F(TakeIn, EmptyMessageIsAcknowledgedWithNoEntriesAndDelivered) {
    FeedData({5, 42, 0, 0, ""});
    std::vector<Ack> acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(42u, acks[0].msgId);
    EXPECT_TRUE(acks[0].list.empty());
    ASSERT_EQ(1u, deliveries.messages.size());
    EXPECT_EQ("", deliveries.messages[0]);
}

TEST_F(TakeIn, FirstPacketOfTheLoop) {
    struct Case {
        const char* name;
        uint32_t serial;
        uint32_t msgId;
        bool taken;
    };
    const Case cases[] = {
        {"message identifier -1 is taken in", 1, 0xFFFFFFFFu, true},
        {"serial 0 is not above the start", 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CReassembly fresh(TickCount());
        Feed(ls.s, fresh, {c.serial, c.msgId, 0, 1, "m"});
        EXPECT_EQ(c.taken ? 1u : 0u, deliveries.messages.size());
        EXPECT_EQ(c.taken ? 1u : 0u, Acks().size());
        EXPECT_EQ(c.taken, fresh.store != nullptr);
        deliveries.messages.clear();
        deliveries.ackedFirst.clear();
    }
}

TEST_F(TakeIn, NewerMessageReplacesStoreAndOlderSerialIsRefused) {
    FeedData({10, 1, 0, 3, "A0"});  // message 1 stays incomplete
    FeedData({20, 2, 0, 1, "B"});   // a higher serial: message 2 replaces it
    std::vector<Ack> acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(2u, acks[0].msgId);
    ASSERT_EQ(1u, deliveries.messages.size());
    EXPECT_EQ("B", deliveries.messages[0]);

    // A late fragment of message 1 below the last serial: ignored, no answer, no pacing.
    CFrameContainer* current = st.store;
    const int32_t since = st.sinceAck;
    FeedData({11, 1, 1, 3, "A1"});
    EXPECT_EQ(current, st.store);
    EXPECT_EQ(2u, st.msgId);
    EXPECT_EQ(20u, st.lastSerial);
    EXPECT_EQ(since, st.sinceAck);
    EXPECT_TRUE(Acks().empty());

    // Resent with higher serials, message 1 starts over: its first fragment went with the old store.
    FeedData({21, 1, 1, 3, "A1"});
    FeedData({22, 1, 2, 3, "A2"});
    EXPECT_EQ(1u, deliveries.messages.size());
    EXPECT_TRUE(Acks().empty());
    FeedData({23, 1, 0, 3, "A0"});
    acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(1u, acks[0].msgId);
    EXPECT_EQ(Range(0, 3), acks[0].list);
    ASSERT_EQ(2u, deliveries.messages.size());
    EXPECT_EQ("A0A1A2", deliveries.messages[1]);
}

// A new message is newer when its serial is ahead of the last data serial in the
// signed 32-bit sense, so the rule keeps working when the peer's serial wraps.
TEST_F(TakeIn, SerialRuleAcrossTheWrap) {
    struct Step {
        const char* name;
        uint32_t serial;
        bool taken;
    };
    const Step steps[] = {
        {"first message, far from 0", 0x90000000u, true},
        {"just below the wrap", 0xFFFFFFF0u, true},
        {"past the wrap", 5, true},
        {"older than 5 across the wrap", 0xFFFFFFF8u, false},
        {"after 5", 9, true},
        {"half the serial space ahead", 9 + 0x80000000u, false},
    };
    uint32_t msgId = 500;
    size_t delivered = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const uint32_t lastBefore = st.lastSerial;
        FeedData({step.serial, msgId, 0, 1, "m" + std::to_string(msgId)});
        if (step.taken) {
            ++delivered;
            ASSERT_EQ(delivered, deliveries.messages.size());
            EXPECT_EQ("m" + std::to_string(msgId), deliveries.messages.back());
            EXPECT_EQ(msgId, st.msgId);
            EXPECT_EQ(step.serial, st.lastSerial);
        } else {
            EXPECT_EQ(delivered, deliveries.messages.size());
            EXPECT_EQ(lastBefore, st.lastSerial);
            EXPECT_TRUE(Acks().empty());
        }
        Acks();
        ++msgId;
    }
}

// A message dropped as late again and again is taken in after all: the peer resends it
// on its interval, while a late copy of an old message comes once or a few times in a
// moment. Take-ins now and then (a forger's, one datagram every few hundred ms) do not
// start the count again; a store that is moving (eight take-ins within a second) does,
// and a message delivered lately is never taken in again. Each row is a run of steps at
// virtual ticks (from a start near the wrap in some rows).
TEST(LateDrops, TakenInOnceTheSameMessageKeepsComingForASecond) {
    enum Kind { kLate, kTakeIn, kDelivered };
    struct Step {
        Kind kind;
        uint32_t msgId;  // of a late drop or a delivery
        uint32_t atMs;
        bool overruled;  // a late drop's answer
    };
    const auto takeIns = [](uint32_t from, uint32_t every, int n) {
        std::vector<Step> v;
        for (int i = 0; i < n; ++i) v.push_back({kTakeIn, 0, from + every * static_cast<uint32_t>(i), false});
        return v;
    };
    const auto join = [](std::vector<std::vector<Step>> parts) {
        std::vector<Step> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    std::vector<Step> sixteenOthers;
    for (uint32_t i = 0; i < kDeliveredKept; ++i) sixteenOthers.push_back({kDelivered, 100 + i, 50, false});
    struct Row {
        const char* name;
        uint32_t start;
        std::vector<Step> steps;
    } rows[] = {
        {"resent every 500 ms: the third copy, a second after the first", 1000,
         {{kLate, 7, 0, false}, {kLate, 7, 500, false}, {kLate, 7, 1000, true}, {kLate, 7, 1500, true}}},
        {"a burst of copies in a moment stays dropped", 1000,
         {{kLate, 7, 0, false}, {kLate, 7, 1, false}, {kLate, 7, 2, false}, {kLate, 7, 3, false}, {kLate, 7, 999, false},
          {kLate, 7, 1000, true}}},
        {"twice over a long time is not enough", 1000,
         {{kLate, 7, 0, false}, {kLate, 7, 5000, false}, {kLate, 7, 9000, true}}},
        {"take-ins now and then do not start the count again", 1000,
         {{kLate, 7, 0, false}, {kTakeIn, 0, 300, false}, {kLate, 7, 500, false}, {kTakeIn, 0, 600, false},
          {kTakeIn, 0, 900, false}, {kLate, 7, 1000, true}}},
        {"seven take-ins in a moment are not a moving store yet", 1000,
         join({{{kLate, 7, 0, false}, {kLate, 7, 500, false}}, takeIns(600, 1, 7), {{kLate, 7, 1000, true}}})},
        {"eight take-ins over more than a second are not either", 1000,
         join({{{kLate, 7, 0, false}}, takeIns(10, 143, 8), {{kLate, 7, 1100, false}, {kLate, 7, 1600, true}}})},
        {"eight take-ins within a second start the count again", 1000,
         join({{{kLate, 7, 0, false}, {kLate, 7, 500, false}}, takeIns(510, 70, 8),
               {{kLate, 7, 1010, false}, {kLate, 7, 1510, false}, {kLate, 7, 2010, true}}})},
        {"other late messages in between do not hide the one that repeats", 1000,
         {{kLate, 7, 0, false}, {kLate, 8, 100, false}, {kLate, 9, 200, false}, {kLate, 7, 500, false},
          {kLate, 10, 600, false}, {kLate, 7, 1000, true}, {kLate, 8, 1100, false}, {kLate, 8, 1200, true},
          {kLate, 9, 1300, false}}},
        {"across the wrap of the tick count", 0xFFFFFF00u,
         {{kLate, 7, 0, false}, {kLate, 7, 600, false}, {kLate, 7, 1200, true}}},
        {"a message delivered lately stays dropped however long its copies come", 1000,
         {{kDelivered, 7, 0, false}, {kLate, 7, 100, false}, {kLate, 7, 600, false}, {kLate, 7, 1100, false},
          {kLate, 7, 5000, false}, {kLate, 8, 5100, false}, {kLate, 8, 5600, false}, {kLate, 8, 6100, true}}},
        {"only the last deliveries are remembered", 1000,
         join({{{kDelivered, 7, 0, false}}, sixteenOthers,
               {{kLate, 7, 100, false}, {kLate, 7, 600, false}, {kLate, 7, 1100, true}}})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CLateDrops late;
        for (const Step& s : r.steps) {
            SCOPED_TRACE(s.atMs);
            switch (s.kind) {
            case kTakeIn: late.TakenIn(r.start + s.atMs); break;
            case kDelivered: late.Delivered(s.msgId); break;
            case kLate: EXPECT_EQ(s.overruled, late.Overrule(s.msgId, r.start + s.atMs)); break;
            }
        }
    }
}

// The same through the taking-in: a serial far ahead of the peer's, then the peer's own
// message resent with its lower serials. A second of its copies brings it in; the
// refused ones are counted.
TEST_F(TakeIn, MessageBehindAForgedSerialIsTakenInOnceItKeepsComing) {
    FeedData({0x40000000u, 0x7200, 0, 2, "forged"});  // incomplete, far ahead
    const uint64_t before = CSessionTestProbe::Stats(*ls.s).Get(CSessionStats::kDroppedLate);
    Acks();
    const auto start = std::chrono::steady_clock::now();
    int copies = 0;
    while (deliveries.messages.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        FeedData({100, 41, 0, 1, "real"});
        ++copies;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(1u, deliveries.messages.size()) << "the peer's message stayed behind the forged serial";
    EXPECT_EQ("real", deliveries.messages[0]);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLateTakeMs));
    EXPECT_EQ(41u, st.msgId);
    EXPECT_EQ(100u, st.lastSerial);
    EXPECT_EQ(before + static_cast<uint64_t>(copies - 1), CSessionTestProbe::Stats(*ls.s).Get(CSessionStats::kDroppedLate));
    // From there the peer's next message is newer again, at once.
    FeedData({101, 42, 0, 1, "next"});
    ASSERT_EQ(2u, deliveries.messages.size());
    EXPECT_EQ("next", deliveries.messages[1]);
}

TEST_F(TakeIn, TwentiethFragmentBringsAnAcknowledgement) {
    // Nineteen packets, one of them with an index equal to the count: dropped by the
    // store but counted towards the twenty.
    for (int32_t i = 0; i < 18; ++i) FeedData({100u + i, 9, i, 30, "f"});
    FeedData({200, 9, 30, 30, "bad"});
    EXPECT_TRUE(Acks().empty());
    EXPECT_EQ(19, st.sinceAck);
    FeedData({201, 9, 18, 30, "f"});
    std::vector<Ack> acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(9u, acks[0].msgId);
    EXPECT_EQ(Range(0, 19), acks[0].list);
    EXPECT_EQ(0, st.sinceAck);
    FeedData({202, 9, 19, 30, "f"});
    EXPECT_TRUE(Acks().empty());
}

TEST_F(TakeIn, AcknowledgementAfterThePacingInterval) {
    ls.s->SessionSubPackTimeout(500);
    FeedData({10, 9, 0, 5, "f"});
    EXPECT_TRUE(Acks().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(650));
    FeedData({11, 9, 1, 5, "f"});
    std::vector<Ack> acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(Range(0, 2), acks[0].list);
    FeedData({12, 9, 2, 5, "f"});  // the interval starts again
    EXPECT_TRUE(Acks().empty());
}

// A message of one fragment that completes more than the pace after the last paced
// acknowledgement brings two PACK_ACKs at once: the completion acknowledgement, and the
// paced one it leaves due. The same list, each with a serial of its own. Within the pace
// the completion acknowledgement goes alone. (A capture under loss shows the pair.)
TEST_F(TakeIn, OneFragmentMessageAfterThePaceIsAcknowledgedTwice) {
    struct Case {
        const char* name;
        uint32_t lastPacedAgoMs;  // when the last paced acknowledgement was due
        size_t acks;
    };
    ls.s->SessionSubPackTimeout(500);
    uint32_t serial = 10;
    uint32_t msgId = 40;
    for (const Case& c : {Case{"within the pace", 100, 1}, Case{"after the pace", 501, 2}, Case{"long after", 60000, 2}}) {
        SCOPED_TRACE(c.name);
        st.ackTime = TickCount() - c.lastPacedAgoMs;
        FeedData({serial++, msgId, 0, 1, "x"});
        const std::vector<Datagram> sent = ls.Drain();
        ASSERT_EQ(c.acks, sent.size());
        for (const Datagram& d : sent) {
            EXPECT_TRUE(d.IsPacket(PACK_ACK));
            EXPECT_EQ(msgId, d.U32(kOffMsgId));
            EXPECT_EQ(Range(0, 1), d.AckList());
        }
        if (sent.size() == 2) {
            EXPECT_EQ(sent[0].U32(kOffSerial) + 1, sent[1].U32(kOffSerial));
        }
        ++msgId;
    }
    EXPECT_EQ(3u, deliveries.messages.size());
}

TEST_F(TakeIn, NegativeTickDifferenceBringsAnAcknowledgement) {
    st.ackTime = TickCount() + 100000u;
    FeedData({10, 9, 0, 5, "f"});
    std::vector<Ack> acks = Acks();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(Range(0, 1), acks[0].list);
    EXPECT_EQ(0, st.sinceAck);
    EXPECT_LT(static_cast<int32_t>(TickCount() - st.ackTime), 100000);
}

TEST_F(TakeIn, GuardsDropMalformedPackets) {
    struct Case {
        const char* name;
        Data data;
        bool taken;
    };
    const std::string k2000(2000, 'z');
    const std::string k2001(2001, 'z');
    const Case cases[] = {
        {"negative index", {11, 9, -1, 5, "f"}, false},
        {"negative count", {11, 9, 0, -1, "f"}, false},
        {"negative count of a new message", {11, 10, 0, INT32_MIN, "f"}, false},
        {"length runs past the datagram", {11, 9, 1, 5, "0123456789", 11}, false},
        {"length far past the datagram", {11, 9, 1, 5, "0123456789", 0xFFFFFFF0}, false},
        {"length above 2000", {11, 9, 1, 5, k2001, -1, 48 + 2001}, false},
        {"count above the limit", {11, 10, 0, 3253765, "f"}, false},
        {"length ends at the last byte", {11, 9, 1, 5, "0123456789", 10}, true},
        {"length shorter than the datagram", {11, 9, 1, 5, "0123456789", 4}, true},
        {"length 2000", {11, 9, 1, 5, k2000}, true},
        {"count at the limit", {11, 10, 3253763, 3253764, "f"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CReassembly s(TickCount());
        Feed(ls.s, s, {10, 9, 0, 5, "f"});
        // Both pacing rules would fire for any packet that gets that far.
        s.sinceAck = kAckEveryFragments - 1;
        s.ackTime = TickCount() - 1000000u;
        CFrameContainer* before = s.store;
        Feed(ls.s, s, c.data);
        const std::vector<Ack> acks = Acks();
        if (c.taken) {
            EXPECT_EQ(1u, acks.size());
            EXPECT_EQ(11u, s.lastSerial);
            EXPECT_EQ(0, s.sinceAck);
        } else {
            EXPECT_TRUE(acks.empty());
            EXPECT_EQ(before, s.store);
            EXPECT_EQ(9u, s.msgId);
            EXPECT_EQ(1u, s.store->Received());
            EXPECT_EQ(10u, s.lastSerial);
            EXPECT_EQ(kAckEveryFragments - 1, s.sinceAck);
        }
        EXPECT_TRUE(deliveries.messages.empty());
    }
}

// Every acknowledgement fits one datagram of a full fragment's size (333 entries): what a
// paced acknowledgement lists by the legacy rules (all that is held, up to the 503 the
// peer's receive buffer takes) and the completion's list of all leave in such pieces,
// one right after the other; beyond 503 held a paced one lists what came since the last.
TEST_F(TakeIn, LongMessageIsAcknowledgedInPiecesOfOneDatagram) {
    constexpr uint32_t kCount = 5000;
    auto bytes = [](uint32_t i) {
        std::string b(8, '\0');
        PutU32(&b[0], i);
        PutU32(&b[4], ~i);
        return b;
    };
    // In order, with a few repeats, around the 333 and the 503 marks.
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < kCount; ++i) {
        order.push_back(i);
        if (i == 100) order.push_back(50);
        if (i == 340) order.push_back(7);
        if (i == 600) order.push_back(3);
        if (i == 1000) order.push_back(999);
        if (i == 3000) order.push_back(2500);
        if (i == 3001) order.push_back(10);
    }

    std::set<uint32_t> held;
    std::vector<uint32_t> sincePaced;
    int pacedSmall = 0, pacedLarge = 0;
    uint32_t serial = 1000;
    for (size_t k = 0; k < order.size(); ++k) {
        const uint32_t i = order[k];
        FeedData({serial++, 77, static_cast<int32_t>(i), static_cast<int32_t>(kCount), bytes(i)});
        held.insert(i);
        sincePaced.push_back(i);
        if (k + 1 == order.size()) break;
        const std::vector<Ack> acks = Acks();
        // Only the count rule paces here: every 20th packet, and nothing else.
        if ((k + 1) % 20 != 0) {
            ASSERT_TRUE(acks.empty()) << "packet " << k;
            continue;
        }
        ASSERT_FALSE(acks.empty()) << "packet " << k;
        for (const Ack& a : acks) EXPECT_EQ(77u, a.msgId);
        if (held.size() <= kLegacyAckEntries) {
            ASSERT_EQ((held.size() + kMaxAckEntries - 1) / kMaxAckEntries, acks.size()) << "packet " << k;
            std::vector<uint32_t> listed;
            for (const Ack& a : acks) listed.insert(listed.end(), a.list.begin(), a.list.end());
            EXPECT_EQ(std::vector<uint32_t>(held.begin(), held.end()), listed) << "packet " << k;
            ++pacedSmall;
        } else {
            ASSERT_EQ(1u, acks.size()) << "packet " << k;
            std::set<uint32_t> recent(sincePaced.begin(), sincePaced.end());
            EXPECT_EQ(std::vector<uint32_t>(recent.begin(), recent.end()), acks[0].list) << "packet " << k;
            ++pacedLarge;
        }
        sincePaced.clear();
    }
    EXPECT_GT(pacedSmall, 20);
    EXPECT_GT(pacedLarge, 200);

    // The last fragment completes the message: acknowledgements listing every index
    // once, ascending, in pieces; then possibly a paced one of the recent fragments.
    const std::vector<Ack> acks = Acks();
    const size_t pieces = (kCount + kMaxAckEntries - 1) / kMaxAckEntries;
    ASSERT_GE(acks.size(), pieces);
    ASSERT_LE(acks.size(), pieces + 1);
    std::vector<uint32_t> all;
    for (size_t p = 0; p < pieces; ++p) {
        EXPECT_EQ(77u, acks[p].msgId);
        EXPECT_FALSE(acks[p].list.empty());
        all.insert(all.end(), acks[p].list.begin(), acks[p].list.end());
    }
    EXPECT_EQ(Range(0, kCount), all);
    EXPECT_EQ(order.size() % 20 == 0, acks.size() == pieces + 1);

    ASSERT_EQ(1u, deliveries.messages.size());
    EXPECT_TRUE(deliveries.ackedFirst[0]);
    const std::string& m = deliveries.messages[0];
    ASSERT_EQ(8u * kCount, m.size());
    for (uint32_t i = 0; i < kCount; ++i) {
        if (m.compare(8u * i, 8, bytes(i)) != 0) {
            ADD_FAILURE() << "fragment " << i << " out of place";
            break;
        }
    }
}

// Each fragment arrives in a receive buffer of 2048 bytes; what the reassembly holds for
// it afterwards is its own bytes and a little bookkeeping, not the buffer.
TEST_F(TakeIn, HeldFragmentsCostTheirBytesNotTheirReceiveBuffers) {
#ifdef RUDP_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocators keep their own books";
#else
    struct Case {
        const char* name;
        uint32_t count;
        size_t bytes;
    };
    const Case cases[] = {
        {"one-byte fragments", 40000, 1},
        {"full fragments", 3000, 1320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes(c.bytes, 'z');
        CReassembly fresh(TickCount());
        const size_t before = mallinfo2().uordblks;
        for (uint32_t i = 0; i < c.count; ++i) {
            Feed(ls.s, fresh, {i + 1, 31, static_cast<int32_t>(i), static_cast<int32_t>(c.count + 1), bytes});
            if (i % 1000 == 0) ls.Drain();
        }
        ASSERT_EQ(c.count, fresh.store->Received());
        const size_t perFragment = (mallinfo2().uordblks - before) / c.count;
        RecordProperty(std::string("heap bytes per held fragment of ") + std::to_string(c.bytes),
                       static_cast<int>(perFragment));
        EXPECT_LT(perFragment, c.bytes + 160) << "heap bytes per held fragment of " << c.bytes << " bytes";
    }
#endif
}

// A message that never completes, in fragments of 0 or 1 bytes (or just too long to sit
// inside their map node): what the store holds for them, its bookkeeping included, stays
// within the bound a server sets with MaxMessageBytes plus the bookkeeping of a message
// of that size in full fragments, however many fragments come.
TEST_F(TakeIn, TinyFragmentsOfANeverCompletingMessageStayWithinTheBound) {
    struct Case {
        const char* name;
        uint32_t bound;
        size_t bytes;
        uint32_t fragments;  // fed, far more than the bound holds
    };
    const Case cases[] = {
        {"0-byte fragments, 64 KB", 64u << 10, 0, 20000},
        {"1-byte fragments, 64 KB", 64u << 10, 1, 20000},
        {"16-byte fragments, 64 KB", 64u << 10, 16, 20000},
        {"0-byte fragments, 1 MB", 1u << 20, 0, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Memory for a message of the bound in full fragments: a real sender's message of
        // that size still completes.
        const uint64_t allowed = HeldCostBound(c.bound);
        ASSERT_LT(allowed, c.bound + c.bound / 10 + 16u * kHeldFragmentOverhead);
        const std::string bytes(c.bytes, 'z');
        [[maybe_unused]] const size_t before = mallinfo2().uordblks;
        {
            CReassembly fresh(TickCount(), c.bound);
            for (uint32_t i = 0; i < c.fragments; ++i) {
                Feed(ls.s, fresh, {i + 1, 31, static_cast<int32_t>(i), static_cast<int32_t>(kMaxSubPackCount), bytes});
                if (i % 1000 == 0) ls.Drain();
            }
            ls.Drain();
            ASSERT_NE(nullptr, fresh.store);
            EXPECT_FALSE(fresh.store->IsComplete());
            EXPECT_GT(fresh.store->Received(), 0u);
            EXPECT_LT(fresh.store->Received(), c.fragments) << "every fragment was held";
            // The store's own books: within the bound, and full up to it.
            const uint64_t cost = fresh.store->HeldCost();
            EXPECT_EQ(fresh.store->Received() * (c.bytes + kHeldFragmentOverhead), cost);
            EXPECT_LE(cost, allowed);
            EXPECT_GT(cost + c.bytes + kHeldFragmentOverhead, allowed);
#ifndef RUDP_TEST_SANITIZED
            // And malloc's: the books count no less than what is really held.
            const size_t grown = mallinfo2().uordblks - before;
            RecordProperty(std::string("heap bytes held: ") + c.name, static_cast<int>(grown));
            EXPECT_LE(grown, allowed) << "heap bytes held for " << fresh.store->Received() << " fragments";
            EXPECT_LE(grown, cost + 4096) << "heap bytes held for " << fresh.store->Received() << " fragments";
#endif
        }
    }
    (void)deliveries;
}

// Once a message is delivered its store keeps no fragment bytes, only what answers a
// repeat: a copy of one of its fragments is still taken in as held, counted towards the
// pacing and acknowledged as before (everything while one PACK_ACK can list it, else the
// fragments that came since the last acknowledgement), and never delivered again.
TEST_F(TakeIn, DeliveredMessageKeepsNoBytesAndRepeatsAreStillAcknowledged) {
    struct Case {
        const char* name;
        uint32_t count;
        std::vector<uint32_t> repeats;
        std::vector<uint32_t> acked;  // the paced acknowledgement after the repeats
    };
    const Case cases[] = {
        {"three fragments", 3, {1}, Range(0, 3)},
        {"a message one PACK_ACK can list", kMaxAckEntries, {7, 500}, Range(0, kMaxAckEntries)},
        {"2000 fragments", 2000, {1999, 5, 5}, {5, 1999}},
    };
    uint32_t serial = 100;
    uint32_t msgId = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string full(kMaxFragment, 'q');
        [[maybe_unused]] const size_t before = mallinfo2().uordblks;
        for (uint32_t i = 0; i < c.count; ++i) {
            FeedData({serial++, msgId, static_cast<int32_t>(i), static_cast<int32_t>(c.count), full});
            if (i % 100 == 0) Acks();
        }
        Acks();
        ASSERT_EQ(1u, deliveries.messages.size());
        EXPECT_EQ(static_cast<size_t>(c.count) * kMaxFragment, deliveries.messages[0].size());
        deliveries.messages.clear();
        deliveries.messages.shrink_to_fit();
        deliveries.ackedFirst.clear();
        ASSERT_TRUE(st.store->IsDelivered());
        EXPECT_EQ(0u, st.store->HeldBytes());
        EXPECT_EQ(0u, st.store->HeldCost());
#ifndef RUDP_TEST_SANITIZED
        const size_t grown = mallinfo2().uordblks > before ? mallinfo2().uordblks - before : 0;
        RecordProperty(std::string("heap bytes kept after delivery: ") + c.name, static_cast<int>(grown));
        // (The test's own books, the acknowledgements read, take a few KB.)
        EXPECT_LT(grown, 64u << 10) << "bytes kept after a delivery of " << c.count * kMaxFragment;
#endif
        EXPECT_EQ(c.count, st.store->Received());
        EXPECT_TRUE(st.store->IsComplete());
        EXPECT_TRUE(st.store->IsPresent(c.count - 1));
        EXPECT_FALSE(st.store->IsPresent(c.count));

        // The repeats, the last with the pacing interval passed.
        const int32_t since = st.sinceAck;
        for (size_t k = 0; k < c.repeats.size(); ++k) {
            if (k + 1 == c.repeats.size()) st.ackTime = TickCount() - 1000000u;
            FeedData({serial++, msgId, static_cast<int32_t>(c.repeats[k]), static_cast<int32_t>(c.count), "other"});
            if (k + 1 < c.repeats.size()) {
                EXPECT_EQ(since + static_cast<int32_t>(k) + 1, st.sinceAck);
            }
        }
        std::vector<Ack> acks = Acks();
        ASSERT_EQ(1u, acks.size());
        EXPECT_EQ(msgId, acks[0].msgId);
        EXPECT_EQ(c.acked, acks[0].list);
        // An index outside the message is still dropped by the store, and counts.
        FeedData({serial++, msgId, static_cast<int32_t>(c.count), static_cast<int32_t>(c.count), "past"});
        EXPECT_EQ(1, st.sinceAck);
        EXPECT_EQ(c.count, st.store->Received());
        EXPECT_TRUE(Acks().empty());
        EXPECT_TRUE(deliveries.messages.empty());
        ++msgId;
    }
}

}  // namespace

namespace {

// A driver that takes the message blocks it is handed, or leaves them to the core.
struct BlockSink {
    bool keep = false;
    std::vector<std::string> messages;
    std::vector<char*> kept;
    ~BlockSink() {
        for (char* block : kept) free(block);
    }
    void SendControl(_enPackType, int32_t) {}
    void SendControlWithBase(_enPackType, uint32_t) {}
    void SendAck(uint32_t, uint32_t, const uint32_t*) {}
    void SendFragments(const OutPack*, uint32_t) {}
    void SendPacked(uint32_t, const char*, int) {}
    void RttUpdated(const RttEstimate&) {}
    bool DeliverBlock(char* block, int32_t len) {
        EXPECT_NE(nullptr, block);
        messages.emplace_back(block, static_cast<size_t>(len));
        if (keep) kept.push_back(block);
        return keep;
    }
    void Count(CStatCounters::Counter, uint64_t) {}
};

void FeedCore(CReassembly& st, BlockSink& sink, const Data& d) {
    char buffer[kRecvBufferSize] = {};
    CRudpPackBuilder b(buffer, kRecvBufferSize);
    b.serial = d.serial;
    b.sessionId = transfer_test::kSessionId;
    b.BuildData(d.msgId, d.index, d.count, static_cast<uint32_t>(d.bytes.size()), d.bytes.data());
    COutbox out;
    st.TakeIn(CPackReader(buffer, kDataHeaderLen + static_cast<int>(d.bytes.size())), 1000, 600000, true, out);
    DrainOutbox(out, sink);
}

std::string Piece(uint32_t i) { return std::string(100 + i % 7, static_cast<char>('a' + i % 26)); }

}  // namespace

// A complete message is handed over as one block in index order, whether the fragments
// came in order (the store's own block) or not (a copy); the block is freed once, by the
// core or by the driver that kept it.
TEST(TakeInBlocks, MessageIsHandedOverAsOneBlockWhoeverKeepsIt) {
    struct Case {
        const char* name;
        bool reversed;
        bool keep;
    };
    const Case cases[] = {
        {"in order, left to the core", false, false},
        {"in order, kept by the driver", false, true},
        {"reversed, left to the core", true, false},
        {"reversed, kept by the driver", true, true},
    };
    constexpr uint32_t kCount = 300;
    std::string expected;
    for (uint32_t i = 0; i < kCount; ++i) expected += Piece(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockSink sink;
        sink.keep = c.keep;
        CReassembly st(1000);
        for (uint32_t k = 0; k < kCount; ++k) {
            const uint32_t i = c.reversed ? kCount - 1 - k : k;
            FeedCore(st, sink, {k + 1, 5, static_cast<int32_t>(i), static_cast<int32_t>(kCount), Piece(i)});
        }
        // A repeat after delivery delivers nothing more.
        FeedCore(st, sink, {kCount + 1, 5, 0, static_cast<int32_t>(kCount), Piece(0)});
        ASSERT_EQ(1u, sink.messages.size());
        EXPECT_EQ(expected, sink.messages[0]);
        EXPECT_EQ(c.keep ? 1u : 0u, sink.kept.size());
        if (c.keep) {
            EXPECT_EQ(0, memcmp(expected.data(), sink.kept[0], expected.size()));
        }
        EXPECT_TRUE(st.store->IsDelivered());
        EXPECT_EQ(0u, st.store->HeldCost());
    }
}

// Without an EVENT_DATA procedure the client's receive queue keeps the blocks it is
// handed: Receive gives each message whole, in the order of delivery.
TEST(TakeInBlocks, ReceiveQueueKeepsTheHandedOverBlocks) {
    LoopbackSession ls;
    ls.s->SessionQueueLimits(1u << 20, 1u << 20);
    ls.s->SessionSubPackTimeout(600000);
    CReassembly st(TickCount());
    const std::vector<std::string> pieces = {Piece(1), "", Piece(2), Piece(3)};
    std::string whole;
    for (const std::string& p : pieces) whole += p;
    // One message in order, one reversed, one of one fragment.
    uint32_t serial = 1;
    for (int32_t i = 0; i < 4; ++i) Feed(ls.s, st, {serial++, 7, i, 4, pieces[static_cast<size_t>(i)]});
    for (int32_t i = 3; i >= 0; --i) Feed(ls.s, st, {serial++, 8, i, 4, pieces[static_cast<size_t>(i)]});
    Feed(ls.s, st, {serial++, 9, 0, 1, "single"});
    ls.Drain();
    for (const std::string& want : {whole, whole, std::string("single")}) {
        char buf[4096];
        unsigned int len = 0;
        ASSERT_EQ(CRudpSession::ESUCCESS, ls.s->Receive(buf, sizeof(buf), &len, 0));
        EXPECT_EQ(want, std::string(buf, len));
    }
    unsigned int len = 0;
    char buf[16];
    EXPECT_EQ(CRudpSession::ETIMEOUT, ls.s->Receive(buf, sizeof(buf), &len, 0));
}
