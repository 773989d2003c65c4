// The session core's rules in virtual time: a recorder in place of the driver, packets
// built by the packet builder, ticks chosen by the rows (also across the wrap of the
// 32-bit tick count). No socket, no thread, no sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/session_core.h"
#include "packet/packed.h"
#include "packet/packet.h"

namespace {

constexpr int32_t kId = 0x5E55;
// Where the rows put the tick count: the start of the clock, anywhere, and 300 ms before
// the wrap, so the intervals of the rows run across it.
constexpr uint32_t kBases[] = {0u, 123456u, 0xFFFFFFFFu - 300u};

// What the core asked for, in order.
struct Out {
    uint32_t kind;            // PACK_* sent, or 0 for a delivery
    int32_t code = 0;         // PACK_RESET
    uint32_t msgId = 0;       // PACK_ACK
    std::vector<uint32_t> list;  // PACK_ACK entries, or PACK_DATA indices of one run
    std::string bytes;        // a delivery
};

// A driver that records what the core left in its outbox, as DrainOutbox hands it over.
class Recorder final {
public:
    void SendControl(_enPackType kind, int32_t resetCode) { out.push_back({kind, resetCode, 0, {}, {}}); }
    // The base rides in msgId.
    void SendControlWithBase(_enPackType kind, uint32_t base) { out.push_back({kind, 0, base, {}, {}}); }
    void SendAck(uint32_t msgId, uint32_t n, const uint32_t* list) {
        out.push_back({PACK_ACK, 0, msgId, std::vector<uint32_t>(list, list + n), {}});
    }
    void SendFragments(const OutPack* packs, uint32_t n) {
        Out o{PACK_DATA, 0, 0, {}, {}};
        for (uint32_t i = 0; i < n; ++i) o.list.push_back(GetU32(packs[i].packetStart + kOffSubIndex));
        out.push_back(o);
    }
    // A packed datagram: its kind, and the identifiers of its entries in list.
    void SendPacked(uint32_t kind, const char* datagram, int len) {
        Out o{kind, 0, 0, {}, {}};
        CPackedReader r(CPackReader(datagram, len));
        PackedMessage m;
        PackedAck a;
        while (kind == PACK_PACKED_DATA ? r.Next(&m) : r.Next(&a)) o.list.push_back(kind == PACK_PACKED_DATA ? m.msgId : a.msgId);
        out.push_back(o);
    }
    bool DeliverBlock(char* data, int32_t len) {
        countedAtDelivery.push_back(counts[CStatCounters::kMessagesDelivered]);
        out.push_back({0, 0, 0, {}, std::string(data, static_cast<size_t>(len))});
        return false;
    }
    void Count(CStatCounters::Counter counter, uint64_t n) { counts[counter] += n; }
    void RttUpdated(const RttEstimate& e) { rtt.push_back(e.lastUs); }

    // Everything recorded since the last look.
    std::vector<Out> Take() {
        std::vector<Out> o;
        o.swap(out);
        return o;
    }
    std::vector<Out> out;
    uint64_t counts[CStatCounters::kCounters] = {};
    std::vector<uint64_t> rtt;
    // Whether the driver has room for a message (CSessionCore::room); the delivered
    // count as each delivery saw it.
    bool room = true;
    std::vector<uint64_t> countedAtDelivery;
};

// The core as a driver calls it: after every call what it left in its outbox goes to
// the recorder, and nothing reaches the recorder during a call.
class DrivenCore final : public CSessionCore {
public:
    explicit DrivenCore(Recorder& r) : m_r(r) {}
    CoreEvent OnPacket(const CPackReader& pack, uint32_t now, uint64_t nowUs) {
        room = m_r.room;
        return Drained(CSessionCore::OnPacket(pack, now, nowUs));
    }
    CoreEvent OnTick(uint32_t now) { return Drained(CSessionCore::OnTick(now)); }
    uint32_t SendDue(uint32_t now, uint64_t nowUs, SendBudget* budget = nullptr) {
        return Drained(CSessionCore::SendDue(now, nowUs, budget));
    }
    CoreEvent MarkAcked(const CPackReader& pack, uint64_t nowUs) { return Drained(CSessionCore::MarkAcked(pack, nowUs)); }
    void BeginClose(uint32_t now) {
        CSessionCore::BeginClose(now);
        Drained(0);
    }
    void Abandon() {
        CSessionCore::Abandon();
        Drained(0);
    }

private:
    template <class T>
    T Drained(T result) {
        DrainOutbox(Out(), m_r);
        EXPECT_TRUE(Out().Empty());
        return result;
    }
    Recorder& m_r;
};

// Packets of the peer, each in a buffer of exactly its length (a read past it is caught
// by AddressSanitizer).
struct Packet {
    std::vector<char> bytes;
    CPackReader Reader() const { return CPackReader(bytes.data(), static_cast<int>(bytes.size())); }
};

Packet Build(uint32_t serial, int (*build)(CRudpPackBuilder&, const void*), const void* arg) {
    std::vector<char> buf(kLargePackBuffer, 0);
    CRudpPackBuilder b(buf.data(), kLargePackBuffer);
    b.serial = serial;
    b.sessionId = kId;
    buf.resize(static_cast<size_t>(build(b, arg)));
    return Packet{buf};
}

Packet Control(uint32_t kind, int32_t code = 0) {
    struct A {
        uint32_t kind;
        int32_t code;
    } a{kind, code};
    return Build(7, [](CRudpPackBuilder& b, const void* p) {
        const A& x = *static_cast<const A*>(p);
        switch (x.kind) {
        case PACK_KEEPALIVE: return b.BuildKeepAlive();
        case PACK_RESET: return b.BuildReset(x.code);
        case PACK_CLOSE: return b.BuildClose();
        default: return b.BuildCloseAck();
        }
    }, &a);
}

Packet Data(uint32_t serial, uint32_t msgId, int32_t index, int32_t count, const std::string& body) {
    std::vector<char> buf(kDataHeaderLen + body.size(), 0);
    CRudpPackBuilder b(buf.data(), static_cast<int>(buf.size()));
    b.serial = serial;
    b.sessionId = kId;
    b.BuildData(msgId, index, count, static_cast<uint32_t>(body.size()), body.data());
    return Packet{buf};
}

Packet Ack(uint32_t msgId, const std::vector<uint32_t>& list) {
    std::vector<char> buf(kAckHeaderLen + 4 * list.size(), 0);
    CRudpPackBuilder b(buf.data(), static_cast<int>(buf.size()));
    b.serial = 9;
    b.sessionId = kId;
    b.BuildAck(msgId, static_cast<uint32_t>(list.size()), list.data());
    return Packet{buf};
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

// A message of count fragments, built as SendData builds it; the task owns the buffers.
struct Message {
    Message(uint32_t msgId, uint32_t count) : task(count, msgId) {
        for (uint32_t i = 0; i < count; ++i) {
            char* buf = static_cast<char*>(calloc(kDataHeaderLen + 1, 1));
            CRudpPackBuilder b(buf, kDataHeaderLen + 1);
            b.sessionId = kId;
            const char byte = static_cast<char>('a' + i % 26);
            task.SetSlot(i, b.BuildData(msgId, static_cast<int32_t>(i), static_cast<int32_t>(count), 1, &byte), buf, buf);
        }
    }
    CSendTask task;
};

// Kinds of what was recorded, in order: "K" keep-alive, "C" close, "A" close-ack,
// "R<code>" reset, "a" ack, "d" data run, "D" delivery.
std::string Kinds(const std::vector<Out>& outs) {
    std::string s;
    for (const Out& o : outs) {
        switch (o.kind) {
        case 0: s += "D"; break;
        case PACK_KEEPALIVE: s += "K"; break;
        case PACK_CLOSE: s += "C"; break;
        case PACK_CLOSEACK: s += "A"; break;
        case PACK_RESET: s += "R" + std::to_string(o.code); break;
        case PACK_ACK: s += "a"; break;
        case PACK_DATA: s += "d"; break;
        default: s += "?"; break;
        }
    }
    return s;
}

struct CoreTest : ::testing::Test {
    Recorder sink;
    DrivenCore core{sink};
    CoreEvent Feed(const Packet& p, uint32_t now) { return core.OnPacket(p.Reader(), now, 0); }
};

// ---------------------------------------------------------------- keep-alive and liveness

TEST_F(CoreTest, KeepAliveAndLivenessDeadlinesAcrossTheWrap) {
    // Rows: at (ms after Establish), a packet of the peer at that tick or a look at the
    // timers, and what must come of it.
    struct Row {
        uint32_t at;
        bool packet;  // a PACK_KEEPALIVE of the peer, else OnTick
        const char* sent;
        CoreEvent event;
        uint32_t nextDue;  // NextDueMs at that tick, after the step
    };
    // Keep-alives leave on a schedule of 9900 ms periods from Establish (the 10 s
    // interval less 1 %); the session falls silent after 31000 ms (30 s and a thirtieth).
    const Row rows[] = {
        {0, false, "", CORE_NOTHING, 9901},
        {9900, false, "", CORE_NOTHING, 1},       // not more than a period yet
        {9901, false, "K", CORE_NOTHING, 9900},   // the first keep-alive; the next a period after its slot
        {19800, false, "", CORE_NOTHING, 1},
        {19805, false, "K", CORE_NOTHING, 9896},  // 5 ms late: the next stays on its slot
        {25000, true, "", CORE_NOTHING, 4701},    // heard: liveness now runs from 25000
        {29701, false, "K", CORE_NOTHING, 9900},  // on its slot although the one before was late
        {31001, false, "", CORE_NOTHING, 8600},   // 31000 after the start, but heard since
        {39601, false, "K", CORE_NOTHING, 9900},
        {49501, false, "K", CORE_NOTHING, 6500},  // liveness (31000 after 25000) comes first
        {52000, true, "", CORE_NOTHING, 7401},
        {79000, false, "K", CORE_NOTHING, 201},   // a wake 20 s late: one keep-alive, the passed slots skipped
        {79201, false, "K", CORE_NOTHING, 3800},
        {83000, false, "", CORE_NOTHING, 1},
        {83001, false, "", CORE_SILENT, 0},       // more than 31000 since the last packet
    };
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        core.Establish(base);
        sink.Take();
        for (const Row& r : rows) {
            SCOPED_TRACE(r.at);
            const uint32_t now = base + r.at;
            const CoreEvent e = r.packet ? Feed(Control(PACK_KEEPALIVE), now) : core.OnTick(now);
            EXPECT_EQ(r.event, e);
            EXPECT_EQ(r.sent, Kinds(sink.Take()));
            if (e != CORE_SILENT) {
                EXPECT_EQ(r.nextDue, core.NextDueMs(now));
            }
        }
    }
}

TEST_F(CoreTest, EveryKindOfPacketIsASignOfLife) {
    for (uint32_t kind : {3u, 8u, 5u, 4u, 6u, 9u}) {  // keep-alive, close-ack, ack, data, reset 2, unknown
        SCOPED_TRACE(kind);
        core.Establish(1000);
        Packet p = kind == PACK_ACK ? Ack(5, {}) : kind == PACK_DATA ? Data(0, 1, -1, 1, "") : Control(kind, 2);
        if (kind == 9) PutU32(p.bytes.data() + kOffPackType, 9);
        Feed(p, 1000 + 29000);
        EXPECT_EQ(CORE_NOTHING, core.OnTick(1000 + 31001));
        EXPECT_EQ(CORE_NOTHING, core.OnTick(1000 + 29000 + 31000));
        EXPECT_EQ(CORE_SILENT, core.OnTick(1000 + 29000 + 31001));
    }
}

// A driver that wakes late: at NextDueMs plus lateMs(k) for its k-th wake. Keep-alives
// must keep to their schedule from the start, whatever the wakes and the send procedure
// add: never later than k times the nominal interval and at most 1 % earlier, so that
// the peer hears one within three intervals with room to spare although two were lost.
TEST_F(CoreTest, KeepAlivesKeepTheirScheduleHoweverLateTheDriverWakes) {
    struct Row {
        const char* name;
        uint32_t (*lateMs)(uint32_t k);
        uint32_t afterCallMs;  // the send procedure's time, after the core's call
        uint32_t maxLateMs;    // the most one keep-alive may leave after its slot
    };
    const Row rows[] = {
        {"on time", [](uint32_t) { return 0u; }, 0, 1},
        {"4 ms late each wake", [](uint32_t) { return 4u; }, 0, 5},
        {"0 or 10 ms late", [](uint32_t k) { return k % 2 == 0 ? 10u : 0u; }, 0, 11},
        {"a send procedure of 30 ms", [](uint32_t) { return 1u; }, 30, 2},
        {"up to 50 ms late", [](uint32_t k) { return (k * 37u) % 51u; }, 0, 51},
    };
    constexpr uint32_t kNominal = kKeepAliveMs;
    constexpr uint32_t kKeepAlives = 30;  // five minutes of an idle session
    for (uint32_t base : kBases) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(base));
            core.Establish(base);
            sink.Take();
            std::vector<uint32_t> sentAt;  // ms after Establish
            uint32_t now = base;
            for (uint32_t wake = 0; wake < 4 * kKeepAlives && sentAt.size() < kKeepAlives; ++wake) {
                // The peer's keep-alives keep the liveness limit away.
                Feed(Control(PACK_KEEPALIVE), now);
                now += core.NextDueMs(now) + r.lateMs(wake);
                ASSERT_EQ(CORE_NOTHING, core.OnTick(now));
                for (const Out& o : sink.Take()) {
                    if (o.kind != PACK_KEEPALIVE) continue;
                    sentAt.push_back(now - base);
                    now += r.afterCallMs;  // the driver's clock ran on meanwhile
                }
            }
            ASSERT_EQ(kKeepAlives, sentAt.size());
            std::string times;
            for (uint32_t t : sentAt) times += std::to_string(t) + " ";
            SCOPED_TRACE("keep-alives at " + times);
            for (uint32_t k = 1; k <= kKeepAlives; ++k) {
                const uint32_t t = sentAt[k - 1];
                EXPECT_GT(t, k * (kNominal - kNominal / 100)) << "keep-alive " << k << " more than 1 % early";
                EXPECT_LE(t, k * (kNominal - kNominal / 100) + r.maxLateMs) << "keep-alive " << k << " drifted";
                EXPECT_LE(t, k * kNominal) << "keep-alive " << k << " later than its nominal time";
                if (k > 3) {
                    EXPECT_LT(t - sentAt[k - 4], kLivenessMs - 200) << "three intervals to keep-alive " << k;
                }
            }
        }
    }
}

