// Closing: Close, and the worker's drivers of the session core for the closing side's
// wait for confirmation and for the answering side.
#include "client/session.h"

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

_enErrorCode CSession::CloseExchange(CoreEvent done) {
    CSessionCore& core = *m_core;
    for (;;) {
        RefreshCoreSettings();
        if (core.OnTick(TickCount()) == done) return done == CORE_CLOSE_WAIT_OVER ? CRudpSession::ETIMEOUT : CRudpSession::ESUCCESS;
        const uint32_t wait = core.NextDueMs(TickCount());
        CPackReader pack(nullptr, 0);
        const int got = m_channel.Receive(*m_batch, RECV_OWN, &pack, wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait));
        if (got == RECV_ERROR) return CRudpSession::ERECVFROM;
        if (got != RECV_PACKET) continue;
        const CoreEvent event = core.OnPacket(pack, TickCount(), MicroCount());
        if (event == CORE_CONFIRMED || event == CORE_PEERCLOSE_OVER) return CRudpSession::ESUCCESS;
    }
}

_enErrorCode CSession::RunCloseWait() {
    m_core->BeginCloseWait(TickCount());
    const _enErrorCode rc = CloseExchange(CORE_CLOSE_WAIT_OVER);
    m_core->End();
    return rc;
}

_enErrorCode CSession::RunPeerClose() {
    m_core->BeginPeerClose(TickCount());
    const _enErrorCode rc = CloseExchange(CORE_PEERCLOSE_OVER);
    m_core->End();
    return rc;
}
