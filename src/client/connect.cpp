// Connection establishment: Connect, the connect waiter, the connect request with
// its drain thread, and the accept window.
#include "client/session.h"
#include "client/trace.h"

#include <cstring>

namespace {

constexpr uint32_t kWaiterTraceMs = 20000;

// Holds the session's "connect in progress" flag for one Connect call. It is taken
// under the socket lock, so an Attach or Dettach either ends before it or sees it.
class CConnectingFlag {
public:
    CConnectingFlag(std::atomic<bool>& flag, CMutex& socketLock) : m_flag(flag), m_held(Take(flag, socketLock)) {}
    ~CConnectingFlag() {
        if (m_held) m_flag = false;
    }
    bool Held() const { return m_held; }

private:
    static bool Take(std::atomic<bool>& flag, CMutex& socketLock) {
        CLockGuard guard(socketLock);
        return !flag.exchange(true);
    }
    std::atomic<bool>& m_flag;
    bool m_held;
};

} // namespace

_enErrorCode CSession::Connect(const char* address, unsigned short port) {
    RUDP_TRACE_LINE(this, "%p session start connect", static_cast<void*>(this));
    CConnectingFlag connecting(m_connecting, m_channel.m_socketLock);
    // Another Connect in progress, or a worker that still runs or is ending, owns the
    // session, its socket attached or not.
    if (!connecting.Held() || (m_channel.m_sock.load() != -1 && !m_channel.m_attached.load()) || m_workerRunning.load()) {
        RUDP_TRACE_LINE(this, "%p session return ECONNECTED", static_cast<void*>(this));
        return CRudpSession::ECONNECTED;
    }
    if (address == nullptr) {
        RUDP_TRACE_LINE(this, "%p session return EINVALIDPARAM", static_cast<void*>(this));
        return CRudpSession::EINVALIDPARAM;
    }
    _enErrorCode rc = m_channel.SetPeerAddr(address, port);
    if (rc != CRudpSession::ESUCCESS) {
        RUDP_TRACE_LINE(this, "%p session set peer address failed", static_cast<void*>(this));
        return rc;
    }
    // The previous worker has ended; reclaim its thread before starting the next.
    ReleaseThread(m_thread);
    m_thread = kNoThread;
    if (!m_channel.m_attached.load()) {
        RUDP_TRACE_LINE(this, "%p session init socket", static_cast<void*>(this));
        int sock = -1;
        rc = m_channel.CreateSocket(&sock);
        if (rc != CRudpSession::ESUCCESS) {
            m_channel.m_sock = -1;
            return rc;
        }
        m_channel.m_sock = sock;
    } else {
        m_channel.LearnSocketFamily();
    }
    // The last session's received messages, end reason and counters go, and with them
    // what Flush reported of its end.
    ClearReceiveQueue();
    {
        CLockGuard guard(m_sendLock);
        m_lastEndDropped = false;
    }
    m_stats.Reset();
    // Nothing is agreed for this connection until its accept.
    m_extAgreed = 0;
    m_endReason = CRudpSession::ESUCCESS;
    m_ended = false;
    ResetWorkerFlags();
    ThreadHandle handle = kNoThread;
    if (StartThread(&handle, &CSession::WorkerMain, this) != 0) {
        m_thread = kNoThread;
        m_channel.CloseOwnSocket();
        MarkWorkerEnded();
        return CRudpSession::ECREATETHREAD;
    }
    m_thread = handle;
    RUDP_TRACE_LINE(this, "%p session call create new session", static_cast<void*>(this));
    rc = CreateNewSession();
    if (rc != CRudpSession::ESUCCESS) {
        StopWorker();
        ReleaseThread(m_thread);
        m_thread = kNoThread;
        m_channel.CloseOwnSocket();
        RUDP_TRACE_LINE(this, "%p session call createnewsession failed", static_cast<void*>(this));
        return rc;
    }
    RUDP_TRACE_LINE(this, "%p session connect success", static_cast<void*>(this));
    return CRudpSession::ESUCCESS;
}

_enErrorCode CSession::CreateNewSession() {
    _enErrorCode result = CRudpSession::ESUCCESS;
    {
        CLockGuard guard(m_stateLock);
        if (m_state.load() != SESSION_IDLE) return CRudpSession::ESTATE;
        m_connectRequested = true;
        m_stateCond.Broadcast();
        uint32_t traceMark = TickCount();
        // Every state change, and the worker's end, is broadcast on m_stateCond.
        for (;;) {
            if (ConnectOutcome(&result)) break;
            if (!m_workerRunning.load()) return CRudpSession::ESTATE;
            const uint32_t waited = TickElapsed(TickCount(), traceMark);
            if (waited > kWaiterTraceMs) {
#if defined(RUDP_TRACE) && RUDP_TRACE
                // The line may go to the application's log procedure: never under a lock.
                const int state = State();
                m_stateLock.Unlock();
                RUDP_TRACE_LINE(this, "%p createnewsession locked %d", static_cast<void*>(this), state);
                m_stateLock.Lock();
#endif
                traceMark = TickCount();
                continue;
            }
            m_stateCond.Wait(m_stateLock, kWaiterTraceMs - waited + 1);
        }
    }
    if (result == CRudpSession::ESTATE) {
        RUDP_TRACE_LINE(this, "%p createnewsession while session closed", static_cast<void*>(this));
    } else {
        RUDP_TRACE_LINE(this, "%p createnewsession ready to return", static_cast<void*>(this));
    }
    return result;
}

