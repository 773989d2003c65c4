// Connection establishment: Connect, the connect waiter, the connect request with
// its drain thread, and the accept window.
#include "session/session.h"
#include "session/trace.h"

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
    RUDP_TRACE_LINE("%p session start connect", static_cast<void*>(this));
    CConnectingFlag connecting(m_connecting, m_socketLock);
    // Another Connect in progress, or a worker that still runs or is ending, owns the
    // session, its socket attached or not.
    if (!connecting.Held() || (m_sock.load() != -1 && !m_attached.load()) || m_workerRunning.load()) {
        RUDP_TRACE_LINE("%p session return ECONNECTED", static_cast<void*>(this));
        return CRudpSession::ECONNECTED;
    }
    if (address == nullptr) {
        RUDP_TRACE_LINE("%p session return EINVALIDPARAM", static_cast<void*>(this));
        return CRudpSession::EINVALIDPARAM;
    }
    _enErrorCode rc = SetPeerAddr(address, port);
    if (rc != CRudpSession::ESUCCESS) {
        RUDP_TRACE_LINE("%p session set peer address failed", static_cast<void*>(this));
        return rc;
    }
    // The previous worker has ended; reclaim its thread before starting the next.
    ReleaseThread(m_thread);
    m_thread = kNoThread;
    if (!m_attached.load()) {
        RUDP_TRACE_LINE("%p session init socket", static_cast<void*>(this));
        int sock = -1;
        rc = CreateSocket(&sock);
        if (rc != CRudpSession::ESUCCESS) {
            m_sock = -1;
            return rc;
        }
        m_sock = sock;
    }
    m_stats.Reset();
    ResetWorkerFlags();
    ThreadHandle handle = kNoThread;
    if (StartThread(&handle, &CSession::SessionProc, this) != 0) {
        m_thread = kNoThread;
        CloseOwnSocket();
        m_workerRunning = false;
        return CRudpSession::ECREATETHREAD;
    }
    m_thread = handle;
    RUDP_TRACE_LINE("%p session call create new session", static_cast<void*>(this));
    rc = CreateNewSession();
    if (rc != CRudpSession::ESUCCESS) {
        StopWorker();
        ReleaseThread(m_thread);
        m_thread = kNoThread;
        CloseOwnSocket();
        RUDP_TRACE_LINE("%p session call createnewsession failed", static_cast<void*>(this));
        return rc;
    }
    RUDP_TRACE_LINE("%p session connect success", static_cast<void*>(this));
    return CRudpSession::ESUCCESS;
}

_enErrorCode CSession::CreateNewSession() {
    {
        CLockGuard guard(m_stateLock);
        if (m_state.load() != SESSION_IDLE) return CRudpSession::ESTATE;
        m_state.store(SESSION_CONNECT, std::memory_order_release);
    }
    uint32_t traceMark = TickCount();
    _enErrorCode result = CRudpSession::ESUCCESS;
    for (;;) {
        if (TakeConnectResult(&result)) break;
        const int state = State();
        if (TickElapsed(TickCount(), traceMark) > kWaiterTraceMs) {
            RUDP_TRACE_LINE("%p createnewsession locked %d", static_cast<void*>(this), state);
            traceMark = TickCount();
        }
        if (!IsThreadAlive(m_thread, 0)) return CRudpSession::ESTATE;
        if (state == SESSION_CLOSE || state == SESSION_IDLE) {
            RUDP_TRACE_LINE("%p createnewsession while session closed", static_cast<void*>(this));
            return CRudpSession::ESTATE;
        }
        SleepMs(1);
    }
    RUDP_TRACE_LINE("%p createnewsession ready to return", static_cast<void*>(this));
    return result;
}

