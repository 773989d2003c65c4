// The heaviest hostile peer: 100,000 fragments at random indices of one message that
// declares the largest count the library takes, through the real socket. The memory
// held for the message stays within its bound, every acknowledgement names only
// fragments that were sent, and the session then exchanges messages as before.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "client/session.h"
#include "support/live_session.h"
#include "support/session_probe.h"
#include "support/test_seed.h"
#include "core/frame_container.h"
#include "core/reassembly.h"
#include "packet/packet.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

// The highest resident memory seen while it runs, sampled every few ms.
class PeakSampler {
public:
    PeakSampler() : m_peak(ResidentBytes()), m_thread([this] {
        while (!m_stop.load()) {
            const uint64_t now = ResidentBytes();
            if (now > m_peak.load()) m_peak = now;
            std::this_thread::sleep_for(5ms);
        }
    }) {}
    ~PeakSampler() { Stop(); }
    uint64_t Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_peak.load();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_peak;
    std::thread m_thread;
};

TEST(HostilePeerMemory, HundredThousandFragmentsOfTheLargestMessageStayWithinTheBound) {
    constexpr uint32_t kFragments = 100000;
    constexpr uint32_t kBytes = kMaxFragment;
    const uint32_t seed = TestSeed();
    SCOPED_TRACE(SeedNote(seed));
    std::mt19937 rng(seed);
    LiveSession live(QuickServer());
    ASSERT_TRUE(live.Connect());

    // Distinct random indices below the largest count.
    std::unordered_set<uint32_t> indices;
    while (indices.size() < kFragments) indices.insert(static_cast<uint32_t>(rng() % kMaxSubPackCount));
    const std::vector<char> body = Pattern(kBytes, 3);
    const uint32_t msgId = 0x9000;

    live.peer.KeepSentLog(false);
    const size_t inUseBefore = mallinfo2().uordblks;
    const uint64_t before = ResidentBytes();
    PeakSampler sampler;
    // Paced by the library's acknowledgements (one per 20 fragments taken in), so the
    // socket's buffer is not simply overrun and most fragments are really held.
    size_t sent = 0;
    const size_t acksBefore = live.peer.Count(PACK_ACK);
    for (uint32_t index : indices) {
        live.peer.Send([&](CRudpPackBuilder& pb) {
            return pb.BuildData(msgId, static_cast<int32_t>(index), static_cast<int32_t>(kMaxSubPackCount), kBytes,
                                body.data());
        });
        ++sent;
        if (sent % 20 == 0) {
            const size_t want = acksBefore + sent / 20 - std::min<size_t>(sent / 20, 3);
            (void)live.peer.WaitCount(PACK_ACK, want, 1000ms);
        }
    }
    live.peer.WaitUntil([&](const std::vector<PeerPacket>&) { return false; }, 300ms);
    const uint64_t peak = sampler.Stop();
    const uint64_t growth = peak > before ? peak - before : 0;
    printf("100,000-fragment attack: resident memory before %.1f MB, peak %.1f MB, growth %.1f MB "
           "(%.0f bytes per fragment of %u bytes)\n",
           before / 1e6, peak / 1e6, growth / 1e6, static_cast<double>(growth) / kFragments, kBytes);
    RecordProperty("peak_growth_bytes", std::to_string(growth));
    EXPECT_LE(growth, static_cast<uint64_t>(kMaxHeldBytes)) << "more than one message may hold";
    // Counted by malloc in a plain build: a held fragment costs its bytes and a little
    // bookkeeping (the peer's log of the acknowledgements included), not its datagram's
    // receive buffer.
    const size_t inUse = mallinfo2().uordblks;
    if (inUse > inUseBefore) {
        printf("allocated while the message is held: %.1f MB\n", (inUse - inUseBefore) / 1e6);
        EXPECT_LT(inUse - inUseBefore, static_cast<size_t>(kFragments) * (kBytes + 512));
    }

    // Every acknowledgement of the message lists fragments that were sent, and only those.
    std::set<uint32_t> held;
    for (const PeerPacket& p : OfKind(live.peer.Received(), PACK_ACK)) {
        if (p.msgId != msgId) continue;
        EXPECT_LE(p.acks.size(), kMaxAckEntries);
        for (uint32_t e : p.acks) {
            ASSERT_TRUE(indices.count(e) != 0) << "index " << e << " was never sent";
            held.insert(e);
        }
    }
    printf("fragments acknowledged as held: %zu of %u\n", held.size(), kFragments);
    EXPECT_GT(held.size(), kFragments / 2) << "most fragments should have been taken in";

    // A fresh message replaces the store; then messages go both ways as before.
    const std::vector<char> down = Pattern(4000, 8);
    const uint32_t id = live.peer.SendMessage(down);
    auto got = live.events.WaitData(5000ms);
    ASSERT_TRUE(got.has_value()) << "the fresh message did not arrive after the attack";
    EXPECT_TRUE(SameBytes(down, *got));
    EXPECT_TRUE(live.peer.WaitMessageAcked(id, 5000ms));
    std::vector<char> up = Pattern(6000, 9);
    EXPECT_EQ(CRudpSession::ESUCCESS, live.s.SendData(up.data(), static_cast<unsigned int>(up.size())));
    auto there = live.peer.WaitMessage(3000ms);
    ASSERT_TRUE(there.has_value());
    EXPECT_TRUE(SameBytes(up, *there));
    EXPECT_EQ(1u, live.events.DataCount()) << "the attack's message must never be delivered";

    // The replaced store gave its memory back (in a plain build, where malloc counts it).
    const size_t inUseAfter = mallinfo2().uordblks;
    if (inUseAfter > inUseBefore) {
        EXPECT_LT(inUseAfter - inUseBefore, static_cast<size_t>(kFragments) * kBytes / 4)
            << "the fragments of the replaced message are still held";
    }
    EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
}

}  // namespace
