// The server loop's sending side in virtual time (one CServerLoop of a CServer with no
// socket, every datagram seen by EVENT_SENDFILTER): what a client that has not shown its
// address is its own may draw, the back-off of resends to a peer that acknowledges
// nothing, a message unacknowledged for the send time-out, and a closing session whose
// client went silent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "packet/extension.h"
#include "server/virtual_loop.h"

namespace {

// One datagram the loop handed to its socket.
struct Sent {
    uint16_t port;
    uint32_t at;
    uint32_t kind;
    int32_t session;
    uint32_t msgId;
    int32_t index;  // PACK_DATA's fragment, PACK_RESET's code
    int len;
};

struct LoopRig {
    CServer server;
    std::unique_ptr<CServerLoop> loop;
    uint32_t now = 5000;
    std::vector<Sent> sent;
    std::string greeting;  // posted from EVENT_SESSION when not empty
    bool greet = false;
    std::vector<int> opened;
    std::vector<std::pair<int, int>> closed;  // session, reason
    std::vector<int> sentResults;             // EVENT_SENT, in order
    uint32_t serial = 1;

    LoopRig() {
        ServerSettings& st = server.run;
        st.stopTimeoutMs = 0;
        loop.reset(new CServerLoop(server, 0));
        const CRudpServer::_enEventType kinds[] = {CRudpServer::EVENT_SESSION, CRudpServer::EVENT_CLOSED,
                                                   CRudpServer::EVENT_SENT, CRudpServer::EVENT_SENDFILTER};
        for (auto k : kinds) server.SetEventProc(k, &OnEvent, this);
    }
    ~LoopRig() { loop->EndAll(now); }

    static int OnEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
        LoopRig& r = *static_cast<LoopRig*>(user);
        switch (kind) {
        case CRudpServer::EVENT_SESSION: {
            const int id = static_cast<CRudpServer::_stSession*>(data)->sessionId;
            r.opened.push_back(id);
            if (r.greet) (void)r.server.PostData(id, r.greeting.data(), static_cast<uint32_t>(r.greeting.size()));
            return 0;
        }
        case CRudpServer::EVENT_CLOSED: {
            auto* c = static_cast<CRudpServer::_stClosed*>(data);
            r.closed.emplace_back(c->sessionId, c->reason);
            return 0;
        }
        case CRudpServer::EVENT_SENT:
            r.sentResults.push_back(static_cast<CRudpServer::_stSent*>(data)->result);
            return 0;
        case CRudpServer::EVENT_SENDFILTER: {
            auto* f = static_cast<CRudpSession::_stSendFilter*>(data);
            const CPackReader p(f->pack, f->len);
            Sent s{ntohs(f->addr.sin_port), r.now, p.PackType(), p.SessionId(), 0, -1, f->len};
            if (p.PackType() == PACK_DATA) {
                s.msgId = p.MsgId();
                s.index = p.SubIndex();
            } else if (p.PackType() == PACK_RESET) {
                s.index = p.ResetCode();
            }
            r.sent.push_back(s);
            return 0;
        }
        case CRudpServer::EVENT_CONNECT:
        case CRudpServer::EVENT_DATA:
        case CRudpServer::EVENT_RECVFILTER:
            return 0;
        }
        return 0;
    }

    // One datagram from port, then what it handed over and the timers due.
    void In(std::vector<char> p, uint16_t port) { DatagramIn(*loop, p, Address(port), now); }
    void Step() { StepLoop(*loop, now); }
    // Time passes by ms, every timer run when it falls due.
    void Advance(uint32_t ms) { AdvanceLoop(*loop, &now, ms, 1000000); }

    std::vector<char> Packet(int len) { return std::vector<char>(static_cast<size_t>(len), 0); }
    // A PACK_CONNECT of len bytes (36 as the library's client sends it: 64 on the wire).
    std::vector<char> Connect(int32_t token, int len = 36) {
        std::vector<char> b = Packet(len);
        CRudpPackBuilder pb(b.data(), len);
        pb.serial = serial++;
        pb.token = token;
        pb.BuildConnect();
        return b;
    }
    std::vector<char> KeepAlive(int32_t id) {
        std::vector<char> b = Packet(64);
        CRudpPackBuilder pb(b.data(), 64);
        pb.serial = serial++;
        pb.sessionId = id;
        b.resize(static_cast<size_t>(pb.BuildKeepAlive()));
        return b;
    }
    std::vector<char> Ack(int32_t id, uint32_t msgId, const std::vector<uint32_t>& list) {
        std::vector<char> b = Packet(kAckHeaderLen + 4 * static_cast<int>(list.size()));
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = serial++;
        pb.sessionId = id;
        pb.BuildAck(msgId, static_cast<uint32_t>(list.size()), list.data());
        return b;
    }
    // Connects from port; the session's identifier (-1 when none opened).
    int32_t Open(uint16_t port, int32_t token = 7) {
        const size_t before = opened.size();
        In(Connect(token), port);
        return opened.size() == before + 1 ? opened.back() : -1;
    }