// Two sides of one session in virtual time, a link of 3 ms each way that drops chosen
// keep-alives, the drivers waking 4 ms late (as loaded workers do). Each side is either
// this core or a peer that keeps the old rules: a keep-alive once more than 10 s have
// passed since its last, late by its drift, and the end of the session as soon as more
// than 30 s have passed since it last heard anything. Keep-alives 2 and 3 of a direction
// lost in a row must not end the session, whichever side keeps which rules.
TEST_F(CoreTest, TwoKeepAlivesLostInARowEndNoSession) {
    enum Kind { OURS, LEGACY };
    struct Row {
        const char* name;
        Kind a, b;
        uint32_t legacyDriftMs;  // how late after its 10 s a legacy keep-alive leaves
        bool dropAtoB, dropBtoA;
    };
    const Row rows[] = {
        {"ours to ours, lost towards the second", OURS, OURS, 0, true, false},
        {"ours to ours, lost towards the first", OURS, OURS, 0, false, true},
        {"ours to ours, lost both ways", OURS, OURS, 0, true, true},
        {"ours to a legacy peer drifting 6 ms, lost towards it", OURS, LEGACY, 6, true, false},
        {"ours to a legacy peer drifting 6 ms, lost from it", OURS, LEGACY, 6, false, true},
        {"ours to a legacy peer drifting 6 ms, lost both ways", OURS, LEGACY, 6, true, true},
        // A legacy loop that looks at its timers every 331 ms when idle is late by up to that.
        {"ours to a legacy peer drifting 330 ms, lost from it", OURS, LEGACY, 330, false, true},
    };
    constexpr uint32_t kLinkMs = 3;
    constexpr uint32_t kLateWakeMs = 4;
    constexpr uint32_t kRunMs = 100000;
    struct Side {
        Kind kind = OURS;
        DrivenCore* core = nullptr;  // OURS
        Recorder* sink = nullptr;      // OURS
        uint32_t wake = 0;        // OURS: the next OnTick
        uint32_t lastSent = 0;    // LEGACY: its last keep-alive
        uint32_t heard = 0;       // LEGACY: what it heard last
        bool ended = false;
        uint32_t endedAt = 0;
        uint32_t sent = 0;        // keep-alives sent
        std::vector<uint32_t> sentAt;
    };
    for (uint32_t base : kBases) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(base));
            Recorder sinkA, sinkB;
            DrivenCore coreA(sinkA), coreB(sinkB);
            Side sides[2];
            sides[0].kind = r.a;
            sides[0].core = &coreA;
            sides[0].sink = &sinkA;
            sides[1].kind = r.b;
            sides[1].core = &coreB;
            sides[1].sink = &sinkB;
            const bool drop[2] = {r.dropAtoB, r.dropBtoA};
            std::vector<uint32_t> inFlight[2];  // arrival ticks of keep-alives towards side i
            const Packet keepAlive = Control(PACK_KEEPALIVE);
            for (Side& s : sides) {
                s.heard = s.lastSent = base;
                if (s.kind == OURS) {
                    s.core->Establish(base);
                    s.wake = base + s.core->NextDueMs(base) + kLateWakeMs;
                }
            }
            for (uint32_t t = 0; t <= kRunMs; ++t) {
                const uint32_t now = base + t;
                for (int i = 0; i < 2; ++i) {
                    Side& s = sides[i];
                    if (s.ended) continue;
                    std::vector<uint32_t>& in = inFlight[i];
                    for (size_t k = 0; k < in.size();) {
                        if (in[k] != now) {
                            ++k;
                            continue;
                        }
                        in.erase(in.begin() + static_cast<long>(k));
                        if (s.kind == LEGACY) {
                            s.heard = now;
                        } else {
                            ASSERT_EQ(CORE_NOTHING, s.core->OnPacket(keepAlive.Reader(), now, 0));
                            s.wake = now + s.core->NextDueMs(now) + kLateWakeMs;
                        }
                    }
                    bool sends = false;
                    if (s.kind == LEGACY) {
                        if (now - s.heard > kLivenessMs) {
                            s.ended = true;
                            s.endedAt = t;
                            continue;
                        }
                        if (now - s.lastSent > kKeepAliveMs + r.legacyDriftMs - 1) {
                            sends = true;
                            s.lastSent = now;
                        }
                    } else if (now == s.wake) {
                        if (s.core->OnTick(now) == CORE_SILENT) {
                            s.ended = true;
                            s.endedAt = t;
                            continue;
                        }
                        for (const Out& o : s.sink->Take()) sends = sends || o.kind == PACK_KEEPALIVE;
                        s.wake = now + s.core->NextDueMs(now) + kLateWakeMs;
                    }
                    if (!sends) continue;
                    ++s.sent;
                    s.sentAt.push_back(t);
                    // Keep-alives 2 and 3 of a direction are lost.
                    if (drop[i] && (s.sent == 2 || s.sent == 3)) continue;
                    inFlight[1 - i].push_back(now + kLinkMs);
                }
            }
            for (int i = 0; i < 2; ++i) {
                std::string times;
                for (uint32_t at : sides[i].sentAt) times += std::to_string(at) + " ";
                EXPECT_FALSE(sides[i].ended) << "side " << i << " ended the session at " << sides[i].endedAt
                                             << " ms; its keep-alives left at " << times;
                EXPECT_GE(sides[i].sent, 9u) << "side " << i;
            }
        }
    }
}

// ---------------------------------------------------------------- the outgoing message

