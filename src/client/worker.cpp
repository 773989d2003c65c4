// The session worker: one thread per connected session, the only one that changes the
// session state. Other threads post requests (PostRequest) and wait on m_stateCond.
//
// Transition table. One pass of the worker first takes the requests posted since the
// last pass, then runs the step of the state it is in; the step returns the next state.
//
//   Requests, taken at the top of every pass:
//     close in IDLE, CONNECT, WAITACCEPT, or CONNECTDONE before an accept was handed on
//                          -> CLOSE, with ESTATE as the connect result: a close request
//                             wins over the connect exchange, and no PACK_CLOSE follows
//     close in ESTABLISHED -> CLOSE
//     close in any closing state: taken, nothing changes
//     stop                 -> the worker ends without another step
//
//   State                Step               Next state
//   SESSION_IDLE         IdleStep           CONNECT on a connect request (new connect start
//                                           time); IDLE otherwise
//   SESSION_CONNECT      ConnectStep        CONNECTDONE with ETIMEOUT once the limit has
//                                           passed since the connect start, or with
//                                           ECONNECTREFUSED when no request went out;
//                                           WAITACCEPT after a request
//   SESSION_WAITACCEPT   WaitAcceptStep     CONNECT after an empty accept window;
//                                           CONNECTDONE with ESUCCESS, EHANDSHAKE or
//                                           ECONNECTREFUSED (port unreachable);
//                                           WAITACCEPT when a request broke the wait
//   SESSION_CONNECTDONE  ConnectDoneStep    ESTABLISHED after ESUCCESS; after a failure
//                                           CONNECTDONE, until Connect's stop request
//   SESSION_ESTABLISHED  EstablishedStep    PEERCLOSE on the peer's PACK_CLOSE; CLOSED on
//                                           silence, a receive error or PACK_RESET code 1;
//                                           ESTABLISHED when a request broke the loop
//   SESSION_CLOSE        CloseStep          CLOSEWAIT after the core's BeginClose (PACK_CLOSE);
//                                           after a close that won over the exchange CLOSE,
//                                           until Connect's stop request
//   SESSION_CLOSEWAIT    CloseWaitStep      CLOSED after a confirmation, a receive error, or
//                                           the core's give-up (it repeats PACK_CLOSE after
//                                           each close wait until the limit has passed since
//                                           the first)
//   SESSION_PEERCLOSE    PeerCloseStep      CLOSED
//   SESSION_CLOSED       ClosedStep         EVENT_CLOSED, identifiers cleared; the worker ends
//
// The limit is m_sessionTimeout seconds. At its end the worker closes an own socket,
// stores SESSION_IDLE and clears m_workerRunning in one hold of m_stateLock.
#include "client/session.h"
#include "client/trace.h"

#include <new>

namespace {

// The session whose worker or drain thread this is, so a Close from one of its
// event procedures can tell that waiting for the worker would wait for itself.
thread_local const CSession* t_ownSession = nullptr;

// Values one worker keeps for its whole life (the connect start is its handshake's,
// the close start its core's).
struct WorkerLife {
    // A close request won over the connect exchange: there is no session to close with
    // the peer, and the worker waits for Connect's stop request.
    bool closeWonOverConnect;
    // Set by the SESSION_CLOSED step.
    bool ended;
};

} // namespace

// The worker's steps, one for each state (the table above), and what they share.
class CWorkerSteps {
public:
    static _enSessionState AwaitStop(CSession& s, _enSessionState state);
    static _enSessionState TakeRequests(CSession& s, _enSessionState state, WorkerLife& w);
    static _enSessionState IdleStep(CSession& s);
    static _enSessionState ConnectStep(CSession& s);
    static _enSessionState WaitAcceptStep(CSession& s);
    static _enSessionState ConnectDoneStep(CSession& s);
    static _enSessionState EstablishedStep(CSession& s);
    static _enSessionState CloseStep(CSession& s, WorkerLife& w);
    static _enSessionState CloseWaitStep(CSession& s);
    static _enSessionState PeerCloseStep(CSession& s);
    static _enSessionState ClosedStep(CSession& s, WorkerLife& w);
    static _enSessionState RunStep(CSession& s, _enSessionState state, WorkerLife& w);
};

// Steps that have nothing left to do but wait for Connect's stop request.
_enSessionState CWorkerSteps::AwaitStop(CSession& s, _enSessionState state) {
    CLockGuard guard(s.m_stateLock);
    s.WaitForState([&] { return s.m_stopWorker.load(); });
    return state;
}

_enSessionState CWorkerSteps::TakeRequests(CSession& s, _enSessionState state, WorkerLife& w) {
    CLockGuard guard(s.m_stateLock);
    if (!s.m_closeRequested.load()) return state;
    s.m_closeRequested = false;
    switch (state) {
    case SESSION_CONNECTDONE:
        // A failure already handed to Connect stays; an accept not yet handed on loses.
        if (s.m_connectResult.load() != CRudpSession::ESUCCESS) return state;
        [[fallthrough]];
    case SESSION_IDLE:
    case SESSION_CONNECT:
    case SESSION_WAITACCEPT:
        s.m_connectResult = CRudpSession::ESTATE;
        w.closeWonOverConnect = true;
        return SESSION_CLOSE;
    case SESSION_ESTABLISHED:
        return SESSION_CLOSE;
    case SESSION_CLOSE:
    case SESSION_CLOSEWAIT:
    case SESSION_CLOSED:
    case SESSION_PEERCLOSE:
        return state;
    }
    return state;
}