    // Bytes on the wire to port (each datagram with its 28 bytes of IPv4 and UDP).
    uint64_t BytesTo(uint16_t port, uint32_t from = 0, uint32_t to = 0xFFFFFFFFu) const {
        uint64_t n = 0;
        for (const Sent& s : sent) {
            if (s.port == port && s.at - from <= to - from) n += kWire + static_cast<uint64_t>(s.len);
        }
        return n;
    }
    static constexpr uint64_t kWire = 28;
    // Sending times of one fragment.
    std::vector<uint32_t> SendsOf(uint16_t port, int32_t index) const {
        std::vector<uint32_t> at;
        for (const Sent& s : sent) {
            if (s.port == port && s.kind == PACK_DATA && s.index == index) at.push_back(s.at);
        }
        return at;
    }
    int ClosedReason(int32_t id) const {
        for (const auto& c : closed) {
            if (c.first == id) return c.second;
        }
        return -1;
    }
    uint32_t MsgIdOfData(uint16_t port) const {
        for (const Sent& s : sent) {
            if (s.port == port && s.kind == PACK_DATA) return s.msgId;
        }
        return 0;
    }
    // The message of the last PACK_DATA to port (0: none), and what went to port after
    // the first from sent[from].
    uint32_t LastMsgIdOfData(uint16_t port) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->port == port && it->kind == PACK_DATA) return it->msgId;
        }
        return 0;
    }
    std::string KindsTo(uint16_t port, size_t from) const {
        std::string k;
        for (size_t i = from; i < sent.size(); ++i) {
            const Sent& s = sent[i];
            if (s.port != port) continue;
            switch (s.kind) {
            case PACK_CLOSE: k += "C"; break;
            case PACK_CLOSEACK: k += "A"; break;
            case PACK_RESET: k += "R" + std::to_string(s.index); break;
            case PACK_KEEPALIVE: k += "K"; break;
            case PACK_DATA: k += "d"; break;
            default: k += "?"; break;
            }
        }
        return k;
    }
    std::vector<char> Control(uint32_t kind, int32_t id, int32_t code = 0) {
        std::vector<char> b = Packet(64);
        CRudpPackBuilder pb(b.data(), 64);
        pb.serial = serial++;
        pb.sessionId = id;
        int len = 0;
        switch (kind) {
        case PACK_CLOSE: len = pb.BuildClose(); break;
        case PACK_CLOSEACK: len = pb.BuildCloseAck(); break;
        case PACK_RESET: len = pb.BuildReset(code); break;
        default: len = pb.BuildKeepAlive(); break;
        }
        b.resize(static_cast<size_t>(len));
        return b;
    }
};

// --- a client that has not shown its address is its own ---

