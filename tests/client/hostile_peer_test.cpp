// Hostile peers: one table of named attacks on an established session, each followed
// by a well-formed exchange both ways on the same session, which must still work. The
// attacks come through the real socket and the real worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/session.h"
#include "support/live_session.h"
#include "support/test_seed.h"
#include "core/reassembly.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

// A PACK_DATA of the session with every field chosen, also past the datagram.
std::vector<char> Data(uint32_t serial, int32_t sessionId, uint32_t msgId, int32_t index, int32_t count,
                       uint32_t lenField, size_t bodyBytes) {
    return CraftPacket(serial, sessionId, [&](CRudpPackBuilder& b) {
        b.BuildData(msgId, index, count, 0, nullptr);
        PutU32(b.GetBuffer() + kOffSubLen, lenField);
        for (size_t i = 0; i < bodyBytes; ++i) b.GetBuffer()[kOffSubData + i] = static_cast<char>(i);
        return kDataHeaderLen + static_cast<int>(bodyBytes);
    });
}

// A packet of the kind that would end the session if it were taken in.
std::vector<char> Ending(uint32_t kind, uint32_t serial, int32_t sessionId) {
    return CraftPacket(serial, sessionId,
                       [&](CRudpPackBuilder& b) { return kind == PACK_CLOSE ? b.BuildClose() : b.BuildReset(1); });
}

// What an attack leaves running during the exchange that follows it.
struct Background {
    std::thread thread;
    std::atomic<bool> stop{false};
    void Join() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~Background() { Join(); }
};

// One PACK_DATA of a new message whose serial is ahead of the peer's next by `ahead`.
void ForgeAhead(LiveSession& live, uint32_t ahead) {
    const uint32_t serial = live.peer.NextSerial() + ahead;
    live.peer.SendRaw(Data(serial, live.sessionId, 0x7300, 0, 2, 10, 10));
    std::this_thread::sleep_for(50ms);
}

// The floods: incomplete PACK_DATA of the session, in bursts with short pauses, for
// about a second (bounded by count as well). From a stranger's port, or from the peer's
// own address with serials below the peer's, or with random serials.
enum class FloodKind { kStranger, kOldSerials, kRandomSerials };

void Flood(LiveSession& live, FloodKind kind, uint32_t seed, const std::atomic<bool>& stop) {
    std::mt19937 rng(seed);
    const uint32_t below = live.peer.NextSerial() - 100000u;
    const auto end = std::chrono::steady_clock::now() + 1000ms;
    for (int i = 0; i < 200000 && !stop.load() && std::chrono::steady_clock::now() < end; ++i) {
        const uint32_t serial = kind == FloodKind::kRandomSerials ? static_cast<uint32_t>(rng()) : below + rng() % 50000u;
        const std::vector<char> p = Data(serial, live.sessionId, 0x7400u + rng() % 1000u, 0, 2, 10, 10);
        if (kind == FloodKind::kStranger) {
            live.peer.SendRawFrom(p);
        } else {
            live.peer.SendRaw(p);
        }
        if (i % 64 == 63) std::this_thread::sleep_for(1ms);
    }
}

// Floods kinds 1 and 2 go on during the exchange as well; random serials stop first,
// since a forged message they let in replaces the one being received.
void FloodAttack(LiveSession& live, FloodKind kind, std::mt19937& rng, Background& bg) {
    const uint32_t seed = static_cast<uint32_t>(rng());
    const uint64_t before = CSessionTestProbe::Stats(live.s).Get(CSessionStats::kDatagramsReceived);
    std::atomic<bool> never{false};
    Flood(live, kind, seed, never);
    EXPECT_GT(CSessionTestProbe::Stats(live.s).Get(CSessionStats::kDatagramsReceived), before + 1000);
    if (kind != FloodKind::kRandomSerials) {
        bg.thread = std::thread([&live, &bg, kind, seed] { Flood(live, kind, seed + 1, bg.stop); });
    }
}

