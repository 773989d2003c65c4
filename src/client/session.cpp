// The session record: construction, destruction, counters, settings and events.
#include "client/session.h"

#include <cstdlib>
#include <cstring>

#include "core/send_task.h"

CSession::CSession() {
    memset(m_eventProcs, 0, sizeof(m_eventProcs));
    m_sessionId = -1;
    m_token = -1;
    m_thread = kNoThread;
    SeedRandom(PerfSeed());
    m_packSerial = static_cast<uint32_t>(DrawRandom());
    m_msgSerial = static_cast<uint32_t>(DrawRandom());
    m_sessionTimeout = 30;
    m_sendTimeout = 10;
    m_sendTask = nullptr;
    m_workerRunning = false;
    m_subPackTimeout = 500;
    m_subPackSendTimeout = 500;
    m_state = SESSION_IDLE;
    m_connectResult = CRudpSession::ESUCCESS;
    m_stopWorker = false;
    m_stopDrain = false;
}

CSession::~CSession() {
    // Freed by its own worker at the worker's end, the session has nothing left to close,
    // and the worker's thread has let itself go.
    if (!m_freeAtEnd.load()) {
        Close();
        // The worker has ended (or never ran); reclaim its thread.
        ReleaseThread(m_thread);
    }
    m_thread = kNoThread;
    CSendTask* task;
    {
        CLockGuard guard(m_sendLock);
        task = m_sendTask;
        m_sendTask = nullptr;
        for (const InFlightPosted& m : m_inflight) delete m.task;
        m_inflight.clear();
        DropSpareArena();
    }
    delete task;
}

uint32_t CSession::NextPackSerial() {
    CLockGuard guard(m_counterLock);
    return m_packSerial++;
}

uint32_t CSession::NextMsgId() {
    CLockGuard guard(m_counterLock);
    return m_msgSerial++;
}

void CSession::ResetWorkerFlags() {
    // No worker runs, so the state is SESSION_IDLE; requests left from the last worker
    // (a Close during EVENT_CLOSED, say) go with it.
    CLockGuard guard(m_stateLock);
    m_connectRequested = false;
    m_closeRequested = false;
    m_stopWorker = false;
    m_accepted = false;
    m_workerRunning = true;
}

void CSession::StoreState(int state) {
    if (state == SESSION_ESTABLISHED) {
        // The send queue opens with the session, before any caller can see it established.
        {
            CLockGuard guard(m_sendLock);
            OpenSendQueueLocked();
        }
        CLockGuard guard(m_stateLock);
        StoreStateLocked(state);
        return;
    }
    {
        CLockGuard guard(m_stateLock);
        StoreStateLocked(state);
    }
    // Callers of SendData waiting for their turn, Flush and Receive look at the state
    // under their lock before each wait, so this wake-up cannot fall between their look
    // and their wait. The send queue ends with the established state, also when a close
    // request is taken before the established-session loop has begun (which would
    // otherwise close it): nothing posted waits for a session that is gone, or goes to
    // the next one.
    {
        CLockGuard guard(m_sendLock);
        CloseSendQueueLocked();
        m_sendCond.Broadcast();
    }
    CLockGuard guard(m_recvLock);
    m_recvCond.Broadcast();
}

void CSession::StoreStateLocked(int state) {
    m_state.store(state, std::memory_order_release);
    if (state == SESSION_ESTABLISHED) m_accepted = true;
    m_stateCond.Broadcast();
}

namespace {
uint32_t ClampSeconds(unsigned long seconds) {
    return static_cast<uint32_t>(seconds > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : seconds);
}
} // namespace

void CSession::SessionTimeout(unsigned long seconds) { m_sessionTimeout = ClampSeconds(seconds); }

void CSession::SessionSendTimeOut(unsigned long seconds) {
    m_sendTimeout = ClampSeconds(seconds);
    // A waiting SendData sleeps until its old limit: let it look at the new one.
    m_sendCond.Broadcast();
    m_callerWakeup.Signal();
}

// The pacing is compared as a signed difference: no more than 2^31 - 1 ms.
void CSession::SessionSubPackTimeout(unsigned long milliseconds) { m_subPackTimeout = ClampIntervalMs(milliseconds, 0); }

void CSession::SessionSubPackSendTimeout(unsigned long milliseconds) {
    // 0 already resent once a millisecond had passed, as 1 does.
    m_subPackSendTimeout = ClampIntervalMs(milliseconds, 1);
    // The established loop sleeps until the next resend by the old interval.
    m_wakeup.Signal();
}

void CSession::SessionKeepAlive(unsigned long milliseconds) {
    m_keepAliveMs = ClampIntervalMs(milliseconds, kMinKeepAliveMs);
    // The established loop sleeps until the next keep-alive or liveness limit by the old
    // values.
    m_wakeup.Signal();
}

void CSession::SessionLiveness(unsigned long milliseconds) {
    m_livenessMs = ClampIntervalMs(milliseconds, kMinLivenessMs);
    m_wakeup.Signal();
}

_enErrorCode CSession::Attach(unsigned int sock, int token) {
    CLockGuard guard(m_channel.m_socketLock);
    // The socket must not change under a Connect in progress or a running worker.
    if (m_connecting.load() || m_workerRunning.load()) return CRudpSession::ESTATE;
    m_channel.m_sock = static_cast<int>(sock);
    m_token = token;
    m_channel.m_attached = true;
    return CRudpSession::ESUCCESS;
}

