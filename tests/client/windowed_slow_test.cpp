// The client's established loop with a windowed core (the connect exchange's agreement
// set by hand), against a peer played by the test on a loopback
// socket: messages that arrive out of order are delivered in order, each acknowledged at
// once; the client's own messages carry the window base, several in flight at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/handshake.h"
#include "core/loopback_session.h"
#include "core/session_core.h"
#include "packet/extension.h"
#include "packet/packed.h"

using transfer_test::Datagram;
using transfer_test::kSessionId;
using transfer_test::LoopbackSession;

namespace {

std::vector<char> DataOf(uint32_t serial, uint32_t msgId, uint32_t base, const std::string& body) {
    std::vector<char> d(kDataHeaderLen + body.size());
    CRudpPackBuilder b(d.data(), static_cast<int>(d.size()));
    b.serial = serial;
    b.sessionId = kSessionId;
    b.BuildData(msgId, 0, 1, static_cast<uint32_t>(body.size()), body.data());
    WriteSendBase(d.data(), base);
    return d;
}

std::vector<char> AckOf(uint32_t msgId) {
    std::vector<char> d(kAckHeaderLen + 4);
    const uint32_t index = 0;
    CRudpPackBuilder b(d.data(), static_cast<int>(d.size()));
    b.sessionId = kSessionId;
    b.BuildAck(msgId, 1, &index);
    return d;
}

void ToSession(LoopbackSession& ls, const std::vector<char>& d) {
    ASSERT_EQ(static_cast<ssize_t>(d.size()),
              sendto(ls.peerSock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&ls.libAddr), sizeof(ls.libAddr)));
}

// The next datagram of kind within a few seconds (others are skipped).
bool Next(LoopbackSession& ls, uint32_t kind, Datagram* out) {
    for (int i = 0; i < 200; ++i) {
        if (!ls.Receive(out, 50)) continue;
        if (out->IsPacket(kind)) return true;
    }
    return false;
}

// The connect exchange's agreement, as the worker's connect step would leave it: the
// established loop runs what the handshake agreed, whatever the core's settings say.
void Agree(CSession& s, const ExtTerms& answer) {
    CHandshake& h = CSessionTestProbe::Handshake(s);
    h.Offer(answer.flags, ClientExtLimits());
    h.Start(TickCount(), 30000);
    const int32_t token = 77;
    char request[kHeaderLen + 4] = {};
    CRudpPackBuilder rb(request, sizeof(request));
    (void)h.BuildRequest(rb, token);
    h.RequestSent(TickCount());
    char accept[kHeaderLen + 4] = {};
    CRudpPackBuilder ab(accept, sizeof(accept));
    const int len = CHandshake::BuildAnswer(ab, kSessionId, token, answer);
    ASSERT_EQ(HS_ACCEPTED, h.OnPacket(CPackReader(accept, len)));
    ASSERT_EQ(answer.flags, h.Agreed().flags);
}

}  // namespace

TEST(WindowedClient, DeliversInOrderAndSendsWithTheBase) {
    LoopbackSession ls;
    CSession& s = *ls.s;
    s.SessionQueueLimits(1 << 20, 1 << 20);
    // The terms as an accept would have answered them: the established loop applies them.
    ExtTerms terms;
    terms.version = kExtVersion;
    terms.flags = EXT_MESSAGE_WINDOW;
    terms.windowMessages = 8;
    terms.windowBytes = 1 << 20;
    Agree(s, terms);
    CSessionCore core;
    std::unique_ptr<CRecvBatch> batch(new CRecvBatch);
    CSessionTestProbe::Lend(s, &core, batch.get());
    bool peerClosed = false;
    std::thread worker([&] { (void)CSessionTestProbe::RunEstablished(s, &peerClosed); });
    // The loop ends with the test, whichever way it leaves.
    struct Stop {
        CSession& s;
        std::thread& worker;
        ~Stop() {
            CSessionTestProbe::PostRequest(s, CSessionTestProbe::REQUEST_CLOSE);
            CSessionTestProbe::Wakeup(s).Signal();
            worker.join();
            CSessionTestProbe::Lend(s, nullptr, nullptr);
        }
    } stop{s, worker};

    // Newest first: each is acknowledged as it comes, all three delivered in order once
    // the oldest is in.
    const uint32_t ids[] = {102, 101, 100};
    uint32_t serial = 10;
    for (uint32_t id : ids) {
        ToSession(ls, DataOf(serial++, id, 100, "message " + std::to_string(id)));
        Datagram ack;
        ASSERT_TRUE(Next(ls, PACK_ACK, &ack));
        EXPECT_EQ(id, ack.U32(kOffMsgId));
        EXPECT_EQ(std::vector<uint32_t>{0}, ack.AckList());
    }
    for (uint32_t id = 100; id <= 102; ++id) {
        char buf[64];
        unsigned int len = 0;
        ASSERT_EQ(CRudpSession::ESUCCESS, s.Receive(buf, sizeof(buf), &len, 5000));
        EXPECT_EQ("message " + std::to_string(id), std::string(buf, len));
    }
    // A late copy of a delivered one is acknowledged again and not delivered again.
    ToSession(ls, DataOf(serial++, 101, 101, "message 101"));
    Datagram again;
    ASSERT_TRUE(Next(ls, PACK_ACK, &again));
    EXPECT_EQ(101u, again.U32(kOffMsgId));

    // The client's own: both leave before either is acknowledged, numbered in turn, each
    // with the base (the oldest not acknowledged). The second acknowledged first is not
    // settled before the first: Flush waits for both, the count comes in posting order.
    ASSERT_EQ(CRudpSession::ESUCCESS, s.PostData("one", 3));
    ASSERT_EQ(CRudpSession::ESUCCESS, s.PostData("two", 3));
    Datagram first, second;
    ASSERT_TRUE(Next(ls, PACK_DATA, &first));
    ASSERT_TRUE(Next(ls, PACK_DATA, &second));
    EXPECT_EQ(first.U32(kOffMsgId), first.U32(kOffSendBase));
    EXPECT_EQ(first.U32(kOffMsgId) + 1, second.U32(kOffMsgId));
    EXPECT_EQ(first.U32(kOffMsgId), second.U32(kOffSendBase));
    ToSession(ls, AckOf(second.U32(kOffMsgId)));
    EXPECT_EQ(CRudpSession::ETIMEOUT, s.Flush(300));
    CRudpSession::_stStats stats{};
    ASSERT_EQ(CRudpSession::ESUCCESS, s.GetStats(&stats, sizeof(stats)));
    EXPECT_EQ(0u, stats.messagesSent);
    EXPECT_EQ(2u, stats.sendQueueMessages);
    ToSession(ls, AckOf(first.U32(kOffMsgId)));
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Flush(5000));
    ASSERT_EQ(CRudpSession::ESUCCESS, s.GetStats(&stats, sizeof(stats)));
    EXPECT_EQ(2u, stats.messagesSent);
    EXPECT_EQ(0u, stats.sendQueueMessages);
    EXPECT_EQ(0u, stats.sendQueueBytes);
}