TEST_F(CoreTest, ResendAndWindowRows) {
    struct Row {
        const char* name;
        uint32_t count;
        // Steps: a send pass at `at`, after an acknowledgement of ack (when not empty).
        struct Step {
            uint32_t at;
            std::vector<uint32_t> ack;
            std::vector<uint32_t> sent;  // indices sent by the pass, in order
            uint32_t nextDue;            // NextDueMs at `at` after the pass
        };
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"a new message leaves in one pass; only what stays unacknowledged goes again",
         3,
         {{0, {}, {0, 1, 2}, 501},
          {10, {1}, {}, 491},
          {500, {}, {}, 1},  // not more than the interval yet
          {501, {}, {0, 2}, 501},
          {1002, {0, 2}, {}, 9901 - 1002}}},  // all acknowledged: the keep-alive is next
        {"the window holds back what does not fit, acknowledgements open it",
         300,
         {{0, {}, Range(0, kInitialWindow), 501},
          {1, Range(0, 10), Range(64, 84), 500},  // 10 acknowledged: the window is 74 wide
          {2, Range(10, 84), Range(84, 232), 501}}},  // 74 more: 148 wide, none in flight
        {"acknowledgements of another message or past the count change nothing",
         2,
         {{0, {}, {0, 1}, 501},
          {501, {7, 0}, {0, 1}, 501}}},  // the walk stops at 7: 0 stays unmarked
    };
    for (uint32_t base : kBases) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(base));
            core.Establish(base);
            Message m(42, r.count);
            core.AdoptTask(&m.task);
            sink.Take();
            for (const Row::Step& st : r.steps) {
                SCOPED_TRACE(st.at);
                if (!st.ack.empty()) Feed(Ack(42, st.ack), base + st.at);
                Feed(Ack(43, Range(0, r.count)), base + st.at);  // another message: nothing
                sink.Take();
                EXPECT_EQ(st.sent.empty() ? 0u : static_cast<uint32_t>(st.sent.size()), core.SendDue(base + st.at, 0));
                std::vector<uint32_t> sent;
                for (const Out& o : sink.Take()) {
                    EXPECT_EQ(static_cast<uint32_t>(PACK_DATA), o.kind);
                    sent.insert(sent.end(), o.list.begin(), o.list.end());
                }
                EXPECT_EQ(st.sent, sent);
                EXPECT_EQ(st.nextDue, core.NextDueMs(base + st.at));
            }
            core.ReleaseTask();
        }
    }
}

TEST_F(CoreTest, CompleteMessageIsReportedOnceWithARoundTrip) {
    core.Establish(0);
    Message m(42, 3);
    core.AdoptTask(&m.task);
    core.SendDue(0, 1000000);
    EXPECT_EQ(CORE_NOTHING, core.OnPacket(Ack(42, {0, 1}).Reader(), 5, 1000250));
    EXPECT_EQ(CORE_SEND_COMPLETE, core.OnPacket(Ack(42, {2}).Reader(), 6, 1000300));
    EXPECT_EQ(CORE_NOTHING, core.OnPacket(Ack(42, {0, 1, 2}).Reader(), 7, 1000400));  // nothing new
    EXPECT_EQ((std::vector<uint64_t>{250, 300}), sink.rtt);
    EXPECT_EQ(3u, sink.counts[CStatCounters::kAcksReceived]);
    EXPECT_EQ(3u, sink.counts[CStatCounters::kFragmentsSent]);
    EXPECT_EQ(0u, core.SendDue(2000, 0)) << "an acknowledged fragment went out again";
}

// Loss detection as the core applies it: the round trip comes from the core's own Karn
// samples, the switch from its settings. A fragment the acknowledgements pass by goes out
// again long before the resend interval, and the unacknowledged tail of a large message
// is probed, with the driver's deadline (NextDueMs) telling when; off, both wait for the
// interval. Virtual time, at every base.
TEST_F(CoreTest, AcknowledgementsShowALossAndTheTailIsProbed) {
    constexpr uint32_t kCount = 100;
    constexpr uint64_t kUs = 1000000;  // the microsecond clock at the first flight
    for (uint32_t base : kBases) {
        for (const bool on : {true, false}) {
            SCOPED_TRACE(std::to_string(base) + (on ? " detection on" : " detection off"));
            core.settings.lossDetection = on;
            core.Establish(base);
            Message m(42, kCount);
            core.AdoptTask(&m.task);
            ASSERT_EQ(kInitialWindow, core.SendDue(base, kUs));
            // 1..63 arrive after 500 us: the window opens by as many, the rest goes.
            core.OnPacket(Ack(42, Range(1, kInitialWindow)).Reader(), base + 1, kUs + 500);
            ASSERT_EQ(std::vector<uint64_t>{500}, sink.rtt);
            ASSERT_EQ(kCount - kInitialWindow, core.SendDue(base + 1, kUs + 500));
            sink.Take();
            // 64..77 too: fragment 0 has 77 acknowledged behind it.
            core.OnPacket(Ack(42, Range(kInitialWindow, 78)).Reader(), base + 2, kUs + 1000);
            EXPECT_EQ(on ? 1u : 0u, core.SendDue(base + 2, kUs + 2000));
            std::vector<Out> out = sink.Take();
            if (on) {
                ASSERT_EQ(1u, out.size());
                EXPECT_EQ(std::vector<uint32_t>{0}, out[0].list);
            } else {
                EXPECT_TRUE(out.empty());
            }
            EXPECT_EQ(on ? 1u : 0u, sink.counts[CStatCounters::kFragmentsResent]);
            // 78..99 never come (nor 0's resend): four round trips (2 ms) after the last
            // progress the unacknowledged ones go out, the driver woken for it.
            EXPECT_EQ(on ? 3u : 499u, core.NextDueMs(base + 2));
            EXPECT_EQ(0u, core.SendDue(base + 3, kUs + 3000)) << "probed within its wait";
            std::vector<uint32_t> tail = Range(78, kCount);
            tail.insert(tail.begin(), 0);
            EXPECT_EQ(on ? static_cast<uint32_t>(tail.size()) : 0u, core.SendDue(base + 4, kUs + 4000));
            out = sink.Take();
            std::vector<uint32_t> sent;
            for (const Out& o : out) sent.insert(sent.end(), o.list.begin(), o.list.end());
            EXPECT_EQ(on ? tail : std::vector<uint32_t>{}, sent);
            core.ReleaseTask();
            sink.rtt.clear();
            sink.counts[CStatCounters::kFragmentsResent] = 0;
        }
    }
}

// ---------------------------------------------------------------- reassembly and pacing

TEST_F(CoreTest, PacingRows) {
    // One message of 25 fragments and what follows it; each row one PACK_DATA at `at`.
    struct Row {
        uint32_t at;
        int32_t index;
        const char* out;   // what the row sends and delivers
        size_t ackLen;     // entries of the last PACK_ACK of the row
    };
    std::vector<Row> rows;
    for (int32_t i = 0; i < 19; ++i) rows.push_back({static_cast<uint32_t>(i), i, "", 0});
    rows.push_back({19, 19, "a", 20});        // the 20th fragment since the start
    for (int32_t i = 20; i < 24; ++i) rows.push_back({static_cast<uint32_t>(i), i, "", 0});
    rows.push_back({24, 24, "aD", 25});       // complete: all acknowledged, then delivered
    rows.push_back({519, 3, "", 0});          // a repeat, within the interval since 19
    rows.push_back({520, 3, "a", 25});        // more than 500 ms since the last paced one
    rows.push_back({520 + 501, 30, "a", 25}); // a bad index still counts and is paced
    rows.push_back({520 + 400, 4, "a", 25});  // the tick count behind the acknowledgement time
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        core.Establish(base);
        core.settings.subPackTimeoutMs = 500;
        sink.Take();
        uint32_t serial = 100;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.at);
            Feed(Data(serial++, 77, r.index, 25, std::string(1, static_cast<char>('A' + r.index % 26))), base + r.at);
            const std::vector<Out> out = sink.Take();
            EXPECT_EQ(r.out, Kinds(out));
            for (const Out& o : out) {
                if (o.kind == PACK_ACK) {
                    EXPECT_EQ(77u, o.msgId);
                    if (&o == &out.back() || out.back().kind == 0) {
                        EXPECT_EQ(r.ackLen, o.list.size());
                    }
                }
                if (o.kind == 0) {
                    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXY", o.bytes);
                }
            }
        }
        EXPECT_EQ(1u, sink.counts[CStatCounters::kMessagesDelivered]) << "the message was delivered more than once";
        sink.counts[CStatCounters::kMessagesDelivered] = 0;
    }
}

TEST_F(CoreTest, SerialRuleAndGuards) {
    struct Row {
        const char* name;
        Packet packet;
        const char* out;
        bool malformed;
    };
    const Row rows[] = {
        {"serial 0 is not above the start", Data(0, 5, 0, 1, "x"), "", false},
        {"a one-fragment message: acknowledged, delivered, paced", Data(10, 5, 0, 1, "x"), "aDa", false},
        {"another message with an older serial is late", Data(9, 6, 0, 1, "y"), "", false},
        {"negative index", Data(11, 6, -1, 1, "y"), "", true},
        {"negative count", Data(12, 6, 0, -1, "y"), "", true},
        {"more fragments than any message", Data(13, 6, 0, static_cast<int32_t>(kMaxSubPackCount + 1), "y"), "", true},
        {"a newer serial makes a new message; empty one is complete at once",
         Data(0x80000000u + 9u, 7, 0, 0, ""), "aDa", false},  // across the serial's wrap
    };
    core.Establish(0);
    uint32_t at = 1000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const uint64_t before = sink.counts[CStatCounters::kDroppedMalformed];
        at += 600;  // each row past the pacing interval
        Feed(r.packet, at);
        EXPECT_EQ(r.out, Kinds(sink.Take()));
        EXPECT_EQ(r.malformed ? 1u : 0u, sink.counts[CStatCounters::kDroppedMalformed] - before);
    }
    // A fragment that claims more bytes than it carries.
    Packet cut = Data(0x80000000u + 20u, 8, 0, 1, "abc");
    PutU32(cut.bytes.data() + kOffSubLen, 4);
    Feed(cut, at + 600);
    EXPECT_EQ("", Kinds(sink.Take()));
}