bool CSession::ConnectOutcome(_enErrorCode* result) const {
    if (m_accepted) {
        *result = CRudpSession::ESUCCESS;
        return true;
    }
    switch (static_cast<_enSessionState>(m_state.load(std::memory_order_relaxed))) {
    case SESSION_CONNECTDONE:
        // An accept is handed on by the move to SESSION_ESTABLISHED.
        if (m_connectResult.load() == CRudpSession::ESUCCESS) return false;
        break;
    case SESSION_CLOSE:
        // Without an accept, only a close request that won over the exchange leads here.
        break;
    case SESSION_IDLE:
    case SESSION_CONNECT:
    case SESSION_WAITACCEPT:
    case SESSION_ESTABLISHED:
    case SESSION_CLOSEWAIT:
    case SESSION_CLOSED:
    case SESSION_PEERCLOSE:
        return false;
    }
    *result = static_cast<_enErrorCode>(m_connectResult.load());
    return true;
}

_enErrorCode CSession::SendConnect() {
    char* bufferStart = nullptr;
    char* packetStart = nullptr;
    _enErrorCode rc = m_channel.AllocPackBuffer(kSmallPackBuffer, &bufferStart, &packetStart);
    if (rc != CRudpSession::ESUCCESS) return rc;
    CRudpPackBuilder builder(packetStart, kSmallPackBuffer);
    SeedRandom(PerfSeed());
    if (m_token.load() == -1) m_token = DrawRandom();
    builder.serial = NextPackSerial();
    const int len = m_handshake.BuildRequest(builder, m_token.load());

    // The drain thread takes in what arrives while the connect procedure runs; with no
    // procedure registered there is nothing to wait for and no thread is started.
    const bool drain = HasEventProc(CRudpSession::EVENT_CONNECT);
    ThreadHandle drainThread = kNoThread;
    if (drain) {
        m_stopDrain = false;
        (void)StartThread(&drainThread, &CSession::DrainMain, this);
    }
    int32_t tokenCopy = m_handshake.Token();
    int refused = FireEvent(CRudpSession::EVENT_CONNECT, &tokenCopy, sizeof(tokenCopy));
    if (drain) {
        m_stopDrain = true;
        m_wakeup.Signal();
        // A drain thread that had not begun yet finds the stop request and ends at once.
        ReleaseThread(drainThread);
    }

    if (refused != 0) {
        CDatagramChannel::FreePackBuffer(bufferStart);
        return CRudpSession::ECONNECTREFUSED;
    }
    // A refusal learnt before this request answers none of it.
    m_channel.ClearPeerRefused();
    rc = m_channel.SendPack(bufferStart, builder.GetBuffer(), len);
    CDatagramChannel::FreePackBuffer(bufferStart);
    return rc;
}

uint32_t CSession::DrainMain(void* arg) {
    CSession* s = static_cast<CSession*>(arg);
    COwnThreadMark mark(s);
    // Until the connect procedure has returned, or a close or stop request makes the
    // connect exchange end after it. The worker waits in the procedure meanwhile, so
    // its receive batch is the drain's.
    while (!s->m_stopDrain.load() && !s->LeaveRequested() && s->State() == SESSION_CONNECT) {
        CPackReader pack(nullptr, 0);
        // Whatever comes is passed through the receive filter and then dropped.
        if (s->m_channel.Receive(*s->m_batch, RECV_ANY, &pack, static_cast<int>(kAcceptWindowMs)) == RECV_ERROR) break;
    }
    return 0;
}

_enErrorCode CSession::WaitAccept() {
    for (;;) {
        const uint32_t now = TickCount();
        if (m_handshake.OnTick(now) == HS_WINDOW_OVER) return CRudpSession::ETIMEOUT;
        if (LeaveRequested()) return CRudpSession::ESTATE;
        const uint32_t wait = m_handshake.NextDueMs(now);
        CPackReader pack(nullptr, 0);
        // The session has no identifier yet, so none is compared here.
        const int got = m_channel.Receive(*m_batch, RECV_WELLFORMED, &pack, static_cast<int>(wait));
        if (got == RECV_ERROR) return CRudpSession::ERECVFROM;
        // The peer's host said that nothing listens at its port (own socket only).
        if (m_channel.TakePeerRefused()) return CRudpSession::ECONNECTREFUSED;
        if (got != RECV_PACKET) continue;
        const HandshakeEvent event = m_handshake.OnPacket(pack);
        if (event == HS_RESET) return CRudpSession::EREJECTED;
        // An accept of another exchange, or one that takes up more than was offered
        // (the peer would run what this end cannot): both end it (EHANDSHAKE).
        if (event == HS_WRONG_TOKEN || event == HS_FAULTY_ANSWER) return CRudpSession::EINVALIDPARAM;
        if (event == HS_ACCEPTED) {
            m_sessionId = m_handshake.SessionId();
            m_extAgreed = m_handshake.Agreed().flags;
            return CRudpSession::ESUCCESS;
        }
    }
}
