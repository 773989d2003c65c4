// The established-session loop: the worker's driver of the session core while the
// session is established. The core keeps the rules (keep-alive, liveness, sending and
// resending, reassembly, acknowledgements); the loop waits for datagrams and deadlines.
#include "client/session.h"
#include "packet/packed.h"

namespace {
// The bytes of a message as its fragments carry them.
uint32_t TaskBytes(const CSendTask& task) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < task.m_count; ++i) n += static_cast<uint32_t>(task.m_slots[i].packetLen - kDataHeaderLen);
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

bool IsAck(const CPackReader& pack) { return pack.PackType() == PACK_ACK || pack.PackType() == PACK_PACKED_ACK; }
bool IsData(const CPackReader& pack) { return pack.PackType() == PACK_DATA || pack.PackType() == PACK_PACKED_DATA; }

// Datagrams taken in by one pass at most, so a long burst still lets the pass look at
// the state and the timers; the next pass goes on at once with what is left.
constexpr int kRecvPerPass = 256;

} // namespace

void CSession::OfferTaskLocked(CSendTask* task) {
    if (!m_core->Windowed()) {
        m_core->AdoptTask(task);
        return;
    }
    if (task == nullptr || task->Complete() || m_core->WindowAdopted() != 0) return;
    (void)m_core->AdoptWindowTask(task, TaskBytes(*task), false, TickCount());
}

void CSession::WithdrawTaskLocked() {
    if (!m_core->Windowed()) {
        m_core->ReleaseTask();
        return;
    }
    // A completed message is its owner's already (SendData, FinishPosted).
    while (m_core->TakeCompleted() != nullptr) {
    }
}

void CSession::ForgetTaskLocked(const CSendTask* task) {
    // Only an established loop's core holds a message across calls, and the worker's
    // core is there for a caller only then (m_callerMaySend, under m_coreLock); after it
    // the core has given its messages back already.
    CLockGuard core(m_coreLock);
    if (m_callerMaySend) m_core->ForgetTask(task);
}

CSession::TakeInResult CSession::TakeInPacket(const CPackReader& pack, _enErrorCode& result, bool& peerClosed) {
    CoreEvent event = CORE_NOTHING;
    if (IsAck(pack)) {
        // SendData reads the marks under m_sendLock; marking runs no procedure.
        bool complete = false;
        {
            CLockGuard guard(m_sendLock);
            CLockGuard core(m_coreLock);
            m_workerWaiting = false;
            OfferTaskLocked(m_sendTask);
            event = m_core->OnPacket(pack, TickCount(), MicroCount());
            WithdrawTaskLocked();
            TakeCoreOutLocked();
            complete = event == CORE_SEND_COMPLETE;
        }
        DrainWorkerOut();
        // The waiting SendData is woken once, when its message is complete; after the
        // lock is given back, so it does not block on it at once. A posted message is
        // the worker's own to remove.
        if (complete) {
            FinishPosted();
            m_sendCond.Broadcast();
        }
        return TAKEIN_MORE;
    }
    const bool room = !IsData(pack) || m_ports.RoomForMessage();
    {
        CLockGuard core(m_coreLock);
        m_workerWaiting = false;
        if (IsData(pack)) m_core->room = room;
        event = m_core->OnPacket(pack, TickCount(), MicroCount());
        TakeCoreOutLocked();
    }
    // The acknowledgements, then the message to EVENT_DATA or the receive queue.
    DrainWorkerOut();
    switch (event) {
    case CORE_RESET:
        result = CRudpSession::ESTATE;
        return TAKEIN_STATE;
    case CORE_PEER_CLOSED:
        peerClosed = true;
        return TAKEIN_STATE;
    case CORE_NOTHING:
    case CORE_SEND_COMPLETE:
    case CORE_SILENT:
    case CORE_UNDELIVERED:
    case CORE_CONFIRMED:
    case CORE_CLOSE_GAVE_UP:
    case CORE_PEERCLOSE_OVER:
    case CORE_LINGER_OVER:
        break;
    }
    return TAKEIN_MORE;
}

void CSession::TimePostedLocked() {
    if (!m_postedNeedsTiming) return;
    m_core->TimeSend(m_postedStart);
    m_postedNeedsTiming = false;
}