_enSessionState CWorkerSteps::IdleStep(CSession& s) {
    CLockGuard guard(s.m_stateLock);
    s.WaitForState([&] { return s.m_connectRequested.load() || s.LeaveRequested(); });
    if (s.LeaveRequested() || !s.m_connectRequested.load()) return SESSION_IDLE;
    s.m_connectRequested = false;
    // The extensions asked for are read once for the whole exchange: every request
    // carries the same offer.
    s.m_handshake.Offer(s.m_extWanted.load(), ClientExtLimits());
    s.m_handshake.Start(TickCount(), s.m_sessionTimeout.load() * 1000u);
    s.m_requestsSent = 0;
    s.m_connectRttUs = 0;
    return SESSION_CONNECT;
}

_enSessionState CWorkerSteps::ConnectStep(CSession& s) {
    CHandshake& hs = s.m_handshake;
    hs.SetLimit(s.m_sessionTimeout.load() * 1000u);
    const HandshakeEvent due = hs.OnTick(TickCount());
    if (due != HS_SEND_REQUEST) {
        s.m_connectResult = ConnectResult(due);
        return SESSION_CONNECTDONE;
    }
    if (s.SendConnect() != CRudpSession::ESUCCESS) {
        s.m_connectResult = CRudpSession::ECONNECTREFUSED;
        return SESSION_CONNECTDONE;
    }
    hs.RequestSent(TickCount());
    ++s.m_requestsSent;
    s.m_requestSentUs = MicroCount();
    return SESSION_WAITACCEPT;
}

_enSessionState CWorkerSteps::WaitAcceptStep(CSession& s) {
    const _enErrorCode rc = s.WaitAccept();
    if (rc == CRudpSession::ETIMEOUT) return SESSION_CONNECT;
    // A request broke the wait: the next pass takes it.
    if (rc == CRudpSession::ESTATE) return SESSION_WAITACCEPT;
    // A request refused by the peer's host (nothing listens) keeps its own code.
    if (rc == CRudpSession::ESUCCESS || rc == CRudpSession::ECONNECTREFUSED) {
        // Which of several requests the accept answers is unknown: no round trip then.
        if (rc == CRudpSession::ESUCCESS && s.m_requestsSent == 1) s.m_connectRttUs = MicroCount() - s.m_requestSentUs;
        s.m_connectResult = rc;
    } else {
        s.m_connectResult = CRudpSession::EHANDSHAKE;
    }
    return SESSION_CONNECTDONE;
}

_enSessionState CWorkerSteps::ConnectDoneStep(CSession& s) {
    if (s.m_connectResult.load() != CRudpSession::ESUCCESS) return AwaitStop(s, SESSION_CONNECTDONE);
    return SESSION_ESTABLISHED;
}

_enSessionState CWorkerSteps::EstablishedStep(CSession& s) {
    bool peerClosed = false;
    const _enErrorCode rc = s.RunEstablished(&peerClosed);
    if (rc != CRudpSession::ESUCCESS) {
        // Silence or an undeliverable posted message (ETIMEOUT), a posted message that
        // could not be built (EALLOCBUFFER, ENOMEMORY), a reset (ESTATE), a socket error
        // (ERECVFROM).
        s.m_endReason = rc;
        return SESSION_CLOSED;
    }
    return peerClosed ? SESSION_PEERCLOSE : SESSION_ESTABLISHED;
}

_enSessionState CWorkerSteps::CloseStep(CSession& s, WorkerLife& w) {
    // Connect returns ESTATE and stops the worker.
    if (w.closeWonOverConnect) return AwaitStop(s, SESSION_CLOSE);
    s.RefreshCoreSettings();
    s.m_core->BeginClose(TickCount());
    s.DrainCore();
    return SESSION_CLOSEWAIT;
}

_enSessionState CWorkerSteps::CloseWaitStep(CSession& s) {
    const _enErrorCode rc = s.RunCloseWait();
    if (rc == CRudpSession::ESTATE) return SESSION_CLOSEWAIT;  // stopped: the worker ends
    if (rc == CRudpSession::ERECVFROM) s.m_endReason = rc;
    return SESSION_CLOSED;
}

_enSessionState CWorkerSteps::PeerCloseStep(CSession& s) {
    const _enErrorCode rc = s.RunPeerClose();
    if (rc == CRudpSession::ESTATE) return SESSION_PEERCLOSE;  // stopped: the worker ends
    if (rc == CRudpSession::ERECVFROM) s.m_endReason = CRudpSession::ERECVFROM;
    return SESSION_CLOSED;
}