TEST(ServerAddressBudget, AForgedConnectDrawsAtMostThreeTimesItsBytes) {
    struct Row {
        const char* name;
        size_t greeting;
    };
    const Row rows[] = {{"100 B greeting", 100}, {"100 KB greeting", 100 * 1024}, {"1 MB greeting", 1 << 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopRig r;
        r.greet = true;
        r.greeting.assign(row.greeting, 'g');
        const uint16_t victim = 41000;
        const int32_t id = r.Open(victim);
        ASSERT_NE(-1, id);
        // The victim answers nothing: the session runs to its liveness limit.
        r.Advance(kLivenessMs + 5000);
        EXPECT_EQ(CRudpServer::END_SILENT, r.ClosedReason(id));
        const uint64_t got = r.BytesTo(victim);
        std::printf("  %s: the victim of one connect (64 bytes on the wire) received %llu bytes on the wire\n",
                    row.name, static_cast<unsigned long long>(got));
        EXPECT_LE(got, 3u * 64u);
        ASSERT_FALSE(r.sent.empty());
        EXPECT_EQ(static_cast<uint32_t>(PACK_ACCEPT), r.sent.front().kind);
    }
}

TEST(ServerAddressBudget, AGreetingWithinTheBudgetLeavesAtOnce) {
    // Of three times the request's 64 bytes on the wire the accept takes 64: a fragment
    // of 48 + 52 bytes and 28 around it is what is left. An empty greeting puts nothing
    // on the wire and is done at once.
    struct Row {
        size_t greeting;
        bool atOnce;
    };
    const Row rows[] = {{0, true}, {52, true}, {53, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.greeting);
        LoopRig r;
        r.greet = true;
        r.greeting = std::string(row.greeting, 'h');
        const uint16_t port = 41001;
        const uint32_t start = r.now;
        const int32_t id = r.Open(port);
        ASSERT_NE(-1, id);
        r.Advance(2000);
        const std::vector<uint32_t> sends = r.SendsOf(port, 0);
        if (row.greeting == 0) {
            EXPECT_TRUE(sends.empty());
            ASSERT_EQ(1u, r.sentResults.size());
            EXPECT_EQ(CRudpSession::ESUCCESS, r.sentResults[0]);
        } else if (row.atOnce) {
            ASSERT_EQ(1u, sends.size()) << "sent once; its resends are beyond the bound";
            EXPECT_EQ(start, sends.front());
        } else {
            EXPECT_TRUE(sends.empty());
        }
        r.In(r.KeepAlive(id), port);
        const size_t released = row.greeting == 0 ? 0u : (row.atOnce ? 2u : 1u);
        EXPECT_EQ(released, r.SendsOf(port, 0).size()) << "the first packet releases it";
    }
}

TEST(ServerAddressBudget, TheClientsFirstPacketReleasesWhatWasHeldInOrder) {
    LoopRig r;
    r.greet = true;
    r.greeting = std::string(100 * 1024, 'v');
    const uint32_t fragments = FragmentCount(static_cast<uint32_t>(r.greeting.size()));
    const uint16_t port = 41002;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.Advance(300);
    EXPECT_TRUE(r.SendsOf(port, 0).empty()) << "a full fragment is beyond the budget";

    // From the same address with another identifier: a guess, not the accept's.
    r.In(r.KeepAlive(id ^ 0x5A5A), port);
    EXPECT_TRUE(r.SendsOf(port, 0).empty());

    const uint32_t validated = r.now + 700;
    r.Advance(700);
    r.In(r.KeepAlive(id), port);
    std::vector<int32_t> order;
    for (const Sent& s : r.sent) {
        if (s.port == port && s.kind == PACK_DATA) {
            EXPECT_EQ(validated, s.at);
            order.push_back(s.index);
        }
    }
    ASSERT_EQ(std::min(fragments, kInitialWindow), order.size()) << "the first flight of the window, at once";
    for (uint32_t i = 0; i < order.size(); ++i) EXPECT_EQ(static_cast<int32_t>(i), order[i]);

    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < fragments; ++i) all.push_back(i);
    r.In(r.Ack(id, r.MsgIdOfData(port), all), port);
    ASSERT_EQ(1u, r.sentResults.size());
    EXPECT_EQ(CRudpSession::ESUCCESS, r.sentResults[0]);
    EXPECT_EQ(-1, r.ClosedReason(id));
}

// --- resends to a peer that acknowledges nothing ---

TEST(ServerResendBackoff, ResendsToAPeerThatAcknowledgesNothingDoubleTheirInterval) {
    LoopRig r;
    r.server.run.sendTimeoutS = 40;
    r.greet = true;
    r.greeting = std::string(20000, 'b');
    const uint16_t port = 41003;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    for (int i = 0; i < 30; ++i) {
        r.Advance(1000);
        r.In(r.KeepAlive(id), port);  // alive, and acknowledging nothing
    }
    const std::vector<uint32_t> at = r.SendsOf(port, 0);
    ASSERT_GE(at.size(), 7u);
    // 500 ms, then twice as long each time up to eight times.
    const uint32_t expected[] = {500, 1000, 2000, 4000, 4000, 4000};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const uint32_t gap = at[i + 1] - at[i];
        EXPECT_GE(gap, expected[i]);
        EXPECT_LE(gap, expected[i] + 5);
    }
}

// Karn's rule: an acknowledgement of a fragment sent more than once is no round-trip
// sample (which copy came is unknown), so the timer stays backed off.
TEST(ServerResendBackoff, AnAcknowledgementOfAResentFragmentKeepsTheBackOff) {
    LoopRig r;
    r.server.run.sendTimeoutS = 40;
    r.greet = true;
    r.greeting = std::string(20000, 'c');
    const uint16_t port = 41004;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    r.Advance(3600);  // resent at 0.5 s and 1.5 s, next at 3.5 s, then 4 s later
    const uint32_t acked = r.now;
    r.In(r.Ack(id, r.MsgIdOfData(port), {3}), port);
    r.Advance(5000);
    const std::vector<uint32_t> at = r.SendsOf(port, 0);
    ASSERT_GE(at.size(), 5u);
    uint32_t next = 0;
    for (uint32_t t : at) {
        if (static_cast<int32_t>(t - acked) > 0) {
            next = t;
            break;
        }
    }
    ASSERT_NE(0u, next);
    // Fragment 0 was last sent at 3.5 s: again 4 s after that, not 500 ms.
    EXPECT_GE(next - at[3], 4000u);
    EXPECT_LE(next - at[3], 4005u);
}

