// The session's queues: PostData and Flush on the send side, Receive on the receive
// side, their limits, and what an application may ask of the session (its state, why
// it ended, the texts of the results, where the trace lines go).
//
// The send queue shares SendData's line: every PostData and every SendData takes a
// ticket, and a message goes out when the turn reaches its ticket and the message
// before it has been acknowledged. SendData installs its own message; the worker
// installs posted ones at its send pass, building their fragments there.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "client/session.h"
#include "core/send_task.h"

_enErrorCode CSession::PostData(const char* data, unsigned int length) {
    if (State() != SESSION_ESTABLISHED) return CRudpSession::ESTATE;
    if (data == nullptr && length != 0) return CRudpSession::EINVALIDPARAM;
    const unsigned long limit = m_sendQueueLimit.load();
    if (length > limit) return CRudpSession::EQUEUEFULL;
    PostedMessage message;
    try {
        message.bytes.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        return CRudpSession::ENOMEMORY;
    }
    bool wake = false;
    {
        CLockGuard guard(m_sendLock);
        if (!m_queueOpen) return CRudpSession::ESTATE;
        if (m_postedBytes + length > limit) return CRudpSession::EQUEUEFULL;
        message.ticket = m_lineNext;
        message.seq = m_postSeq + 1;
        try {
            m_posted.push_back(std::move(message));
        } catch (const std::bad_alloc&) {
            return CRudpSession::ENOMEMORY;
        }
        ++m_lineNext;
        ++m_postSeq;
        m_postedBytes += length;
        m_stats.Add(CSessionStats::kSendQueueMessages);
        m_stats.Add(CSessionStats::kSendQueueBytes, length);
        // With a message on its way the worker installs the next one when that one is
        // acknowledged; else it may be waiting for a datagram. In a windowed session the
        // caller installs it while the window has room.
        wake = m_sendTask == nullptr;
    }
    if (!wake) return CRudpSession::ESUCCESS;
    // An idle line: with no procedure that must run on the worker for it (the headroom
    // of its fragments, the filter of its datagrams), the caller installs the message
    // and sends its first burst itself, and the worker sleeps on.
    if (HasEventProc(CRudpSession::EVENT_RESERVE) || HasEventProc(CRudpSession::EVENT_SENDFILTER)) {
        m_wakeup.Signal();
        return CRudpSession::ESUCCESS;
    }
    CSendTask* installed = nullptr;
    const _enErrorCode built = InstallPosted(&installed);
    if (built != CRudpSession::ESUCCESS) {
        // The message keeps the turn; the worker ends the session.
        {
            CLockGuard guard(m_sendLock);
            m_postedBuildFailed = built;
        }
        m_wakeup.Signal();
        return CRudpSession::ESUCCESS;
    }
    if (installed == nullptr) {
        // A windowed session's window is full: a completion brings the worker to it.
        CLockGuard guard(m_sendLock);
        if (!m_inflight.empty() && !m_posted.empty()) return CRudpSession::ESUCCESS;
    } else if (SendFirstBurst(installed)) {
        return CRudpSession::ESUCCESS;
    }
    m_wakeup.Signal();
    return CRudpSession::ESUCCESS;
}

_enErrorCode CSession::Flush(unsigned long milliseconds) {
    if (InOwnProcedure()) return CRudpSession::ESTATE;
    const uint32_t start = TickCount();
    CLockGuard guard(m_sendLock);
    // No session: the answer is that of the last one's end.
    if (!m_queueOpen) return m_lastEndDropped ? CRudpSession::ESTATE : CRudpSession::ESUCCESS;
    // While the session lasts a message settles only by its acknowledgement, and in the
    // order of posting: nothing is dropped before the session's end, which answers
    // every waiter itself (CloseSendQueueLocked).
    FlushWaiter waiter{m_postSeq, false, CRudpSession::ESUCCESS, m_flushWaiters};
    if (m_settledSeq >= waiter.target) return CRudpSession::ESUCCESS;
    m_flushWaiters = &waiter;
    const auto leave = [&](_enErrorCode result) {
        for (FlushWaiter** at = &m_flushWaiters; *at != nullptr; at = &(*at)->next) {
            if (*at == &waiter) {
                *at = waiter.next;
                break;
            }
        }
        return result;
    };
    for (;;) {
        if (waiter.done) return waiter.result;
        if (m_settledSeq >= waiter.target) return leave(CRudpSession::ESUCCESS);
        const uint32_t elapsed = TickElapsed(TickCount(), start);
        if (elapsed >= milliseconds) return leave(CRudpSession::ETIMEOUT);
        const unsigned long left = milliseconds - elapsed;
        m_sendCond.Wait(m_sendLock, left > kStateWaitSliceMs ? kStateWaitSliceMs : static_cast<uint32_t>(left));
    }
}

