// Two session cores of a windowed session (EXT_MESSAGE_WINDOW) joined by a link in
// virtual time: the sending core holds several messages in flight, the receiving one
// takes them into its message window. The link loses, reorders and duplicates datagrams
// as the rows say (a seeded generator, the seed in the failure's trace). Every datagram
// is checked on its way: its size, and for data and keep-alives the sender's window base
// and that the message identifiers lie in the window from it. No socket, no thread, no sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/session_core.h"
#include "packet/extension.h"
#include "packet/packed.h"
#include "packet/packet.h"
#include "support/test_seed.h"

namespace {

constexpr int32_t kId = 0x0A11CE;
constexpr uint32_t kBases[] = {0u, 0xFFFFFFFFu - 2000u};

uint32_t Rand(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// One end: the driver of its core's outbox, keeping each datagram whole as it would go
// on the wire.
class End final {
public:
    CSessionCore core;
    std::vector<std::vector<char>> out;  // datagrams of the last drains, in order
    std::vector<std::string> delivered;
    uint64_t counts[CStatCounters::kCounters] = {};
    uint32_t serial = 1;

    void SendControl(_enPackType kind, int32_t code) { Build([&](CRudpPackBuilder& b) { return b.BuildControl(kind, code); }); }
    void SendControlWithBase(_enPackType kind, uint32_t base) {
        Build([&](CRudpPackBuilder& b) {
            const int len = b.BuildControl(kind, 0);
            WriteSendBase(b.GetBuffer(), base);
            return len;
        });
    }
    void SendAck(uint32_t msgId, uint32_t n, const uint32_t* list) {
        ++acks;
        maxAckEntries = std::max(maxAckEntries, n);
        Build([&](CRudpPackBuilder& b) { return b.BuildAck(msgId, n, list); });
    }
    void SendFragments(const OutPack* packs, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            std::vector<char> d(static_cast<size_t>(packs[i].len));
            CopyPacket(packs[i], d.data());
            out.push_back(std::move(d));
        }
    }
    void SendPacked(uint32_t, const char* datagram, int len) {
        std::vector<char> d(datagram, datagram + len);
        PutU32(d.data() + kOffSerial, serial++);
        PutI32(d.data() + kOffSessionId, kId);
        out.push_back(std::move(d));
    }
    bool DeliverBlock(char* block, int32_t len) {
        delivered.emplace_back(block, static_cast<size_t>(len));
        return false;
    }
    void Count(CStatCounters::Counter c, uint64_t n) { counts[c] += n; }
    void RttUpdated(const RttEstimate&) {}
    void Drain() { DrainOutbox(core.Out(), *this); }

    uint32_t acks = 0;
    uint32_t maxAckEntries = 0;

private:
    template <class F>
    void Build(F build) {
        std::vector<char> d(kLargePackBuffer, 0);
        CRudpPackBuilder b(d.data(), kLargePackBuffer);
        b.serial = serial++;
        b.sessionId = kId;
        d.resize(static_cast<size_t>(build(b)));
        out.push_back(std::move(d));
    }
};

// An outgoing message as a driver builds it: its bytes, cut into gathered fragments.
struct Outgoing {
    std::string bytes;
    std::unique_ptr<CSendTask> task;
    bool completed = false;
};

struct LinkRow {
    const char* name;
    uint32_t messages;
    uint32_t minLen, maxLen;  // lengths drawn between them
    uint32_t lossPct, dupPct, reorderPct;
    uint32_t oneWayMs, jitterMs;  // a reordered datagram is late by up to jitterMs more
    uint32_t windowMessages, windowBytes;
    bool batchAcks;
    uint32_t withinMs;  // everything delivered and completed by then
    uint32_t receiveLimit = 0;    // the receiving application's queue (0: no limit) ...
    uint32_t consumeEveryMs = 0;  // ... of which it takes one message this often
    bool packing = false;         // EXT_PACKING agreed besides the window
};

struct LinkRun {
    bool done = false;
    uint32_t tookMs = 0;
    std::vector<std::string> sent;
    std::vector<std::string> received;  // as delivered, in order
    uint64_t droppedAhead = 0;
    uint64_t noRoom = 0;  // fragments the receiver had no room for
    uint32_t maxFlightOverWindow = 0;  // most fragments in flight past the window, lossless rows
    uint32_t maxDatagram = 0;
    uint64_t outsideWindow = 0;  // data whose identifier lies outside [base, base + messages)
    uint64_t baseBackwards = 0;  // a base older than one sent before
    uint64_t receiverHeldMax = 0;
    size_t queueMax = 0;
    uint32_t maxDelivered = 0;
    uint64_t dataDatagrams = 0;    // from the sender: PACK_DATA and PACK_PACKED_DATA, resends included
    uint64_t packedData = 0;       // of those, PACK_PACKED_DATA
    uint64_t packedEntries = 0;    // messages those carried
    uint64_t ackDatagrams = 0;     // from the receiver: PACK_ACK and PACK_PACKED_ACK
    uint64_t packedAcks = 0;       // of those, PACK_PACKED_ACK
    uint64_t malformedPacked = 0;  // a packed datagram CPackedReader does not take
    uint64_t packedSent = 0;       // the ends' counts of packed messages
    uint64_t packedReceived = 0;
};

void Configure(CSessionCore& core, CoreRole role, const LinkRow& row) {
    core.settings.role = role;
    core.settings.extensions = EXT_MESSAGE_WINDOW | (row.packing ? EXT_PACKING : 0u);
    core.settings.windowMessages = row.windowMessages;
    core.settings.windowBytes = row.windowBytes;
    core.settings.batchAcks = row.batchAcks;
}

LinkRun RunLink(const LinkRow& row, uint32_t base, uint32_t seed) {
    LinkRun r;
    End a, b;
    Configure(a.core, CORE_ROLE_CLIENT, row);
    Configure(b.core, CORE_ROLE_SERVER, row);
    a.core.Establish(base);
    b.core.Establish(base);
    uint32_t rng = seed;
    std::vector<Outgoing> msgs(row.messages);
    for (uint32_t i = 0; i < row.messages; ++i) {
        const uint32_t len = row.minLen + Rand(rng) % (row.maxLen - row.minLen + 1);
        std::string& s = msgs[i].bytes;
        for (uint32_t k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
        r.sent.push_back(s);
    }
    struct Flying {
        uint32_t at;
        bool toB;
        std::vector<char> bytes;
    };
    std::vector<Flying> link;
    std::vector<std::string> queue;  // the receiving application's, with a limit
    uint32_t consumedAt = base;
    uint32_t nextAdopt = 0;
    uint32_t completed = 0;
    uint32_t lastBase = 0;
    bool anyBase = false;
    const uint32_t firstId = 1000;
    uint32_t now = base;
    const auto us = [&](uint32_t t) { return uint64_t(t - base) * 1000 + 1000000; };
    const auto send = [&](End& from, bool toB) {
        for (std::vector<char>& d : from.out) {
            r.maxDatagram = std::max<uint32_t>(r.maxDatagram, static_cast<uint32_t>(d.size()));
            const uint32_t kind = GetU32(d.data() + kOffPackType);
            if (toB && (kind == PACK_DATA || kind == PACK_KEEPALIVE || kind == PACK_PACKED_DATA)) {
                const uint32_t sb = GetU32(d.data() + kOffSendBase);
                if (anyBase && static_cast<int32_t>(sb - lastBase) < 0) ++r.baseBackwards;
                lastBase = sb;
                anyBase = true;
                if (kind == PACK_DATA && GetU32(d.data() + kOffMsgId) - sb >= row.windowMessages) ++r.outsideWindow;
            }
            if (kind == PACK_PACKED_DATA || kind == PACK_PACKED_ACK) {
                CPackedReader pr(CPackReader(d.data(), static_cast<int>(d.size())));
                if (!pr.Valid()) ++r.malformedPacked;
                if (kind == PACK_PACKED_DATA) {
                    const uint32_t sb = GetU32(d.data() + kOffSendBase);
                    PackedMessage m;
                    while (pr.Next(&m)) {
                        ++r.packedEntries;
                        if (m.msgId - sb >= row.windowMessages) ++r.outsideWindow;
                    }
                }
            }
            if (toB && (kind == PACK_DATA || kind == PACK_PACKED_DATA)) ++r.dataDatagrams;
            if (toB && kind == PACK_PACKED_DATA) ++r.packedData;
            if (!toB && (kind == PACK_ACK || kind == PACK_PACKED_ACK)) ++r.ackDatagrams;
            if (!toB && kind == PACK_PACKED_ACK) ++r.packedAcks;
            if (Rand(rng) % 100 < row.lossPct) continue;
            const uint32_t copies = Rand(rng) % 100 < row.dupPct ? 2 : 1;
            for (uint32_t c = 0; c < copies; ++c) {
                uint32_t at = now + row.oneWayMs;
                if (row.jitterMs != 0 && Rand(rng) % 100 < row.reorderPct) at += 1 + Rand(rng) % row.jitterMs;
                link.push_back({at, toB, d});
            }
        }
        from.out.clear();
    };
    for (int guard = 0; guard < 400000; ++guard) {
        // The sender adopts what the window takes.
        while (nextAdopt < row.messages) {
            Outgoing& m = msgs[nextAdopt];
            const uint32_t len = static_cast<uint32_t>(m.bytes.size());
            if (!a.core.WindowRoom(len)) break;
            m.task.reset(new CSendTask(FragmentCount(len), firstId + nextAdopt));
            EXPECT_TRUE(CutMessage(*m.task, kId, m.bytes.data(), len));
            TakeSerialBlock(*m.task, a.serial);
            a.serial += m.task->m_count;
            EXPECT_TRUE(a.core.AdoptWindowTask(m.task.get(), len, false, now));
            ++nextAdopt;
        }
        a.core.SendDue(now, us(now));
        a.Drain();
        if (row.lossPct == 0 && row.dupPct == 0) {
            uint32_t flight = 0;
            for (const Outgoing& m : msgs) {
                if (m.task && !m.completed) flight += m.task->m_inFlight;
            }
            const uint32_t window = a.core.Congestion().Window();
            if (flight > window) r.maxFlightOverWindow = std::max(r.maxFlightOverWindow, flight - window);
        }
        send(a, true);
        while (CSendTask* t = a.core.TakeCompleted()) {
            Outgoing& m = msgs[t->m_msgId - firstId];
            EXPECT_FALSE(m.completed) << "completed twice: " << t->m_msgId;
            EXPECT_TRUE(t->Complete());
            m.completed = true;
            ++completed;
        }
        // The receiving application.
        if (row.consumeEveryMs != 0 && !queue.empty() && now - consumedAt >= row.consumeEveryMs) {
            queue.erase(queue.begin());
            consumedAt = now;
        }
        for (std::string& m : b.delivered) {
            r.received.push_back(m);
            queue.push_back(std::move(m));
        }
        b.delivered.clear();
        r.queueMax = std::max(r.queueMax, queue.size());
        if (row.consumeEveryMs == 0) queue.clear();
        r.receiverHeldMax = std::max<uint64_t>(r.receiverHeldMax, b.core.ReceiveWindow()->HeldCost());

        if (completed == row.messages && b.core.ReceiveWindow()->Next() == firstId + row.messages) {
            r.done = true;
            break;
        }
        if (now - base > row.withinMs * 4) break;
        uint32_t next = now + std::min(std::min(a.core.NextDueMs(now), b.core.NextDueMs(now)), 1000u);
        if (row.consumeEveryMs != 0 && !queue.empty() && static_cast<int32_t>(consumedAt + row.consumeEveryMs - next) < 0) {
            next = consumedAt + row.consumeEveryMs;
        }
        for (const Flying& f : link) {
            if (static_cast<int32_t>(f.at - next) < 0) next = f.at;
        }
        // Time only goes forward, by a millisecond at least.
        now = static_cast<int32_t>(next - now) <= 0 ? now + 1 : next;
        for (End* e : {&a, &b}) {
            const CoreEvent ev = e->core.OnTick(now);
            EXPECT_EQ(CORE_NOTHING, ev);
            e->Drain();
        }
        send(a, true);
        send(b, false);
        // What arrives now, in the order it was sent.
        std::vector<Flying> due;
        for (size_t i = 0; i < link.size();) {
            if (static_cast<int32_t>(link[i].at - now) <= 0) {
                due.push_back(std::move(link[i]));
                link.erase(link.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        for (const Flying& f : due) {
            End& to = f.toB ? b : a;
            to.core.room = row.receiveLimit == 0 || queue.size() + b.delivered.size() < row.receiveLimit;
            to.core.OnPacket(CPackReader(f.bytes.data(), static_cast<int>(f.bytes.size())), now, us(now));
            to.Drain();
        }
        b.core.EndBatch();
        b.Drain();
        r.maxDelivered = std::max<uint32_t>(r.maxDelivered, static_cast<uint32_t>(b.delivered.size()));
        send(b, false);
    }
    r.tookMs = now - base;
    for (std::string& m : b.delivered) r.received.push_back(std::move(m));
    r.droppedAhead = b.counts[CStatCounters::kDroppedAhead];
    r.packedSent = a.counts[CStatCounters::kPackedMessagesSent];
    r.packedReceived = b.counts[CStatCounters::kPackedMessagesReceived];
    r.noRoom = b.core.ReceiveWindow()->Count(WINDOW_NO_ROOM);
    a.core.End();
    while (a.core.TakeUnfinished() != nullptr) {
    }
    return r;
}

}  // namespace

TEST(WindowLink, EveryMessageArrivesOnceInOrderAcrossTheLink) {
    const LinkRow rows[] = {
        // name, messages, lengths, loss %, dup %, reorder %, one way, jitter, window
        // messages and bytes, batched acknowledgements, within ms
        {"small messages, clean link", 2000, 1, 1320, 0, 0, 0, 5, 0, 256, 1 << 20, false, 2000},
        {"small messages, 5 % loss", 2000, 1, 1320, 5, 0, 0, 5, 0, 256, 1 << 20, false, 30000},
        {"small messages, 20 % loss", 600, 1, 1320, 20, 0, 0, 5, 0, 64, 1 << 20, false, 60000},
        {"reordered by up to 30 ms", 1000, 1, 1320, 0, 0, 30, 5, 30, 128, 1 << 20, false, 10000},
        {"duplicated", 1000, 1, 1320, 0, 20, 0, 5, 0, 128, 1 << 20, true, 10000},
        {"everything at once", 800, 1, 1320, 10, 10, 30, 10, 20, 64, 256 << 10, true, 60000},
        {"mixed sizes up to 40 KB, clean", 200, 1, 40000, 0, 0, 0, 5, 0, 32, 1 << 20, true, 5000},
        {"mixed sizes up to 40 KB, loss, reordering, duplication", 200, 1, 40000, 5, 5, 20, 10, 15, 32, 256 << 10,
         true, 60000},
        {"a window of one message", 100, 1, 3000, 5, 5, 0, 5, 0, 1, 1 << 20, false, 60000},
        {"a window of bytes smaller than one message", 60, 2000, 9000, 5, 0, 0, 5, 0, 64, 4096, false, 60000},
        // The application takes a message every 20 ms from a queue of 4: the window holds
        // the sender back, nothing is lost.
        {"a slow receiver", 300, 1, 5000, 0, 0, 0, 5, 0, 32, 64 << 10, false, 30000, 4, 20},
        {"a slow receiver on a lossy link", 300, 1, 5000, 5, 5, 20, 5, 10, 32, 64 << 10, true, 60000, 4, 20},
    };
    const uint32_t seed = rudp_test::TestSeed();
    SCOPED_TRACE(rudp_test::SeedNote(seed));
    for (uint32_t base : kBases) {
        for (const LinkRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(base));
            const LinkRun r = RunLink(row, base, seed);
            EXPECT_TRUE(r.done) << "after " << r.tookMs << " ms";
            ASSERT_EQ(r.sent.size(), r.received.size());
            for (size_t i = 0; i < r.sent.size(); ++i) ASSERT_EQ(r.sent[i], r.received[i]) << "message " << i;
            EXPECT_LE(r.tookMs, row.withinMs);
            EXPECT_EQ(0u, r.maxFlightOverWindow);
            EXPECT_LE(r.maxDatagram, static_cast<uint32_t>(kMaxPackedLen));
            EXPECT_EQ(0u, r.outsideWindow);
            EXPECT_EQ(0u, r.baseBackwards);
            // The receiver's stores: the window's bytes behind its next message, and that one.
            EXPECT_LE(r.receiverHeldMax, uint64_t(row.windowBytes) + HeldCostBound(row.maxLen));
            if (row.receiveLimit != 0) {
                EXPECT_LE(r.queueMax, size_t(row.receiveLimit) + row.windowMessages);
            } else {
                // The sender keeps within the receiver's bytes: nothing is sent in vain.
                EXPECT_EQ(0u, r.noRoom);
            }
            EXPECT_EQ(0u, r.droppedAhead);
            // Without EXT_PACKING no packed kind goes out.
            EXPECT_EQ(0u, r.packedData);
            EXPECT_EQ(0u, r.packedAcks);
        }
    }
}

TEST(WindowLink, SmallMessagesGoPackedWithPackingAgreed) {
    struct PackRow {
        LinkRow link;
        double datagramsPerMessage;  // data datagrams (resends included) per message, at most
                                     // (0: fewer than the same row without packing)
    };
    const PackRow rows[] = {
        // name, messages, lengths, loss %, dup %, reorder %, one way, jitter, window
        // messages and bytes, batched acknowledgements, within ms, receive limit and
        // consumption, packing
        {{"tiny messages, clean link", 3000, 1, 64, 0, 0, 0, 5, 0, 256, 1 << 20, false, 2000, 0, 0, true}, 0.15},
        {{"small messages, clean link, batched acknowledgements", 2000, 1, 200, 0, 0, 0, 5, 0, 256, 1 << 20, true,
          2000, 0, 0, true},
         0.3},
        {{"small messages, 5 % loss", 2000, 1, 200, 5, 0, 0, 5, 0, 256, 1 << 20, false, 30000, 0, 0, true}, 0.5},
        {{"small messages, 20 % loss", 600, 1, 200, 20, 0, 0, 5, 0, 64, 1 << 20, false, 60000, 0, 0, true}, 0.8},
        {{"reordered by up to 30 ms", 1000, 1, 200, 0, 0, 30, 5, 30, 128, 1 << 20, false, 10000, 0, 0, true}, 0.5},
        {{"duplicated", 1000, 1, 200, 0, 20, 0, 5, 0, 128, 1 << 20, true, 10000, 0, 0, true}, 0.5},
        {{"everything at once", 800, 1, 200, 10, 10, 30, 10, 20, 64, 256 << 10, true, 60000, 0, 0, true}, 0.8},
        // Messages of one fragment and larger ones between them: on a clean link fewer
        // datagrams than the same row without packing (0), which sends each fragment once;
        // under loss (whose draws differ between the two runs) within the fragments' count
        // and their resends.
        {{"mixed sizes up to 4 KB, clean", 400, 1, 4000, 0, 0, 0, 10, 0, 64, 256 << 10, true, 60000, 0, 0, true}, 0},
        {{"mixed sizes up to 4 KB, loss and reordering", 400, 1, 4000, 5, 5, 20, 10, 15, 64, 256 << 10, true, 60000,
          0, 0, true},
         3.0},
        {{"a slow receiver, packed", 300, 1, 100, 0, 0, 0, 5, 0, 32, 64 << 10, false, 30000, 4, 20, true}, 1.0},
    };
    const uint32_t seed = rudp_test::TestSeed();
    SCOPED_TRACE(rudp_test::SeedNote(seed));
    for (uint32_t base : kBases) {
        for (const PackRow& pr : rows) {
            const LinkRow& row = pr.link;
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(base));
            const LinkRun r = RunLink(row, base, seed);
            EXPECT_TRUE(r.done) << "after " << r.tookMs << " ms";
            ASSERT_EQ(r.sent.size(), r.received.size());
            for (size_t i = 0; i < r.sent.size(); ++i) ASSERT_EQ(r.sent[i], r.received[i]) << "message " << i;
            EXPECT_LE(r.tookMs, row.withinMs);
            // Each packed message counts in the window as the datagram it would have been.
            EXPECT_EQ(0u, r.maxFlightOverWindow);
            EXPECT_LE(r.maxDatagram, static_cast<uint32_t>(kMaxPackedLen));
            EXPECT_EQ(0u, r.outsideWindow);
            EXPECT_EQ(0u, r.baseBackwards);
            EXPECT_EQ(0u, r.malformedPacked);
            EXPECT_EQ(0u, r.droppedAhead);
            // Packed, both ways.
            EXPECT_GT(r.packedData, 0u);
            EXPECT_GT(r.packedAcks, 0u);
            if (pr.datagramsPerMessage != 0) {
                EXPECT_LE(double(r.dataDatagrams), pr.datagramsPerMessage * row.messages)
                    << r.dataDatagrams << " data datagrams for " << row.messages << " messages";
            } else {
                LinkRow plain = row;
                plain.packing = false;
                const LinkRun p = RunLink(plain, base, seed);
                EXPECT_TRUE(p.done);
                EXPECT_LT(r.dataDatagrams, p.dataDatagrams) << "without packing";
            }
            // Every packed datagram carries two messages at least (a lone one goes plain).
            EXPECT_GE(r.packedEntries, 2 * r.packedData);
            // First sendings only: at most one per message, and each one taken once.
            EXPECT_GT(r.packedSent, 0u);
            EXPECT_LE(r.packedSent, uint64_t(row.messages));
            EXPECT_LE(r.packedReceived, uint64_t(row.messages));
            if (row.lossPct == 0 && row.dupPct == 0 && row.receiveLimit == 0) {
                EXPECT_EQ(r.packedSent, r.packedReceived);
                EXPECT_EQ(r.packedEntries, r.packedSent) << "a clean link resends nothing";
                // The acknowledgements of a packed datagram leave together too.
                EXPECT_LT(r.ackDatagrams, uint64_t(row.messages) / 2);
            }
        }
    }
}

// ---------------------------------------------------------------- one windowed core

namespace {

// A windowed core and its driver, with messages of one-byte fragments built by hand.
struct WindowCoreTest : ::testing::Test {
    End e;
    std::vector<std::unique_ptr<CSendTask>> tasks;
    std::vector<std::string> bodies;
    uint32_t now = 5000;

    void SetUp() override {
        e.core.settings.extensions = EXT_MESSAGE_WINDOW;
        e.core.settings.windowMessages = 16;
        e.core.settings.windowBytes = 1 << 20;
        e.core.Establish(now);
    }
    void TearDown() override {
        e.core.End();
        while (e.core.TakeUnfinished() != nullptr) {
        }
    }
    // A message of count fragments: full ones and a last one of 100 bytes.
    static uint32_t Len(uint32_t count) { return (count - 1) * static_cast<uint32_t>(kMaxFragment) + 100; }
    // What the peer counts it at.
    static uint64_t Cost(uint32_t count) { return Len(count) + uint64_t(count) * kHeldFragmentOverhead; }
    // Adopts a message of count fragments as msgId.
    bool Adopt(uint32_t msgId, uint32_t count, bool timed = false) {
        bodies.emplace_back(Len(count), static_cast<char>('a' + msgId % 26));
        tasks.emplace_back(new CSendTask(count, msgId));
        CSendTask& t = *tasks.back();
        EXPECT_TRUE(CutMessage(t, kId, bodies.back().data(), Len(count)));
        TakeSerialBlock(t, 1);
        return e.core.AdoptWindowTask(&t, Len(count), timed, now);
    }
    std::vector<std::vector<char>> Send() {
        e.core.SendDue(now, uint64_t(now) * 1000);
        e.Drain();
        std::vector<std::vector<char>> out;
        out.swap(e.out);
        return out;
    }
    CoreEvent Feed(const std::vector<char>& d) {
        const CoreEvent ev = e.core.OnPacket(CPackReader(d.data(), static_cast<int>(d.size())), now, uint64_t(now) * 1000);
        e.Drain();
        return ev;
    }
    static std::vector<char> AckOf(uint32_t msgId, const std::vector<uint32_t>& list) {
        std::vector<char> d(kAckHeaderLen + 4 * list.size());
        CRudpPackBuilder b(d.data(), static_cast<int>(d.size()));
        b.sessionId = kId;
        b.BuildAck(msgId, static_cast<uint32_t>(list.size()), list.data());
        return d;
    }
    static std::vector<char> DataOf(uint32_t msgId, int32_t index, int32_t count, uint32_t base, const std::string& body) {
        std::vector<char> d(kDataHeaderLen + body.size());
        CRudpPackBuilder b(d.data(), static_cast<int>(d.size()));
        b.sessionId = kId;
        b.serial = 1;
        b.BuildData(msgId, index, count, static_cast<uint32_t>(body.size()), body.data());
        WriteSendBase(d.data(), base);
        return d;
    }
    static uint32_t U32(const std::vector<char>& d, int at) { return GetU32(d.data() + at); }
};

}  // namespace

TEST_F(WindowCoreTest, MessagesCompleteOnTheirOwnAndTheBaseFollowsTheOldest) {
    ASSERT_TRUE(Adopt(10, 2));
    ASSERT_TRUE(Adopt(11, 1));
    ASSERT_TRUE(Adopt(12, 1));
    const auto first = Send();
    ASSERT_EQ(4u, first.size());
    for (const auto& d : first) EXPECT_EQ(10u, U32(d, kOffSendBase));

    // Rows: an acknowledgement, whether a message completes with it, which, the base then.
    struct Row {
        uint32_t msgId;
        std::vector<uint32_t> list;
        CoreEvent event;
        uint32_t completed;  // 0: none
        uint32_t base;
    };
    const Row rows[] = {
        {12, {0}, CORE_SEND_COMPLETE, 12, 10},  // out of order: the base stays with the oldest
        {12, {0}, CORE_NOTHING, 0, 10},         // again: nothing more
        {10, {1}, CORE_NOTHING, 0, 10},         // half of the oldest
        {99, {0}, CORE_NOTHING, 0, 10},         // no such message
        {10, {0, 1}, CORE_SEND_COMPLETE, 10, 11},
        {11, {0, 7}, CORE_SEND_COMPLETE, 11, 13},  // the walk stops outside the message
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("ack of " + std::to_string(row.msgId));
        EXPECT_EQ(row.event, Feed(AckOf(row.msgId, row.list)));
        CSendTask* t = e.core.TakeCompleted();
        if (row.completed == 0) {
            EXPECT_EQ(nullptr, t);
        } else {
            ASSERT_NE(nullptr, t);
            EXPECT_EQ(row.completed, t->m_msgId);
            EXPECT_EQ(nullptr, e.core.TakeCompleted());
        }
        EXPECT_EQ(row.base, e.core.SendBase());
    }
    // A keep-alive carries the base past the last message.
    now += KeepAlivePeriodMs(kKeepAliveMs) + 1;
    EXPECT_EQ(CORE_NOTHING, e.core.OnTick(now));
    e.Drain();
    ASSERT_EQ(1u, e.out.size());
    EXPECT_EQ(uint32_t(PACK_KEEPALIVE), U32(e.out[0], kOffPackType));
    EXPECT_EQ(13u, U32(e.out[0], kOffSendBase));
    EXPECT_EQ(uint32_t(kHeaderLen), e.out[0].size()) << "a keep-alive keeps its length";
}

TEST_F(WindowCoreTest, TheWindowNumbersItsMessagesOneAfterTheOther) {
    ASSERT_TRUE(Adopt(40, 2));
    ASSERT_TRUE(Adopt(47, 1));  // a driver's identifier out of line (an empty message took one)
    ASSERT_TRUE(Adopt(45, 1));
    EXPECT_EQ(41u, tasks[1]->m_msgId);
    EXPECT_EQ(42u, tasks[2]->m_msgId);
    std::vector<uint32_t> ids;
    for (const auto& d : Send()) ids.push_back(U32(d, kOffMsgId));
    EXPECT_EQ((std::vector<uint32_t>{40, 40, 41, 42}), ids);
    EXPECT_EQ(CORE_SEND_COMPLETE, Feed(AckOf(41, {0})));
    EXPECT_EQ(41u, e.core.TakeCompleted()->m_msgId);
}

TEST_F(WindowCoreTest, AForgottenMessageIsGivenUpAndTheBasePassesIt) {
    ASSERT_TRUE(Adopt(50, 1));
    ASSERT_TRUE(Adopt(51, 1));
    (void)Send();
    e.core.ForgetTask(tasks[0].get());
    EXPECT_EQ(51u, e.core.SendBase());
    now += e.core.ResendIntervalMs() + 1;
    const auto again = Send();
    ASSERT_EQ(1u, again.size()) << "nothing more of the forgotten one";
    EXPECT_EQ(51u, U32(again[0], kOffMsgId));
    EXPECT_EQ(51u, U32(again[0], kOffSendBase));
    EXPECT_EQ(CORE_NOTHING, Feed(AckOf(50, {0})));
    EXPECT_EQ(nullptr, e.core.TakeCompleted());
}

TEST_F(WindowCoreTest, AResendWritesTheCurrentBase) {
    ASSERT_TRUE(Adopt(20, 1));
    ASSERT_TRUE(Adopt(21, 1));
    ASSERT_EQ(2u, Send().size());
    EXPECT_EQ(CORE_SEND_COMPLETE, Feed(AckOf(20, {0})));
    now += e.core.ResendIntervalMs() + 1;
    const auto again = Send();
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(21u, U32(again[0], kOffMsgId));
    EXPECT_EQ(21u, U32(again[0], kOffSendBase));
}

TEST_F(WindowCoreTest, TheWindowBoundsMessagesAndBytes) {
    e.core.settings.windowMessages = 4;
    e.core.settings.windowBytes = static_cast<uint32_t>(Cost(1) + Cost(2));
    e.core.Establish(now);
    // Rows: a message of count fragments as the next identifier; whether it is taken.
    ASSERT_TRUE(Adopt(0, 10)) << "the oldest counts against nothing: the peer holds it by its own bound";
    ASSERT_TRUE(Adopt(1, 1));
    ASSERT_TRUE(Adopt(2, 2));
    EXPECT_FALSE(e.core.WindowRoom(1)) << "the bytes behind the oldest are spent";
    EXPECT_EQ(CORE_SEND_COMPLETE, Feed(AckOf(2, {0, 1})));
    EXPECT_FALSE(e.core.WindowRoom(1)) << "a completed message is held by the peer until the base passes it";
    (void)Send();
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < 10; ++i) all.push_back(i);
    EXPECT_EQ(CORE_SEND_COMPLETE, Feed(AckOf(0, all)));
    EXPECT_EQ(1u, e.core.SendBase());
    EXPECT_TRUE(e.core.WindowRoom(Len(1)));
    EXPECT_FALSE(e.core.WindowRoom(Len(2))) << "2 is behind the oldest still";
    ASSERT_TRUE(Adopt(3, 1));
    EXPECT_EQ(CORE_SEND_COMPLETE, Feed(AckOf(1, {0})));
    EXPECT_EQ(3u, e.core.SendBase());
    ASSERT_TRUE(Adopt(4, 1));
    ASSERT_TRUE(Adopt(5, 1));
    ASSERT_TRUE(Adopt(6, 1));
    EXPECT_FALSE(e.core.WindowRoom(1)) << "four identifiers from the base are in the window";
    EXPECT_FALSE(Adopt(7, 1));
}

TEST_F(WindowCoreTest, ManyMessagesShareOneCongestionWindow) {
    e.core.settings.windowMessages = 1000;
    e.core.Establish(now);
    for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(Adopt(i, 1));
    const uint32_t window = e.core.Congestion().Window();
    EXPECT_EQ(window, Send().size()) << "no acknowledgement: the first flight is the window";
    now += 1;
    EXPECT_EQ(0u, Send().size());
    // Each acknowledged message lets one more fragment go.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(CORE_SEND_COMPLETE, Feed(AckOf(i, {0})));
    while (e.core.TakeCompleted() != nullptr) {
    }
    const auto more = Send();
    EXPECT_GE(more.size(), 5u);
    EXPECT_LE(more.size(), 10u) << "slow start at most doubles what was acknowledged";
}

TEST_F(WindowCoreTest, ATimedMessagePastTheSendTimeOutEndsTheSession) {
    e.core.settings.sendTimeoutMs = 2000;
    ASSERT_TRUE(Adopt(30, 1, true));
    now += 1000;
    ASSERT_TRUE(Adopt(31, 1, true));
    ASSERT_TRUE(Adopt(32, 1, false));
    (void)Send();
    EXPECT_EQ(CORE_SEND_COMPLETE, Feed(AckOf(30, {0})));
    // The first timed one is complete; the second's clock started a second later.
    now += 2000;
    EXPECT_EQ(CORE_NOTHING, e.core.OnTick(now));
    EXPECT_LE(e.core.NextDueMs(now), 1u);
    e.out.clear();
    now += 1;
    EXPECT_EQ(CORE_UNDELIVERED, e.core.OnTick(now));
    e.Drain();
    ASSERT_EQ(1u, e.out.size());
    EXPECT_EQ(uint32_t(PACK_RESET), U32(e.out[0], kOffPackType));
    // What was on its way goes back, oldest first; the completed one was taken already.
    EXPECT_EQ(30u, e.core.TakeCompleted()->m_msgId);
    CSendTask* a = e.core.TakeUnfinished();
    CSendTask* b = e.core.TakeUnfinished();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(31u, a->m_msgId);
    EXPECT_EQ(32u, b->m_msgId);
    EXPECT_EQ(nullptr, e.core.TakeUnfinished());
}

TEST_F(WindowCoreTest, TheReceivingSideDeliversInOrderAndDropsFarAhead) {
    // Rows: a fragment (msgId, index of count, the base it carries), the messages
    // delivered after it, the acknowledgement it brings (msgId, or none), the count of
    // fragments dropped ahead.
    struct Row {
        uint32_t msgId;
        int32_t index, count;
        uint32_t base;
        std::string delivered;
        int64_t acked;  // -1: none
        uint64_t ahead;
    };
    const Row rows[] = {
        {101, 0, 1, 100, "", 101, 0},     // the window starts at the base; 100 not yet here
        {100, 1, 2, 100, "", 100, 0},     // half of 100
        {100, 1, 2, 100, "", 100, 0},     // again: acknowledged again
        {100, 0, 2, 100, "100,101", 100, 0},
        {101, 0, 1, 100, "", 101, 0},     // delivered lately: acknowledged again, not delivered
        {130, 0, 1, 120, "", -1, 1},      // far ahead of next (102) with a window of 16: dropped
        {102, 0, 1, 102, "102", 102, 1},
        {140, 0, 1, 125, "", -1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("fragment " + std::to_string(row.index) + " of " + std::to_string(row.msgId));
        const std::string body = std::to_string(row.msgId);
        e.delivered.clear();
        EXPECT_EQ(CORE_NOTHING, Feed(DataOf(row.msgId, row.index, row.count, row.base, body)));
        std::string got;
        for (const std::string& m : e.delivered) {
            if (!got.empty()) got += ",";
            got += m.substr(0, 3);
        }
        EXPECT_EQ(row.delivered, got);
        // The acknowledgement left in the same call.
        if (row.acked < 0) {
            EXPECT_TRUE(e.out.empty());
        } else {
            ASSERT_EQ(1u, e.out.size());
            EXPECT_EQ(uint32_t(PACK_ACK), U32(e.out[0], kOffPackType));
            EXPECT_EQ(uint32_t(row.acked), U32(e.out[0], kOffMsgId));
        }
        e.out.clear();
        EXPECT_EQ(row.ahead, e.counts[CStatCounters::kDroppedAhead]);
    }
    EXPECT_EQ(3u, e.counts[CStatCounters::kMessagesDelivered]);
}

TEST_F(WindowCoreTest, BatchedAcknowledgementsLeaveAtTheBatchsEndEachWithinOneDatagram) {
    e.core.settings.batchAcks = true;
    e.core.settings.maxHeldBytes = 1 << 20;
    e.core.Establish(now);
    const int32_t count = 700;
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(CORE_NOTHING, Feed(DataOf(7, i, count, 7, "x")));
    EXPECT_TRUE(e.out.empty()) << "nothing before the batch's end";
    EXPECT_TRUE(e.delivered.empty());
    e.core.EndBatch();
    e.Drain();
    // Three pieces of at most kMaxAckEntries, every index once, then the delivery.
    uint32_t entries = 0;
    for (const auto& d : e.out) {
        EXPECT_LE(d.size(), size_t(kMaxPackedLen));
        EXPECT_EQ(7u, U32(d, kOffMsgId));
        entries += static_cast<uint32_t>((d.size() - kAckHeaderLen) / 4);
    }
    EXPECT_EQ(3u, e.out.size());
    EXPECT_EQ(uint32_t(count), entries);
    ASSERT_EQ(1u, e.delivered.size());
    EXPECT_EQ(std::string(count, 'x'), e.delivered[0]);
}

TEST_F(WindowCoreTest, PackedDataAndPackedAcknowledgementsWithPackingAgreed) {
    // Rows: whether EXT_PACKING was agreed; what a packed datagram of three messages
    // then leads to.
    for (const bool packing : {false, true}) {
        SCOPED_TRACE(packing ? "packing agreed" : "the window alone");
        e.core.settings.extensions = EXT_MESSAGE_WINDOW | (packing ? EXT_PACKING : 0u);
        e.core.Establish(now);
        e.delivered.clear();
        e.out.clear();
        for (uint64_t& c : e.counts) c = 0;
        std::vector<char> d(kMaxPackedLen, 0);
        CPackedBuilder b(d.data(), kMaxPackedLen, PACK_PACKED_DATA);
        ASSERT_TRUE(b.AddMessage(201, "second", 6));
        ASSERT_TRUE(b.AddMessage(200, "first", 5));
        ASSERT_TRUE(b.AddMessage(202, "", 0));
        d.resize(static_cast<size_t>(b.Finish(3, kId, 200)));
        EXPECT_EQ(CORE_NOTHING, Feed(d));
        if (!packing) {
            EXPECT_TRUE(e.delivered.empty()) << "a kind of no agreement is dropped";
            EXPECT_TRUE(e.out.empty());
            continue;
        }
        EXPECT_EQ((std::vector<std::string>{"first", "second", ""}), e.delivered);
        EXPECT_EQ(3u, e.counts[CStatCounters::kPackedMessagesReceived]);
        // One acknowledgement each, in identifier order, packed together; a packed
        // message, the empty one included, is fragment 0 of 1.
        ASSERT_EQ(1u, e.out.size());
        EXPECT_EQ(uint32_t(PACK_PACKED_ACK), U32(e.out[0], kOffPackType));
        CPackedReader acks(CPackReader(e.out[0].data(), static_cast<int>(e.out[0].size())));
        ASSERT_TRUE(acks.Valid());
        ASSERT_EQ(3u, acks.Count());
        PackedAck ack;
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(acks.Next(&ack));
            EXPECT_EQ(200u + i, ack.msgId);
            ASSERT_EQ(1u, ack.n);
            EXPECT_EQ(0u, ack.Entry(0));
        }

        // Sending: a packed acknowledgement completes the messages it names.
        ASSERT_TRUE(Adopt(300, 1));
        ASSERT_TRUE(Adopt(301, 2));
        ASSERT_TRUE(Adopt(302, 1));
        (void)Send();
        std::vector<char> a(kMaxPackedLen, 0);
        CPackedBuilder ab(a.data(), kMaxPackedLen, PACK_PACKED_ACK);
        const uint32_t one[] = {0};
        const uint32_t both[] = {0, 1};
        ASSERT_TRUE(ab.AddAck(302, 1, one));
        ASSERT_TRUE(ab.AddAck(301, 2, both));
        a.resize(static_cast<size_t>(ab.Finish(4, kId, 0)));
        EXPECT_EQ(CORE_SEND_COMPLETE, Feed(a));
        EXPECT_EQ(302u, e.core.TakeCompleted()->m_msgId);
        EXPECT_EQ(301u, e.core.TakeCompleted()->m_msgId);
        EXPECT_EQ(nullptr, e.core.TakeCompleted());
        EXPECT_EQ(300u, e.core.SendBase());
        // A packed datagram cut short is dropped whole.
        a.resize(a.size() - 2);
        EXPECT_EQ(CORE_NOTHING, Feed(a));
        EXPECT_EQ(1u, e.counts[CStatCounters::kDroppedMalformed]);
        e.core.End();
        while (e.core.TakeUnfinished() != nullptr) {
        }
    }
}

// The send pass with packing agreed: which datagrams the first sendings of a pass go in,
// and that a resend on the timer goes packed again with the others due then.
TEST_F(WindowCoreTest, MessagesOfOneFragmentDueTogetherGoPacked) {
    struct Row {
        const char* name;
        bool packing;
        std::vector<uint32_t> lengths;  // of the messages adopted, from identifier 40 on
        // The datagrams of the pass, in order: for each, 0 for a PACK_DATA (its message
        // identifier in ids), else the identifiers a PACK_PACKED_DATA carries.
        std::vector<std::vector<uint32_t>> packed;
        uint64_t packedCount;  // kPackedMessagesSent of the pass
    };
    const uint32_t big = kMaxPackedMessage;
    const Row rows[] = {
        {"three small ones", true, {10, 20, 30}, {{40, 41, 42}}, 3},
        {"a lone one goes plain", true, {10}, {{}}, 0},
        {"no packing agreed", false, {10, 20, 30}, {{}, {}, {}}, 0},
        // A message of two fragments goes as it is; the small ones around it together.
        {"a larger one between them", true, {10, 1400, 30}, {{}, {}, {40, 42}}, 2},
        // Two of 600 bytes fit one datagram, the third goes alone.
        {"as many as fit", true, {600, 600, 600}, {{40, 41}, {}}, 2},
        {"largest ones, one per datagram", true, {big, big}, {{}, {}}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e.core.settings.extensions = EXT_MESSAGE_WINDOW | (row.packing ? EXT_PACKING : 0u);
        e.core.Establish(now);
        for (uint64_t& c : e.counts) c = 0;
        tasks.clear();
        bodies.clear();
        bodies.reserve(row.lengths.size());  // the fragments point into them: no move
        for (size_t i = 0; i < row.lengths.size(); ++i) {
            const uint32_t len = row.lengths[i];
            bodies.emplace_back(len, static_cast<char>('a' + i));
            tasks.emplace_back(new CSendTask(FragmentCount(len), 40 + static_cast<uint32_t>(i)));
            ASSERT_TRUE(CutMessage(*tasks.back(), kId, bodies.back().data(), len));
            TakeSerialBlock(*tasks.back(), 1);
            ASSERT_TRUE(e.core.AdoptWindowTask(tasks.back().get(), len, false, now));
        }
        // The first pass, then a resend of everything on the timer: the same datagrams.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "first sendings" : "resends");
            const auto out = Send();
            ASSERT_EQ(row.packed.size(), out.size());
            for (size_t d = 0; d < out.size(); ++d) {
                EXPECT_LE(out[d].size(), size_t(kMaxPackedLen));
                EXPECT_EQ(40u, U32(out[d], kOffSendBase)) << "the base, packed or not";
                const uint32_t kind = U32(out[d], kOffPackType);
                if (row.packed[d].empty()) {
                    EXPECT_EQ(uint32_t(PACK_DATA), kind) << "datagram " << d;
                    continue;
                }
                ASSERT_EQ(uint32_t(PACK_PACKED_DATA), kind) << "datagram " << d;
                CPackedReader r(CPackReader(out[d].data(), static_cast<int>(out[d].size())));
                ASSERT_TRUE(r.Valid());
                std::vector<uint32_t> ids;
                PackedMessage m;
                while (r.Next(&m)) {
                    ids.push_back(m.msgId);
                    // Whole and intact.
                    EXPECT_EQ(bodies[m.msgId - 40], std::string(m.bytes, m.len));
                }
                EXPECT_EQ(row.packed[d], ids);
            }
            // Counted at their first sending only.
            EXPECT_EQ(row.packedCount, e.counts[CStatCounters::kPackedMessagesSent]);
            // Each message counts in the window as the datagram it would be.
            uint32_t fragments = 0;
            for (const auto& t : tasks) fragments += t->m_inFlight;
            uint32_t expected = 0;
            for (uint32_t len : row.lengths) expected += FragmentCount(len);
            EXPECT_EQ(expected, fragments);
            now += e.core.ResendIntervalMs() + 1;
        }
        e.core.End();
        while (e.core.TakeUnfinished() != nullptr) {
        }
    }
}

// The acknowledgements one call leaves, with packing agreed: those of several messages in
// PACK_PACKED_ACK datagrams (as many as fit each), a lone one, or one too long for a
// packed datagram, as PACK_ACK.
TEST_F(WindowCoreTest, AcknowledgementsOfSeveralMessagesGoPacked) {
    e.core.settings.extensions = EXT_MESSAGE_WINDOW | EXT_PACKING;
    e.core.settings.batchAcks = true;
    e.core.settings.windowMessages = 256;
    e.core.settings.maxHeldBytes = 1 << 20;
    struct Row {
        const char* name;
        uint32_t messages;   // of one fragment each, from identifier 500 on
        int32_t bigCount;    // and then one message of that many fragments (0: none)
        uint32_t packedAcks; // PACK_PACKED_ACK datagrams
        uint32_t plainAcks;  // PACK_ACK datagrams
    };
    const Row rows[] = {
        {"one", 1, 0, 0, 1},
        {"two", 2, 0, 1, 0},
        {"more than one datagram holds", 200, 0, 2, 0},  // 12 bytes each: 110 to a datagram
        {"a list too long for a packed one goes plain", 3, 700, 1, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e.core.Establish(now);
        e.out.clear();
        e.delivered.clear();
        for (uint32_t i = 0; i < row.messages; ++i) Feed(DataOf(500 + i, 0, 1, 500, "m" + std::to_string(i)));
        for (int32_t i = 0; i < row.bigCount; ++i) Feed(DataOf(500 + row.messages, i, row.bigCount, 500, "x"));
        EXPECT_TRUE(e.out.empty()) << "nothing before the batch's end";
        e.core.EndBatch();
        e.Drain();
        uint32_t packed = 0, plain = 0;
        std::vector<std::vector<uint32_t>> acked(row.messages + 1);  // indices acknowledged per message
        for (const auto& d : e.out) {
            EXPECT_LE(d.size(), size_t(kMaxPackedLen));
            const uint32_t kind = U32(d, kOffPackType);
            if (kind == PACK_ACK) {
                ++plain;
                const uint32_t id = U32(d, kOffMsgId) - 500;
                ASSERT_LE(id, row.messages);
                for (size_t at = kOffAckList; at < d.size(); at += 4) acked[id].push_back(U32(d, static_cast<int>(at)));
                continue;
            }
            ASSERT_EQ(uint32_t(PACK_PACKED_ACK), kind);
            ++packed;
            CPackedReader r(CPackReader(d.data(), static_cast<int>(d.size())));
            ASSERT_TRUE(r.Valid());
            EXPECT_GE(r.Count(), 2u) << "a packed acknowledgement of one goes plain";
            PackedAck a;
            while (r.Next(&a)) {
                const uint32_t id = a.msgId - 500;
                ASSERT_LE(id, row.messages);
                for (uint32_t k = 0; k < a.n; ++k) acked[id].push_back(a.Entry(k));
            }
        }
        EXPECT_EQ(row.packedAcks, packed);
        EXPECT_EQ(row.plainAcks, plain);
        // Every fragment acknowledged once.
        for (uint32_t i = 0; i < row.messages; ++i) EXPECT_EQ(std::vector<uint32_t>{0}, acked[i]) << "message " << i;
        std::vector<uint32_t> all(static_cast<size_t>(row.bigCount));
        for (int32_t i = 0; i < row.bigCount; ++i) all[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
        std::sort(acked[row.messages].begin(), acked[row.messages].end());
        EXPECT_EQ(all, acked[row.messages]);
        EXPECT_EQ(size_t(row.messages + (row.bigCount != 0 ? 1 : 0)), e.delivered.size());
        e.core.End();
    }
}