uint32_t CSession::SendPass(uint32_t now) {
    // The worker has the message for the pass: SendData, should it end meanwhile, waits
    // for the pass before it takes the task back, so no lock is held while the send
    // filter runs. The look at the task and the core's call are one hold, so that a
    // caller's burst in between cannot have its resend deadline forgotten.
    CSendTask* task = nullptr;
    uint32_t sent = 0;
    {
        CLockGuard guard(m_sendLock);
        if (m_sendTask != nullptr && !m_sendTask->Complete()) task = m_sendTask;
        // A windowed session's posted messages in flight, which the core holds.
        const bool window = !m_inflight.empty();
        if (task != nullptr || window) ++m_sendUsers;
        CLockGuard core(m_coreLock);
        if (task == nullptr && !window) {
            TimePostedLocked();
            (void)m_core->SendDue(now, 0);  // nothing to send, no resend due
            TakeCoreOutLocked();
            return 0;
        }
        OfferTaskLocked(task);
        TimePostedLocked();
        sent = m_core->SendDue(now, MicroCount());
        WithdrawTaskLocked();
        TakeCoreOutLocked();
    }
    // The fragments lie in the task's buffers: sent (through the send filter) while the
    // pass still has it.
    DrainWorkerOut();
    {
        CLockGuard guard(m_sendLock);
        --m_sendUsers;
    }
    m_sendCond.Broadcast();
    return sent;
}

namespace {
// What a caller's first burst left, emptied on the calling thread after the core's lock
// is given back; its storage is kept for the thread's next burst.
thread_local COutbox t_callerOut;
// The thread is emptying t_callerOut: a procedure it runs meanwhile (a send filter
// registered since the look below) leaves a message of its own to the worker.
thread_local bool t_inCallerBurst = false;

struct CBurstMark {
    CBurstMark() { t_inCallerBurst = true; }
    ~CBurstMark() { t_inCallerBurst = false; }
};
}  // namespace

bool CSession::SendFirstBurst(CSendTask* task) {
    if (t_inCallerBurst || HasEventProc(CRudpSession::EVENT_SENDFILTER)) return false;
    {
        CLockGuard guard(m_sendLock);
        // Nothing to send (an empty message), or gone already: nothing for the worker.
        if ((m_sendTask != task && !InFlightLocked(task)) || task->Complete()) return true;
        ++m_sendUsers;
    }
    bool sent = false;
    {
        CLockGuard core(m_coreLock);
        // A windowed session writes the window base into every sending's header, also
        // of fragments another thread may be handing to the socket that moment: only
        // the worker sends for it.
        if (m_callerMaySend && !m_core->Windowed()) {
            CSessionCore& c = *m_core;
            const uint32_t now = TickCount();
            OfferTaskLocked(task);
            TimePostedLocked();
            (void)c.SendDue(now, MicroCount());
            WithdrawTaskLocked();
            t_callerOut.Swap(c.Out());
            // The worker sleeps to a deadline taken before this message: the timer wakes
            // it for the resend only when that comes first. An awake worker takes its
            // next deadline under this lock, and so sees the resend by itself.
            const uint32_t due = c.NextDueMs(now);
            if (m_workerWaiting && static_cast<int32_t>(m_workerWakeAt - (now + due)) > 0) {
                m_wakeup.WakeWithin(due);
                m_workerWakeAt = now + due;
            }
            sent = true;
        }
    }
    {
        CBurstMark mark;
        DrainOutbox(t_callerOut, m_ports);
    }
    {
        CLockGuard guard(m_sendLock);
        --m_sendUsers;
    }
    m_sendCond.Broadcast();
    return sent;
}

