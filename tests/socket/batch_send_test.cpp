// SendPacks: the datagrams on the wire are those that SendPack sends one by one,
// whether the run leaves in one segmented send or packet by packet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/loopback_session.h"
#include "support/session_probe.h"
#include "socket/segmented.h"

namespace {

using transfer_test::Datagram;
using transfer_test::LoopbackSession;

int Headroom(_enEventType, void* data, int, void* user) {
    *static_cast<int32_t*>(data) = *static_cast<int32_t*>(user);
    return 0;
}

int CountingFilter(_enEventType, void*, int, void* user) {
    ++*static_cast<int*>(user);
    return 0;
}

// Packets of the given lengths, each filled with a pattern of its own.
std::vector<OutPack> Build(CSession* s, const std::vector<int>& lengths) {
    std::vector<OutPack> packs;
    for (size_t i = 0; i < lengths.size(); ++i) {
        OutPack p{nullptr, nullptr, lengths[i]};
        EXPECT_EQ(CRudpSession::ESUCCESS, CSessionTestProbe::Channel(*s).AllocPackBuffer(kLargePackBuffer, &p.bufferStart, &p.packetStart));
        for (int k = 0; k < lengths[i]; ++k) p.packetStart[k] = static_cast<char>(i * 31 + k);
        packs.push_back(p);
    }
    return packs;
}

std::vector<std::vector<char>> Wire(LoopbackSession& ls, size_t n) {
    std::vector<std::vector<char>> out;
    Datagram d;
    while (out.size() < n && ls.Receive(&d, 1000)) out.push_back(d.bytes);
    return out;
}

TEST(SendPacks, SameDatagramsAsOneByOne) {
    struct Case {
        const char* name;
        std::vector<int> lengths;
        int32_t headroom;
        bool filter;
    };
    const std::vector<int> message(70, 1368);  // more than one segmented send holds
    std::vector<int> tail = message;
    tail.back() = 100;
    const Case cases[] = {
        {"full fragments", message, 0, false},
        {"a shorter last fragment", tail, 0, false},
        {"headroom without a filter", tail, 8, false},
        {"a shorter one in the middle", {1368, 1368, 500, 1368, 1368}, 0, false},
        {"a longer one after a shorter", {500, 1368, 1368}, 0, false},
        {"a single packet", {48}, 0, false},
        {"with a send filter", tail, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSession ls;
        int32_t headroom = c.headroom;
        ls.s->SetEventProc(CRudpSession::EVENT_RESERVE, Headroom, &headroom);
        int filtered = 0;
        if (c.filter) ls.s->SetEventProc(CRudpSession::EVENT_SENDFILTER, CountingFilter, &filtered);
        std::vector<OutPack> packs = Build(ls.s, c.lengths);

        for (const OutPack& p : packs) {
            ASSERT_EQ(CRudpSession::ESUCCESS, CSessionTestProbe::Channel(*ls.s).SendPack(p.bufferStart, p.packetStart, p.len));
        }
        const std::vector<std::vector<char>> single = Wire(ls, packs.size());
        CSessionTestProbe::Channel(*ls.s).SendPacks(packs.data(), static_cast<uint32_t>(packs.size()));
        const std::vector<std::vector<char>> batched = Wire(ls, packs.size());

        ASSERT_EQ(packs.size(), single.size());
        EXPECT_EQ(single, batched);
        EXPECT_FALSE(ls.Pending());
        // Without a filter a run of several was offered to the kernel segmented (it may
        // have refused, and the run then went one by one); with a filter it never is.
        const bool segmentable = !c.filter && packs.size() > 1;
        EXPECT_EQ(segmentable, CSessionTestProbe::Channel(*ls.s).m_segmentation.load() != 0);
        // The datagram begins at the buffer start: the headroom, then the packet's first bytes.
        EXPECT_EQ(std::vector<char>(packs[0].bufferStart, packs[0].bufferStart + packs[0].len), batched[0]);
        // A filter sees every datagram on its own, in both ways of sending.
        EXPECT_EQ(c.filter ? static_cast<int>(2 * packs.size()) : 0, filtered);
        for (const OutPack& p : packs) CDatagramChannel::FreePackBuffer(p.bufferStart);
    }
}

TEST(SegmentRun, TheByteLimitFollowsTheFamily) {
    // 48 datagrams of 1365 bytes are 65,520 bytes: within one UDP datagram over IPv6 (its
    // payload length leaves out its own header), past it over IPv4.
    struct Case {
        size_t segment;
        size_t n;
        int family;
        size_t run;
    };
    const Case cases[] = {
        {1365, 60, AF_INET, 47}, {1365, 60, AF_INET6, 48},
        {1368, 70, AF_INET, 47}, {1368, 70, AF_INET6, 47},
        {100, 70, AF_INET, 64},  {100, 70, AF_INET6, 64},  // the segment count ends these
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.segment) + " bytes, " + (c.family == AF_INET6 ? "IPv6" : "IPv4"));
        size_t segment = 0;
        const size_t run = SegmentRun(0, c.n, [&](size_t) { return c.segment; }, &segment, SegmentLimit(c.family));
        EXPECT_EQ(c.run, run);
        EXPECT_EQ(c.segment, segment);
        EXPECT_LE(run * c.segment, SegmentLimit(c.family));
    }
    // Without a family, the limit that holds for both.
    size_t segment = 0;
    EXPECT_EQ(47u, SegmentRun(0, 60, [](size_t) { return size_t(1365); }, &segment));
}

}  // namespace
