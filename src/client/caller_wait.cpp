// A waiting SendData reads the session's socket itself: the acknowledgement of its
// message wakes the caller straight from the socket, not the worker, which would then
// have to wake the caller. The worker sleeps on in its wait set, which no longer holds
// the socket; whatever the caller takes off the socket that is not an acknowledgement
// goes to the worker, which takes it in (deliveries, acknowledgements of the peer's
// data, every procedure) on its own thread. One reader of the socket at a time: the
// caller takes it only from a worker asleep with nothing left of its batch, and puts it
// back before it returns; the worker, leaving its loop, waits until it has.
#include <cstring>
#include <new>
#include <vector>

#include "client/session.h"
#include "core/send_task.h"

namespace {

// Longest single wait on the socket, so that a caller reading for a long time looks at
// the registered procedures now and then.
constexpr uint32_t kLentWaitSliceMs = 100;

// What the caller's calls of the core left, emptied after the lock is given back; its
// storage is kept for the thread's next acknowledgement.
thread_local COutbox t_lentOut;

}  // namespace

bool CSession::LendSocketLocked() {
    // A windowed session's sends stay on the worker (see SendFirstBurst).
    if (!m_callerMaySend || m_core->Windowed() || !m_workerParked || m_socketLent || m_socketWanted || m_lendBroken ||
        m_callerBatch == nullptr || m_callerWakeup.Fd() < 0)
        return false;
    if (!m_channel.LendSocket()) return false;
    m_socketLent = true;
    return true;
}

void CSession::ReturnSocket() {
    CLockGuard core(m_coreLock);
    // Should the socket not go back into the set (the system refused), the worker is
    // woken and waits with its poll for the rest of the loop: it must never sleep
    // without the socket.
    const bool back = m_channel.ReturnSocket();
    m_socketLent = false;
    m_lentCond.Broadcast();
    if (!back) {
        m_lendBroken = true;
        m_wakeup.Signal();
    }
}

bool CSession::CallerTakeAck(const CPackReader& pack) {
    bool complete = false;
    {
        CLockGuard guard(m_sendLock);
        CLockGuard core(m_coreLock);
        CSessionCore& c = *m_core;
        const uint32_t now = TickCount();
        c.AdoptTask(m_sendTask);
        complete = c.OnPacket(pack, now, MicroCount()) == CORE_SEND_COMPLETE;
        // What the acknowledgement lets go (room in the window, a fragment shown lost)
        // leaves from here, as the worker's send pass would send it.
        if (!complete) (void)c.SendDue(now, MicroCount());
        c.ReleaseTask();
        t_lentOut.Swap(c.Out());
        // The acknowledgement may bring a deadline forward (a fragment shown lost): the
        // sleeping worker is told by its timer, as after a caller's first burst.
        const uint32_t due = c.NextDueMs(now);
        if (m_workerWaiting && static_cast<int32_t>(m_workerWakeAt - (now + due)) > 0) {
            m_wakeup.WakeWithin(due);
            m_workerWakeAt = now + due;
        }
    }
    // The fragments, and the counts. The task is this caller's, removed by it only
    // after this.
    DrainOutbox(t_lentOut, m_ports);
    return complete;
}

bool CSession::LendSocketForAcknowledgement() {
    if (HasEventProc(CRudpSession::EVENT_RECVFILTER) || HasEventProc(CRudpSession::EVENT_SENDFILTER)) return false;
    CLockGuard core(m_coreLock);
    return LendSocketLocked();
}

