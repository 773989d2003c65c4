// SendPacks: the datagrams on the wire are those that SendPack sends one by one,
// whether the run leaves in one segmented send or packet by packet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/loopback_session.h"
#include "core/send_task.h"
#include "support/session_probe.h"
#include "socket/listen_socket.h"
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

// A send filter that sees each datagram whole: its packet at base, as long as the
// packet; it flips the last byte, which must reach the wire.
struct WholeFilter {
    int calls = 0;
    bool whole = true;
    static int Proc(_enEventType, void* data, int, void* user) {
        WholeFilter* f = static_cast<WholeFilter*>(user);
        auto* rec = static_cast<CRudpSession::_stSendFilter*>(data);
        ++f->calls;
        f->whole = f->whole && rec->base == rec->pack && rec->len >= kDataHeaderLen && GetU32(rec->pack) == PACK_MAGIC;
        rec->base[rec->len - 1] = static_cast<char>(rec->base[rec->len - 1] ^ 0x5A);
        return 0;
    }
};

// A message cut as both ends cut it, each fragment its header and a slice of the
// message: on the wire every datagram is the whole PACK_DATA, whether the run leaves in
// segmented sends (header and slice as two parts each), one datagram per call, through
// a send filter registered after the cut (it gets the datagram whole), or mixed with
// packets built whole.
TEST(SendPacks, GatheredFragmentsLeaveAsTheirWholePackets) {
    enum Mode { SEGMENTED, ONE_BY_ONE, FILTERED, MIXED };
    struct Case {
        const char* name;
        uint32_t length;
        Mode mode;
    };
    const Case cases[] = {
        {"70 fragments and a short one, segmented", 70 * 1320 + 100, SEGMENTED},
        {"one full fragment", 1320, SEGMENTED},
        {"one byte", 1, SEGMENTED},
        {"two full, one by one", 2640, ONE_BY_ONE},
        {"70 fragments and a short one, one by one", 70 * 1320 + 100, ONE_BY_ONE},
        {"through a send filter", 5 * 1320 + 9, FILTERED},
        {"every other fragment built whole", 9 * 1320 + 1, MIXED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSession ls;
        CDatagramChannel& channel = CSessionTestProbe::Channel(*ls.s);
        std::vector<char> message(c.length);
        for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + i / 1320);
        CSendTask task(FragmentCount(c.length), 0x3344u);
        ASSERT_TRUE(CutMessage(task, transfer_test::kSessionId, message.data(), c.length));
        EXPECT_EQ(0x1000u + task.m_count, TakeSerialBlock(task, 0x1000u));
        std::vector<std::vector<char>> want;
        for (uint32_t i = 0; i < task.m_count; ++i) {
            std::vector<char> p(static_cast<size_t>(task.m_slots[i].packetLen));
            CopyPacket(SlotPack(task.m_slots[i]), p.data());
            want.push_back(p);
        }
        std::vector<char*> wholeBuffers;
        if (c.mode == MIXED) {
            for (uint32_t i = 0; i < task.m_count; i += 2) {
                char* b = static_cast<char*>(calloc(kLargePackBuffer, 1));
                wholeBuffers.push_back(b);
                PlaceWhole(task, i, b, b);
                ASSERT_EQ(nullptr, task.m_slots[i].body);
            }
        }
        if (c.mode == ONE_BY_ONE) channel.m_segmentation = -1;
        WholeFilter filter;
        if (c.mode == FILTERED) {
            ls.s->SetEventProc(CRudpSession::EVENT_SENDFILTER, WholeFilter::Proc, &filter);
            for (std::vector<char>& p : want) p.back() = static_cast<char>(p.back() ^ 0x5A);
        }
        std::vector<OutPack> packs;
        for (uint32_t i = 0; i < task.m_count; ++i) packs.push_back(SlotPack(task.m_slots[i]));
        channel.SendPacks(packs.data(), static_cast<uint32_t>(packs.size()));
        EXPECT_EQ(want, Wire(ls, want.size()));
        EXPECT_FALSE(ls.Pending());
        EXPECT_EQ(c.mode == FILTERED ? static_cast<int>(task.m_count) : 0, filter.calls);
        EXPECT_TRUE(filter.whole);
        // The filter's copy is its own: the message and its headers are as they were.
        for (uint32_t i = 0; i < task.m_count; ++i) {
            if (task.m_slots[i].body != nullptr) {
                EXPECT_EQ(message.data() + 1320u * i, task.m_slots[i].body);
            }
        }
        // The mixed buffers are the test's, not the task's: taken back before it goes.
        for (uint32_t i = 0; c.mode == MIXED && i < task.m_count; i += 2) task.m_slots[i].bufferStart = nullptr;
        for (char* b : wholeBuffers) free(b);
    }
}

