// An established session on the scripted test peer, with short intervals: the
// common ground of the tests of the established state and of closing.
//
//   LiveSession live(AcceptOnly(0x5E55));        // or ServerBehaviour::WellBehaved()
//   ASSERT_TRUE(live.Connect());
//   live.peer.SendClose();                       // the test scripts the peer
//   EXPECT_TRUE(live.events.WaitClosed(1, 3000ms));
#ifndef RUDP_TESTS_SUPPORT_LIVE_SESSION_H
#define RUDP_TESTS_SUPPORT_LIVE_SESSION_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "client/session.h"
#include "support/connect_call.h"
#include "support/session_probe.h"
#include "support/test_peer.h"
#include "packet/packet.h"

namespace rudp_test {

// Bytes that differ from offset to offset and from message to message.
inline std::vector<char> Pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    uint32_t x = seed * 2654435761u + 1u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<char>((x >> 16) ^ (i >> 10));
    }
    return v;
}

// Compares two byte strings without printing megabytes: sizes and the first difference.
inline ::testing::AssertionResult SameBytes(const std::vector<char>& want, const std::vector<char>& got) {
    if (want.size() != got.size()) {
        return ::testing::AssertionFailure() << "length " << got.size() << ", wanted " << want.size();
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] != got[i]) {
            return ::testing::AssertionFailure() << "first difference at byte " << i << " of " << want.size();
        }
    }
    return ::testing::AssertionSuccess();
}

// The session's statistics, read with GetStats into a zeroed record.
inline CRudpSession::_stStats StatsOf(const CSession& s) {
    CRudpSession::_stStats st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(CRudpSession::ESUCCESS, s.GetStats(&st, sizeof(st)));
    return st;
}

// A server that accepts and confirms the library's PACK_CLOSE and does nothing else by
// itself: the test scripts the rest.
inline ServerBehaviour AcceptOnly(int32_t sessionId = 0x5E55) {
    ServerBehaviour b;
    b.autoAccept = true;
    b.sessionId = sessionId;
    b.onClose = ServerBehaviour::CloseAnswer::kCloseAck;
    return b;
}

// A well-behaved server with the short intervals of the session under test.
inline ServerBehaviour QuickServer() {
    ServerBehaviour b = ServerBehaviour::WellBehaved();
    b.resendMs = 100;
    b.ackPaceMs = 100;
    return b;
}

// Settings of the session under test, shortened where the API allows it.
struct Intervals {
    unsigned long sessionTimeout = 8;
    unsigned long sendTimeout = 8;
    unsigned long subPackTimeout = 100;
    unsigned long subPackSendTimeout = 100;
};

// Waits until pred() holds, polling every few ms; returns whether it did.
inline bool WaitTrue(const std::function<bool()>& pred, Ms timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(Ms(2));
    }
}

// The datagrams of `kind` in a log, in order.
inline std::vector<PeerPacket> OfKind(const std::vector<PeerPacket>& log, uint32_t kind) {
    std::vector<PeerPacket> out;
    for (const PeerPacket& p : log)
        if (kind == kAnyKind || p.kind == kind) out.push_back(p);
    return out;
}

// Member order matters: the peer outlives the session, so the session's closing
// exchange in its destructor still has its peer, and the recorder outlives it for the
// last EVENT_CLOSED.
class LiveSession {
public:
    explicit LiveSession(const ServerBehaviour& b, const Intervals& iv = Intervals()) {
        peer.Configure(b);
        events.Install(s);
        s.SessionTimeout(iv.sessionTimeout);
        s.SessionSendTimeOut(iv.sendTimeout);
        s.SessionSubPackTimeout(iv.subPackTimeout);
        s.SessionSubPackSendTimeout(iv.subPackSendTimeout);
    }
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Connects (the peer must accept by itself); true once the session is established.
    bool Connect() {
        const _enErrorCode rc = s.Connect("127.0.0.1", peer.Port());
        EXPECT_EQ(CRudpSession::ESUCCESS, rc);
        if (rc != CRudpSession::ESUCCESS) return false;
        establishedAt = Clock::now();
        sock = CSessionTestProbe::Channel(s).m_sock.load();
        sessionId = CSessionTestProbe::SessionId(s).load();
        EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(s));
        return CSessionTestProbe::State(s) == SESSION_ESTABLISHED;
    }

    // Seconds from establishment to t.
    double At(Clock::time_point t) const { return SecondsBetween(establishedAt, t); }

    // PACK_DATA of message msgId that the library sent, by fragment index.
    std::vector<std::vector<PeerPacket>> FragmentsOf(uint32_t msgId, size_t count) const {
        std::vector<std::vector<PeerPacket>> out(count);
        for (const PeerPacket& p : peer.Received()) {
            if (p.kind != PACK_DATA || p.msgId != msgId) continue;
            if (p.index >= 0 && static_cast<size_t>(p.index) < count) out[static_cast<size_t>(p.index)].push_back(p);
        }
        return out;
    }

    TestPeer peer;
    EventRecorder events;
    CSession s;
    int sock = -1;           // the session's own socket while established
    int32_t sessionId = -1;  // the identifier the peer assigned
    Clock::time_point establishedAt{};
};

}  // namespace rudp_test

#endif  // RUDP_TESTS_SUPPORT_LIVE_SESSION_H
