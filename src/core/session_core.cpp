// The rules of one session: established, closing side, answering side, linger.
#include "core/session_core.h"

#include <algorithm>

namespace {

uint32_t DueIn(uint32_t now, uint32_t since, uint32_t limit) { return UntilPassed(now, since, limit); }

bool IsReset1(const CPackReader& pack) { return pack.PackType() == PACK_RESET && pack.ResetCode() == 1; }

} // namespace

uint32_t EstablishedWaitMs(uint32_t now, uint32_t keepAliveTime, uint32_t heardTime, uint32_t resendDueMs,
                           uint32_t keepAliveMs, uint32_t livenessMs) {
    uint32_t wait = DueIn(now, keepAliveTime, KeepAlivePeriodMs(keepAliveMs));
    const uint32_t liveness = DueIn(now, heardTime, SilentAfterMs(livenessMs));
    if (liveness < wait) wait = liveness;
    if (resendDueMs < wait) wait = resendDueMs;
    return wait;
}

void CSessionCore::Establish(uint32_t now) {
    End();
    m_phase = CORE_ESTABLISHED;
    m_keepAliveTime = now;
    m_heardTime = now;
    m_resendDue = kNoResendDue;
    m_rtt.Reset();
    // A peer that acknowledges every batch at once lets a flight start as small as TCP's.
    // Adaptive timers keep the window of a legacy session: its first window and floor
    // already let two sessions share a bottleneck, and a smaller one runs far slower
    // under random loss (1 MB at 10 %: seconds instead of half of one).
    m_cc = CCongestion();
    m_reassembly = new CReassembly(now, settings.maxHeldBytes);
    m_reassembly->prompt = AdaptiveTimers();
}

void CSessionCore::SeedRtt(uint64_t rttUs) {
    if (!AdaptiveTimers() || rttUs == 0 || m_rtt.Estimate().samples != 0) return;
    m_rtt.Sample(rttUs);
    m_out.Rtt(m_rtt.Estimate());
}

void CSessionCore::ResendTimerRan(uint32_t now) {
    if (AdaptiveTimers()) m_rtt.BackOff(now, settings.subPackSendTimeoutMs);
}

void CSessionCore::End() {
    delete m_reassembly;
    m_reassembly = nullptr;
    m_sendTimed = false;
    m_phase = CORE_IDLE;
}

CSendTask* CSessionCore::ReleaseTask() {
    CSendTask* task = m_task;
    // The resend due stays until the next SendDue: the driver waits by it.
    m_task = nullptr;
    return task;
}

CoreEvent CSessionCore::OnPacket(const CPackReader& pack, uint32_t now, uint64_t nowUs) {
    switch (m_phase) {
    case CORE_ESTABLISHED:
        return EstablishedPacket(pack, now, nowUs);
    case CORE_CLOSING:
        // The server's closing side counts every packet as a sign of life.
        m_heardTime = now;
        if (pack.PackType() == PACK_CLOSEACK || IsReset1(pack)) {
            // The client confirms with nothing more, as its rules give. The server ends the
            // client's answering side at once with the PACK_RESET code 1 it waits for (the
            // linger answers its repeats with the same): without it a client whose next
            // PACK_CLOSEACK finds no linger (none set, or the server stopped) waits out its
            // session time-out.
            if (settings.role == CORE_ROLE_SERVER && pack.PackType() == PACK_CLOSEACK) Send(PACK_RESET, 1);
            AfterEnd(now);
            return CORE_CONFIRMED;
        }
        // Anything else of the session, its data included, is answered with a reset
        // and not passed on.
        Send(PACK_RESET, 1);
        return CORE_NOTHING;
    case CORE_PEERCLOSE:
        if (IsReset1(pack)) {
            End();
            return CORE_PEERCLOSE_OVER;
        }
        if (pack.PackType() == PACK_CLOSE) {
            // The peer repeats its request; the repeat interval is not restarted.
            Send(PACK_CLOSEACK);
        } else {
            Send(PACK_RESET, 1);
        }
        return CORE_NOTHING;
    case CORE_LINGER:
        // Only a lost answer is repaired; every answer starts the linger time again.
        if (pack.PackType() == PACK_CLOSE) {
            Send(PACK_CLOSEACK);
            m_lingerSince = now;
        } else if (pack.PackType() == PACK_CLOSEACK) {
            // The peer's answering side waits for this to end.
            Send(PACK_RESET, 1);
            m_lingerSince = now;
        }
        return CORE_NOTHING;
    case CORE_IDLE:
        break;
    }
    return CORE_NOTHING;
}

void CSessionCore::AfterEnd(uint32_t now) {
    End();
    if (settings.role == CORE_ROLE_SERVER && settings.lingerMs > 0) {
        m_phase = CORE_LINGER;
        m_lingerSince = now;
    }
}