TEST_F(CoreTest, AMessageThatKeepsComingOvercomesAForgedSerialAfterASecond) {
    // One datagram with a serial far ahead of the peer's: the peer's next message counts
    // as late until it has been dropped three times over at least 1000 ms.
    struct Row {
        uint32_t at;
        const char* out;
        uint64_t late;  // drops counted as late so far
    };
    const Row rows[] = {
        {0, "", 1}, {500, "", 2}, {999, "", 3}, {1000, "aDa", 3},
    };
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        Recorder r;
        DrivenCore c(r);
        c.Establish(base);
        c.OnPacket(Data(0x70000000u, 1, 0, 2, "forged").Reader(), base, 0);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.at);
            c.OnPacket(Data(10, 2, 0, 1, "h").Reader(), base + row.at, 0);
            const std::vector<Out> out = r.Take();
            EXPECT_EQ(row.out, Kinds(out));
            EXPECT_EQ(row.late, r.counts[CStatCounters::kDroppedLate]);
        }
        // A late copy of an older message comes once and stays dropped.
        c.OnPacket(Data(5, 3, 0, 1, "old").Reader(), base + 5000, 0);
        EXPECT_EQ("", Kinds(r.Take()));
    }
}

// A slow stream of forged datagrams from the peer's address, each ahead in serial and
// taken in as a new message, interleaved with the peer's own messages: one at a time,
// each resent every 500 ms until it is acknowledged, the next 10 ms after that (an echo's
// round trip). Every message of the peer must get in within two seconds of its first
// copy, whether the forger sends a new message each time or the same datagram again.
TEST_F(CoreTest, ASlowForgedStreamCostsEachMessageAtMostTwoSeconds) {
    constexpr int kMessages = 12;
    constexpr uint32_t kResendMs = 500;
    constexpr uint32_t kLimitMs = 2000;
    struct Row {
        uint32_t everyMs;  // the forger's interval
        bool sameDatagram;
    };
    std::vector<Row> rows;
    for (uint32_t every : {300u, 700u, 1000u, 1200u, 2000u}) {
        rows.push_back({every, false});
        rows.push_back({every, true});
    }
    for (uint32_t base : kBases) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(base) + (row.sameDatagram ? ": the same forged datagram every " : ": a new forged message every ") +
                         std::to_string(row.everyMs) + " ms");
            Recorder r;
            DrivenCore c(r);
            c.Establish(base);
            uint32_t peerSerial = 100;
            uint32_t forgedSerial = peerSerial + 0x40000000u;
            uint32_t forgedId = 0x7300;
            int delivered = 0;
            uint32_t sentAt = 5;      // first copy of the peer's current message
            uint32_t nextCopy = 5;    // its next copy
            uint32_t nextForged = 0;  // the forger starts first
            uint32_t worst = 0;
            // Virtual milliseconds, bounded: every message within its limit takes far less.
            for (uint32_t t = 0; delivered < kMessages && t < kMessages * (kLimitMs + 1000); ++t) {
                if (t == nextForged) {
                    if (!row.sameDatagram) {
                        forgedSerial += 1000;
                        ++forgedId;
                    }
                    c.OnPacket(Data(forgedSerial, forgedId, 0, 2, "forged!!!!").Reader(), base + t, 0);
                    nextForged += row.everyMs;
                }
                if (t == nextCopy) {
                    const uint32_t id = 2000 + static_cast<uint32_t>(delivered);
                    c.OnPacket(Data(peerSerial, id, 0, 1, "echo " + std::to_string(id)).Reader(), base + t, 0);
                    nextCopy += kResendMs + 1;
                }
                for (const Out& o : r.Take()) {
                    if (o.kind != 0) continue;
                    EXPECT_EQ("echo " + std::to_string(2000 + delivered), o.bytes) << "at " << t;
                    worst = std::max(worst, t - sentAt);
                    EXPECT_LE(t - sentAt, kLimitMs) << "message " << delivered;
                    ++delivered;
                    peerSerial += 3;  // its acknowledgements took serials too
                    sentAt = nextCopy = t + 10;
                }
            }
            EXPECT_EQ(kMessages, delivered);
            RecordProperty("worst ms, forged every " + std::to_string(row.everyMs) + (row.sameDatagram ? " (same)" : " (new)"),
                           static_cast<int>(worst));
        }
    }
}

// The bound a driver sets (a server's MaxMessageBytes) reaches the store of every message
// and bounds what it holds, bookkeeping included: empty fragments of a message that never
// completes are held only as far as the bound allows.
TEST_F(CoreTest, TheDriversBoundHoldsForEmptyFragments) {
    for (uint32_t bound : {0u, 64u << 10}) {
        SCOPED_TRACE(bound);
        core.settings.maxHeldBytes = bound;
        core.Establish(1000);
        for (uint32_t i = 0; i < 5000; ++i) {
            Feed(Data(10 + i, 3, static_cast<int32_t>(i), static_cast<int32_t>(kMaxSubPackCount), ""), 1000);
        }
        const CFrameContainer* store = core.Reassembly()->store;
        ASSERT_NE(nullptr, store);
        EXPECT_EQ(HeldCostBound(bound) / kHeldFragmentOverhead, store->Received());
        EXPECT_LE(store->HeldCost(), HeldCostBound(bound));
        sink.Take();
    }
}

// ---------------------------------------------------------------- the close exchange

TEST_F(CoreTest, ClosingSideWithLostAnswers) {
    // The worker's closing steps, in virtual time: PACK_CLOSE, a wait of 3000 ms, again,
    // until a confirmation comes or the session time-out has passed since the first.
    struct Row {
        const char* name;
        // Packets of the peer during the waits: {wait number, ms into it, packet}.
        struct In {
            int wait;
            uint32_t at;
            Packet packet;
            const char* answer;
        };
        std::vector<In> in;
        int confirmedInWait;  // -1: never, the limit ends it
        int closesSent;
    };
    const Row rows[] = {
        {"confirmed at once", {{0, 5, Control(PACK_CLOSEACK), ""}}, 0, 1},
        {"a reset of code 1 confirms", {{0, 5, Control(PACK_RESET, 1), ""}}, 0, 1},
        {"first answer lost, the second close is confirmed", {{1, 40, Control(PACK_CLOSEACK), ""}}, 1, 2},
        {"data, a reset of another code and the peer's own close are answered with a reset",
         {{0, 1, Data(5, 1, 0, 1, "x"), "R1"},
          {0, 2, Control(PACK_RESET, 2), "R1"},
          {0, 3, Control(PACK_CLOSE), "R1"},
          {2, 3, Control(PACK_RESET, 1), ""}},
         2,
         3},
        {"never answered: a close every 3 s until more than 30 s have passed", {}, -1, 10},
    };
    for (uint32_t base : kBases) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(base));
            DrivenCore c(sink);
            c.settings.sessionTimeoutS = 30;
            sink.Take();
            uint32_t now = base;
            int closes = 1;
            int confirmed = -1;
            c.BeginClose(now);
            EXPECT_EQ("C", Kinds(sink.Take()));
            for (int wait = 0; wait < 20 && confirmed < 0; ++wait) {
                const uint32_t start = now;
                for (const Row::In& in : r.in) {
                    if (in.wait != wait) continue;
                    now = start + in.at;
                    ASSERT_EQ(CORE_NOTHING, c.OnTick(now));
                    if (c.OnPacket(in.packet.Reader(), now, 0) == CORE_CONFIRMED) confirmed = wait;
                    EXPECT_EQ(in.answer, Kinds(sink.Take()));
                }
                if (confirmed >= 0) break;
                EXPECT_EQ(start + kCloseWaitMs + 1 - now, c.NextDueMs(now));
                EXPECT_EQ(CORE_NOTHING, c.OnTick(start + kCloseWaitMs));
                now = start + kCloseWaitMs + 1;
                const CoreEvent over = c.OnTick(now);
                if (over == CORE_CLOSE_GAVE_UP) {
                    EXPECT_EQ("", Kinds(sink.Take()));
                    EXPECT_EQ(CORE_IDLE, c.Phase());
                    break;
                }
                // The close wait passed: the request again.
                EXPECT_EQ(CORE_NOTHING, over);
                EXPECT_EQ("C", Kinds(sink.Take()));
                ++closes;
            }
            EXPECT_EQ(r.confirmedInWait, confirmed);
            EXPECT_EQ(r.closesSent, closes);
            if (confirmed < 0) {
                EXPECT_GT(now - base, 30000u);
            }
        }
    }
}