_enErrorCode CSession::InstallPosted(CSendTask** installed) {
    // A windowed session installs as many as its window takes; a legacy one, one.
    for (;;) {
        std::vector<char> bytes;
        uint64_t seq = 0;
        bool windowed = false;
        {
            CLockGuard guard(m_sendLock);
            if (m_postedBuildFailed != CRudpSession::ESUCCESS) {
                const _enErrorCode failed = m_postedBuildFailed;
                m_postedBuildFailed = CRudpSession::ESUCCESS;
                return failed;
            }
            if (!m_queueOpen || m_sendTask != nullptr) return CRudpSession::ESUCCESS;
            // Nothing goes on the wire for an empty message: it is done here at once, as
            // SendData's, and the line goes on with what follows it in the same look, so
            // that nothing behind it waits for a datagram or a timer to bring the worker
            // back. Behind messages still in flight it waits for them in their list.
            bool settled = false;
            while (!m_posted.empty() && m_posted.front().ticket == m_lineTurn && m_posted.front().bytes.empty()) {
                const uint64_t emptySeq = m_posted.front().seq;
                if (!m_inflight.empty()) {
                    try {
                        m_inflight.push_back(InFlightPosted{nullptr, emptySeq, 0});
                    } catch (const std::bad_alloc&) {
                        return CRudpSession::ENOMEMORY;
                    }
                } else {
                    m_settledSeq = emptySeq;
                    m_stats.Add(CSessionStats::kMessagesSent);
                    m_stats.Sub(CSessionStats::kSendQueueMessages);
                    settled = true;
                }
                ++m_lineTurn;
                m_posted.pop_front();
            }
            // SendData callers whose turn it may be now, and Flush.
            if (settled) m_sendCond.Broadcast();
            if (m_posted.empty() || m_posted.front().ticket != m_lineTurn) return CRudpSession::ESUCCESS;
            {
                // A windowed core takes it once the worker's established loop runs (until
                // then the agreement tells), and while its window has room; a completion
                // brings the worker back for it otherwise.
                CLockGuard core(m_coreLock);
                windowed = m_callerMaySend ? m_core->Windowed()
                                           : (m_extAgreed.load() & CRudpSession::EXT_MESSAGE_WINDOW) != 0;
                if (windowed && (!m_callerMaySend ||
                                 !m_core->WindowRoom(static_cast<uint32_t>(m_posted.front().bytes.size()))))
                    return CRudpSession::ESUCCESS;
            }
            // The turn stays with this message until it is installed: nobody else installs
            // meanwhile, and the window's room only grows.
            bytes.swap(m_posted.front().bytes);
            seq = m_posted.front().seq;
            m_posted.pop_front();
        }
        const uint32_t length = static_cast<uint32_t>(bytes.size());
        const uint32_t msgId = NextMsgId();
        const uint32_t count = FragmentCount(length);
        _enErrorCode built = CRudpSession::ENOMEMORY;
        CSendTask* task = new (std::nothrow) CSendTask(count, msgId);
        if (task != nullptr && task->IsValid()) {
            // The task keeps the one copy PostData made; its fragments are slices of it.
            task->AdoptBytes(bytes);
            built = BuildFragments(*task, task->m_bytes.data(), length);
        }

        CLockGuard guard(m_sendLock);
        if (built != CRudpSession::ESUCCESS) {
            // EVENT_RESERVE refused the headroom, or memory was short. The message cannot be
            // left out: the peer would take what follows as if nothing were missing. So the
            // turn stays with it, nothing behind it goes out, and the caller ends the session;
            // the end drops it with the rest of the queue.
            if (task != nullptr) {
                KeepSpareArena(*task);
                delete task;
            }
            return built;
        }
        ++m_lineTurn;
        if (!windowed) {
            InstallTaskLocked(task);
            m_sendPosted = true;
            m_postedSeqOut = seq;
            m_postedLength = length;
            if (installed != nullptr) *installed = task;
            // Not acknowledged within the send time-out, it ends the session (the core's
            // rule), timed from here by the next hold of the core's lock in the
            // established loop.
            CLockGuard core(m_coreLock);
            m_postedNeedsTiming = true;
            m_postedStart = TickCount();
            return CRudpSession::ESUCCESS;
        }
        TakeSerialsLocked(task);
        try {
            m_inflight.push_back(InFlightPosted{task, seq, length});
        } catch (const std::bad_alloc&) {
            delete task;
            return CRudpSession::ENOMEMORY;
        }
        bool adopted = false;
        bool loopOver = false;
        {
            // Timed from here: not acknowledged within the send time-out, it ends the session.
            CLockGuard core(m_coreLock);
            loopOver = !m_callerMaySend;
            if (!loopOver) adopted = m_core->AdoptWindowTask(task, length, true, TickCount());
        }
        // The loop ended meanwhile: the message stays in the list, which the session's end
        // drops with the rest.
        if (loopOver) return CRudpSession::ESUCCESS;
        // Room was there and only grows while the turn is held: out of memory.
        if (!adopted) return CRudpSession::ENOMEMORY;
        if (installed != nullptr) *installed = task;
    }
}

