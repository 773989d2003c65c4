// The rules of one session: established, closing side, answering side.
#include "core/session_core.h"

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
    m_cc = CCongestion();
    m_reassembly = new CReassembly(now, settings.maxHeldBytes);
}

void CSessionCore::End() {
    delete m_reassembly;
    m_reassembly = nullptr;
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
    case CORE_CLOSEWAIT:
        if (pack.PackType() == PACK_CLOSEACK) {
            // The client's answering side repeats PACK_CLOSEACK until PACK_RESET code 1
            // ends it, so the server's closing side sends one. The client's closing side
            // sends nothing more once confirmed (its legacy bytes): a server's answering
            // side does not wait for it.
            if (settings.role == CORE_ROLE_SERVER) Send(PACK_RESET, 1);
            return CORE_CONFIRMED;
        }
        if (IsReset1(pack)) return CORE_CONFIRMED;
        // Anything else of the session, its data included, is answered with a reset
        // and not passed on.
        Send(PACK_RESET, 1);
        return CORE_NOTHING;
    case CORE_PEERCLOSE:
        if (IsReset1(pack)) return CORE_PEERCLOSE_OVER;
        if (pack.PackType() == PACK_CLOSE) {
            // The peer repeats its request; the repeat interval is not restarted.
            Send(PACK_CLOSEACK);
        } else {
            Send(PACK_RESET, 1);
        }
        return CORE_NOTHING;
    case CORE_IDLE:
        break;
    }
    return CORE_NOTHING;
}

CoreEvent CSessionCore::EstablishedPacket(const CPackReader& pack, uint32_t now, uint64_t nowUs) {
    // Every packet of the session is a sign of life, whatever its kind.
    m_heardTime = now;
    switch (pack.PackType()) {
    case PACK_DATA:
        m_reassembly->TakeIn(pack, now, static_cast<int32_t>(settings.subPackTimeoutMs), m_sink);
        return CORE_NOTHING;
    case PACK_ACK:
        m_sink.Count(CStatCounters::kAcksReceived, 1);
        return MarkAcked(pack, nowUs);
    case PACK_RESET:
        return pack.ResetCode() == 1 ? CORE_RESET : CORE_NOTHING;
    case PACK_CLOSE:
        Send(PACK_CLOSEACK);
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
        marked = task->MarkAck(index, m_cc) || marked;
    }
    if (karnSent != 0 && nowUs > karnSent) {
        m_rtt.Sample(nowUs - karnSent);
        m_sink.RttUpdated(m_rtt.Estimate());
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
    loss.windowCap = settings.sendWindow;
    m_task->m_backoff = settings.resendBackoff;
    m_resendDue = m_task->SendDue(
        now, settings.subPackSendTimeoutMs, loss, m_cc,
        [&](const OutPack* packs, uint32_t n) {
            m_sink.SendFragments(packs, n);
            sent += n;
        },
        budget);
    m_sink.Count(CStatCounters::kFragmentsSent, m_task->m_passNew);
    m_sink.Count(CStatCounters::kFragmentsResent, m_task->m_passResent);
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
            now = m_sink.NowAfterCall(now);
        }
        if (TickPassed(now, m_heardTime, SilentAfterMs(settings.livenessMs))) return CORE_SILENT;
        return CORE_NOTHING;
    }
    case CORE_CLOSEWAIT:
        return TickPassed(now, m_closeWaitStart, settings.closeWaitMs) ? CORE_CLOSE_WAIT_OVER : CORE_NOTHING;
    case CORE_PEERCLOSE:
        // Bounded: a peer that never ends the exchange with PACK_RESET code 1 is taken
        // as if it had, once the session time-out has passed since its PACK_CLOSE.
        if (TickPassed(now, m_peerCloseTime, settings.sessionTimeoutS * 1000u)) return CORE_PEERCLOSE_OVER;
        if (TickPassed(now, m_lastCloseAck, kCloseAckRepeatMs)) {
            Send(PACK_CLOSEACK);
            m_lastCloseAck = m_sink.NowAfterCall(now);
        }
        return CORE_NOTHING;
    case CORE_IDLE:
        break;
    }
    return CORE_NOTHING;
}

uint32_t CSessionCore::NextDueMs(uint32_t now) const {
    switch (m_phase) {
    case CORE_ESTABLISHED:
        return EstablishedWaitMs(now, m_keepAliveTime, m_heardTime, m_resendDue, settings.keepAliveMs, settings.livenessMs);
    case CORE_CLOSEWAIT:
        return UntilPassed(now, m_closeWaitStart, settings.closeWaitMs);
    case CORE_PEERCLOSE: {
        const uint32_t bound = UntilPassed(now, m_peerCloseTime, settings.sessionTimeoutS * 1000u);
        const uint32_t repeat = UntilPassed(now, m_lastCloseAck, kCloseAckRepeatMs);
        return repeat < bound ? repeat : bound;
    }
    case CORE_IDLE:
        break;
    }
    return kNoResendDue;
}

void CSessionCore::StartClose(uint32_t now) {
    if (!m_closeStarted) {
        m_closeStarted = true;
        m_closeStart = now;
    }
    Send(PACK_CLOSE);
}

void CSessionCore::BeginCloseWait(uint32_t now) {
    End();
    m_phase = CORE_CLOSEWAIT;
    m_closeWaitStart = now;
}

bool CSessionCore::CloseLimitPassed(uint32_t now) const {
    return TickPassed(now, m_closeStart, settings.sessionTimeoutS * 1000u);
}

void CSessionCore::BeginPeerClose(uint32_t now) {
    End();
    m_phase = CORE_PEERCLOSE;
    m_peerCloseTime = now;
    // The first pass sends PACK_CLOSEACK at once.
    m_lastCloseAck = now - kCloseAckRepeatMs - 1;
}