TEST(ServerResendBackoff, APeerThatAcknowledgesNothingButKeepsAliveDrawsABoundedAmount) {
    LoopRig r;
    r.greet = true;
    r.greeting = std::string(1 << 20, 'k');
    const uint16_t port = 41005;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    const uint32_t start = r.now;
    for (int i = 0; i < 40; ++i) {
        r.Advance(500);
        r.In(r.KeepAlive(id), port);
    }
    uint64_t per5[4];
    for (int i = 0; i < 4; ++i) per5[i] = r.BytesTo(port, start + 5000u * i, start + 5000u * (i + 1) - 1);
    std::printf("  a client acknowledging nothing drew %llu, %llu, %llu, %llu bytes in four 5 s spans\n",
                static_cast<unsigned long long>(per5[0]), static_cast<unsigned long long>(per5[1]),
                static_cast<unsigned long long>(per5[2]), static_cast<unsigned long long>(per5[3]));
    // The first window, three resends in 5 s, one in the next 5 s; then the message's
    // send time-out ended the session.
    EXPECT_LT(per5[0], 4u * 256u * (1368u + 28u) + 4096u);
    EXPECT_LT(per5[1], 256u * (1368u + 28u) + 4096u);
    EXPECT_LT(per5[2] + per5[3], 200u) << "a reset and no more";
    EXPECT_EQ(CRudpServer::END_UNDELIVERED, r.ClosedReason(id));
}

// --- a message unacknowledged for the send time-out ---

TEST(ServerSendTimeout, APostedMessageUnacknowledgedForTheSendTimeoutEndsTheSession) {
    LoopRig r;
    r.server.run.sendTimeoutS = 4;
    r.greet = true;
    r.greeting = std::string(3000, 'p');
    const uint16_t port = 41006;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, "behind", 6));
    r.In(r.KeepAlive(id), port);
    const uint32_t start = r.now;
    for (int i = 0; i < 12 && r.ClosedReason(id) == -1; ++i) {
        r.Advance(500);
        r.In(r.KeepAlive(id), port);
    }
    EXPECT_EQ(CRudpServer::END_UNDELIVERED, r.ClosedReason(id));
    const uint32_t ended = r.now;
    EXPECT_GE(ended - start, 4000u);
    EXPECT_LE(ended - start, 4500u);
    ASSERT_EQ(2u, r.sentResults.size());
    EXPECT_EQ(CRudpSession::ETIMEOUT, r.sentResults[0]) << "the message that timed out";
    EXPECT_EQ(CRudpSession::ESTATE, r.sentResults[1]) << "the one behind it, dropped";
    bool reset = false;
    for (const Sent& s : r.sent) reset = reset || (s.port == port && s.kind == PACK_RESET && s.index == 1);
    EXPECT_TRUE(reset) << "the client is told that the session cannot deliver";
    CRudpServer::_stServerStats t;
    r.server.GetServerStats(&t, sizeof(t));
    EXPECT_EQ(1u, t.sessionsEnded);
    EXPECT_EQ(0u, t.messagesSent);
    EXPECT_EQ(0u, r.server.m_live.load());
}

TEST(ServerSendTimeout, ASendDataMessageUnacknowledgedForTheSendTimeoutEndsTheSessionToo) {
    LoopRig r;
    r.server.run.sendTimeoutS = 4;
    const uint16_t port = 41007;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    std::atomic<int> result{-100};
    std::thread caller([&] { result = r.server.SendData(id, "waits", 5); });
    // The caller's message reaches the queue in real time; the loop runs in virtual time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            CLockGuard guard(r.loop->m_inboxLock);
            if (r.loop->Sessions().at(id)->shared->queuedBytes != 0) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.Step();
    const uint32_t start = r.now;
    for (int i = 0; i < 12 && r.ClosedReason(id) == -1; ++i) {
        r.Advance(500);
        r.In(r.KeepAlive(id), port);
    }
    caller.join();
    EXPECT_EQ(CRudpSession::ETIMEOUT, result.load());
    EXPECT_EQ(CRudpServer::END_UNDELIVERED, r.ClosedReason(id));
    EXPECT_LE(r.now - start, 4500u);
}

// --- a closing session whose client went silent ---