bool CSession::InFlightLocked(const CSendTask* task) const {
    for (const InFlightPosted& m : m_inflight) {
        if (m.task == task) return true;
    }
    return false;
}

void CSession::FinishPosted() {
    CLockGuard guard(m_sendLock);
    if (!m_inflight.empty()) {
        bool settled = false;
        for (;;) {
            if (m_inflight.empty()) break;
            CSendTask* task = m_inflight.front().task;
            if (task != nullptr && !task->Complete()) break;
            // A caller's first burst may still be sending from the task's buffers.
            if (task != nullptr && m_sendUsers != 0) {
                m_sendCond.Wait(m_sendLock, kStateWaitSliceMs);
                continue;
            }
            const InFlightPosted done = m_inflight.front();
            m_inflight.pop_front();
            if (task != nullptr) {
                {
                    CLockGuard core(m_coreLock);
                    m_core->ForgetTask(task);
                }
                KeepSpareArena(*task);
                delete task;
            }
            m_settledSeq = done.seq;
            m_postedBytes -= done.length;
            m_stats.Sub(CSessionStats::kSendQueueMessages);
            m_stats.Sub(CSessionStats::kSendQueueBytes, done.length);
            m_stats.Add(CSessionStats::kMessagesSent);
            settled = true;
        }
        // SendData callers waiting for their turn, and Flush.
        if (settled) m_sendCond.Broadcast();
        return;
    }
    if (!m_sendPosted || m_sendTask == nullptr || !m_sendTask->Complete()) return;
    // A caller's first burst may still be sending from the task's buffers.
    while (m_sendUsers != 0) m_sendCond.Wait(m_sendLock, kStateWaitSliceMs);
    if (!m_sendPosted || m_sendTask == nullptr || !m_sendTask->Complete()) return;
    CSendTask* task = m_sendTask;
    m_sendTask = nullptr;
    m_sendPosted = false;
    {
        CLockGuard core(m_coreLock);
        m_core->UntimeSend();
        m_core->ForgetTask(task);
        m_postedNeedsTiming = false;
    }
    KeepSpareArena(*task);
    delete task;
    m_settledSeq = m_postedSeqOut;
    m_postedBytes -= m_postedLength;
    m_stats.Sub(CSessionStats::kSendQueueMessages);
    m_stats.Sub(CSessionStats::kSendQueueBytes, m_postedLength);
    m_stats.Add(CSessionStats::kMessagesSent);
    // SendData callers waiting for their turn, and Flush.
    m_sendCond.Broadcast();
}

void CSession::OpenSendQueueLocked() {
    m_queueOpen = true;
    m_lineNext = 0;
    m_lineTurn = 0;
}

