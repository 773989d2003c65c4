// SendData: cuts one message into PACK_DATA fragments, hands them to the worker as
// the session's send task and waits until the peer has acknowledged all of them.
#include <new>

#include "session/session.h"
#include "transfer/send_task.h"

namespace {

// Longest single sleep of a waiting SendData.
constexpr uint32_t kSendWaitSliceMs = 100;

bool QueryLocked(CMutex& lock, const CSendTask& task, uint32_t* count, uint32_t* acked) {
    CLockGuard guard(lock);
    return task.QueryAcked(count, acked);
}

}  // namespace

_enErrorCode CSession::SendData(char* data, unsigned int length) {
    // From inside one of the session's own procedures the call could never end: on the
    // worker nothing would send or acknowledge meanwhile, on the thread in SendData the
    // outer call holds the session's turn, and the send filter runs under m_sendLock.
    if (InOwnProcedure()) return CRudpSession::ESTATE;
    if (State() != SESSION_ESTABLISHED) return CRudpSession::ESTATE;
    if (data == nullptr && length != 0) return CRudpSession::EINVALIDPARAM;

    const uint32_t msgId = NextMsgId();
    const uint32_t count = FragmentCount(length);
    CSendTask* task = new (std::nothrow) CSendTask(count, msgId);
    if (task == nullptr) return CRudpSession::ENOMEMORY;
    if (!task->IsValid()) {
        delete task;
        return CRudpSession::ENOMEMORY;
    }

    const uint32_t fragment = static_cast<uint32_t>(kMaxFragment);
    for (uint32_t i = 0; i < count; ++i) {
        char* bufferStart = nullptr;
        char* packetStart = nullptr;
        if (AllocPackBuffer(kLargePackBuffer, &bufferStart, &packetStart) != CRudpSession::ESUCCESS) {
            delete task;
            return CRudpSession::EALLOCBUFFER;
        }
        const uint32_t len = i + 1 < count ? fragment : length - fragment * (count - 1);
        CRudpPackBuilder builder(packetStart, kLargePackBuffer);
        builder.serial = 0;  // given when the task is installed
        builder.sessionId = m_sessionId.load();
        const int packetLen = builder.BuildData(msgId, static_cast<int32_t>(i), static_cast<int32_t>(count), len,
                                                data + static_cast<size_t>(i) * fragment);
        task->SetSlot(i, packetLen, bufferStart, builder.GetBuffer());
    }

    // One message of the session at a time: the look that finds the slot free and
    // the install are one hold of the lock; a removed task wakes the waiters. The
    // fragments take their serials as one block at the install, so each message on the
    // wire carries serials above those of every message before it, whichever waiting
    // caller comes first: the peer takes a new message in only when its serial is newer.
    {
        CLockGuard guard(m_sendLock);
        while (m_sendTask != nullptr) m_sendCond.Wait(m_sendLock, kSendWaitSliceMs);
        task->SetSerials(NextPackSerials(count));
        m_sendTask = task;
    }
    // The worker may be waiting for a datagram: its next pass sends the fragments.
    m_wakeup.Signal();

    uint32_t total = 0;
    uint32_t acked = 0;
    uint32_t retries = 0;
    uint32_t start = TickCount();
    _enErrorCode result = CRudpSession::ESUCCESS;
    for (;;) {
        const uint32_t limit = m_sendTimeout.load() * 1000u;
        const uint32_t elapsed = TickElapsed(TickCount(), start);
        if (elapsed > limit) {
            // The full walk, not the running count: it also sees marks made by hand.
            if (QueryLocked(m_sendLock, *task, &total, &acked)) break;
            CRudpSession::_stSendTimeout rec;
            rec.totalCount = total;
            rec.ackedCount = acked;
            rec.retryCount = retries;
            rec.goOn = 0;
            (void)FireEvent(CRudpSession::EVENT_SENDTIMEOUT, &rec, sizeof(rec));
            if (rec.goOn == 0) {
                result = CRudpSession::ETIMEOUT;
                break;
            }
            ++retries;
            start = TickCount();
            continue;
        }
        // Sleeps until the worker has the message acknowledged (it wakes us once, then)
        // or the send time-out is due; a changed time-out wakes us too.
        CLockGuard guard(m_sendLock);
        if (task->Complete()) break;
        m_sendCond.Wait(m_sendLock, limit - elapsed + 1);
        if (task->Complete()) break;
    }

    {
        CLockGuard guard(m_sendLock);
        m_sendTask = nullptr;
        delete task;
        m_sendCond.Broadcast();
    }
    if (result == CRudpSession::ESUCCESS) m_stats.Add(CSessionStats::kMessagesSent);
    return result;
}
