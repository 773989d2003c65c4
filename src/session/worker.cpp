// The session worker: one thread per connected session, running the state machine.
#include "session/session.h"
#include "session/trace.h"

namespace {

// The session whose worker or drain thread this is, so a Close from one of its
// event procedures can tell that waiting for the worker would wait for itself.
thread_local const CSession* t_ownSession = nullptr;

// Values one worker keeps for its whole life.
struct WorkerTimes {
    uint32_t connectStart;
    uint32_t closeStart;
    bool closeStarted;
    // The peer accepted and the worker stored that result: from then on a close request
    // means a close exchange with the peer.
    bool accepted;
};

bool LimitPassed(uint32_t start, uint32_t limitSeconds) {
    return TickElapsed(TickCount(), start) > limitSeconds * 1000u;
}

} // namespace

bool CSession::OnOwnThread() const { return t_ownSession == this; }

CSession::COwnThreadMark::COwnThreadMark(const CSession* session) { t_ownSession = session; }

CSession::COwnThreadMark::~COwnThreadMark() { t_ownSession = nullptr; }

uint32_t CSession::SessionProc(void* arg) {
    CSession* s = static_cast<CSession*>(arg);
    COwnThreadMark mark(s);
    WorkerTimes times;
    times.connectStart = TickCount();
    times.closeStart = times.connectStart;
    times.closeStarted = false;
    times.accepted = false;
    s->m_workerRunning = true;

    for (;;) {
        if (s->m_closeRequested.load()) s->TakeCloseRequest();
        // The state is read before the stop request is tested: a waiter that stops a
        // failed connect sets the request before it stores SESSION_CLOSED, so a worker
        // that sees that state also sees the request and ends without acting on it.
        const _enSessionState state = static_cast<_enSessionState>(s->State());
        if (s->m_stopWorker.load()) break;
        switch (state) {
        case SESSION_IDLE:
            SleepMs(1);
            times.connectStart = TickCount();
            break;
        case SESSION_CONNECT:
            // The steps of the connect exchange store their next state only over their own:
            // a close request stored meanwhile stays, and the connect waiter acts on it.
            if (LimitPassed(times.connectStart, s->m_sessionTimeout.load())) {
                (void)s->StoreConnectDone(SESSION_CONNECT, CRudpSession::ETIMEOUT);
            } else if (s->SendConnect() != CRudpSession::ESUCCESS) {
                (void)s->StoreConnectDone(SESSION_CONNECT, CRudpSession::ECONNECTREFUSED);
            } else {
                (void)s->StoreStateIf(SESSION_CONNECT, SESSION_WAITACCEPT);
            }
            break;
        case SESSION_WAITACCEPT: {
            _enErrorCode rc = s->WaitAccept();
            if (rc == CRudpSession::ETIMEOUT) {
                (void)s->StoreStateIf(SESSION_WAITACCEPT, SESSION_CONNECT);
            } else if (rc == CRudpSession::ESUCCESS) {
                times.accepted = s->StoreConnectDone(SESSION_WAITACCEPT, CRudpSession::ESUCCESS);
            } else {
                (void)s->StoreConnectDone(SESSION_WAITACCEPT, CRudpSession::EHANDSHAKE);
            }
            break;
        }
        case SESSION_CONNECTDONE:
            SleepMs(1);
            break;
        case SESSION_ESTABLISHED:
            if (s->EstablishedProc() != CRudpSession::ESUCCESS) s->StoreState(SESSION_CLOSED);
            break;
        case SESSION_CLOSE:
            if (!times.accepted) {
                // Asked for during the connect exchange: there is no session to close with
                // the peer. The connect waiter returns ESTATE and stops the worker.
                SleepMs(1);
                break;
            }
            if (!times.closeStarted) {
                times.closeStarted = true;
                times.closeStart = TickCount();
            }
            (void)s->SendClose();
            s->StoreStateUnlessClosed(SESSION_CLOSEWAIT);
            break;
        case SESSION_CLOSEWAIT:
            if (s->CloseWaitProc() == CRudpSession::ETIMEOUT) {
                s->StoreStateUnlessClosed(SESSION_CLOSE);
            } else {
                s->StoreState(SESSION_CLOSED);
            }
            if (LimitPassed(times.closeStart, s->m_sessionTimeout.load())) s->StoreState(SESSION_CLOSED);
            break;
        case SESSION_CLOSED:
            (void)s->FireEvent(CRudpSession::EVENT_CLOSED, nullptr, 0);
            s->m_sessionId = -1;
            s->m_token = -1;
            s->m_stopWorker = true;
            SleepMs(1);
            break;
        case SESSION_PEERCLOSE:
            (void)s->PeerCloseProc();
            s->StoreState(SESSION_CLOSED);
            break;
        }
    }

    s->CloseOwnSocket();
    s->StoreState(SESSION_IDLE);
    RUDP_TRACE_LINE("%p session proc closed", static_cast<void*>(s));
    const bool freeHere = s->m_freeAtEnd.load();
    // Last touch of the session: a waiting Close or StopWorker may destroy it now.
    s->m_workerRunning = false;
    if (freeHere) {
        // No facade names the session any more, so nobody waits for this worker or
        // will join its thread: the worker frees the session and lets its thread go.
        while (s->m_calls.load(std::memory_order_acquire) != 0) SleepMs(1);
        DetachOwnThread();
        delete s;
    }
    return 0;
}

void CSession::FreeAtWorkerEnd() {
    m_freeAtEnd = true;
    (void)Close();
}

void CSession::TakeCloseRequest() {
    CLockGuard guard(m_stateLock);
    switch (static_cast<_enSessionState>(m_state.load())) {
    case SESSION_CONNECT:
    case SESSION_WAITACCEPT:
        // During the connect exchange a close ends the exchange, as a Close from
        // another thread does: Connect returns ESTATE and no close exchange starts.
        m_connectResult = CRudpSession::ESTATE;
        m_state.store(SESSION_CONNECTDONE, std::memory_order_release);
        break;
    case SESSION_IDLE:
    case SESSION_CONNECTDONE:
        // The connect waiter decides first; the request is taken once it has.
        return;
    case SESSION_ESTABLISHED:
        m_state.store(SESSION_CLOSE, std::memory_order_release);
        break;
    case SESSION_CLOSE:
    case SESSION_CLOSEWAIT:
    case SESSION_PEERCLOSE:
    case SESSION_CLOSED:
        // Closing already; the exchange under way goes on as for any Close.
        break;
    }
    m_closeRequested = false;
}

void CSession::StopWorker() {
    m_stopWorker = true;
    while (m_workerRunning.load()) SleepMs(1);
}