void CSession::CloseSendQueueLocked() {
    if (!m_queueOpen) return;
    m_postedBuildFailed = CRudpSession::ESUCCESS;
    // A caller's first burst may still be sending from the posted task's buffers.
    while (m_sendPosted && m_sendUsers != 0) m_sendCond.Wait(m_sendLock, kStateWaitSliceMs);
    if (m_sendPosted) {
        CSendTask* task = m_sendTask;
        m_sendTask = nullptr;
        m_sendPosted = false;
        ForgetTaskLocked(task);
        KeepSpareArena(*task);
        delete task;
    }
    // And a windowed session's messages in flight.
    while (!m_inflight.empty() && m_sendUsers != 0) m_sendCond.Wait(m_sendLock, kStateWaitSliceMs);
    for (const InFlightPosted& m : m_inflight) {
        if (m.task == nullptr) continue;
        ForgetTaskLocked(m.task);
        KeepSpareArena(*m.task);
        delete m.task;
    }
    m_inflight.clear();
    // A Flush waiting now waits for a message that was acknowledged, or for one that is
    // dropped here.
    for (FlushWaiter* w = m_flushWaiters; w != nullptr; w = w->next) {
        w->done = true;
        w->result = w->target <= m_settledSeq ? CRudpSession::ESUCCESS : CRudpSession::ESTATE;
    }
    m_flushWaiters = nullptr;
    const uint64_t dropped = m_postSeq - m_settledSeq;
    m_lastEndDropped = dropped != 0;
    if (dropped != 0) {
        m_settledSeq = m_postSeq;
        m_stats.Add(CSessionStats::kSendQueueDropped, dropped);
        m_stats.Sub(CSessionStats::kSendQueueMessages, dropped);
        m_stats.Sub(CSessionStats::kSendQueueBytes, m_postedBytes);
    }
    m_posted.clear();
    m_postedBytes = 0;
    m_queueOpen = false;
    ++m_lineEpoch;
    m_sendCond.Broadcast();
}

bool CSessionPorts::RoomForMessage() {
    if (m_s.HasEventProc(CRudpSession::EVENT_DATA)) return true;
    const unsigned long limit = m_s.m_receiveQueueLimit.load();
    if (limit == 0) return true;
    CLockGuard guard(m_s.m_recvLock);
    // Empty messages count too, so that they cannot pile up without bound.
    return m_s.m_receivedBytes < limit && m_s.m_received.size() < limit;
}

bool CSession::QueueReceived(char* block, int32_t len) {
    if (m_receiveQueueLimit.load() == 0 || len < 0) return false;
    try {
        CLockGuard guard(m_recvLock);
        m_received.emplace_back();
        // Owned by the queue from here on.
        m_received.back().bytes.reset(block);
        m_received.back().len = static_cast<size_t>(len);
        m_receivedBytes += static_cast<uint64_t>(len);
        m_stats.Add(CSessionStats::kReceiveQueueMessages);
        m_stats.Add(CSessionStats::kReceiveQueueBytes, static_cast<uint64_t>(len));
        m_recvCond.Broadcast();
    } catch (const std::bad_alloc&) {
        // Already acknowledged: lost for want of memory, as a procedure could not keep it.
        return false;
    }
    return true;
}

void CSession::ClearReceiveQueue() {
    // A new connection: a Receive with the queue off is told again.
    m_queueOffTold = false;
    CLockGuard guard(m_recvLock);
    m_stats.Sub(CSessionStats::kReceiveQueueMessages, m_received.size());
    m_stats.Sub(CSessionStats::kReceiveQueueBytes, m_receivedBytes);
    m_received.clear();
    m_receivedBytes = 0;
}

