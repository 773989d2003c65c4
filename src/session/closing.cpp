// Closing: Close, the closing side's wait for confirmation, and the answering side.
#include "session/session.h"

#include <cstring>

namespace {

// Receives one datagram into buffer and reads it as a packet of the session.
// Returns -1 on a hard receive error, 0 when there is nothing of the session to act
// on (no datagram, a stranger's, no magic, another session, too short for its kind),
// 1 with *pack set otherwise.
int ReceiveOwnPacket(CSession& s, char* buffer, CPackReader* pack) {
    memset(buffer, 0, kRecvBufferSize);
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    socklen_t fromLen = sizeof(from);
    char* data = nullptr;
    int len = s.RecvPack(buffer, kRecvBufferSize, &data, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (len < 0) return -1;
    if (len == 0) return 0;
    CPackReader p(data, len);
    if (!s.m_stats.OwnPacket(p, s.m_sessionId.load())) return 0;
    *pack = p;
    return 1;
}

int32_t ResetCode(const CPackReader& pack) { return GetI32(pack.Data() + kOffResetCode); }

} // namespace

_enErrorCode CSession::Close() {
    // Waiting here on the session's own worker or drain thread would wait for
    // ourselves: the close is asked for and follows once the event procedure returns.
    // Inside EVENT_CLOSED there is nothing left to ask for.
    if (OnOwnThread()) {
        if (State() != SESSION_CLOSED) {
            StoreCloseRequest(true);
            m_closeRequested = true;
            m_wakeup.Signal();
        }
        return CRudpSession::ESUCCESS;
    }
    // Any other thread waits for the worker's end, also while the worker raises
    // EVENT_CLOSED: what the procedure uses may be freed once Close has returned.
    StoreCloseRequest(true);
    // The established loop may be waiting for a datagram: let it see the state now.
    m_wakeup.Signal();
    // Repeated while the worker runs, so a store of the worker's own (the next step of
    // the connect exchange, say) cannot hide the request. A closing step already under
    // way is left alone: replacing SESSION_CLOSEWAIT would send PACK_CLOSE again, and
    // replacing SESSION_PEERCLOSE would turn the answering side into the closing one.
    while (m_workerRunning.load()) {
        StoreCloseRequest(false);
        SleepMs(1);
    }
    return CRudpSession::ESUCCESS;
}

_enErrorCode CSession::CloseWaitProc() {
    const uint32_t start = TickCount();
    char buffer[kRecvBufferSize];
    for (;;) {
        SleepMs(10);
        if (TickElapsed(TickCount(), start) > kCloseWaitMs) return CRudpSession::ETIMEOUT;
        CPackReader pack(nullptr, 0);
        int got = ReceiveOwnPacket(*this, buffer, &pack);
        if (got < 0) return CRudpSession::ERECVFROM;
        if (got == 0) continue;
        const uint32_t type = pack.PackType();
        if (type == PACK_CLOSEACK || (type == PACK_RESET && ResetCode(pack) == 1)) {
            StoreState(SESSION_CLOSED);
            return CRudpSession::ESUCCESS;
        }
        // Anything else of the session, its data included, is answered with a reset
        // and not passed on.
        (void)SendReset(1);
    }
}

_enErrorCode CSession::PeerCloseProc() {
    // Bounded: a peer that never ends the exchange with PACK_RESET code 1 is taken
    // as if it had, once the session time-out has passed since its PACK_CLOSE.
    const uint32_t peerCloseTime = TickCount();
    uint32_t lastCloseAck = peerCloseTime - kCloseAckRepeatMs;
    char buffer[kRecvBufferSize];
    for (;;) {
        SleepMs(10);
        if (TickElapsed(TickCount(), peerCloseTime) > m_sessionTimeout.load() * 1000u) {
            StoreState(SESSION_CLOSED);
            return CRudpSession::ESUCCESS;
        }
        if (TickElapsed(TickCount(), lastCloseAck) > kCloseAckRepeatMs) {
            (void)SendCloseAck();
            lastCloseAck = TickCount();
        }
        CPackReader pack(nullptr, 0);
        int got = ReceiveOwnPacket(*this, buffer, &pack);
        if (got < 0) return CRudpSession::ERECVFROM;
        if (got == 0) continue;
        const uint32_t type = pack.PackType();
        if (type == PACK_RESET && ResetCode(pack) == 1) {
            StoreState(SESSION_CLOSED);
            return CRudpSession::ESUCCESS;
        }
        if (type == PACK_CLOSE) {
            (void)SendCloseAck();
        } else {
            (void)SendReset(1);
        }
    }
}