struct Attack {
    const char* name;
    std::function<void(LiveSession& live, std::mt19937& rng, Background& bg)> run;
};

const Attack kAttacks[] = {
    {"Garbage",
     [](LiveSession& live, std::mt19937& rng, Background&) {
         for (int i = 0; i < 300; ++i) {
             std::vector<char> junk(1 + rng() % kRecvBufferSize);
             for (char& c : junk) c = static_cast<char>(rng());
             if (i % 3 == 0 && junk.size() >= 4) PutU32(junk.data(), PACK_MAGIC);  // past the first test
             if (i % 6 == 0 && junk.size() >= 12) PutI32(junk.data() + kOffSessionId, live.sessionId);
             live.peer.SendRaw(junk);
         }
     }},
    {"EveryKindAtEveryLengthBelowItsMinimum",
     [](LiveSession& live, std::mt19937&, Background&) {
         // Cut short, a reset of code 1 and a close must end nothing.
         for (uint32_t kind = PACK_CONNECT; kind <= PACK_CLOSEACK + 1; ++kind) {
             std::vector<char> full = CraftPacket(live.peer.NextSerial(), live.sessionId, [&](CRudpPackBuilder& b) {
                 b.BuildData(7, 0, 1, 0, nullptr);  // every field filled
                 PutU32(b.GetBuffer() + kOffPackType, kind);
                 PutI32(b.GetBuffer() + kOffResetCode, 1);
                 return kDataHeaderLen;
             });
             for (int len = 0; len < MinPackLen(kind); ++len) {
                 live.peer.SendRaw(std::vector<char>(full.begin(), full.begin() + len));
             }
         }
     }},
    {"DataWithHugeOrNegativeFields",
     [](LiveSession& live, std::mt19937&, Background&) {
         struct Row {
             int32_t index, count;
             uint32_t len;
             size_t body;
         } rows[] = {
             {-1, 2, 4, 4},                 // negative index
             {0, -1, 4, 4},                 // negative count
             {INT32_MIN, INT32_MIN, 0, 0},  // both at their lowest
             {INT32_MAX, INT32_MAX, 4, 4},  // both at their highest
             {0, INT32_MAX, 4, 4},          // the largest count
             {static_cast<int32_t>(kMaxSubPackCount), static_cast<int32_t>(kMaxSubPackCount) + 1, 4, 4},
             {5, 5, 4, 4},                  // index equal to count
             {0, 1, 0xFFFFFFFFu, 8},        // a length of 4 GB
             {0, 1, 0x80000000u, 8},        // a length negative as signed
             {0, 1, 100, 99},               // one byte past the datagram
             {0, 1, kMaxSubPackLen + 1, kMaxSubPackLen},  // more than a receive buffer holds
         };
         uint32_t msgId = 0x7000;
         for (const Row& r : rows) {
             live.peer.SendRaw(Data(live.peer.NextSerial(), live.sessionId, msgId++, r.index, r.count, r.len, r.body));
         }
     }},
    {"AckFloodWithFullListsDuringASend",
     [](LiveSession& live, std::mt19937& rng, Background&) {
         // While a message is on its way: full lists for other messages, and for every
         // message with entries past any count, which stop the walk at once.
         std::atomic<bool> done{false};
         std::thread flood([&] {
             std::vector<uint32_t> high(kMaxAckEntries);
             for (uint32_t& e : high) e = 0x80000000u + static_cast<uint32_t>(rng() % 1000);
             std::vector<uint32_t> low(kMaxAckEntries);
             for (uint32_t i = 0; i < kMaxAckEntries; ++i) low[i] = i;
             uint32_t msgId = 0;
             for (int i = 0; i < 3000 && !done.load(); ++i) {
                 // The library's message ids count up from below 32768: never these.
                 live.peer.SendAck(msgId++ | 0x40000000u, low);
                 if (i % 8 == 0) {
                     CLockGuard g(CSessionTestProbe::CounterLock(live.s));
                     const uint32_t current = CSessionTestProbe::MsgSerial(live.s) - 1;
                     live.peer.SendAck(current, high);
                 }
             }
         });
         std::vector<char> m = Pattern(200000, 5);
         EXPECT_EQ(CRudpSession::ESUCCESS, live.s.SendData(m.data(), static_cast<unsigned int>(m.size())));
         done = true;
         flood.join();
         auto there = live.peer.WaitMessage(3000ms);
         ASSERT_TRUE(there.has_value()) << "the flood made the library believe a message arrived that did not";
         EXPECT_TRUE(SameBytes(m, *there));
     }},
    {"OversizedDatagrams",
     [](LiveSession& live, std::mt19937&, Background&) {
         // Well-formed at their front, and ending the session if they were taken in cut short.
         for (size_t size : {static_cast<size_t>(kRecvBufferSize) + 1, size_t(4000), size_t(65507)}) {
             for (uint32_t kind : {PACK_RESET, PACK_CLOSE}) {
                 std::vector<char> p = Ending(kind, live.peer.NextSerial(), live.sessionId);
                 p.resize(size, 'o');
                 live.peer.SendRaw(p);
             }
         }
     }},
    {"StrangersAndOtherSessionIds",
     [](LiveSession& live, std::mt19937&, Background&) {
         const std::vector<char> other = Pattern(100, 9);
         for (uint32_t kind : {PACK_RESET, PACK_CLOSE}) {
             live.peer.SendRawFrom(Ending(kind, live.peer.NextSerial(), live.sessionId));      // right id, wrong address
             live.peer.SendRaw(Ending(kind, live.peer.NextSerial(), live.sessionId + 1));      // right address, wrong id
             live.peer.SendRaw(Ending(kind, live.peer.NextSerial(), -1));
         }
         live.peer.SendRawFrom(Data(live.peer.NextSerial(), live.sessionId, 0x7100, 0, 1, 100, 100));
         live.peer.SendRaw(Data(live.peer.NextSerial(), live.sessionId + 1, 0x7101, 0, 1, 100, 100));
         std::this_thread::sleep_for(100ms);
         EXPECT_EQ(0u, live.events.DataCount()) << "a message of a stranger or of another session was delivered";
     }},
    {"OldFragmentsRepeatedForever",
     [](LiveSession& live, std::mt19937&, Background& bg) {
         // A message delivered once, then its fragments over and over, also during the
         // exchange that follows: never a second delivery.
         const std::vector<char> old = Pattern(3000, 11);
         const uint32_t id = live.peer.SendMessage(old);
         ASSERT_TRUE(live.peer.WaitMessageAcked(id, 3000ms));
         auto first = live.events.WaitData(1000ms);
         ASSERT_TRUE(first.has_value());
         EXPECT_TRUE(SameBytes(old, *first));
         std::vector<std::vector<char>> copies;
         for (const PeerPacket& p : live.peer.SentLog()) {
             if (p.kind == PACK_DATA && p.msgId == id) copies.push_back(p.raw);
         }
         ASSERT_FALSE(copies.empty());
         bg.thread = std::thread([&live, &bg, copies] {
             for (int i = 0; i < 5000 && !bg.stop.load(); ++i) {
                 live.peer.SendRaw(copies[static_cast<size_t>(i) % copies.size()]);
                 std::this_thread::sleep_for(1ms);
             }
         });
     }},
    {"ForgedNewMessageWithTheHighestSerial",
     [](LiveSession& live, std::mt19937&, Background&) {
         // Serial 0xFFFFFFFF for a new message, incomplete: the peer's own later messages
         // carry small serials again, which the wrap rule counts as newer.
         live.peer.SendRaw(Data(0xFFFFFFFFu, live.sessionId, 0x7200, 0, 2, 10, 10));
     }},
    // A new message, incomplete, with a serial ahead of the peer's by each distance: the
    // peer's own messages count as late until their resends have come for a second.
    {"SerialAhead1", [](LiveSession& live, std::mt19937&, Background&) { ForgeAhead(live, 1); }},
    {"SerialAhead0x1000", [](LiveSession& live, std::mt19937&, Background&) { ForgeAhead(live, 0x1000); }},
    {"SerialAhead0x40000000",
     [](LiveSession& live, std::mt19937&, Background&) { ForgeAhead(live, 0x40000000u); }},
    {"SerialAhead0x7FFFFFFF",
     [](LiveSession& live, std::mt19937&, Background&) { ForgeAhead(live, 0x7FFFFFFFu); }},
    // A forged datagram of 58 bytes every 300 ms, each a new message ahead of the peer's
    // serial, before and during the exchange: the peer's message is taken in all the same.
    {"SerialAheadEvery300ms",
     [](LiveSession& live, std::mt19937&, Background& bg) {
         const uint32_t serial = live.peer.NextSerial() + 0x40000000u;
         ForgeAhead(live, 0x40000000u);
         bg.thread = std::thread([&live, &bg, serial] {
             for (uint32_t k = 1; k <= 100 && !bg.stop.load(); ++k) {
                 for (int slice = 0; slice < 30 && !bg.stop.load(); ++slice) std::this_thread::sleep_for(10ms);
                 live.peer.SendRaw(Data(serial + 1000 * k, live.sessionId, 0x7300 + k, 0, 2, 10, 10));
             }
         });
     }},
    {"FloodFromAStranger",
     [](LiveSession& live, std::mt19937& rng, Background& bg) { FloodAttack(live, FloodKind::kStranger, rng, bg); }},
    {"FloodOfOldSerials",
     [](LiveSession& live, std::mt19937& rng, Background& bg) { FloodAttack(live, FloodKind::kOldSerials, rng, bg); }},
    {"FloodOfRandomSerials",
     [](LiveSession& live, std::mt19937& rng, Background& bg) { FloodAttack(live, FloodKind::kRandomSerials, rng, bg); }},
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

class HostilePeer : public ::testing::TestWithParam<Attack> {};

TEST_P(HostilePeer, TheSessionStillExchangesMessagesBothWays) {
    const uint32_t seed = TestSeed();
    SCOPED_TRACE(SeedNote(seed));
    std::mt19937 rng(seed);
    LiveSession live(QuickServer());
    ASSERT_TRUE(live.Connect());

    Background bg;
    GetParam().run(live, rng, bg);
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s)) << "the attack ended the session";
    const size_t before = live.events.DataCount();

    // The well-formed exchange: one message each way, intact.
    const std::vector<char> down = Pattern(5000, 77);
    const uint32_t id = live.peer.SendMessage(down);
    std::vector<char> up = Pattern(7000, 78);
    EXPECT_EQ(CRudpSession::ESUCCESS, live.s.SendData(up.data(), static_cast<unsigned int>(up.size())));
    std::optional<std::vector<char>> there;
    while ((there = live.peer.WaitMessage(3000ms)).has_value() && there->size() != up.size()) {
    }
    ASSERT_TRUE(there.has_value()) << "the library's message did not reach the peer";
    EXPECT_TRUE(SameBytes(up, *there));
    EXPECT_TRUE(live.peer.WaitMessageAcked(id, 5000ms)) << "the peer's message was not acknowledged";
    ASSERT_TRUE(WaitTrue([&] { return live.events.DataCount() > before; }, 3000ms));
    std::this_thread::sleep_for(200ms);

    bg.Join();
    std::vector<std::vector<char>> got;
    while (auto d = live.events.WaitData(0ms)) got.push_back(*d);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(SameBytes(down, got.back())) << "the last message delivered is not the peer's fresh one";
    EXPECT_EQ(before + 1, live.events.DataCount()) << "something beside the fresh message was delivered";
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
    EXPECT_EQ(0, live.events.Closed());
    EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
    EXPECT_EQ(1, live.events.Closed());
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePeer, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
