// Closing: Close, the closing side's wait for confirmation, and the answering side.
#include "session/session.h"

#include <cstring>

namespace {

// Milliseconds from now until more than limit will have passed since start; 0 once it has.
uint32_t UntilPassed(uint32_t now, uint32_t start, uint32_t limit) {
    const uint32_t elapsed = TickElapsed(now, start);
    return elapsed > limit ? 0 : limit - elapsed + 1;
}

} // namespace

// Waits for a datagram up to waitMs and reads it as a packet of the session. Returns -1
// on a hard receive error, 0 when there is nothing of the session to act on (no
// datagram in time, a wake-up, a stranger's, no magic, another session, too short for
// its kind), 1 with *pack set otherwise.
int CSession::ReceiveOwnPacket(uint32_t waitMs, char* buffer, CPackReader* pack) {
    const int ready = m_channel.WaitForDatagram(waitMs > INT32_MAX ? INT32_MAX : static_cast<int>(waitMs));
    if (ready < 0) return -1;
    if (ready != 1) return 0;
    memset(buffer, 0, kRecvBufferSize);
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    socklen_t fromLen = sizeof(from);
    char* data = nullptr;
    int len = m_channel.RecvPack(buffer, kRecvBufferSize, &data, reinterpret_cast<sockaddr*>(&from), &fromLen, true);
    if (len < 0) return -1;
    if (len == 0) return 0;
    CPackReader p(data, len);
    if (!m_stats.OwnPacket(p, m_sessionId.load())) return 0;
    *pack = p;
    return 1;
}

_enErrorCode CSession::Close() {
    // Waiting here on the session's own worker or drain thread would wait for
    // ourselves: the close is asked for and follows once the event procedure returns.
    // Inside EVENT_CLOSED the request finds nothing left to do.
    if (OnOwnThread()) {
        PostRequest(REQUEST_CLOSE);
        return CRudpSession::ESUCCESS;
    }
    {
        CLockGuard guard(m_stateLock);
        if (!m_workerRunning.load()) return CRudpSession::ESUCCESS;
    }
    // Any other thread waits for the worker's end, also while the worker raises
    // EVENT_CLOSED: what the procedure uses may be freed once Close has returned.
    PostRequest(REQUEST_CLOSE);
    CLockGuard guard(m_stateLock);
    WaitForState([&] { return !m_workerRunning.load(); });
    return CRudpSession::ESUCCESS;
}

_enErrorCode CSession::CloseWaitProc() {
    const uint32_t start = TickCount();
    char buffer[kRecvBufferSize];
    for (;;) {
        const uint32_t wait = UntilPassed(TickCount(), start, kCloseWaitMs);
        if (wait == 0) return CRudpSession::ETIMEOUT;
        CPackReader pack(nullptr, 0);
        int got = ReceiveOwnPacket(wait, buffer, &pack);
        if (got < 0) return CRudpSession::ERECVFROM;
        if (got == 0) continue;
        const uint32_t type = pack.PackType();
        if (type == PACK_CLOSEACK || (type == PACK_RESET && pack.ResetCode() == 1)) return CRudpSession::ESUCCESS;
        // Anything else of the session, its data included, is answered with a reset
        // and not passed on.
        (void)m_channel.SendReset(1);
    }
}

_enErrorCode CSession::PeerCloseProc() {
    // Bounded: a peer that never ends the exchange with PACK_RESET code 1 is taken
    // as if it had, once the session time-out has passed since its PACK_CLOSE.
    const uint32_t peerCloseTime = TickCount();
    uint32_t lastCloseAck = peerCloseTime - kCloseAckRepeatMs - 1;
    char buffer[kRecvBufferSize];
    for (;;) {
        const uint32_t bound = UntilPassed(TickCount(), peerCloseTime, m_sessionTimeout.load() * 1000u);
        if (bound == 0) return CRudpSession::ESUCCESS;
        if (UntilPassed(TickCount(), lastCloseAck, kCloseAckRepeatMs) == 0) {
            (void)m_channel.SendCloseAck();
            lastCloseAck = TickCount();
        }
        const uint32_t repeat = UntilPassed(TickCount(), lastCloseAck, kCloseAckRepeatMs);
        CPackReader pack(nullptr, 0);
        int got = ReceiveOwnPacket(repeat < bound ? repeat : bound, buffer, &pack);
        if (got < 0) return CRudpSession::ERECVFROM;
        if (got == 0) continue;
        const uint32_t type = pack.PackType();
        if (type == PACK_RESET && pack.ResetCode() == 1) return CRudpSession::ESUCCESS;
        if (type == PACK_CLOSE) {
            (void)m_channel.SendCloseAck();
        } else {
            (void)m_channel.SendReset(1);
        }
    }
}