TEST(ServerClosingSide, AClosingSessionEndsAtTheEarlierOfTheLivenessLimitAndTheCloseGiveUp) {
    struct Row {
        const char* name;
        uint32_t livenessMs;
        uint32_t sessionTimeoutS;
        bool clientTalks;  // keeps sending keep-alives, ignoring PACK_CLOSE
        uint32_t endsAfterMs;  // after the client's last packet before the close (silence: the
                               // liveness limit and its margin, as an established session)
    };
    // The close starts 1 s after that packet; the give-up comes with the end of the first
    // close wait (3 s each) past the session time-out.
    const Row rows[] = {
        {"silent client, liveness first", 4000, 30, false, SilentAfterMs(4000)},
        {"silent client, give-up first", 20000, 5, false, 1000 + 6000},
        {"talking client: the give-up", 4000, 8, true, 1000 + 9000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopRig r;
        r.server.run.livenessMs = row.livenessMs;
        r.server.run.sessionTimeoutS = row.sessionTimeoutS;
        const uint16_t port = 41008;
        const int32_t id = r.Open(port);
        ASSERT_NE(-1, id);
        r.In(r.KeepAlive(id), port);
        const uint32_t heard = r.now;
        r.Advance(1000);
        ASSERT_EQ(CRudpSession::ESUCCESS, r.server.CloseSession(id));
        r.Step();
        for (int i = 0; i < 200 && r.ClosedReason(id) == -1; ++i) {
            r.Advance(100);
            if (row.clientTalks && i % 10 == 9 && r.ClosedReason(id) == -1) r.In(r.KeepAlive(id), port);
        }
        EXPECT_EQ(CRudpServer::END_UNCONFIRMED, r.ClosedReason(id));
        EXPECT_GE(r.now - heard, row.endsAfterMs);
        EXPECT_LE(r.now - heard, row.endsAfterMs + 150);
    }
}

// --- an empty message ---

// An empty message from the server puts nothing on the wire, as the client's: it is done
// when its turn comes, and what follows it leaves at once. Each row posts its messages;
// the non-empty ones are acknowledged one by one.
TEST(ServerEmptyMessage, NothingGoesOutAndItIsDoneInItsTurn) {
    struct Row {
        const char* name;
        std::vector<std::string> messages;
    };
    const Row rows[] = {
        {"alone", {""}},
        {"two in a row", {"", ""}},
        {"between two", {"A", "", "B"}},
        {"two between two", {"A", "", "", "B"}},
        {"first, then one", {"", "A"}},
        {"last", {"A", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopRig r;
        const uint16_t port = 41020;
        const int32_t id = r.Open(port);
        ASSERT_NE(-1, id);
        r.In(r.KeepAlive(id), port);
        for (const std::string& m : row.messages) {
            ASSERT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, m.data(), static_cast<uint32_t>(m.size())));
        }
        r.Step();
        // Messages settled so far: the empty ones in front of the first that is not.
        size_t settled = 0;
        while (settled < row.messages.size() && row.messages[settled].empty()) ++settled;
        EXPECT_EQ(settled, r.sentResults.size());
        for (size_t k = settled; k < row.messages.size();) {
            SCOPED_TRACE(k);
            // Message k is on its way; nothing behind it waits for a timer.
            const uint32_t msgId = r.LastMsgIdOfData(port);
            ASSERT_NE(0u, msgId);
            r.In(r.Ack(id, msgId, {0}), port);
            ++k;
            while (k < row.messages.size() && row.messages[k].empty()) ++k;
            EXPECT_EQ(k, r.sentResults.size()) << "done with the acknowledgement of the one before";
            if (k < row.messages.size()) {
                EXPECT_NE(msgId, r.LastMsgIdOfData(port)) << "the next left at once";
            }
        }
        ASSERT_EQ(row.messages.size(), r.sentResults.size());
        for (int result : r.sentResults) EXPECT_EQ(CRudpSession::ESUCCESS, result);
        for (const Sent& s : r.sent) {
            if (s.kind == PACK_DATA) {
                EXPECT_GT(s.len, kDataHeaderLen) << "a PACK_DATA of an empty message";
            }
        }
        CRudpServer::_stServerStats t;
        r.server.GetServerStats(&t, sizeof(t));
        EXPECT_EQ(row.messages.size(), t.messagesSent);
        EXPECT_EQ(-1, r.ClosedReason(id));
    }
}

TEST(ServerEmptyMessage, SendDataOfAnEmptyMessageReturnsWithoutAnAcknowledgement) {
    LoopRig r;
    const uint16_t port = 41021;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    std::atomic<int> result{-100};
    std::thread caller([&] { result = r.server.SendData(id, nullptr, 0); });
    // The loop takes the call in (real time for the caller, no virtual time passes).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (result.load() == -100 && std::chrono::steady_clock::now() < until) {
        r.Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (result.load() == -100) r.loop->EndAll(r.now);  // releases the caller
    caller.join();
    EXPECT_EQ(CRudpSession::ESUCCESS, result.load());
    EXPECT_EQ("", r.KindsTo(port, 1)) << "nothing after the accept";
}

// --- the closing side's answer ---

// The server's closing side takes PACK_CLOSEACK and PACK_RESET code 1 as the client's
// does. It answers PACK_CLOSEACK with the PACK_RESET code 1 that ends the client's
// answering side, with or without a linger, and a reset with nothing. Once the session
// lingers, the client's next PACK_CLOSEACK (the reset was lost) gets PACK_RESET code 1
// again, and a repeated PACK_CLOSE its PACK_CLOSEACK; with no linger the client gets
// nothing more.
TEST(ServerClosingSide, AConfirmationAndItsRepeatWhileLingering) {
    struct Row {
        const char* name;
        uint32_t lingerMs;
        uint32_t confirm;
        int32_t code;
        const char* answer;  // to the confirmation
        uint32_t repeat;     // what the client sends again 200 ms later
        const char* again;   // the answer to that
    };
    const Row rows[] = {
        {"close-ack, repeated", 1000, PACK_CLOSEACK, 0, "R1", PACK_CLOSEACK, "R1"},
        {"close-ack, then the client's own close", 1000, PACK_CLOSEACK, 0, "R1", PACK_CLOSE, "A"},
        {"reset code 1, repeated", 1000, PACK_RESET, 1, "", PACK_RESET, ""},
        {"close-ack, no linger", 0, PACK_CLOSEACK, 0, "R1", PACK_CLOSEACK, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopRig r;
        r.server.run.lingerMs = row.lingerMs;
        const uint16_t port = 41022;
        const int32_t id = r.Open(port);
        ASSERT_NE(-1, id);
        r.In(r.KeepAlive(id), port);
        ASSERT_EQ(CRudpSession::ESUCCESS, r.server.CloseSession(id));
        const size_t mark = r.sent.size();
        r.Step();
        ASSERT_EQ("C", r.KindsTo(port, mark));
        r.Advance(10);
        const size_t confirmed = r.sent.size();
        r.In(r.Control(row.confirm, id, row.code), port);
        EXPECT_EQ(CRudpServer::END_CLOSED, r.ClosedReason(id));
        r.Advance(200);
        EXPECT_EQ(row.answer, r.KindsTo(port, confirmed));
        const size_t repeated = r.sent.size();
        r.In(r.Control(row.repeat, id, row.code), port);
        EXPECT_EQ(row.again, r.KindsTo(port, repeated));
        r.Advance(2000);
        const size_t gone = r.sent.size();
        r.In(r.Control(row.repeat, id, row.code), port);
        EXPECT_EQ("", r.KindsTo(port, gone)) << "after the linger time";
    }
}

// The loop's timers drive the core's close phases: PACK_CLOSE leaves at once and again
// at the end of each close wait, each when the timer heap says, and a confirmation after
// a lost request ends the session.
TEST(ServerClosingSide, TheCloseRepeatsLeaveOnTheCloseWaitsFromTheTimerHeap) {
    LoopRig r;
    r.server.run.closeWaitMs = 3000;
    const uint16_t port = 41024;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    const size_t mark = r.sent.size();
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.CloseSession(id));
    r.Step();
    const uint32_t start = r.now;
    r.Advance(6500);  // two requests lost
    std::vector<uint32_t> at;
    for (size_t i = mark; i < r.sent.size(); ++i) {
        if (r.sent[i].port == port && r.sent[i].kind == PACK_CLOSE) at.push_back(r.sent[i].at - start);
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 3001, 6002}), at);
    EXPECT_EQ(-1, r.ClosedReason(id));
    r.In(r.Control(PACK_CLOSEACK, id), port);
    EXPECT_EQ(CRudpServer::END_CLOSED, r.ClosedReason(id));
}

