// The receiving message window in virtual time: scripted rows (where each fragment goes,
// what is acknowledged, what is delivered), the packet paths, and many messages in
// flight through a channel that loses, reorders and repeats, from a sender that also
// gives up on some, delivered in order and each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/message_window.h"
#include "packet/packed.h"
#include "support/test_seed.h"

namespace {

const char* Name(_enWindowTake t) {
    switch (t) {
    case WINDOW_TAKEN: return "taken";
    case WINDOW_REPEAT: return "repeat";
    case WINDOW_OLD: return "old";
    case WINDOW_STALE: return "stale";
    case WINDOW_AHEAD: return "ahead";
    case WINDOW_NO_ROOM: return "no room";
    case WINDOW_MALFORMED: return "malformed";
    case WINDOW_OUTCOMES: break;
    }
    return "?";
}

// The bytes of fragment index of message id: "id.index;", padded with '#' to len.
std::string FragmentBytes(uint32_t id, int32_t index, uint32_t len = 0) {
    std::string s = std::to_string(id % 1000) + "." + std::to_string(index) + ";";
    if (s.size() < len) s.append(len - s.size(), '#');
    return s;
}

// One row of a script: a fragment with what must become of it, a pull of every ready
// message, or a look at the acknowledgements due.
struct Step {
    char op = 'F';  // 'F' fragment, 'P' pull, 'A' acknowledgements
    uint32_t id = 0;
    int32_t index = 0, count = 0;
    uint32_t base = 0;
    _enWindowTake want = WINDOW_TAKEN;
    uint32_t now = 0;
    bool room = true;
    uint32_t len = 0;
    std::string text;  // 'P': what is delivered ("bytes|bytes|"); 'A': the acknowledgements
};
Step F(uint32_t id, int32_t index, int32_t count, uint32_t base, _enWindowTake want, uint32_t now = 0, bool room = true,
       uint32_t len = 0) {
    Step s;
    s.op = 'F';
    s.id = id;
    s.index = index;
    s.count = count;
    s.base = base;
    s.want = want;
    s.now = now;
    s.room = room;
    s.len = len;
    return s;
}
Step P(const std::string& delivered) {
    Step s;
    s.op = 'P';
    s.text = delivered;
    return s;
}
Step A(const std::string& acks) {
    Step s;
    s.op = 'A';
    s.text = acks;
    return s;
}

std::string Pull(CMessageWindow& w) {
    std::string out;
    WindowDelivery d;
    for (int i = 0; i < 1000 && w.TakeReady(&d); ++i) {
        out += std::string(d.data, static_cast<size_t>(d.len)) + "|";
        free(d.data);
    }
    return out;
}

std::string Acks(CMessageWindow& w) {
    std::string out;
    w.TakeAcks([&](uint32_t msgId, uint32_t n, const uint32_t* list) {
        out += (out.empty() ? "" : " ") + std::to_string(msgId % 1000) + "[";
        for (uint32_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(list[i]);
        out += "]";
    });
    return out;
}

void RunScript(CMessageWindow& w, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        if (s.op == 'F') {
            const std::string b = FragmentBytes(s.id, s.index, s.len);
            EXPECT_STREQ(Name(s.want), Name(w.TakeFragment(s.id, s.index, s.count, b.data(),
                                                          static_cast<uint32_t>(b.size()), s.base, s.now, s.room)))
                << "message " << s.id << " fragment " << s.index;
        } else if (s.op == 'P') {
            EXPECT_EQ(s.text, Pull(w));
        } else {
            EXPECT_EQ(s.text, Acks(w));
        }
    }
}

// What a held fragment of n bytes is counted at.
constexpr uint32_t Held(uint32_t n) { return n + kHeldFragmentOverhead; }

}  // namespace