// The closing side's answer to a confirmation: nothing more from the client, as its
// rules give (its legacy bytes); the server ends the client's answering side at once
// with PACK_RESET code 1 (its linger answers a repeated PACK_CLOSEACK the same way), and
// answers the client's reset with nothing.
TEST_F(CoreTest, TheClosingSideAnswersAConfirmation) {
    struct Row {
        const char* name;
        CoreRole role;
        uint32_t kind;
        int32_t code;
        const char* answer;
    };
    const Row rows[] = {
        {"client, close-ack", CORE_ROLE_CLIENT, PACK_CLOSEACK, 0, ""},
        {"client, reset code 1", CORE_ROLE_CLIENT, PACK_RESET, 1, ""},
        {"server, close-ack", CORE_ROLE_SERVER, PACK_CLOSEACK, 0, "R1"},
        {"server, reset code 1", CORE_ROLE_SERVER, PACK_RESET, 1, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DrivenCore c(sink);
        c.settings.role = r.role;
        c.BeginClose(1000);
        EXPECT_EQ("C", Kinds(sink.Take()));
        EXPECT_EQ(CORE_CONFIRMED, c.OnPacket(Control(r.kind, r.code).Reader(), 1010, 0));
        EXPECT_EQ(r.answer, Kinds(sink.Take()));
    }
}

// The whole close exchange through the core, for both roles, in virtual time: a close
// from either side with lost answers, the give-up, the answering side and its bound, the
// server's linger and a repeated PACK_CLOSE during and after it, PACK_RESET in each
// phase, and the posted-message time-out. Each step is a look at the timers, a packet of
// the peer, or a call of the driver, at a tick (ms after Establish), and what must come
// of it: the packets sent, the event and the phase after it.
TEST_F(CoreTest, CloseRowsForBothRoles) {
    constexpr int kTick = -1;      // OnTick
    constexpr int kClose = -2;     // the driver's BeginClose
    constexpr int kTimeSend = -3;  // the driver's TimeSend: a posted message leaves
    constexpr int kUntime = -4;    // the driver's UntimeSend: it was acknowledged
    constexpr int kData = -5;      // a PACK_DATA of the peer
    constexpr int kAbandon = -6;   // the driver's Abandon: a posted message cannot be built
    struct Step {
        uint32_t at;
        int in;            // one of the above, or a packet kind of the peer
        int32_t code;      // of a PACK_RESET
        const char* out;
        CoreEvent event;
        CorePhase phase;
    };
    struct Row {
        const char* name;
        CoreRole role;
        uint32_t sessionTimeoutS;
        uint32_t livenessMs;
        std::vector<Step> steps;
    };
    constexpr CoreRole C = CORE_ROLE_CLIENT;
    constexpr CoreRole S = CORE_ROLE_SERVER;
    const Row rows[] = {
        {"client closes, its first PACK_CLOSE lost", C, 30, 30000,
         {{0, kClose, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3000, kTick, 0, "", CORE_NOTHING, CORE_CLOSING},
          {3001, kTick, 0, "C", CORE_NOTHING, CORE_CLOSING},   // the close wait passed: again
          {3100, PACK_CLOSEACK, 0, "", CORE_CONFIRMED, CORE_IDLE},  // nothing more goes out
          {3200, PACK_CLOSEACK, 0, "", CORE_NOTHING, CORE_IDLE}}},
        {"server closes, its first PACK_CLOSE lost, then lingers", S, 30, 30000,
         {{0, kClose, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3001, kTick, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3100, PACK_CLOSEACK, 0, "R1", CORE_CONFIRMED, CORE_LINGER},  // ends the answering side
          {3101, PACK_CLOSEACK, 0, "R1", CORE_NOTHING, CORE_LINGER},  // its repeat (the reset lost)
          {13101, kTick, 0, "", CORE_NOTHING, CORE_LINGER},
          {13102, kTick, 0, "", CORE_LINGER_OVER, CORE_IDLE}}},
        {"client closes, the peer's PACK_CLOSEACK lost: a reset of code 1 confirms", C, 30, 30000,
         {{0, kClose, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3001, kTick, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3050, PACK_RESET, 2, "R1", CORE_NOTHING, CORE_CLOSING},  // another code: answered
          {3060, PACK_CLOSE, 0, "R1", CORE_NOTHING, CORE_CLOSING},  // both close at once
          {3070, kData, 0, "R1", CORE_NOTHING, CORE_CLOSING},       // data is not passed on
          {3100, PACK_RESET, 1, "", CORE_CONFIRMED, CORE_IDLE}}},
        {"server closes, confirmed by a reset of code 1", S, 30, 30000,
         {{0, kClose, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {10, PACK_RESET, 1, "", CORE_CONFIRMED, CORE_LINGER},
          {20, PACK_RESET, 1, "", CORE_NOTHING, CORE_LINGER},  // a reset is not answered
          {30, kData, 0, "", CORE_NOTHING, CORE_LINGER}}},
        {"client closes, never answered: the give-up at the session time-out", C, 5, 30000,
         {{0, kClose, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3001, kTick, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {6001, kTick, 0, "", CORE_NOTHING, CORE_CLOSING},
          {6002, kTick, 0, "", CORE_CLOSE_GAVE_UP, CORE_IDLE}}},  // 6002 > 5000: no PACK_CLOSE
        {"server closes, never answered: the give-up at the session time-out", S, 5, 30000,
         {{0, kClose, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3001, kTick, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {6002, kTick, 0, "", CORE_CLOSE_GAVE_UP, CORE_IDLE}}},  // no linger after a give-up
        {"server closes, the client silent for the liveness limit", S, 30, 4000,
         {{0, kClose, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3001, kTick, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {4133, kTick, 0, "", CORE_NOTHING, CORE_CLOSING},
          {4134, kTick, 0, "", CORE_CLOSE_GAVE_UP, CORE_IDLE}}},
        {"client closes, the peer silent: only the session time-out bounds it", C, 30, 4000,
         {{0, kClose, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {3001, kTick, 0, "C", CORE_NOTHING, CORE_CLOSING},
          {4134, kTick, 0, "", CORE_NOTHING, CORE_CLOSING},
          {6002, kTick, 0, "C", CORE_NOTHING, CORE_CLOSING}}},
        {"peer closes the client: the answering side with lost answers", C, 30, 30000,
         {{0, PACK_CLOSE, 0, "A", CORE_PEER_CLOSED, CORE_PEERCLOSE},
          {0, kTick, 0, "A", CORE_NOTHING, CORE_PEERCLOSE},
          {100, PACK_CLOSE, 0, "A", CORE_NOTHING, CORE_PEERCLOSE},  // both answers lost
          {501, kTick, 0, "A", CORE_NOTHING, CORE_PEERCLOSE},
          {600, PACK_RESET, 2, "R1", CORE_NOTHING, CORE_PEERCLOSE},
          {700, PACK_RESET, 1, "", CORE_PEERCLOSE_OVER, CORE_IDLE}}},
        {"peer closes the client and never resets: the answering side's bound", C, 5, 30000,
         {{0, PACK_CLOSE, 0, "A", CORE_PEER_CLOSED, CORE_PEERCLOSE},
          {5000, kTick, 0, "A", CORE_NOTHING, CORE_PEERCLOSE},
          {5001, kTick, 0, "", CORE_PEERCLOSE_OVER, CORE_IDLE}}},
        {"peer closes the server: one answer, the linger, a repeated PACK_CLOSE during and after it", S, 30, 30000,
         {{0, PACK_CLOSE, 0, "A", CORE_PEER_CLOSED, CORE_LINGER},
          {0, kTick, 0, "", CORE_NOTHING, CORE_LINGER},        // no repeats of its own
          {2000, PACK_CLOSE, 0, "A", CORE_NOTHING, CORE_LINGER},  // the answer was lost
          {2100, PACK_KEEPALIVE, 0, "", CORE_NOTHING, CORE_LINGER},
          {12000, kTick, 0, "", CORE_NOTHING, CORE_LINGER},    // from the last answer
          {12001, kTick, 0, "", CORE_LINGER_OVER, CORE_IDLE},
          {12100, PACK_CLOSE, 0, "", CORE_NOTHING, CORE_IDLE}}},  // gone: the loop forgets it
        {"a reset of code 1 ends the client's established session", C, 30, 30000,
         {{100, PACK_RESET, 2, "", CORE_NOTHING, CORE_ESTABLISHED},
          {200, PACK_RESET, 1, "", CORE_RESET, CORE_IDLE}}},
        {"a reset of code 1 ends the server's established session, which lingers", S, 30, 30000,
         {{200, PACK_RESET, 1, "", CORE_RESET, CORE_LINGER},
          {300, PACK_CLOSEACK, 0, "R1", CORE_NOTHING, CORE_LINGER}}},
        {"client: a posted message unacknowledged for the send time-out", C, 30, 30000,
         {{100, kTimeSend, 0, "", CORE_NOTHING, CORE_ESTABLISHED},
          {2100, kTick, 0, "", CORE_NOTHING, CORE_ESTABLISHED},
          {2101, kTick, 0, "R1", CORE_UNDELIVERED, CORE_IDLE}}},
        {"server: a message unacknowledged for the send time-out", S, 30, 30000,
         {{100, kTimeSend, 0, "", CORE_NOTHING, CORE_ESTABLISHED},
          {2101, kTick, 0, "R1", CORE_UNDELIVERED, CORE_IDLE}}},  // no linger after it
        {"client: a posted message that cannot be built ends the session", C, 30, 30000,
         {{100, kTimeSend, 0, "", CORE_NOTHING, CORE_ESTABLISHED},
          {200, kAbandon, 0, "R1", CORE_NOTHING, CORE_IDLE},
          {2101, kTick, 0, "", CORE_NOTHING, CORE_IDLE}}},
        {"an acknowledged message stops its time", S, 30, 30000,
         {{100, kTimeSend, 0, "", CORE_NOTHING, CORE_ESTABLISHED},
          {2000, kUntime, 0, "", CORE_NOTHING, CORE_ESTABLISHED},
          {2101, kTick, 0, "", CORE_NOTHING, CORE_ESTABLISHED}}},
    };
    for (uint32_t base : kBases) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(base));
            DrivenCore c(sink);
            c.settings.role = r.role;
            c.settings.sessionTimeoutS = r.sessionTimeoutS;
            c.settings.livenessMs = r.livenessMs;
            c.settings.closeWaitMs = 3000;
            c.settings.lingerMs = 10000;
            c.settings.sendTimeoutMs = 2000;
            c.Establish(base);
            sink.Take();
            uint32_t serial = 100;
            for (const Step& st : r.steps) {
                SCOPED_TRACE(st.at);
                const uint32_t now = base + st.at;
                CoreEvent e = CORE_NOTHING;
                switch (st.in) {
                case kTick: e = c.OnTick(now); break;
                case kClose: c.BeginClose(now); break;
                case kTimeSend: c.TimeSend(now); break;
                case kUntime: c.UntimeSend(); break;
                case kAbandon: c.Abandon(); break;
                case kData: e = c.OnPacket(Data(serial++, 3, 0, 1, "x").Reader(), now, 0); break;
                default: e = c.OnPacket(Control(static_cast<uint32_t>(st.in), st.code).Reader(), now, 0); break;
                }
                EXPECT_EQ(st.event, e);
                EXPECT_EQ(st.out, Kinds(sink.Take()));
                EXPECT_EQ(st.phase, c.Phase());
                if (c.Phase() != CORE_IDLE) {
                    // A phase with timers always names when the driver is to look next.
                    EXPECT_LT(c.NextDueMs(now), kNoResendDue);
                }
            }
            EXPECT_TRUE(sink.counts[CStatCounters::kMessagesDelivered] == 0) << "nothing reaches the application while closing";
        }
    }
}

TEST_F(CoreTest, AnsweringSideWithLostAnswers) {
    struct Row {
        uint32_t at;       // ms after the peer's PACK_CLOSE
        int packet;        // -1: a look at the timers; else a packet kind (PACK_RESET: code 1)
        const char* out;
        CoreEvent event;
    };
    const Row rows[] = {
        {0, -1, "A", CORE_NOTHING},            // the answering side's first close-ack, at once
        {500, -1, "", CORE_NOTHING},
        {501, -1, "A", CORE_NOTHING},          // the peer lost the first two: again
        {600, PACK_CLOSE, "A", CORE_NOTHING},  // a repeated close is answered at once
        {1001, -1, "", CORE_NOTHING},          // ... and does not move the interval
        {1002, -1, "A", CORE_NOTHING},
        {1100, PACK_CLOSEACK, "R1", CORE_NOTHING},
        {1200, PACK_DATA, "R1", CORE_NOTHING},
        {1300, PACK_KEEPALIVE, "R1", CORE_NOTHING},
        {1400, PACK_RESET + 100, "R1", CORE_NOTHING},  // a reset of code 2
        {1500, PACK_RESET, "", CORE_PEERCLOSE_OVER},
    };
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        core.Establish(base);
        sink.Take();
        EXPECT_EQ(CORE_PEER_CLOSED, Feed(Control(PACK_CLOSE), base + 10));
        EXPECT_EQ("A", Kinds(sink.Take())) << "the established side answers the close at once";
        EXPECT_EQ(CORE_PEERCLOSE, core.Phase()) << "the client goes on as the answering side";
        for (const Row& r : rows) {
            SCOPED_TRACE(r.at);
            const uint32_t now = base + 10 + r.at;
            CoreEvent e = CORE_NOTHING;
            switch (r.packet) {
            case -1: e = core.OnTick(now); break;
            case PACK_DATA: e = Feed(Data(50, 1, 0, 1, "x"), now); break;
            case PACK_RESET: e = Feed(Control(PACK_RESET, 1), now); break;
            case PACK_RESET + 100: e = Feed(Control(PACK_RESET, 2), now); break;
            default: e = Feed(Control(static_cast<uint32_t>(r.packet)), now); break;
            }
            EXPECT_EQ(r.event, e);
            EXPECT_EQ(r.out, Kinds(sink.Take()));
        }
        // The peer's reset lost for good: the answering side ends by its bound.
        core.BeginPeerClose(base);
        core.settings.sessionTimeoutS = 5;
        EXPECT_EQ(CORE_NOTHING, core.OnTick(base + 5000));
        EXPECT_EQ(CORE_PEERCLOSE_OVER, core.OnTick(base + 5001));
        core.settings.sessionTimeoutS = 30;
    }
}

}  // namespace

// ---------------------------------------------------------------- holding back messages

// While the driver has no room, the fragment that would complete a message is left as if
// it never came (not stored, not acknowledged); the peer's resends bring it back, and it
// completes the message once there is room. Fragments before it are taken in as usual.
TEST_F(CoreTest, NoRoomHoldsBackTheFragmentThatWouldCompleteAMessage) {
    struct Row {
        uint32_t at;
        uint32_t msgId;
        int32_t index;
        int32_t count;
        bool room;
        const char* out;  // what the row sends and delivers
        size_t ackLen;    // entries of the row's first PACK_ACK
    };
    const std::vector<Row> rows = {
        {0, 40, 0, 3, false, "", 0},       // the first fragments of a message come in as usual
        {1, 40, 1, 3, false, "", 0},
        {2, 40, 2, 3, false, "", 0},       // the last one waits: no acknowledgement, no delivery
        {600, 40, 2, 3, false, "", 0},     // its resend too, past the pacing interval
        {601, 40, 0, 3, false, "a", 2},    // a repeat of a held one is paced, without the last
        {1200, 40, 2, 3, true, "aDa", 3},  // room again: the resend completes the message
        {1201, 41, 0, 1, false, "", 0},    // a new message of one fragment waits at once
        {1202, 41, 0, 1, false, "", 0},
        {1203, 41, 0, 1, true, "aD", 1},   // and is delivered when its resend finds room
        {1204, 41, 0, 1, false, "", 0},    // a repeat of a delivered message is no new one
        {1205, 42, 0, 1, true, "aD", 1},
    };
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        core.Establish(base);
        core.settings.subPackTimeoutMs = 500;
        sink.Take();
        sink.counts[CStatCounters::kMessagesDelivered] = 0;
        sink.countedAtDelivery.clear();
        uint32_t serial = 500;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.at);
            sink.room = r.room;
            Feed(Data(serial++, r.msgId, r.index, r.count, std::string(1, static_cast<char>('A' + r.index))), base + r.at);
            const std::vector<Out> out = sink.Take();
            EXPECT_EQ(r.out, Kinds(out));
            if (!out.empty() && out[0].kind == PACK_ACK) {
                EXPECT_EQ(r.ackLen, out[0].list.size());
            }
        }
        EXPECT_EQ(3u, sink.counts[CStatCounters::kMessagesDelivered]);
        EXPECT_EQ(0u, sink.counts[CStatCounters::kDroppedLate]);
        // Each delivery was counted before the application saw it.
        EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), sink.countedAtDelivery);
    }
}