CoreEvent CSessionCore::EstablishedPacket(const CPackReader& pack, uint32_t now, uint64_t nowUs) {
    // Every packet of the session is a sign of life, whatever its kind.
    m_heardTime = now;
    switch (pack.PackType()) {
    case PACK_DATA:
        // The pace of the acknowledgement that lists all held; with adaptive timers a
        // prompt one of each batch comes besides (AckPacingMs).
        m_reassembly->TakeIn(pack, now, static_cast<int32_t>(settings.subPackTimeoutMs), room, m_out);
        return CORE_NOTHING;
    case PACK_ACK:
        m_out.Count(CStatCounters::kAcksReceived, 1);
        return MarkAcked(pack, nowUs);
    case PACK_RESET:
        if (pack.ResetCode() != 1) return CORE_NOTHING;
        AfterEnd(now);
        return CORE_RESET;
    case PACK_CLOSE:
        Send(PACK_CLOSEACK);
        if (settings.role == CORE_ROLE_CLIENT) {
            BeginPeerClose(now);
        } else {
            AfterEnd(now);
        }
        return CORE_PEER_CLOSED;
    case PACK_CONNECT:
    case PACK_ACCEPT:
    case PACK_KEEPALIVE:
    case PACK_CLOSEACK:
        // Keep-alives need nothing more; other kinds are not expected here.
        break;
    }
    return CORE_NOTHING;
}

CoreEvent CSessionCore::MarkAcked(const CPackReader& pack, uint64_t nowUs) {
    CSendTask* task = m_task;
    if (task == nullptr || task->m_msgId != pack.MsgId()) return CORE_NOTHING;
    const uint32_t n = pack.AckCount();
    uint64_t karnSent = 0;
    bool marked = false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t index = pack.AckEntry(i);
        // The walk stops at the first entry outside the message.
        if (index >= task->m_count) break;
        const SendSlot& slot = task->m_slots[index];
        if (slot.acked == 0) karnSent = KarnSendTime(slot, karnSent);
        marked = task->MarkAck(index, m_cc, nowUs, m_rtt.Estimate().minUs) || marked;
    }
    if (karnSent != 0 && nowUs > karnSent) {
        m_rtt.Sample(nowUs - karnSent);
        m_out.Rtt(m_rtt.Estimate());
    }
    return marked && task->Complete() ? CORE_SEND_COMPLETE : CORE_NOTHING;
}

uint32_t CSessionCore::SendDue(uint32_t now, uint64_t nowUs, SendBudget* budget) {
    m_resendDue = kNoResendDue;
    if (m_phase != CORE_ESTABLISHED || m_task == nullptr) return 0;
    uint32_t sent = 0;
    LossRule loss;
    loss.on = settings.lossDetection;
    loss.nowUs = nowUs;
    loss.rttUs = m_rtt.Estimate().srttUs;
    loss.rttVarUs = m_rtt.Estimate().rttVarUs;
    loss.minRttUs = m_rtt.Estimate().minUs;
    if (m_rtt.Estimate().samples != 0) {
        const uint64_t srtt = m_rtt.Estimate().srttUs;
        loss.rttTimerUs = srtt + std::max<uint64_t>(4ull * m_rtt.Estimate().rttVarUs, srtt / 2);
    }
    loss.windowCap = settings.sendWindow;
    // Adaptive timers back off in ResendIntervalMs, the server's legacy timer in the task.
    m_task->m_backoff = settings.resendBackoff && !AdaptiveTimers();
    m_resendDue = m_task->SendDue(
        now, ResendIntervalMs(), loss, m_cc,
        [&](const OutPack* packs, uint32_t n) {
            m_out.Fragments(packs, n);
            sent += n;
        },
        budget);
    m_out.Count(CStatCounters::kFragmentsSent, m_task->m_passNew);
    m_out.Count(CStatCounters::kFragmentsResent, m_task->m_passResent);
    if (m_task->m_passResent != m_task->m_passLossResent + m_task->m_passProbed) ResendTimerRan(now);
    return sent;
}

CoreEvent CSessionCore::OnTick(uint32_t now) {
    switch (m_phase) {
    case CORE_ESTABLISHED: {
        const uint32_t period = KeepAlivePeriodMs(settings.keepAliveMs);
        const uint32_t sinceSlot = TickElapsed(now, m_keepAliveTime);
        if (sinceSlot > period) {
            // Renewed even when nothing could be sent. The next one is due a period after
            // this one's slot, not after this wake: a late wake or a slow send procedure
            // does not push the schedule back, and slots a very late wake passed over
            // are skipped rather than caught up.
            Send(PACK_KEEPALIVE);
            m_keepAliveTime += sinceSlot / period * period;
        }
        if (TickPassed(now, m_heardTime, SilentAfterMs(settings.livenessMs))) {
            End();
            return CORE_SILENT;
        }
        if (m_sendTimed && TickPassed(now, m_sendStart, settings.sendTimeoutMs)) {
            // No caller can be asked whether to wait on: the session cannot deliver, and
            // the peer is told so.
            Abandon();
            return CORE_UNDELIVERED;
        }
        // The prompt acknowledgement of what the driver's last batch brought.
        if (m_reassembly != nullptr && m_reassembly->AckPending()) m_reassembly->FlushAck(m_out);
        return CORE_NOTHING;
    }
    case CORE_CLOSING:
        return ClosingTick(now);
    case CORE_PEERCLOSE:
        // Bounded: a peer that never ends the exchange with PACK_RESET code 1 is taken
        // as if it had, once the session time-out has passed since its PACK_CLOSE.
        if (TickPassed(now, m_peerCloseTime, settings.sessionTimeoutS * 1000u)) {
            End();
            return CORE_PEERCLOSE_OVER;
        }
        if (TickPassed(now, m_lastCloseAck, CloseAckRepeatMs())) {
            Send(PACK_CLOSEACK);
            m_lastCloseAck = now;
            m_closeRepeatMs = NextRepeatMs(m_closeRepeatMs);
        }
        return CORE_NOTHING;
    case CORE_LINGER:
        if (!TickPassed(now, m_lingerSince, settings.lingerMs)) return CORE_NOTHING;
        End();
        return CORE_LINGER_OVER;
    case CORE_IDLE:
        break;
    }
    return CORE_NOTHING;
}