CSession::CallerRead CSession::ReadForAcknowledgement(CSendTask* task, uint32_t limitMs, bool lent) {
    if (!lent && !LendSocketForAcknowledgement()) return READ_STOPPED;
    CRecvBatch& batch = *m_callerBatch;
    const uint32_t start = TickCount();
    CallerRead outcome = READ_STOPPED;
    // Bounded by the time: every pass waits on the socket up to the limit left.
    for (;;) {
        {
            CLockGuard guard(m_sendLock);
            if (task->Complete()) {
                outcome = READ_COMPLETE;
                break;
            }
        }
        const uint32_t elapsed = TickElapsed(TickCount(), start);
        if (elapsed >= limitMs) {
            outcome = READ_LIMIT;
            break;
        }
        {
            CLockGuard core(m_coreLock);
            if (m_socketWanted || !m_callerMaySend) break;
        }
        // A filter registered since: the worker runs it on what comes from now on.
        if (HasEventProc(CRudpSession::EVENT_RECVFILTER) || HasEventProc(CRudpSession::EVENT_SENDFILTER)) break;
        const uint32_t left = limitMs - elapsed;
        const int ready = m_channel.WaitLent(m_callerWakeup, static_cast<int>(left < kLentWaitSliceMs ? left : kLentWaitSliceMs));
        if (ready < 0) {
            CLockGuard core(m_coreLock);
            m_lentFailed = true;
            break;
        }
        // Woken: the worker wants the socket back, or the send time-out was changed; the
        // caller looks at both before it reads on.
        if (ready == 2) {
            outcome = READ_LIMIT;
            break;
        }
        if (ready != 1) continue;

        // One receive of all that waits, every datagram of it taken or handed over, so
        // that nothing is left in the caller's batch when the socket goes back.
        batch.drained = false;
        bool handed = false;
        bool failed = false;
        for (unsigned i = 0; i <= CRecvBatch::kSize; ++i) {
            CPackReader pack(nullptr, 0);
            const int got = m_channel.Receive(batch, RECV_OWN, &pack, kRecvNoWait, false);
            if (got == RECV_ERROR) {
                failed = true;
                break;
            }
            if (got == RECV_PACKET) {
                if (pack.PackType() == PACK_ACK) {
                    (void)CallerTakeAck(pack);
                } else {
                    CLockGuard core(m_coreLock);
                    try {
                        m_handed.emplace_back(pack.Data(), pack.Data() + pack.Length());
                        handed = true;
                    } catch (const std::bad_alloc&) {
                        // Dropped as a datagram lost on the way; the peer sends it again.
                    }
                }
            }
            if (got == RECV_NONE || !batch.Pending()) break;
        }
        if (handed) m_wakeup.Signal();
        if (failed) {
            CLockGuard core(m_coreLock);
            m_lentFailed = true;
            break;
        }
        // The peer sends more than acknowledgements: the worker reads the rest itself, so
        // that what waits for it is one batch at most, and a peer (or a flood from its
        // address) that outpaces the worker meets the socket's own bound, not a queue here.
        if (handed) {
            CLockGuard guard(m_sendLock);
            if (task->Complete()) outcome = READ_COMPLETE;
            break;
        }
    }
    ReturnSocket();
    return outcome;
}

CSession::TakeInResult CSession::TakeHanded(_enErrorCode& result, bool& peerClosed) {
    std::vector<std::vector<char>> handed;
    {
        CLockGuard core(m_coreLock);
        if (m_handed.empty()) return TAKEIN_MORE;
        handed.swap(m_handed);
    }
    // After PACK_RESET code 1 or PACK_CLOSE the rest is dropped, as the loop leaves.
    for (const std::vector<char>& bytes : handed) {
        const TakeInResult taken = TakeInPacket(CPackReader(bytes.data(), static_cast<int>(bytes.size())), result, peerClosed);
        if (taken != TAKEIN_MORE) return taken;
    }
    return TAKEIN_MORE;
}

void CSession::ReclaimSocketLocked() {
    m_workerParked = false;
    while (m_socketLent) {
        m_socketWanted = true;
        m_callerWakeup.Signal();
        m_lentCond.Wait(m_coreLock, kLentWaitSliceMs);
    }
    m_socketWanted = false;
    m_channel.CloseWaitSet();
}