TEST(MessageWindow, ScriptedRows) {
    const uint32_t W = 0xFFFFFFFEu;  // a base just before the wrap
    struct Case {
        const char* name;
        uint32_t messages, bytes;
        std::vector<Step> steps;
        uint64_t skipped;
    } cases[] = {
        {"three messages reordered 2, 0, 1: delivered in the order sent",
         4, 1u << 20,
         {F(102, 0, 1, 100, WINDOW_TAKEN), P(""), F(100, 0, 1, 100, WINDOW_TAKEN), F(101, 0, 1, 100, WINDOW_TAKEN),
          A("100[0] 101[0] 102[0]"), P("100.0;|101.0;|102.0;|"), A("")},
         0},
        {"fragments of two messages interleaved",
         4, 1u << 20,
         {F(100, 1, 2, 100, WINDOW_TAKEN), F(101, 0, 2, 100, WINDOW_TAKEN), F(101, 1, 2, 100, WINDOW_TAKEN), P(""),
          F(100, 0, 2, 100, WINDOW_TAKEN), A("100[0,1] 101[0,1]"), P("100.0;100.1;|101.0;101.1;|")},
         0},
        {"a repeat is acknowledged again, once, and stored once",
         4, 1u << 20,
         {F(100, 0, 2, 100, WINDOW_TAKEN), F(100, 0, 2, 100, WINDOW_REPEAT), A("100[0]"),
          F(100, 0, 2, 100, WINDOW_REPEAT), A("100[0]"), F(100, 1, 2, 100, WINDOW_TAKEN), P("100.0;100.1;|")},
         0},
        {"a message delivered lately is acknowledged again, never delivered again",
         4, 1u << 20,
         {F(100, 1, 2, 100, WINDOW_TAKEN), F(100, 0, 2, 100, WINDOW_TAKEN), P("100.0;100.1;|"), A("100[0,1]"),
          F(100, 1, 2, 100, WINDOW_OLD), A("100[1]"), P(""), F(100, 2, 2, 100, WINDOW_MALFORMED), A("")},
         0},
        {"beyond the window: dropped, no answer; taken once the window moves",
         4, 1u << 20,
         // 100 is complete but not pulled; the sender, seeing it acknowledged, moves on.
         {F(100, 0, 1, 100, WINDOW_TAKEN), F(104, 0, 1, 101, WINDOW_AHEAD), A("100[0]"), P("100.0;|"),
          F(104, 0, 1, 101, WINDOW_TAKEN), A("104[0]")},
         0},
        {"an identifier outside the sender's own window is malformed",
         4, 1u << 20,
         {F(104, 0, 1, 100, WINDOW_MALFORMED),
          F(99, 0, 1, 100, WINDOW_MALFORMED), F(100, -1, 1, 100, WINDOW_MALFORMED),
          F(100, 0, -1, 100, WINDOW_MALFORMED), F(100, 0, 2, 100, WINDOW_TAKEN), F(100, 2, 3, 100, WINDOW_MALFORMED),
          A("100[0]"), P("")},
         0},
        {"older than the window, or of the time before the first: stale, no answer",
         2, 1u << 20,
         {F(100, 0, 1, 100, WINDOW_TAKEN), F(101, 0, 1, 100, WINDOW_TAKEN), P("100.0;|101.0;|"),
          F(102, 0, 1, 101, WINDOW_TAKEN), F(103, 0, 1, 102, WINDOW_TAKEN), P("102.0;|103.0;|"),
          A("100[0] 101[0] 102[0] 103[0]"), F(101, 0, 1, 101, WINDOW_STALE), F(102, 0, 1, 102, WINDOW_OLD), F(99, 0, 1, 99, WINDOW_STALE), A("102[0]")},
         0},
        {"a message the sender gave up on is skipped and never acknowledged",
         4, 1u << 20,
         {F(100, 0, 2, 100, WINDOW_TAKEN), F(101, 0, 1, 100, WINDOW_TAKEN), P(""),
          F(102, 0, 1, 101, WINDOW_TAKEN), P("101.0;|102.0;|"), A("100[0] 101[0] 102[0]"),
          F(100, 1, 2, 100, WINDOW_STALE), F(100, 0, 2, 100, WINDOW_STALE), A("")},
         1},
        {"the base passes complete messages only as they are delivered",
         4, 1u << 20,
         {F(101, 0, 1, 100, WINDOW_TAKEN), F(102, 0, 2, 100, WINDOW_TAKEN), F(100, 0, 1, 100, WINDOW_TAKEN),
          F(103, 0, 1, 103, WINDOW_TAKEN), P("100.0;|101.0;|103.0;|")},
         1},
        {"one far base is not taken; it is once it keeps coming for a second",
         4, 1u << 20,
         {F(100, 0, 2, 100, WINDOW_TAKEN), F(500, 0, 1, 500, WINDOW_AHEAD, 0), F(500, 0, 1, 500, WINDOW_AHEAD, 400),
          F(500, 0, 1, 500, WINDOW_AHEAD, 999), F(500, 0, 1, 500, WINDOW_TAKEN, 1000), A("100[0] 500[0]"),
          P("500.0;|"), F(100, 1, 2, 100, WINDOW_STALE, 1001)},
         400},
        {"progress in between starts a far base's count again",
         4, 1u << 20,
         {F(100, 0, 1, 100, WINDOW_TAKEN), F(500, 0, 1, 500, WINDOW_AHEAD, 0), F(500, 0, 1, 500, WINDOW_AHEAD, 600),
          P("100.0;|"), F(500, 0, 1, 500, WINDOW_AHEAD, 1200), F(500, 0, 1, 500, WINDOW_AHEAD, 1300),
          F(500, 0, 1, 500, WINDOW_TAKEN, 2200), P("500.0;|")},
         399},
        {"the bytes bound holds back messages behind the next one, never the next one",
         4, 2 * Held(10),
         {F(101, 0, 1, 100, WINDOW_TAKEN, 0, true, 10), F(102, 0, 1, 100, WINDOW_TAKEN, 0, true, 10),
          F(103, 0, 1, 100, WINDOW_NO_ROOM, 0, true, 10), F(100, 0, 1, 100, WINDOW_TAKEN, 0, true, 10),
          A("100[0] 101[0] 102[0]"), P("100.0;####|101.0;####|102.0;####|"),
          F(103, 0, 1, 100, WINDOW_TAKEN, 0, true, 10), A("103[0]")},
         0},
        {"no room: the fragment that would complete the next message waits, nothing else does",
         4, 1u << 20,
         {F(100, 0, 2, 100, WINDOW_TAKEN, 0, false), F(100, 1, 2, 100, WINDOW_NO_ROOM, 0, false),
          F(101, 0, 1, 100, WINDOW_TAKEN, 0, false), F(102, 0, 0, 100, WINDOW_TAKEN, 0, false), A("100[0] 101[0] 102[]"),
          F(100, 1, 2, 100, WINDOW_TAKEN, 0, true), P("100.0;100.1;|101.0;||")},
         0},
        {"no room: a next message of one fragment, or empty, waits",
         4, 1u << 20,
         {F(100, 0, 1, 100, WINDOW_NO_ROOM, 0, false), F(100, 0, 0, 100, WINDOW_NO_ROOM, 0, false), A(""),
          F(100, 0, 0, 100, WINDOW_TAKEN), A("100[]"), P("|"), F(100, 0, 0, 100, WINDOW_OLD), A("100[]")},
         0},
        {"identifiers across the wrap",
         4, 1u << 20,
         {F(1, 0, 1, W, WINDOW_TAKEN), F(W, 0, 1, W, WINDOW_TAKEN), F(0, 0, 1, W, WINDOW_TAKEN),
          F(W + 1, 0, 1, W, WINDOW_TAKEN), A("294[0] 295[0] 0[0] 1[0]"), P("294.0;|295.0;|0.0;|1.0;|")},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMessageWindow w(c.messages, c.bytes);
        RunScript(w, c.steps);
        EXPECT_EQ(c.skipped, w.Skipped());
        EXPECT_LE(w.Held(), c.messages);
    }
}

// The stores stay within the window's bounds whatever comes: at most the window's
// messages, the next one up to its own bound, the others within the bytes.
TEST(MessageWindow, HeldStaysWithinItsBounds) {
    const uint32_t messages = 8, bytes = 20000, maxMessage = 50000;
    CMessageWindow w(messages, bytes, maxMessage);
    const uint32_t seed = rudp_test::TestSeed();
    SCOPED_TRACE(rudp_test::SeedNote(seed));
    std::mt19937 rng(seed);
    const std::string fragment(kMaxFragment, 'x');
    for (int i = 0; i < 20000; ++i) {
        const uint32_t id = 1000 + rng() % 16;
        const int32_t count = 1 + static_cast<int32_t>(id % 60);
        const int32_t index = static_cast<int32_t>(rng() % static_cast<uint32_t>(count));
        w.TakeFragment(id, index, count, fragment.data(), kMaxFragment, 1000, 0, rng() % 8 != 0);
        if (rng() % 64 == 0) Pull(w);
        if (rng() % 16 == 0) Acks(w);
        ASSERT_LE(w.Held(), messages);
        ASSERT_LE(w.HeldCost(), bytes + HeldCostBound(maxMessage));
    }
}

// The packet paths: a PACK_DATA and a PACK_PACKED_DATA carry the base in their header.
TEST(MessageWindow, TakesDataAndPackedDataWithTheirBase) {
    CMessageWindow w(16, 1u << 20);
    std::vector<char> data(kDataHeaderLen + 5, 0);
    CRudpPackBuilder b(data.data(), static_cast<int>(data.size()));
    b.BuildData(7, 0, 2, 5, "hello");
    WriteSendBase(data.data(), 5);
    EXPECT_STREQ("taken", Name(w.TakeData(CPackReader(data.data(), static_cast<int>(data.size())), 0)));
    EXPECT_EQ(5u, w.Next()) << "the window starts at the base";

    std::vector<char> packed(kMaxPackedLen, 0);
    CPackedBuilder pb(packed.data(), static_cast<int>(packed.size()), PACK_PACKED_DATA);
    pb.AddMessage(5, "five", 4);
    pb.AddMessage(6, "", 0);
    pb.AddMessage(8, "eight", 5);
    packed.resize(static_cast<size_t>(pb.Finish(1, 0, 5)));
    EXPECT_STREQ("taken", Name(w.TakePacked(CPackReader(packed.data(), static_cast<int>(packed.size())), 0)));
    EXPECT_EQ("five||", Pull(w)) << "7 is not complete yet";

    std::vector<char> second(data);
    PutI32(second.data() + kOffSubIndex, 1);
    EXPECT_STREQ("taken", Name(w.TakeData(CPackReader(second.data(), static_cast<int>(second.size())), 0)));
    EXPECT_EQ("hellohello|eight|", Pull(w));
    EXPECT_EQ("5[0] 6[0] 7[0,1] 8[0]", Acks(w));

    // A fragment that runs past its datagram, a packed datagram that is not whole.
    std::vector<char> cut(data.begin(), data.end() - 1);
    EXPECT_STREQ("malformed", Name(w.TakeData(CPackReader(cut.data(), static_cast<int>(cut.size())), 0)));
    packed.push_back(0);
    EXPECT_STREQ("malformed", Name(w.TakePacked(CPackReader(packed.data(), static_cast<int>(packed.size())), 0)));
    EXPECT_EQ(2u, w.Count(WINDOW_MALFORMED));
    EXPECT_EQ("", Acks(w));
}

namespace {

// A sender with a window of messages in flight, over a channel that loses, reorders and
// repeats datagrams both ways; it resends a fragment on its timer until acknowledged and
// gives up on some messages after a while, as a send time-out does.
struct Flight {
    uint32_t id;
    std::vector<std::string> fragments;
    std::vector<bool> acked;
    std::vector<uint32_t> sentAt;
    uint32_t started;
    bool abandoned = false;
    // An empty message goes as one PACK_DATA of count 0: acked and sentAt have one entry.
    bool Whole() const { return std::all_of(acked.begin(), acked.end(), [](bool a) { return a; }); }
};

struct Datagram {
    uint32_t due;  // tick of arrival
    uint32_t id;
    int32_t index, count;
    std::string bytes;
    uint32_t base;
    bool packedWhole;  // a message of one fragment, carried as a packed message
    bool baseOnly;     // a keep-alive that carries the base
};

struct Ack {
    uint32_t due;
    uint32_t id;
    std::vector<uint32_t> list;
};

struct Scenario {
    uint32_t messages;
    uint32_t first;
    int total;
    double loss, repeat;
    uint32_t jitter;   // ticks of random delay, so datagrams overtake each other
    int giveUpEvery;   // every n-th message may be given up (0: never)
};

void Simulate(const Scenario& r, std::mt19937& rng) {
    CMessageWindow w(r.messages, 64u << 10);
    std::map<uint32_t, std::string> sentWhole;  // what each message is
    std::deque<Flight> flight;
    std::vector<Datagram> toReceiver;
    std::vector<Ack> toSender;
    std::vector<uint32_t> delivered;
    std::set<uint32_t> deliveredSet, abandoned, acknowledgedWhole;
    uint32_t nextId = r.first;
    int made = 0;
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto base = [&]() { return flight.empty() ? nextId : flight.front().id; };
    constexpr uint32_t kResendMs = 40, kGiveUpMs = 300;
    constexpr int kQueueLimit = 4;
    int queued = 0;
    uint32_t now = 0, doneAt = 0;
    for (; now < 200000; ++now) {
        if (made < r.total || !flight.empty() || queued > 0) {
            doneAt = now;
        } else if (now - doneAt > 2000) {
            break;  // the last bases had their time to arrive
        }
        // The sender: retire the front while it is acknowledged whole or given up.
        while (!flight.empty() && (flight.front().Whole() || flight.front().abandoned)) {
            if (flight.front().abandoned && !flight.front().Whole()) abandoned.insert(flight.front().id);
            else acknowledgedWhole.insert(flight.front().id);
            flight.pop_front();
        }
        while (made < r.total && flight.size() < r.messages) {
            Flight f;
            f.id = nextId++;
            f.started = now;
            const uint32_t len = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 4000) : static_cast<uint32_t>(rng() % 64);
            std::string whole;
            for (uint32_t k = 0; k < len; ++k) whole += static_cast<char>('a' + (f.id + k) % 26);
            sentWhole[f.id] = whole;
            for (uint32_t at = 0; at < len; at += kMaxFragment) f.fragments.push_back(whole.substr(at, kMaxFragment));
            f.acked.assign(std::max<size_t>(f.fragments.size(), 1), false);
            f.sentAt.assign(f.acked.size(), 0);
            flight.push_back(f);
            ++made;
        }
        for (Flight& f : flight) {
            if (r.giveUpEvery != 0 && f.id % static_cast<uint32_t>(r.giveUpEvery) == 0 && now - f.started > kGiveUpMs) {
                f.abandoned = true;
            }
            if (f.abandoned) continue;
            const int32_t count = static_cast<int32_t>(f.fragments.size());
            const int32_t sends = std::max<int32_t>(count, 1);
            for (int32_t i = 0; i < sends; ++i) {
                if (f.acked[static_cast<size_t>(i)] || (f.sentAt[static_cast<size_t>(i)] != 0 &&
                                                         now - f.sentAt[static_cast<size_t>(i)] < kResendMs)) {
                    continue;
                }
                f.sentAt[static_cast<size_t>(i)] = now == 0 ? 1 : now;
                for (int copy = 0; copy < (chance(r.repeat) ? 2 : 1); ++copy) {
                    if (chance(r.loss)) continue;
                    toReceiver.push_back({now + 1 + static_cast<uint32_t>(rng() % (r.jitter + 1)), f.id, i, count,
                                          count == 0 ? std::string() : f.fragments[static_cast<size_t>(i)], base(),
                                          count == 1 && (f.id & 1) != 0, false});
                }
            }
        }
        // The base reaches the receiver also when there is nothing more to send, as a
        // keep-alive of a windowed session carries it.
        if (now % kResendMs == 0 && !chance(r.loss)) toReceiver.push_back({now + 1, 0, 0, 0, "", base(), false, true});
        // The receiver: what arrives now, in the order it arrives; then its acknowledgements.
        std::vector<Datagram> later;
        for (const Datagram& d : toReceiver) {
            if (d.due != now) {
                later.push_back(d);
                continue;
            }
            if (d.baseOnly) {
                w.TakeBase(d.base, now);
            } else if (d.packedWhole) {
                std::vector<char> p(kMaxPackedLen, 0);
                CPackedBuilder b(p.data(), static_cast<int>(p.size()), PACK_PACKED_DATA);
                ASSERT_TRUE(b.AddMessage(d.id, d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
                p.resize(static_cast<size_t>(b.Finish(1, 0, d.base)));
                w.TakePacked(CPackReader(p.data(), static_cast<int>(p.size())), now, queued < kQueueLimit);
            } else {
                w.TakeFragment(d.id, d.index, d.count, d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), d.base,
                               now, queued < kQueueLimit);
            }
        }
        toReceiver.swap(later);
        // The application takes a message from the driver's queue now and then; the
        // driver takes messages from the window while the queue has room.
        if (queued > 0 && chance(0.3)) --queued;
        WindowDelivery out;
        for (; queued < kQueueLimit && w.TakeReady(&out); ++queued) {
            const std::string got(out.data, static_cast<size_t>(out.len));
            free(out.data);
            ASSERT_EQ(0u, deliveredSet.count(out.msgId)) << "message " << out.msgId << " delivered twice";
            ASSERT_TRUE(delivered.empty() || static_cast<int32_t>(out.msgId - delivered.back()) > 0)
                << "message " << out.msgId << " after " << delivered.back();
            ASSERT_EQ(sentWhole[out.msgId], got) << "message " << out.msgId;
            delivered.push_back(out.msgId);
            deliveredSet.insert(out.msgId);
        }
        w.TakeAcks([&](uint32_t id, uint32_t n, const uint32_t* list) {
            if (chance(r.loss)) return;
            toSender.push_back({now + 1 + static_cast<uint32_t>(rng() % (r.jitter + 1)), id,
                                std::vector<uint32_t>(list, list + n)});
        });
        // The sender marks what arrives; an acknowledgement of no index completes an empty message.
        std::vector<Ack> pending;
        for (const Ack& a : toSender) {
            if (a.due != now) {
                pending.push_back(a);
                continue;
            }
            for (Flight& f : flight) {
                if (f.id != a.id) continue;
                if (f.fragments.empty() && a.list.empty()) f.acked[0] = true;
                for (uint32_t index : a.list) {
                    ASSERT_LT(index, f.fragments.size()) << "an acknowledgement names only fragments of the message";
                    f.acked[index] = true;
                }
            }
        }
        toSender.swap(pending);
    }
    ASSERT_LT(now, 200000u) << "the run ends: every message is acknowledged or given up";
    // Everything the sender saw acknowledged whole reached the application; nothing it
    // gave up on incomplete was delivered unless it had all arrived.
    for (uint32_t id : acknowledgedWhole) EXPECT_EQ(1u, deliveredSet.count(id)) << "message " << id << " lost";
    EXPECT_EQ(static_cast<size_t>(r.total), acknowledgedWhole.size() + abandoned.size());
    if (r.giveUpEvery == 0) {
        EXPECT_EQ(static_cast<size_t>(r.total), delivered.size());
    }
    EXPECT_EQ(0u, w.Held()) << "nothing is held once the sender is done";
}

}  // namespace

// Many messages in flight under loss, reordering and repetition, in virtual time:
// delivered in the order they were sent, each once, with their bytes; every message the
// sender saw acknowledged whole is delivered.
TEST(MessageWindow, OrderedExactlyOnceUnderLossReorderingAndRepeats) {
    const uint32_t seed = rudp_test::TestSeed();
    SCOPED_TRACE(rudp_test::SeedNote(seed));
    std::mt19937 rng(seed);
    const Scenario runs[] = {
        {1, 1000, 60, 0.0, 0.0, 0, 0},             // stop and wait, a clean path
        {16, 0xFFFFFFF0u, 400, 0.0, 0.0, 8, 0},    // reordering only, across the wrap
        {16, 7, 400, 0.05, 0.05, 8, 0},            // 5 % loss and repeats
        {64, 123456, 800, 0.2, 0.1, 20, 0},        // heavy loss, a wide window
        {8, 50, 300, 0.3, 0.2, 30, 7},             // and a sender that gives up on some
        {32, 0xFFFFFF00u, 500, 0.1, 0.1, 5, 3},    // giving up across the wrap
    };
    for (const Scenario& r : runs) {
        SCOPED_TRACE("window " + std::to_string(r.messages) + ", loss " + std::to_string(r.loss) + ", give up every " +
                     std::to_string(r.giveUpEvery));
        Simulate(r, rng);
        if (HasFatalFailure()) return;
    }
}