// A plain UDP socket on 127.0.0.1 that receives what a batch sends it.
class Receiver {
public:
    Receiver() {
        m_sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        socklen_t len = sizeof(a);
        EXPECT_EQ(0, getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &len));
        m_port = ntohs(a.sin_port);
        int size = 8 << 20;
        (void)setsockopt(m_sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        timeval tv{0, 500000};
        (void)setsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Receiver() { close(m_sock); }
    CEndpoint Address() const {
        CEndpoint e;
        EXPECT_TRUE(e.ParseLiteral("127.0.0.1", m_port));
        return e;
    }
    // Up to n datagrams, each within the receive time-out.
    std::vector<std::vector<char>> Take(size_t n) {
        std::vector<std::vector<char>> out;
        char buf[4096];
        while (out.size() < n) {
            const ssize_t got = recv(m_sock, buf, sizeof(buf), 0);
            if (got < 0) break;
            out.emplace_back(buf, buf + got);
        }
        return out;
    }
    bool Idle() {
        char buf[16];
        return recv(m_sock, buf, sizeof(buf), MSG_DONTWAIT) < 0;
    }

private:
    int m_sock = -1;
    unsigned short m_port = 0;
};

// The server's batch send: runs to one receiver of one length (the last may be shorter)
// leave as segmented sends, every other datagram on its own; whichever way, each receiver
// gets exactly the datagrams meant for it, in order, gathered ones whole.
TEST(ListenSocketSend, EveryReceiverGetsItsDatagramsInOrderWhateverTheRuns) {
    struct Datagram {
        int to;       // receiver 0 or 1
        int len;
        bool gathered;
    };
    struct Case {
        const char* name;
        std::vector<Datagram> batch;
    };
    std::vector<Datagram> full;
    for (int i = 0; i < 64; ++i) full.push_back({0, 1368, true});  // more than one segmented send holds
    std::vector<Datagram> mixed = {{0, 1368, true}, {0, 1368, true}, {0, 200, true},  {0, 1368, true},
                                   {1, 1368, true}, {1, 1368, false}, {0, 1368, true}, {1, 36, false},
                                   {1, 36, false},  {0, 48, true},    {0, 48, false}};
    std::vector<Datagram> alternating;
    for (int i = 0; i < 20; ++i) alternating.push_back({i % 2, 1368, i % 3 != 0});
    const Case cases[] = {
        {"a full batch of fragments to one receiver", full},
        {"runs cut by a shorter one, another receiver, a control packet", mixed},
        {"receivers taking turns", alternating},
        {"a single datagram", {{1, 1368, true}}},
    };
    CListenSocket sock;
    ASSERT_EQ(CRudpSession::ESUCCESS, sock.Open("127.0.0.1", 0, false));
    Receiver receivers[2];
    std::unique_ptr<COutBatch> out(new COutBatch);
    std::vector<char> bodies(64 * 1368);
    for (size_t i = 0; i < bodies.size(); ++i) bodies[i] = static_cast<char>(i * 11 + i / 1320);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<char>> want[2];
        std::vector<std::vector<char>> heads(c.batch.size(), std::vector<char>(kDataHeaderLen));
        for (size_t i = 0; i < c.batch.size(); ++i) {
            const Datagram& d = c.batch[i];
            const char* body = bodies.data() + i * 1000;
            for (int k = 0; k < kDataHeaderLen; ++k) heads[i][static_cast<size_t>(k)] = static_cast<char>(i * 3 + k);
            std::vector<char> whole(heads[i].begin(), heads[i].begin() + std::min(d.len, kDataHeaderLen));
            if (d.len > kDataHeaderLen) whole.insert(whole.end(), body, body + (d.len - kDataHeaderLen));
            want[d.to].push_back(whole);
            ASSERT_TRUE(sock.Prepare(*out, static_cast<unsigned>(i), receivers[d.to].Address()));
            if (d.gathered && d.len >= kDataHeaderLen) {
                out->SetGathered(static_cast<unsigned>(i), heads[i].data(), kDataHeaderLen, body,
                                 static_cast<size_t>(d.len - kDataHeaderLen));
            } else {
                memcpy(out->buffers[i], whole.data(), whole.size());
                out->SetDatagram(static_cast<unsigned>(i), out->buffers[i], whole.size());
            }
        }
        out->count = static_cast<unsigned>(c.batch.size());
        EXPECT_EQ(0u, sock.Send(*out));
        EXPECT_EQ(0u, out->count);
        for (int r = 0; r < 2; ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(want[r], receivers[r].Take(want[r].size()));
            EXPECT_TRUE(receivers[r].Idle());
        }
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