_enSessionState CWorkerSteps::ClosedStep(CSession& s, WorkerLife& w) {
    // What GetState and EndReason report from here until the next Connect.
    s.m_ended = true;
    (void)s.FireEvent(CRudpSession::EVENT_CLOSED, nullptr, 0);
    s.m_sessionId = -1;
    s.m_token = -1;
    w.ended = true;
    return SESSION_CLOSED;
}

_enSessionState CWorkerSteps::RunStep(CSession& s, _enSessionState state, WorkerLife& w) {
    switch (state) {
    case SESSION_IDLE:
        return IdleStep(s);
    case SESSION_CONNECT:
        return ConnectStep(s);
    case SESSION_WAITACCEPT:
        return WaitAcceptStep(s);
    case SESSION_CONNECTDONE:
        return ConnectDoneStep(s);
    case SESSION_ESTABLISHED:
        return EstablishedStep(s);
    case SESSION_CLOSE:
        return CloseStep(s, w);
    case SESSION_CLOSEWAIT:
        return CloseWaitStep(s);
    case SESSION_CLOSED:
        return ClosedStep(s, w);
    case SESSION_PEERCLOSE:
        return PeerCloseStep(s);
    }
    return state;
}


bool CSession::OnOwnThread() const { return t_ownSession == this; }

CSession::COwnThreadMark::COwnThreadMark(const CSession* session) { t_ownSession = session; }

CSession::COwnThreadMark::~COwnThreadMark() { t_ownSession = nullptr; }

uint32_t CSession::WorkerMain(void* arg) {
    CSession* s = static_cast<CSession*>(arg);
    COwnThreadMark mark(s);
    WorkerLife w;
    w.closeWonOverConnect = false;
    w.ended = false;
    // The core and the receive batch live as long as the worker, on its own terms; only
    // the worker (and, while it waits in EVENT_CONNECT, its drain thread) touches them.
    CSessionCore core;
    CRecvBatch* batch = new (std::nothrow) CRecvBatch;
    if (batch == nullptr) {
        // Nothing can be received: the session ends as after a hard receive error.
        w.ended = true;
    }
    s->m_core = &core;
    s->m_batch = batch;
    // A waiting SendData's own batch and wake-up, for reading the socket itself; without
    // either, the worker alone reads.
    s->m_callerBatch = new (std::nothrow) CRecvBatch;
    s->m_wakeup.Open();
    s->m_callerWakeup.Open(false);

    while (!w.ended) {
        const _enSessionState found = static_cast<_enSessionState>(s->State());
        const _enSessionState state = CWorkerSteps::TakeRequests(*s, found, w);
        if (state != found) s->StoreState(state);
        if (s->m_stopWorker.load()) break;
        const _enSessionState next = CWorkerSteps::RunStep(*s, state, w);
        if (next != state) s->StoreState(next);
    }

    s->m_core = nullptr;
    s->m_batch = nullptr;
    delete batch;
    delete s->m_callerBatch;
    s->m_callerBatch = nullptr;
    s->m_callerWakeup.Close();
    s->m_channel.CloseOwnSocket();
    s->m_wakeup.Close();
    RUDP_TRACE_LINE(s, "%p session proc closed", static_cast<void*>(s));
    const bool freeHere = s->m_freeAtEnd.load();
    // Last touch of the session: a waiting Close or StopWorker may destroy it now (its
    // destructor joins this thread before the lock goes).
    s->MarkWorkerEnded();
    if (freeHere) {
        // No facade names the session any more, so nobody waits for this worker or
        // will join its thread: the worker frees the session and lets its thread go.
        {
            CLockGuard guard(s->m_stateLock);
            s->WaitForState([&] { return s->m_calls.load() == 0; });
        }
        DetachOwnThread();
        delete s;
    }
    return 0;
}

void CSession::PostRequest(Request request) {
    {
        CLockGuard guard(m_stateLock);
        switch (request) {
        case REQUEST_CONNECT:
            m_connectRequested = true;
            break;
        case REQUEST_CLOSE:
            m_closeRequested = true;
            break;
        case REQUEST_STOP:
            m_stopWorker = true;
            break;
        }
        m_stateCond.Broadcast();
    }
    m_wakeup.Signal();
}

void CSession::MarkWorkerEnded() {
    CLockGuard guard(m_stateLock);
    m_workerRunning = false;
    StoreStateLocked(SESSION_IDLE);
}

void CSession::LeaveCall() {
    if (!m_freeAtEnd.load()) {
        // Should the worker begin to wait meanwhile, it sees the count within its slice.
        m_calls.fetch_sub(1);
        return;
    }
    CLockGuard guard(m_stateLock);
    m_calls.fetch_sub(1);
    m_stateCond.Broadcast();
}

void CSession::FreeAtWorkerEnd() {
    m_freeAtEnd = true;
    (void)Close();
}

void CSession::StopWorker() {
    PostRequest(REQUEST_STOP);
    CLockGuard guard(m_stateLock);
    WaitForState([&] { return !m_workerRunning.load(); });
}