CoreEvent CSessionCore::ClosingTick(uint32_t now) {
    // A client silent for the liveness limit will not confirm either (the server's rule).
    if (settings.role == CORE_ROLE_SERVER && TickPassed(now, m_heardTime, SilentAfterMs(settings.livenessMs))) {
        End();
        return CORE_CLOSE_GAVE_UP;
    }
    if (!TickPassed(now, m_closeWaitStart, CloseWaitMs())) return CORE_NOTHING;
    // A close wait passed unconfirmed: PACK_CLOSE again, unless more than the session
    // time-out has passed since the first.
    if (TickPassed(now, m_closeStart, settings.sessionTimeoutS * 1000u)) {
        End();
        return CORE_CLOSE_GAVE_UP;
    }
    Send(PACK_CLOSE);
    m_closeWaitStart = now;
    m_closeRepeatMs = NextRepeatMs(m_closeRepeatMs);
    return CORE_NOTHING;
}

uint32_t CSessionCore::CloseWaitMs() const { return AdaptiveTimers() ? m_closeRepeatMs : settings.closeWaitMs; }

uint32_t CSessionCore::CloseAckRepeatMs() const { return AdaptiveTimers() ? m_closeRepeatMs : kCloseAckRepeatMs; }

uint32_t CSessionCore::NextRepeatMs(uint32_t repeatMs) const {
    // From the resend timer as it stands (the first repeat), doubling up to the close
    // wait: the legacy closing side's one interval is the longest wait.
    const uint32_t bound = settings.closeWaitMs;
    uint64_t next = repeatMs == 0 ? ResendIntervalMs() : uint64_t(repeatMs) * 2;
    if (next == 0) next = 1;
    return next > bound ? bound : static_cast<uint32_t>(next);
}

uint32_t CSessionCore::NextDueMs(uint32_t now) const {
    switch (m_phase) {
    case CORE_ESTABLISHED: {
        // A prompt acknowledgement waits for nothing but the end of the driver's batch.
        if (m_reassembly != nullptr && m_reassembly->AckPending()) return 0;
        const uint32_t due = EstablishedWaitMs(now, m_keepAliveTime, m_heardTime, m_resendDue, settings.keepAliveMs,
                                               settings.livenessMs);
        if (!m_sendTimed) return due;
        const uint32_t send = UntilPassed(now, m_sendStart, settings.sendTimeoutMs);
        return send < due ? send : due;
    }
    case CORE_CLOSING: {
        const uint32_t wait = UntilPassed(now, m_closeWaitStart, CloseWaitMs());
        if (settings.role != CORE_ROLE_SERVER) return wait;
        const uint32_t silent = UntilPassed(now, m_heardTime, SilentAfterMs(settings.livenessMs));
        return silent < wait ? silent : wait;
    }
    case CORE_PEERCLOSE: {
        const uint32_t bound = UntilPassed(now, m_peerCloseTime, settings.sessionTimeoutS * 1000u);
        const uint32_t repeat = UntilPassed(now, m_lastCloseAck, CloseAckRepeatMs());
        return repeat < bound ? repeat : bound;
    }
    case CORE_LINGER:
        return UntilPassed(now, m_lingerSince, settings.lingerMs);
    case CORE_IDLE:
        break;
    }
    return kNoResendDue;
}

void CSessionCore::TimeSend(uint32_t now) {
    m_sendTimed = true;
    m_sendStart = now;
}

void CSessionCore::Abandon() {
    Send(PACK_RESET, 1);
    End();
}

void CSessionCore::BeginClose(uint32_t now) {
    if (!m_closeStarted) {
        m_closeStarted = true;
        m_closeStart = now;
    }
    End();
    m_phase = CORE_CLOSING;
    Send(PACK_CLOSE);
    m_closeWaitStart = now;
    m_closeRepeatMs = NextRepeatMs(0);
}

void CSessionCore::BeginPeerClose(uint32_t now) {
    End();
    m_phase = CORE_PEERCLOSE;
    m_peerCloseTime = now;
    // The first pass sends PACK_CLOSEACK at once; with adaptive timers the repeats
    // after it start from the resend timer (m_closeRepeatMs 0: due at once).
    m_lastCloseAck = now - kCloseAckRepeatMs - 1;
    m_closeRepeatMs = 0;
}