_enErrorCode CSession::Receive(char* buffer, unsigned int size, unsigned int* length, unsigned long milliseconds) {
    if (InOwnProcedure()) return CRudpSession::ESTATE;
    if (buffer == nullptr || length == nullptr) return CRudpSession::EINVALIDPARAM;
    bool queueOff = false;
    const _enErrorCode rc = ReceiveQueued(buffer, size, length, milliseconds, &queueOff);
    // ESTATE alone says too little here: the line names the call that turns the queue
    // on (once per connection, so that a polling loop does not flood the log).
    if (queueOff && !m_queueOffTold.exchange(true)) {
        char line[320];
        snprintf(line, sizeof(line),
                 "%p Receive: the receive queue is off, so no message will come: call "
                 "SessionQueueLimits(sendBytes, receiveBytes) with receiveBytes above 0%s",
                 static_cast<void*>(this),
                 HasEventProc(CRudpSession::EVENT_DATA) ? ", and remove the EVENT_DATA procedure, which takes the messages now"
                                                        : " (before Connect, so that none is missed)");
        TellMisuse(line);
    }
    return rc;
}

_enErrorCode CSession::ReceiveQueued(char* buffer, unsigned int size, unsigned int* length, unsigned long milliseconds,
                                     bool* queueOff) {
    const uint32_t start = TickCount();
    CLockGuard guard(m_recvLock);
    for (;;) {
        if (!m_received.empty()) {
            const CQueuedMessage& first = m_received.front();
            const size_t n = first.len;
            *length = static_cast<unsigned int>(n);
            if (n > size) return CRudpSession::EINVALIDPARAM;
            if (n != 0) memcpy(buffer, first.bytes.get(), n);
            m_received.pop_front();
            m_receivedBytes -= n;
            m_stats.Sub(CSessionStats::kReceiveQueueMessages);
            m_stats.Sub(CSessionStats::kReceiveQueueBytes, n);
            return CRudpSession::ESUCCESS;
        }
        // Nothing more can come. The state changes are broadcast under m_recvLock.
        if (m_receiveQueueLimit.load() == 0) {
            *queueOff = true;
            return CRudpSession::ESTATE;
        }
        if (State() != SESSION_ESTABLISHED) return CRudpSession::ESTATE;
        const uint32_t elapsed = TickElapsed(TickCount(), start);
        if (elapsed >= milliseconds) return CRudpSession::ETIMEOUT;
        const unsigned long left = milliseconds - elapsed;
        m_recvCond.Wait(m_recvLock, left > kStateWaitSliceMs ? kStateWaitSliceMs : static_cast<uint32_t>(left));
    }
}

void CSession::SessionQueueLimits(unsigned long sendBytes, unsigned long receiveBytes) {
    m_sendQueueLimit = sendBytes;
    m_receiveQueueLimit = receiveBytes;
    // A Receive waiting on a queue just turned off gives up.
    CLockGuard guard(m_recvLock);
    m_recvCond.Broadcast();
}

CRudpSession::_enState CSession::GetState() const {
    switch (static_cast<_enSessionState>(State())) {
    case SESSION_IDLE:
        return m_ended.load() ? CRudpSession::STATE_CLOSED : CRudpSession::STATE_IDLE;
    case SESSION_CONNECT:
    case SESSION_WAITACCEPT:
    case SESSION_CONNECTDONE:
        return CRudpSession::STATE_CONNECTING;
    case SESSION_ESTABLISHED:
        return CRudpSession::STATE_ESTABLISHED;
    case SESSION_CLOSE:
    case SESSION_CLOSEWAIT:
    case SESSION_PEERCLOSE:
        return CRudpSession::STATE_CLOSING;
    case SESSION_CLOSED:
        return CRudpSession::STATE_CLOSED;
    }
    return CRudpSession::STATE_IDLE;
}

void CSession::SetLogProc(LogProc proc, void* user) {
    CLockGuard guard(m_logLock);
    m_logProc = proc;
    m_logUser = user;
}

void CSession::WriteLog(const char* line) {
    LogProc proc;
    void* user;
    {
        CLockGuard guard(m_logLock);
        proc = m_logProc;
        user = m_logUser;
    }
    if (proc != nullptr) {
        CheckNoLockHeld("the log procedure");
        proc(line, user);
        return;
    }
    std::printf("%s\r\n", line);
    std::fflush(stdout);
}

void CSession::TellMisuse(const char* line) {
#if !(defined(RUDP_TRACE) && RUDP_TRACE)
    // The shipped library prints nothing: the line goes only where the application asked.
    {
        CLockGuard guard(m_logLock);
        if (m_logProc == nullptr) return;
    }
#endif
    WriteLog(line);
}

void CSession::Trace(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0) return;
    WriteLog(line);
}