namespace {

// A path in virtual time for the core's outgoing message: fragments arrive after the
// one-way delay unless the row drops them (every n-th sending), at a peer that keeps the
// legacy rules (the core's own reassembly: a PACK_ACK with every 20th fragment, after
// the 500 ms pace, and at completion), whose acknowledgements take the delay back. The
// core is driven as the drivers do: SendDue, then a wait until NextDueMs or the next
// arrival.
struct PathRow {
    const char* name;
    uint32_t count;
    uint32_t oneWayMs;
    uint32_t dropEvery;     // every n-th sending is lost (0: none)
    uint32_t withinMs;      // the message is complete by then
    double maxPerFragment;  // sendings per fragment at most
    bool fixedInterval;     // the resend timer is the interval alone, not backed off
    // Reordering: this share in percent of the datagrams, both ways, is held back a
    // further 1..reorderMaxMs (drawn evenly, the same draws at every base).
    uint32_t reorderPct = 0;
    uint32_t reorderMaxMs = 0;
};

struct PathRun {
    bool complete = false;
    uint32_t tookMs = 0;
    uint64_t sendings = 0;
    uint32_t maxRun = 0;
    uint32_t samples = 0;
    uint32_t largestAck = 0;
};

PathRun RunPath(DrivenCore& core, Recorder& sink, const PathRow& row, uint32_t base) {
    PathRun r;
    core.settings.resendBackoff = !row.fixedInterval;
    core.Establish(base);
    Message m(42, row.count);
    m.task.SetSerials(1);
    core.AdoptTask(&m.task);
    Recorder peerSink;
    CReassembly peer(base);
    struct Arrival {
        uint32_t at;
        bool toPeer;
        uint32_t index;              // a fragment to the peer
        std::vector<uint32_t> list;  // an acknowledgement back
    };
    std::vector<Arrival> onTheWay;
    uint32_t draw = 12345;
    const auto extra = [&]() -> uint32_t {
        if (row.reorderPct == 0) return 0;
        draw = draw * 1103515245u + 12345u;
        if ((draw >> 16) % 100 >= row.reorderPct) return 0;
        draw = draw * 1103515245u + 12345u;
        return 1 + (draw >> 16) % row.reorderMaxMs;
    };
    uint32_t now = base;
    const auto us = [&](uint32_t t) { return uint64_t(t - base) * 1000 + 1000000; };
    for (int guard = 0; guard < 200000 && !r.complete && now - base <= row.withinMs * 4; ++guard) {
        core.SendDue(now, us(now));
        for (const Out& o : sink.Take()) {
            if (o.kind != PACK_DATA) continue;
            r.maxRun = std::max<uint32_t>(r.maxRun, static_cast<uint32_t>(o.list.size()));
            for (uint32_t index : o.list) {
                ++r.sendings;
                if (row.dropEvery != 0 && r.sendings % row.dropEvery == 0) continue;
                onTheWay.push_back({now + row.oneWayMs + extra(), true, index, {}});
            }
        }
        uint32_t next = now + std::min<uint32_t>(core.NextDueMs(now), 60000);
        for (const Arrival& a : onTheWay) {
            if (static_cast<int32_t>(a.at - next) < 0) next = a.at;
        }
        now = next == now ? now + 1 : next;
        std::vector<Arrival> due;
        for (size_t i = 0; i < onTheWay.size();) {
            if (static_cast<int32_t>(onTheWay[i].at - now) <= 0) {
                due.push_back(onTheWay[i]);
                onTheWay.erase(onTheWay.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        for (const Arrival& a : due) {
            if (a.toPeer) {
                const SendSlot& slot = m.task.m_slots[a.index];
                COutbox peerOut;
                peer.TakeIn(CPackReader(slot.packetStart, slot.packetLen), now, 500, true, peerOut);
                DrainOutbox(peerOut, peerSink);
                for (const Out& o : peerSink.Take()) {
                    if (o.kind != PACK_ACK) continue;
                    r.largestAck = std::max<uint32_t>(r.largestAck, static_cast<uint32_t>(o.list.size()));
                    onTheWay.push_back({now + row.oneWayMs + extra(), false, 0, o.list});
                }
            } else if (core.OnPacket(Ack(42, a.list).Reader(), now, us(now)) == CORE_SEND_COMPLETE) {
                r.complete = true;
            }
        }
    }
    r.tookMs = now - base;
    r.samples = static_cast<uint32_t>(sink.rtt.size());
    core.ReleaseTask();
    sink.rtt.clear();
    return r;
}

}  // namespace

TEST_F(CoreTest, AMessageCrossesAPathPacedInsideItsWindow) {
    const PathRow rows[] = {
        {"short path, no loss", 795, 1, 0, 300, 1.0, false},
        {"20 ms round trip, one sending in 50 lost", 795, 10, 50, 3000, 1.1, false},
        {"the same, a fixed interval", 795, 10, 50, 3000, 1.1, true},
        // The timer backs off until a sample and then covers the round trip: the first
        // flight goes twice (its resends leave on the interval, before the first
        // acknowledgement is back), every later fragment once, with samples.
        {"600 ms round trip, longer than the resend interval", 795, 300, 0, 4000, 1.1, false},
        {"a message of 30 fragments on a 20 ms round trip", 30, 10, 0, 100, 1.0, false},
        // The peer's acknowledgement clock (every 20th fragment) keeps running through
        // heavy loss: a flight of the smallest window brings an acknowledgement.
        {"short path, one sending in 10 lost", 795, 1, 10, 300, 1.25, false},
        {"short path, one sending in 3 lost", 795, 1, 3, 1000, 1.7, false},
        {"the same, a fixed interval", 795, 1, 3, 1000, 1.7, true},
        // Reordering without loss is no loss: what the acknowledgements show of it widens
        // the time a fragment passed by others is given.
        {"30 % reordered by 1-20 ms, 20 ms round trip", 3000, 10, 0, 4000, 1.05, false, 30, 20},
        {"30 % reordered by 1-20 ms, short path", 3000, 1, 0, 4000, 1.05, false, 30, 20},
        {"the same, a fixed interval", 3000, 1, 0, 4000, 1.05, true, 30, 20},
    };
    for (uint32_t base : kBases) {
        for (const PathRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(base));
            const PathRun r = RunPath(core, sink, row, base);
            EXPECT_TRUE(r.complete);
            EXPECT_LE(r.tookMs, row.withinMs);
            EXPECT_LE(double(r.sendings) / row.count, row.maxPerFragment);
            EXPECT_LE(r.maxRun, kRunMax);
            EXPECT_NE(0u, r.samples);
            core.settings.resendBackoff = true;
        }
    }
}

// ---------------------------------------------------------------- adaptive timers

namespace {

// A session that agreed on EXT_ADAPTIVE_TIMERS, from Establish at base.
void Adaptive(CSessionCore& c, uint32_t base, uint32_t extensions = EXT_ADAPTIVE_TIMERS) {
    c.settings.extensions = extensions;
    c.settings.lossDetection = true;
    c.Establish(base);
}

// Acknowledgements in what was recorded.
std::vector<std::vector<uint32_t>> Acks(const std::vector<Out>& outs) {
    std::vector<std::vector<uint32_t>> acks;
    for (const Out& o : outs) {
        if (o.kind == PACK_ACK) acks.push_back(o.list);
    }
    return acks;
}

}  // namespace

// The resend timer of the measured round trip: the fixed interval until the first
// sample, then SRTT + max(G, 4 RTTVAR); a resend on the timer doubles it, a fragment
// sent more than once gives no sample (Karn's rule), the next one sent once does and
// brings the timer back. Loss detection is off, so that only the timer resends.
TEST_F(CoreTest, AdaptiveResendsFollowTheMeasuredRoundTrip) {
    constexpr uint64_t kUs = 1000000;
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        Adaptive(core, base);
        core.settings.lossDetection = false;
        const auto us = [&](uint32_t ms) { return kUs + uint64_t(ms) * 1000; };
        const auto sentAt = [&](uint32_t ms) {
            core.SendDue(base + ms, us(ms));
            std::vector<uint32_t> sent;
            for (const Out& o : sink.Take()) sent.insert(sent.end(), o.list.begin(), o.list.end());
            return sent;
        };
        sink.rtt.clear();
        // Before a sample: the fixed interval.
        Message a(1, 1);
        core.AdoptTask(&a.task);
        EXPECT_EQ(std::vector<uint32_t>{0}, sentAt(0));
        EXPECT_EQ(501u, core.NextDueMs(base));
        EXPECT_EQ(CORE_SEND_COMPLETE, core.OnPacket(Ack(1, {0}).Reader(), base + 20, us(20)));
        core.ReleaseTask();
        EXPECT_EQ(std::vector<uint64_t>{20000}, sink.rtt);
        EXPECT_EQ(60u, core.ResendIntervalMs()) << "SRTT 20 ms + 4 x RTTVAR 10 ms";

        Message b(2, 2);
        core.AdoptTask(&b.task);
        EXPECT_EQ((std::vector<uint32_t>{0, 1}), sentAt(20));
        EXPECT_EQ(61u, core.NextDueMs(base + 20));
        EXPECT_EQ(CORE_NOTHING, core.OnPacket(Ack(2, {1}).Reader(), base + 40, us(40)));
        EXPECT_EQ(50u, core.ResendIntervalMs()) << "RTTVAR 7.5 ms";
        EXPECT_TRUE(sentAt(70).empty()) << "not more than the timer yet";
        EXPECT_EQ(std::vector<uint32_t>{0}, sentAt(71));
        EXPECT_EQ(100u, core.ResendIntervalMs()) << "backed off";
        EXPECT_TRUE(sentAt(171).empty());
        EXPECT_EQ(std::vector<uint32_t>{0}, sentAt(172));
        EXPECT_EQ(200u, core.ResendIntervalMs());
        const size_t samples = sink.rtt.size();
        EXPECT_EQ(CORE_SEND_COMPLETE, core.OnPacket(Ack(2, {0}).Reader(), base + 180, us(180)));
        core.ReleaseTask();
        EXPECT_EQ(samples, sink.rtt.size()) << "a fragment sent three times gave a sample";
        EXPECT_EQ(200u, core.ResendIntervalMs()) << "no sample, no reset";

        Message c(3, 1);
        core.AdoptTask(&c.task);
        EXPECT_EQ(std::vector<uint32_t>{0}, sentAt(180));
        EXPECT_EQ(201u, core.NextDueMs(base + 180));
        EXPECT_EQ(CORE_SEND_COMPLETE, core.OnPacket(Ack(3, {0}).Reader(), base + 200, us(200)));
        core.ReleaseTask();
        EXPECT_EQ(43u, core.ResendIntervalMs()) << "a fresh sample: 20 ms + 4 x 5.625 ms, rounded up";
        core.settings.extensions = 0;
        EXPECT_EQ(500u, core.ResendIntervalMs()) << "a legacy session keeps the fixed interval";
    }
}

// Prompt acknowledgements of the single store: each batch of fragments the driver takes
// in is acknowledged once it is done (NextDueMs 0, OnTick), listing what the batch
// brought, ascending; a completion is answered at once; the pace's full list comes in
// the place of the 20th fragment's; none is larger than one datagram. A legacy session
// answers none of these batches before the 20th fragment or its 500 ms.
TEST_F(CoreTest, PromptAcknowledgementsOfEachBatch) {
    struct Row {
        const char* name;
        uint32_t count;
        std::vector<std::vector<uint32_t>> batches;  // fragment indices, one batch per ms
        // Per batch: the acknowledgements while it is taken in, and after it (OnTick).
        std::vector<std::vector<std::vector<uint32_t>>> during;
        std::vector<std::vector<std::vector<uint32_t>>> after;
    };
    std::vector<std::vector<uint32_t>> ones;
    std::vector<std::vector<std::vector<uint32_t>>> onesAfter;
    for (uint32_t i = 0; i < 21; ++i) {
        ones.push_back({i});
        onesAfter.push_back({{i}});
    }
    onesAfter[19] = {Range(0, 20)};  // the 20th: the full list in its place
    const Row rows[] = {
        {"each batch once, what it brought, ascending",
         10,
         {{2, 0, 1}, {3}, {5, 4}},
         {{}, {}, {}},
         {{{0, 1, 2}}, {{3}}, {{4, 5}}}},
        {"a fragment that comes again is acknowledged again", 10, {{0, 1}, {1, 1}}, {{}, {}}, {{{0, 1}}, {{1}}}},
        {"a completion is answered at once, nothing waits after it",
         3,
         {{0, 1}, {2}},
         {{}, {{0, 1, 2}}},
         {{{0, 1}}, {}}},
        {"the pace's full list in the place of the 20th fragment's", 40, ones, std::vector<std::vector<std::vector<uint32_t>>>(21), onesAfter},
        {"a batch larger than one acknowledgement", 500, {Range(0, 400)}, {{Range(0, 333)}},
         // Past the 333rd the pace asked for the full list again: in two pieces.
         {{Range(0, 333), Range(333, 400)}}},
    };
    for (uint32_t base : kBases) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(base));
            for (const uint32_t ext : {uint32_t(EXT_ADAPTIVE_TIMERS), 0u}) {
                SCOPED_TRACE(ext);
                Adaptive(core, base, ext);
                sink.Take();
                size_t legacyAcks = 0;
                uint32_t taken = 0;
                for (size_t b = 0; b < r.batches.size(); ++b) {
                    SCOPED_TRACE(b);
                    const uint32_t now = base + 1 + static_cast<uint32_t>(b);
                    for (uint32_t index : r.batches[b]) {
                        Feed(Data(100 + taken++, 7, static_cast<int32_t>(index), static_cast<int32_t>(r.count), "x"), now);
                    }
                    const auto during = Acks(sink.Take());
                    for (const auto& a : during) EXPECT_LE(a.size(), kMaxAckEntries);
                    const uint32_t due = core.NextDueMs(now);
                    EXPECT_EQ(CORE_NOTHING, core.OnTick(now));
                    const auto after = Acks(sink.Take());
                    if (ext == 0) {
                        legacyAcks += during.size() + after.size();
                        continue;
                    }
                    EXPECT_EQ(r.during[b], during);
                    EXPECT_EQ(r.after[b], after);
                    EXPECT_EQ(!after.empty(), due == 0) << "the driver is asked for the acknowledgement";
                    EXPECT_NE(0u, core.NextDueMs(now)) << "nothing is left pending";
                }
                if (ext == 0 && r.count > 3 && r.count < 100) {
                    EXPECT_EQ(r.batches.size() > 19 ? 1u : 0u, legacyAcks) << "the legacy pace";
                }
            }
        }
    }
}