_enErrorCode CSession::RunEstablished(bool* peerClosed) {
    CSessionCore& core = *m_core;
    {
        CLockGuard guard(m_coreLock);
        RefreshCoreSettings();
        // What the connect exchange agreed, for this session only (flags 0: legacy).
        ApplyAgreed(core.settings, m_handshake.Agreed());
        core.Establish(TickCount());
        // With adaptive timers agreed, the connect exchange's round trip times the first resends.
        core.SeedRtt(m_connectRttUs);
        m_workerWaiting = false;
        m_callerMaySend = true;
        m_lentFailed = false;
        m_lendBroken = false;
        // Without the set the worker waits with its poll, and no caller reads.
        (void)m_channel.OpenWaitSet();
    }
    _enErrorCode result = CRudpSession::ESUCCESS;
    CRecvBatch& batch = *m_batch;
    *peerClosed = false;

    // Each pass sleeps in the receive until the nearest deadline or a datagram or a
    // wake-up (the timer of a caller's burst among them); a wait that comes back at once
    // finds its deadline due in the next pass.
    for (;;) {
        uint32_t now = TickCount();
        CoreEvent ticked = CORE_NOTHING;
        {
            CLockGuard guard(m_coreLock);
            m_workerWaiting = false;
            RefreshCoreSettings();
            // Silence, or a posted message not acknowledged within the send time-out (the
            // core told the peer). A close or stop request taken this pass wins over the
            // send time-out: the message is dropped with the session anyway.
            if (LeaveRequested()) core.UntimeSend();
            ticked = core.OnTick(now);
            TakeCoreOutLocked();
        }
        DrainWorkerOut();
        if (ticked == CORE_SILENT || ticked == CORE_UNDELIVERED) {
            result = CRudpSession::ETIMEOUT;
            break;
        }
        // A keep-alive may have run the send filter meanwhile.
        now = TickCount();
        if (result != CRudpSession::ESUCCESS || *peerClosed || LeaveRequested()) break;

        // The next posted message goes out once nothing else is on its way.
        const _enErrorCode installed = InstallPosted();
        if (installed != CRudpSession::ESUCCESS) {
            // Its fragments could not be built, and it cannot be skipped: the session
            // cannot deliver, and the peer is told so.
            {
                CLockGuard guard(m_coreLock);
                core.Abandon();
                TakeCoreOutLocked();
            }
            DrainWorkerOut();
            result = installed;
            break;
        }
        SendPass(now);

        uint32_t wait = 0;
        bool parked = false;
        {
            CLockGuard guard(m_coreLock);
            wait = core.NextDueMs(now);
            m_workerWaiting = true;
            m_workerWakeAt = now + wait;
            // Asleep in the wait set with nothing left of the batch: a waiting SendData
            // may take the socket out of the set meanwhile (caller_wait.cpp).
            parked = m_channel.HasWaitSet() && !batch.Pending();
            m_workerParked = parked;
        }
        const int waitMs = wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
        CPackReader pack(nullptr, 0);
        int got = RECV_NONE;
        if (parked) {
            const int ready = m_channel.WaitInSet(waitMs);
            bool lent = false;
            bool lentFailed = false;
            {
                CLockGuard guard(m_coreLock);
                m_workerParked = false;
                lent = m_socketLent;
                lentFailed = m_lentFailed;
                if (m_lendBroken && !lent) {
                    m_channel.CloseWaitSet();
                    m_lendBroken = false;
                }
            }
            // What a caller took off the socket for the worker comes before what waits.
            const TakeInResult handed = TakeHanded(result, *peerClosed);
            if (handed != TAKEIN_MORE) continue;
            if (ready < 0 || lentFailed) {
                result = CRudpSession::ERECVFROM;
                break;
            }
            // The socket readable, but lent since: the caller reads it.
            if (ready != 1 || lent) continue;
            batch.drained = false;
            got = m_channel.Receive(batch, RECV_OWN, &pack);
        } else {
            got = m_channel.Receive(batch, RECV_OWN, &pack, waitMs);
        }
        if (got == RECV_ERROR) {
            result = CRudpSession::ERECVFROM;
            break;
        }
        if (got == RECV_NONE || got == RECV_WOKEN) continue;

        // Everything waiting is taken in before the loop sleeps again. After PACK_RESET
        // code 1 or PACK_CLOSE the next pass leaves after its timers.
        TakeInResult taken = TAKEIN_MORE;
        for (int i = 0; i < kRecvPerPass && taken == TAKEIN_MORE; ++i) {
            if (i != 0) got = m_channel.Receive(batch, RECV_OWN, &pack);
            if (got == RECV_ERROR) {
                result = CRudpSession::ERECVFROM;
                taken = TAKEIN_ERROR;
            } else if (got == RECV_NONE) {
                taken = TAKEIN_NOTHING;
            } else if (got == RECV_PACKET) {
                taken = TakeInPacket(pack, result, *peerClosed);
            }
        }
        if (taken == TAKEIN_ERROR) break;
    }
    {
        // No caller calls the core from here on. A message half received is dropped with
        // the loop; after the peer's PACK_CLOSE the core goes on as the answering side.
        CLockGuard guard(m_coreLock);
        m_callerMaySend = false;
        m_workerWaiting = false;
        m_postedNeedsTiming = false;
        ReclaimSocketLocked();
    }
    // What a caller handed over before it gave the socket back, as if the loop had
    // taken it in its last pass.
    if (result == CRudpSession::ESUCCESS && !*peerClosed) (void)TakeHanded(result, *peerClosed);
    {
        CLockGuard guard(m_coreLock);
        m_handed.clear();
        if (core.Phase() == CORE_ESTABLISHED) core.End();
        // The messages the core held are their owners' again (the send queue's end
        // drops them); nothing is sent from them any more.
        core.GiveBackWindow();
        while (core.TakeUnfinished() != nullptr) {
        }
        while (core.TakeCompleted() != nullptr) {
        }
        TakeCoreOutLocked();
    }
    DrainWorkerOut();
    {
        // What was posted and not acknowledged is dropped with the session, and a
        // connection's spare buffers do not outlive it.
        CLockGuard guard(m_sendLock);
        CloseSendQueueLocked();
        DropSpareArena();
    }
    return result;
}