// After the client's PACK_CLOSE the session answers once and lingers: a repeated
// PACK_CLOSE (the answer was lost) is answered again and starts the linger time again;
// once it has passed the session is gone from the table, and a PACK_CLOSE after it gets
// nothing.
TEST(ServerAnsweringSide, TheLingerAfterTheClientsCloseAndARepeatedCloseAfterIt) {
    LoopRig r;
    r.server.run.lingerMs = 2000;
    const uint16_t port = 41026;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    size_t mark = r.sent.size();
    r.In(r.Control(PACK_CLOSE, id), port);
    EXPECT_EQ("A", r.KindsTo(port, mark));
    EXPECT_EQ(CRudpServer::END_PEER_CLOSED, r.ClosedReason(id));
    EXPECT_EQ(1u, r.loop->HeldSessions()) << "lingering";
    r.Advance(1500);
    EXPECT_EQ("A", r.KindsTo(port, mark)) << "no repeats of its own";
    mark = r.sent.size();
    r.In(r.Control(PACK_CLOSE, id), port);
    EXPECT_EQ("A", r.KindsTo(port, mark));
    r.Advance(1900);  // 3400 after the close, 1900 after the last answer
    EXPECT_EQ(1u, r.loop->HeldSessions()) << "the linger counts from the last answer";
    r.Advance(200);
    EXPECT_EQ(0u, r.loop->HeldSessions());
    mark = r.sent.size();
    r.In(r.Control(PACK_CLOSE, id), port);
    EXPECT_EQ("", r.KindsTo(port, mark));
}

// --- the round-trip estimate ---

