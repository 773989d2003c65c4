// Closing: Close, and the worker's drivers of the session core for the closing side
// (its PACK_CLOSE repeated after each close wait until a confirmation or the give-up)
// and for the answering side: the rules are the core's, the loop waits for datagrams and
// deadlines.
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

_enErrorCode CSession::CloseExchange(CorePhase phase) {
    CSessionCore& core = *m_core;
    for (;;) {
        RefreshCoreSettings();
        const CoreEvent ticked = core.OnTick(TickCount());
        DrainCore();
        if (core.Phase() != phase) return ticked == CORE_CLOSE_GAVE_UP ? CRudpSession::ETIMEOUT : CRudpSession::ESUCCESS;
        const uint32_t wait = core.NextDueMs(TickCount());
        CPackReader pack(nullptr, 0);
        const int got = m_channel.Receive(*m_batch, RECV_OWN, &pack, wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait));
        if (got == RECV_ERROR) return CRudpSession::ERECVFROM;
        // A stop request ends the worker without another step.
        if (got == RECV_WOKEN && m_stopWorker.load()) return CRudpSession::ESTATE;
        if (got != RECV_PACKET) continue;
        (void)core.OnPacket(pack, TickCount(), MicroCount());
        DrainCore();
        if (core.Phase() != phase) return CRudpSession::ESUCCESS;
    }
}

_enErrorCode CSession::RunCloseWait() {
    const _enErrorCode rc = CloseExchange(CORE_CLOSING);
    if (rc != CRudpSession::ESTATE) m_core->End();
    return rc;
}

_enErrorCode CSession::RunPeerClose() {
    // The core entered the answering side at the peer's PACK_CLOSE.
    if (m_core->Phase() != CORE_PEERCLOSE) m_core->BeginPeerClose(TickCount());
    const _enErrorCode rc = CloseExchange(CORE_PEERCLOSE);
    if (rc != CRudpSession::ESTATE) m_core->End();
    return rc;
}