_enErrorCode CSession::Dettach() {
    CLockGuard guard(m_channel.m_socketLock);
    if (m_connecting.load() || m_workerRunning.load()) return CRudpSession::ESTATE;
    m_channel.m_sock = -1;
    m_channel.m_attached = false;
    return CRudpSession::ESUCCESS;
}

_enErrorCode CSession::SetEventProc(_enEventType kind, EventProc proc, void* user) {
    int k = static_cast<int>(kind);
    if (k < 0 || k >= kEventKinds) return CRudpSession::EINVALIDEVENT;
    CLockGuard guard(m_eventLock);
    m_eventProcs[k].kind = k;
    m_eventProcs[k].proc = proc;
    m_eventProcs[k].user = user;
    return CRudpSession::ESUCCESS;
}

namespace {

// The event procedures this thread is inside, innermost first: one record per FireEvent
// call in progress, kept on that call's stack. A procedure may call into another
// session, whose procedures then nest inside it.
struct ProcedureFrame {
    const CSession* session;
    const ProcedureFrame* outer;
};
thread_local const ProcedureFrame* t_procedures = nullptr;

class CProcedureScope {
public:
    explicit CProcedureScope(const CSession* session) : m_frame{session, t_procedures} { t_procedures = &m_frame; }
    ~CProcedureScope() { t_procedures = m_frame.outer; }
    CProcedureScope(const CProcedureScope&) = delete;
    CProcedureScope& operator=(const CProcedureScope&) = delete;

private:
    ProcedureFrame m_frame;
};

} // namespace

bool CSession::InOwnProcedure() const {
    for (const ProcedureFrame* f = t_procedures; f != nullptr; f = f->outer) {
        if (f->session == this) return true;
    }
    return false;
}

int CSession::FireEvent(_enEventType kind, void* data, int len, bool* called) {
    // An application procedure never runs under a lock of the library: it may call back
    // into any session, and a lock held here would order it against the application's own.
    CheckNoLockHeld("an event procedure");
    EventEntry entry;
    {
        CLockGuard guard(m_eventLock);
        entry = m_eventProcs[kind];
    }
    if (called != nullptr) *called = entry.proc != nullptr;
    if (entry.proc == nullptr) return 0;
    CProcedureScope scope(this);
    return entry.proc(static_cast<_enEventType>(entry.kind), data, len, entry.user);
}

int CSession::FireEvent(_enEventType kind, void* data, int len) { return FireEvent(kind, data, len, nullptr); }

bool CSession::HasEventProc(_enEventType kind) {
    CLockGuard guard(m_eventLock);
    return m_eventProcs[kind].proc != nullptr;
}

void CSession::RefreshCoreSettings() {
    if (m_core == nullptr) return;
    m_core->settings.subPackSendTimeoutMs = m_subPackSendTimeout.load();
    m_core->settings.subPackTimeoutMs = m_subPackTimeout.load();
    m_core->settings.sessionTimeoutS = m_sessionTimeout.load();
    m_core->settings.lossDetection = m_lossDetection.load();
    m_core->settings.sendWindow = m_sendWindow.load();
    m_core->settings.keepAliveMs = m_keepAliveMs.load();
    m_core->settings.livenessMs = m_livenessMs.load();
    // No procedure can ask for more time for a posted message: it gets a second at least.
    const uint32_t seconds = m_sendTimeout.load();
    m_core->settings.sendTimeoutMs = (seconds == 0 ? 1u : seconds) * 1000u;
}

int CSessionPorts::ChannelEvent(_enEventType kind, void* data, int len, bool* called) {
    return m_s.FireEvent(kind, data, len, called);
}

bool CSessionPorts::HasChannelEvent(_enEventType kind) { return m_s.HasEventProc(kind); }

uint32_t CSessionPorts::ChannelSerial() { return m_s.NextPackSerial(); }

int32_t CSessionPorts::ChannelSessionId() { return m_s.m_sessionId.load(); }

void CSessionPorts::ChannelCount(CStatCounters::Counter counter, uint64_t n) {
    if (n != 0) m_s.m_stats.Add(counter, n);
}

CWakeup& CSessionPorts::ChannelWakeup() { return m_s.m_wakeup; }

void CSessionPorts::SendControl(_enPackType kind, int32_t resetCode) {
    (void)m_s.m_channel.SendControlPacket(kind, resetCode);
}

void CSessionPorts::SendControlWithBase(_enPackType kind, uint32_t base) {
    (void)m_s.m_channel.SendControlPacketWithWord(kind, base);
}

void CSessionPorts::SendAck(uint32_t msgId, uint32_t n, const uint32_t* list) { (void)m_s.m_channel.SendAck(msgId, n, list); }

void CSessionPorts::SendFragments(const OutPack* packs, uint32_t n) { m_s.m_channel.SendPacks(packs, n); }

void CSessionPorts::SendPacked(uint32_t kind, const char* datagram, int len) {
    const _enErrorCode rc = m_s.m_channel.SendBuiltPacket(datagram, len);
    if (rc == CRudpSession::ESUCCESS && kind == PACK_PACKED_ACK) ChannelCount(CStatCounters::kAcksSent, 1);
}

bool CSessionPorts::DeliverBlock(char* block, int32_t len) {
    CRudpSession::_stData rec;
    rec.data = block;
    rec.len = len;
    bool called = false;
    (void)m_s.FireEvent(CRudpSession::EVENT_DATA, &rec, sizeof(rec), &called);
    // Without a procedure the block itself goes to the receive queue, when it is on.
    return !called && m_s.QueueReceived(block, len);
}

void CSessionPorts::RttUpdated(const RttEstimate& estimate) { m_s.m_stats.SetRtt(estimate); }