// The server's estimate is the client's: SRTT += (R - SRTT) / 8 and RTTVAR +=
// (|SRTT - R| - RTTVAR) / 4, each truncated toward zero. Samples of 1000 us and then
// 1 us give SRTT 1000 - 999 / 8 = 876 (an estimate that rounds down gives 875) and
// RTTVAR 500 + 499 / 4 = 624.
TEST(ServerRoundTrip, TheEstimateFollowsTheClientsArithmetic) {
    LoopRig r;
    const uint16_t port = 41030;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, "one", 3));
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, "two", 3));
    const uint64_t t = uint64_t(r.now) * 1000u;
    r.loop->m_nowUs = t;
    r.loop->TakeInbox(r.now);
    const uint32_t first = r.LastMsgIdOfData(port);
    ASSERT_NE(0u, first);
    // Acknowledged 1000 us after it left; the second message leaves with that.
    r.loop->m_nowUs = t + 1000;
    std::vector<char> ack = r.Ack(id, first, {0});
    r.loop->TakeIn(ack.data(), static_cast<long>(ack.size()), Address(port), r.now);
    const uint32_t second = r.LastMsgIdOfData(port);
    ASSERT_NE(first, second);
    r.loop->m_nowUs = t + 1001;
    ack = r.Ack(id, second, {0});
    r.loop->TakeIn(ack.data(), static_cast<long>(ack.size()), Address(port), r.now);
    CRudpSession::_stStats st;
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.GetStats(id, &st, sizeof(st)));
    EXPECT_EQ(2u, st.rttSamples);
    EXPECT_EQ(1u, st.lastRttUs);
    EXPECT_EQ(876u, st.srttUs);
    EXPECT_EQ(624u, st.rttVarUs);
}

}  // namespace

namespace {

// A client's plain UDP socket on 127.0.0.1, for a loop whose socket really sends.
class ClientSocket {
public:
    ClientSocket() {
        m_sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        socklen_t len = sizeof(a);
        EXPECT_EQ(0, getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &len));
        EXPECT_TRUE(m_address.Assign(reinterpret_cast<const sockaddr*>(&a), len));
    }
    ~ClientSocket() { close(m_sock); }
    const CEndpoint& Address() const { return m_address; }
    // What waits on the socket now, without waiting.
    std::vector<std::vector<char>> Waiting() {
        std::vector<std::vector<char>> out;
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            const ssize_t got = recv(m_sock, buf, sizeof(buf), MSG_DONTWAIT);
            if (got < 0) break;
            out.emplace_back(buf, buf + got);
        }
        return out;
    }

private:
    int m_sock = -1;
    CEndpoint m_address;
};

int RecordSession(CRudpServer::_enEventType, void* data, int, void* user) {
    *static_cast<int*>(user) = static_cast<CRudpServer::_stSession*>(data)->sessionId;
    return 0;
}

}  // namespace

// Without a send filter the loop's batch holds fragments as their header and a pointer
// into the message's bytes. A message whose last acknowledgement comes while such
// fragments still wait in the batch (sent again, or sent ahead of an acknowledgement that
// came in the same receive) is freed only after they left: they are on the wire, intact,
// as soon as the acknowledgement was taken in.
TEST(ServerLoopGather, FragmentsWaitingInTheBatchLeaveBeforeTheirMessageIsFreed) {
    CServer server;
    server.run.stopTimeoutMs = 0;
    int id = -1;
    server.SetEventProc(CRudpServer::EVENT_SESSION, &RecordSession, &id);
    std::unique_ptr<CServerLoop> loop(new CServerLoop(server, 0));
    ASSERT_EQ(CRudpSession::ESUCCESS, loop->m_socket.Open("127.0.0.1", 0, false));
    ClientSocket client;
    uint32_t now = 5000;
    uint32_t serial = 1;
    const auto in = [&](std::vector<char> p) {
        loop->m_nowUs = uint64_t(now) * 1000u;
        loop->TakeIn(p.data(), static_cast<long>(p.size()), client.Address(), now);
    };
    std::vector<char> b(64, 0);
    CRudpPackBuilder connect(b.data(), 64);
    connect.serial = serial++;
    connect.token = 9;
    b.resize(static_cast<size_t>(connect.BuildConnect()));
    in(b);
    ASSERT_NE(-1, id);
    loop->Flush();
    ASSERT_EQ(1u, client.Waiting().size()) << "the accept";
    // The client shows its address is its own, so nothing holds the message back.
    std::vector<char> k(64, 0);
    CRudpPackBuilder keep(k.data(), 64);
    keep.serial = serial++;
    keep.sessionId = id;
    k.resize(static_cast<size_t>(keep.BuildKeepAlive()));
    in(k);

    const uint32_t length = 3 * 1320 + 5;
    std::vector<char> message(length);
    for (uint32_t i = 0; i < length; ++i) message[i] = static_cast<char>(i * 5 + 1);
    const uint32_t msgId = loop->Sessions().at(id)->shared->nextMsgId.load();
    ASSERT_EQ(CRudpSession::ESUCCESS, server.PostData(id, message.data(), length));
    loop->TakeInbox(now);  // the message is taken up and its fragments built into the batch
    EXPECT_TRUE(client.Waiting().empty()) << "still in the batch";

    std::vector<uint32_t> all = {0, 1, 2, 3};
    std::vector<char> a(static_cast<size_t>(kAckHeaderLen) + 16, 0);
    CRudpPackBuilder ack(a.data(), static_cast<int>(a.size()));
    ack.serial = serial++;
    ack.sessionId = id;
    a.resize(static_cast<size_t>(ack.BuildAck(msgId, 4, all.data())));
    in(a);  // completes the message: it is freed

    const std::vector<std::vector<char>> wire = client.Waiting();
    ASSERT_EQ(4u, wire.size()) << "the fragments left before their message was freed";
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const CPackReader p(wire[i].data(), static_cast<int>(wire[i].size()));
        ASSERT_TRUE(p.IsWellFormed());
        EXPECT_EQ(static_cast<uint32_t>(PACK_DATA), p.PackType());
        EXPECT_EQ(static_cast<int32_t>(i), p.SubIndex());
        EXPECT_EQ(0, memcmp(p.SubData(), message.data() + 1320u * i, p.SubLen()));
    }
    loop->Flush();
    loop->EndAll(now);
}