bool CSession::TakeConnectResult(_enErrorCode* result) {
    CLockGuard guard(m_stateLock);
    if (m_state.load(std::memory_order_relaxed) != SESSION_CONNECTDONE) return false;
    *result = static_cast<_enErrorCode>(m_connectResult.load());
    if (*result == CRudpSession::ESUCCESS) {
        m_state.store(SESSION_ESTABLISHED, std::memory_order_release);
    } else {
        // The stop request goes first, so the worker never acts on this SESSION_CLOSED
        // and a failed connect raises no EVENT_CLOSED.
        m_stopWorker = true;
        m_state.store(SESSION_CLOSED, std::memory_order_release);
    }
    return true;
}

_enErrorCode CSession::SendConnect() {
    char* bufferStart = nullptr;
    char* packetStart = nullptr;
    _enErrorCode rc = AllocPackBuffer(kSmallPackBuffer, &bufferStart, &packetStart);
    if (rc != CRudpSession::ESUCCESS) return rc;
    CRudpPackBuilder builder(packetStart, kSmallPackBuffer);
    SeedRandom(PerfSeed());
    if (m_token.load() == -1) m_token = DrawRandom();
    builder.serial = NextPackSerial();
    builder.token = m_token.load();
    int len = builder.BuildConnect();

    m_stopDrain = false;
    ThreadHandle drain = kNoThread;
    (void)StartThread(&drain, &CSession::DrainProc, this);
    int32_t tokenCopy = builder.token;
    int refused = FireEvent(CRudpSession::EVENT_CONNECT, &tokenCopy, sizeof(tokenCopy));
    m_stopDrain = true;
    while (m_drainRunning.load()) SleepMs(10);
    // A drain thread that had not begun yet finds the stop request and ends at once.
    ReleaseThread(drain);

    if (refused != 0) {
        FreePackBuffer(bufferStart);
        return CRudpSession::ECONNECTREFUSED;
    }
    rc = SendPack(bufferStart, builder.GetBuffer(), len);
    FreePackBuffer(bufferStart);
    return rc;
}

uint32_t CSession::DrainProc(void* arg) {
    CSession* s = static_cast<CSession*>(arg);
    COwnThreadMark mark(s);
    s->m_drainRunning = true;
    char buffer[kRecvBufferSize];
    while (!s->m_stopDrain.load() && s->State() == SESSION_CONNECT) {
        SleepMs(1);
        memset(buffer, 0, sizeof(buffer));
        sockaddr_in from;
        memset(&from, 0, sizeof(from));
        socklen_t fromLen = sizeof(from);
        char* data = nullptr;
        // Whatever comes is passed through the receive filter and then dropped.
        if (s->RecvPack(buffer, sizeof(buffer), &data, reinterpret_cast<sockaddr*>(&from), &fromLen) < 0) break;
    }
    s->m_drainRunning = false;
    return 0;
}

_enErrorCode CSession::WaitAccept() {
    const uint32_t start = TickCount();
    char buffer[kRecvBufferSize];
    for (;;) {
        SleepMs(100);
        if (TickElapsed(TickCount(), start) > kAcceptWindowMs) return CRudpSession::ETIMEOUT;
        if (State() == SESSION_CLOSE) return CRudpSession::ESTATE;
        memset(buffer, 0, sizeof(buffer));
        sockaddr_in from;
        memset(&from, 0, sizeof(from));
        socklen_t fromLen = sizeof(from);
        char* data = nullptr;
        int len = RecvPack(buffer, sizeof(buffer), &data, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (len < 0) return CRudpSession::ERECVFROM;
        if (len == 0) continue;
        CPackReader pack(data, len);
        // The session has no identifier yet, so none is compared here.
        if (!m_stats.WellFormed(pack)) continue;
        if (pack.PackType() == PACK_RESET) return CRudpSession::EREJECTED;
        if (pack.PackType() == PACK_ACCEPT) {
            if (GetI32(pack.Data() + kOffToken) != m_token.load()) return CRudpSession::EINVALIDPARAM;
            m_sessionId = pack.SessionId();
            return CRudpSession::ESUCCESS;
        }
    }
}