namespace {

// Two cores joined by a path of oneWayMs each way, driven as the drivers drive them:
// the datagrams of a tick are taken in as one batch, then the timers run (the peer's
// prompt acknowledgement). The sender sends messages of the counts given one after the
// other; drop names the sendings the path loses.
struct TimedPath {
    uint32_t extensions = EXT_ADAPTIVE_TIMERS;
    uint32_t oneWayMs = 10;
    uint64_t seedUs = 0;  // the connect exchange's round trip given at Establish (0: none)
    // message number, fragment index, its sending (1 for the first): lost on the way.
    bool (*drop)(size_t message, uint32_t index, uint32_t sending) = nullptr;
};

struct TimedMessage {
    bool complete = false;
    uint32_t tookMs = 0;
    uint32_t sendings = 0;
};

struct TimedRun {
    std::vector<TimedMessage> messages;
    uint32_t samples = 0;
};

TimedRun RunTimed(const TimedPath& path, const std::vector<uint32_t>& counts, uint32_t base, uint32_t limitMs) {
    TimedRun run;
    Recorder sink;
    Recorder peerSink;
    DrivenCore sender(sink);
    DrivenCore peer(peerSink);
    sender.settings.extensions = path.extensions;
    peer.settings.extensions = path.extensions;
    peer.settings.role = CORE_ROLE_SERVER;
    sender.Establish(base);
    peer.Establish(base);
    sender.SeedRtt(path.seedUs);
    struct Arrival {
        uint32_t at;
        const Message* message;  // a fragment to the peer; null: an acknowledgement back
        uint32_t index;
        uint32_t msgId;
        std::vector<uint32_t> list;
    };
    std::vector<Arrival> onTheWay;
    std::vector<std::unique_ptr<Message>> messages;
    uint32_t now = base;
    uint32_t serial = 1;
    const auto us = [&](uint32_t t) { return uint64_t(t - base) * 1000 + 1000000; };
    for (size_t k = 0; k < counts.size(); ++k) {
        messages.emplace_back(new Message(100 + static_cast<uint32_t>(k), counts[k]));
        Message& m = *messages.back();
        m.task.SetSerials(serial);
        serial += counts[k];
        sender.AdoptTask(&m.task);
        TimedMessage tm;
        const uint32_t start = now;
        std::vector<uint32_t> sends(counts[k], 0);
        for (int guard = 0; guard < 100000 && !tm.complete && now - start <= limitMs; ++guard) {
            sender.SendDue(now, us(now));
            for (const Out& o : sink.Take()) {
                if (o.kind != PACK_DATA) continue;
                for (uint32_t index : o.list) {
                    ++tm.sendings;
                    ++sends[index];
                    if (path.drop != nullptr && path.drop(k, index, sends[index])) continue;
                    onTheWay.push_back({now + path.oneWayMs, &m, index, 0, {}});
                }
            }
            uint32_t next = now + std::min<uint32_t>(sender.NextDueMs(now), 60000);
            for (const Arrival& a : onTheWay) {
                if (static_cast<int32_t>(a.at - next) < 0) next = a.at;
            }
            now = next == now ? now + 1 : next;
            std::vector<Arrival> due;
            for (size_t i = 0; i < onTheWay.size();) {
                if (static_cast<int32_t>(onTheWay[i].at - now) <= 0) {
                    due.push_back(onTheWay[i]);
                    onTheWay.erase(onTheWay.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
            bool toPeer = false;
            for (const Arrival& a : due) {
                if (a.message == nullptr) continue;
                const SendSlot& slot = a.message->task.m_slots[a.index];
                peer.OnPacket(CPackReader(slot.packetStart, slot.packetLen), now, us(now));
                toPeer = true;
            }
            if (toPeer) peer.OnTick(now);
            for (const Out& o : peerSink.Take()) {
                if (o.kind == PACK_ACK) onTheWay.push_back({now + path.oneWayMs, nullptr, 0, o.msgId, o.list});
            }
            for (const Arrival& a : due) {
                if (a.message != nullptr) continue;
                if (sender.OnPacket(Ack(a.msgId, a.list).Reader(), now, us(now)) == CORE_SEND_COMPLETE) tm.complete = true;
            }
            sender.OnTick(now);
            sink.Take();
        }
        tm.tookMs = now - start;
        sender.ReleaseTask();
        run.messages.push_back(tm);
    }
    run.samples = static_cast<uint32_t>(sink.rtt.size());
    return run;
}

}  // namespace

// A path longer than the fixed resend interval: with the connect exchange's round trip
// as the seed every fragment of a 1 MB message goes once, and samples follow; without
// it the first flight goes twice (no sample from it, Karn's rule) and the backed-off
// timer lets the next take samples. A legacy client sends every fragment twice there.
TEST_F(CoreTest, AdaptiveTimersOnAPathOf600Ms) {
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        TimedPath path;
        path.oneWayMs = 300;
        path.seedUs = 600000;
        TimedRun r = RunTimed(path, {795}, base, 60000);
        ASSERT_EQ(1u, r.messages.size());
        EXPECT_TRUE(r.messages[0].complete);
        EXPECT_EQ(795u, r.messages[0].sendings) << "every fragment once";
        EXPECT_GT(r.samples, 2u) << "the seed and samples of the data";
        EXPECT_LE(r.messages[0].tookMs, 12000u);

        path.seedUs = 0;
        r = RunTimed(path, {795}, base, 60000);
        EXPECT_TRUE(r.messages[0].complete);
        EXPECT_LE(r.messages[0].sendings, 795u + kInitialWindow) << "the first flight twice at most";
        EXPECT_GT(r.samples, 1u);
    }
}

// Adaptive timers keep the legacy session's window: under random loss the extended
// session is no slower. A first window of ten going down to two (TCP's) took 1 MB at
// 10 % loss over 20 ms in about 6 s against half a second.
bool DropTenth(size_t message, uint32_t index, uint32_t sending) {
    const uint32_t h = static_cast<uint32_t>(message * 2654435761u) ^ (index * 40503u) ^ (sending * 97u);
    return (h * 2246822519u) >> 28 < 2;  // about 1 in 8 of every sending
}
TEST_F(CoreTest, AdaptiveTimersUnderRandomLossAreNoSlowerThanLegacy) {
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        uint32_t took[2] = {};
        for (const uint32_t ext : {0u, uint32_t(EXT_ADAPTIVE_TIMERS)}) {
            TimedPath path;
            path.extensions = ext;
            path.drop = &DropTenth;
            const TimedRun r = RunTimed(path, {795, 795}, base, 60000);
            ASSERT_EQ(2u, r.messages.size());
            for (const TimedMessage& m : r.messages) EXPECT_TRUE(m.complete) << ext;
            took[ext != 0] = r.messages[0].tookMs + r.messages[1].tookMs;
        }
        EXPECT_LE(took[1], took[0] + took[0] / 4 + 50) << "legacy " << took[0] << " ms, adaptive " << took[1] << " ms";
    }
}

// A lost fragment of a small message is recovered within four round trips once the
// session has samples (here 20 ms round trips); the legacy timers wait for the tail's
// probe or the interval.
TEST_F(CoreTest, ALostFragmentOfASmallMessageIsRecoveredWithinFourRoundTrips) {
    for (uint32_t base : kBases) {
        SCOPED_TRACE(base);
        TimedPath path;
        path.drop = [](size_t message, uint32_t index, uint32_t sending) { return message == 5 && index == 1 && sending == 1; };
        const std::vector<uint32_t> counts(6, 4);
        TimedRun r = RunTimed(path, counts, base, 5000);
        ASSERT_EQ(6u, r.messages.size());
        for (const TimedMessage& m : r.messages) EXPECT_TRUE(m.complete);
        EXPECT_EQ(5u, r.messages[5].sendings);
        EXPECT_LE(r.messages[5].tookMs, 4u * 2 * path.oneWayMs);
        EXPECT_LE(r.messages[4].tookMs, 2u * path.oneWayMs + 1) << "no loss: one round trip";

        path.extensions = 0;
        r = RunTimed(path, counts, base, 5000);
        EXPECT_TRUE(r.messages[5].complete);
        EXPECT_GT(r.messages[5].tookMs, 4u * 2 * path.oneWayMs) << "the legacy timers";
    }
}

// The close exchange with adaptive timers: PACK_CLOSE, and the answering side's
// PACK_CLOSEACK after the answer, repeated after the resend timer, doubling up to the
// close wait; the bounds stay (the closing side gives up at the end of the first wait
// past the session time-out, the answering side at it). Legacy rows beside them.
TEST_F(CoreTest, CloseRepeatsDoubleFromTheResendTimerUpToTheCloseWait) {
    struct Row {
        const char* name;
        uint32_t ext;
        uint64_t seedUs;       // the round trip known (0: none yet)
        bool answering;        // the answering side (the peer's PACK_CLOSE) or the closing side
        std::vector<uint32_t> sentAt;  // ms after the start of the side, each packet
        uint32_t overAt;       // when the side gave up or ended by its bound
    };
    const Row rows[] = {
        {"closing side, a 20 ms round trip (timer 60 ms)", EXT_ADAPTIVE_TIMERS, 20000, false,
         {0, 61, 182, 423, 904, 1865, 3786}, 6787},
        {"closing side, no sample yet (the fixed 500 ms)", EXT_ADAPTIVE_TIMERS, 0, false, {0, 501, 1502, 3503}, 6504},
        {"closing side, legacy", 0, 20000, false, {0, 3001}, 6002},
        {"answering side, a 20 ms round trip", EXT_ADAPTIVE_TIMERS, 20000, true,
         {0, 0, 61, 182, 423, 904, 1865, 3786}, 5001},
        {"answering side, legacy", 0, 20000, true, {0, 0, 501, 1002, 1503, 2004, 2505, 3006, 3507, 4008, 4509}, 5001},
    };
    for (uint32_t base : kBases) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(base));
            // A fresh core: the close start is taken once in a core's life.
            DrivenCore core(sink);
            Adaptive(core, base, r.ext);
            core.SeedRtt(r.seedUs);
            core.settings.sessionTimeoutS = 5;
            sink.Take();
            std::vector<uint32_t> sent;
            if (r.answering) {
                EXPECT_EQ(CORE_PEER_CLOSED, core.OnPacket(Control(PACK_CLOSE).Reader(), base, 0));
            } else {
                core.BeginClose(base);
            }
            const uint32_t kind = r.answering ? PACK_CLOSEACK : PACK_CLOSE;
            uint32_t now = base;
            uint32_t over = 0;
            for (int step = 0; step < 100 && over == 0; ++step) {
                for (const Out& o : sink.Take()) {
                    EXPECT_EQ(kind, o.kind);
                    sent.push_back(now - base);
                }
                const CoreEvent e = core.OnTick(now);
                if (e == CORE_CLOSE_GAVE_UP || e == CORE_PEERCLOSE_OVER) {
                    over = now - base;
                    EXPECT_TRUE(sink.Take().empty());
                    break;
                }
                for (const Out& o : sink.Take()) {
                    EXPECT_EQ(kind, o.kind);
                    sent.push_back(now - base);
                }
                const uint32_t due = core.NextDueMs(now);
                ASSERT_NE(0u, due);
                EXPECT_EQ(CORE_NOTHING, core.OnTick(now + due - 1)) << "nothing before its due";
                EXPECT_TRUE(sink.Take().empty());
                now += due;
            }
            EXPECT_EQ(r.sentAt, sent);
            EXPECT_EQ(r.overAt, over);
        }
    }
}