// A session whose core runs the message window (set here by hand, as the connect
// exchange would agree on it): the loop adopts as many messages as the window takes,
// numbered one after the other (an empty one takes none), and answers each as its
// acknowledgement completes it, in any order.
TEST(ServerWindowedSession, SeveralMessagesLeaveAtOnceAndEachIsAnsweredOnItsOwn) {
    LoopRig r;
    const uint16_t port = 41030;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    CLoopSession& s = *r.loop->Sessions().at(id);
    s.core.settings.extensions = EXT_MESSAGE_WINDOW;
    s.core.settings.windowMessages = 8;
    s.core.settings.windowBytes = 1 << 20;
    s.core.Establish(r.now);
    const size_t before = r.sent.size();
    for (int i = 0; i < 12; ++i) {
        const std::string m = i == 3 ? std::string() : "message " + std::to_string(i);
        ASSERT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, m.data(), static_cast<uint32_t>(m.size())));
    }
    r.Step();
    std::vector<uint32_t> ids;
    for (size_t i = before; i < r.sent.size(); ++i) {
        if (r.sent[i].kind == PACK_DATA) ids.push_back(r.sent[i].msgId);
    }
    ASSERT_EQ(8u, ids.size()) << "the window's messages leave before any acknowledgement";
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[0] + i, ids[i]);
    EXPECT_EQ(1u, r.sentResults.size()) << "the empty message is done at once";
    // Acknowledged newest first: each is answered as it completes, and each one answered
    // lets the next queued message in only once the oldest has gone (the window counts
    // from it).
    for (size_t k = ids.size(); k-- > 1;) r.In(r.Ack(id, ids[k], {0}), port);
    EXPECT_EQ(8u, r.sentResults.size());
    size_t sentBefore = r.sent.size();
    r.In(r.Ack(id, ids[0], {0}), port);
    EXPECT_EQ(9u, r.sentResults.size());
    std::vector<uint32_t> rest;
    for (size_t i = sentBefore; i < r.sent.size(); ++i) {
        if (r.sent[i].kind == PACK_DATA) rest.push_back(r.sent[i].msgId);
    }
    ASSERT_EQ(3u, rest.size());
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(ids.back() + 1 + i, rest[i]);
    for (uint32_t m : rest) r.In(r.Ack(id, m, {0}), port);
    ASSERT_EQ(12u, r.sentResults.size());
    for (int result : r.sentResults) EXPECT_EQ(CRudpSession::ESUCCESS, result);
    CRudpServer::_stServerStats t;
    r.server.GetServerStats(&t, sizeof(t));
    EXPECT_EQ(12u, t.messagesSent);
    EXPECT_EQ(-1, r.ClosedReason(id));
}

TEST(ServerWindowedSession, AClosedSessionAnswersEveryMessageOnItsWay) {
    LoopRig r;
    const uint16_t port = 41031;
    const int32_t id = r.Open(port);
    ASSERT_NE(-1, id);
    r.In(r.KeepAlive(id), port);
    CLoopSession& s = *r.loop->Sessions().at(id);
    s.core.settings.extensions = EXT_MESSAGE_WINDOW;
    s.core.settings.windowMessages = 4;
    s.core.settings.windowBytes = 1 << 20;
    s.core.Establish(r.now);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(CRudpSession::ESUCCESS, r.server.PostData(id, "abc", 3));
    r.Step();
    const uint32_t first = r.MsgIdOfData(port);
    r.In(r.Ack(id, first + 1, {0}), port);
    ASSERT_EQ(1u, r.sentResults.size());
    ASSERT_EQ(CRudpSession::ESUCCESS, r.server.CloseSession(id));
    r.Step();
    ASSERT_EQ(6u, r.sentResults.size());
    EXPECT_EQ(CRudpSession::ESUCCESS, r.sentResults[0]);
    for (size_t i = 1; i < r.sentResults.size(); ++i) EXPECT_EQ(CRudpSession::ESTATE, r.sentResults[i]);
}
