// The rules of one session: established, closing side, answering side, linger.
#include "core/session_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/frame_container.h"
#include "packet/extension.h"
#include "packet/packed.h"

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
    // Adaptive timers keep the window of a legacy session: its first window and floor
    // already let two sessions share a bottleneck, and a smaller one runs far slower
    // under random loss (1 MB at 10 %: seconds instead of half of one).
    m_cc = CCongestion();
    // A new connection: what the last one held is its owner's business.
    m_completed.clear();
    m_completedTaken = 0;
    m_unfinished.clear();
    m_unfinishedTaken = 0;
    if ((settings.extensions & EXT_MESSAGE_WINDOW) != 0) {
        m_recvWindow = new CMessageWindow(settings.windowMessages, settings.windowBytes, settings.maxHeldBytes);
        m_adoptedAny = false;
        m_windowCost = 0;
    } else {
        m_reassembly = new CReassembly(now, settings.maxHeldBytes);
        m_reassembly->prompt = AdaptiveTimers();
    }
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
    DropWindow();
    m_sendTimed = false;
    m_phase = CORE_IDLE;
}

void CSessionCore::DropWindow() {
    delete m_recvWindow;
    m_recvWindow = nullptr;
    GiveBackWindow();
}

void CSessionCore::GiveBackWindow() {
    // What is on its way goes back to its owner, oldest first.
    for (const WindowEntry& e : m_window) {
        if (e.done) continue;
        try {
            m_unfinished.push_back(e.task);
        } catch (const std::bad_alloc&) {
            // Reserved at adoption: not reached.
        }
    }
    m_window.clear();
    m_windowCost = 0;
}

// ---------------------------------------------------------------- the message window

namespace {

// What the peer's window counts a message at: its bytes and the bookkeeping of each fragment.
uint64_t WindowCost(uint32_t length) {
    return static_cast<uint64_t>(length) + static_cast<uint64_t>(FragmentCount(length)) * kHeldFragmentOverhead;
}

}  // namespace

bool CSessionCore::WindowRoom(uint32_t length) const {
    if (!Windowed() || m_phase != CORE_ESTABLISHED) return false;
    if (m_window.empty()) return true;
    const uint32_t messages = m_recvWindow->Messages();
    if (m_nextMsgId - m_window.front().msgId >= messages) return false;
    const uint64_t behind = m_windowCost - m_window.front().cost;
    return behind + WindowCost(length) <= settings.windowBytes;
}

bool CSessionCore::AdoptWindowTask(CSendTask* task, uint32_t length, bool timed, uint32_t now) {
    if (task == nullptr || task->m_count == 0 || !WindowRoom(length)) return false;
    if (m_adoptedAny && task->m_msgId != m_nextMsgId) {
        // The identifiers of the window follow each other.
        task->m_msgId = m_nextMsgId;
        for (uint32_t i = 0; i < task->m_count; ++i) PutU32(task->m_slots[i].packetStart + kOffMsgId, task->m_msgId);
    }
    // Room for its way back, so that giving it back never needs memory.
    try {
        m_window.push_back(WindowEntry{task, task->m_msgId, WindowCost(length), false, timed, now});
        m_unfinished.reserve(m_unfinished.size() + m_window.size());
        m_completed.reserve(m_completed.size() + m_window.size());
    } catch (const std::bad_alloc&) {
        if (!m_window.empty() && m_window.back().task == task) m_window.pop_back();
        return false;
    }
    m_adoptedAny = true;
    m_nextMsgId = task->m_msgId + 1;
    m_windowCost += m_window.back().cost;
    return true;
}

void CSessionCore::Complete(WindowEntry& e) {
    e.done = true;
    e.timed = false;
    m_completed.push_back(e.task);  // reserved at adoption
    // The base moves past what is acknowledged whole.
    while (!m_window.empty() && m_window.front().done) {
        m_windowCost -= m_window.front().cost;
        m_window.pop_front();
    }
}

void CSessionCore::ForgetTask(const CSendTask* task) {
    if (task == nullptr) return;
    for (WindowEntry& e : m_window) {
        if (e.task != task || e.done) continue;
        e.done = true;
        e.timed = false;
        while (!m_window.empty() && m_window.front().done) {
            m_windowCost -= m_window.front().cost;
            m_window.pop_front();
        }
        break;
    }
    m_completed.erase(std::remove(m_completed.begin() + static_cast<std::ptrdiff_t>(m_completedTaken), m_completed.end(), task),
                      m_completed.end());
    m_unfinished.erase(std::remove(m_unfinished.begin() + static_cast<std::ptrdiff_t>(m_unfinishedTaken), m_unfinished.end(), task),
                       m_unfinished.end());
}

namespace {

// The next of a list handed out in order; once all are taken the list starts empty again.
CSendTask* TakeNext(std::vector<CSendTask*>& list, size_t& taken) {
    if (taken == list.size()) {
        list.clear();
        taken = 0;
        return nullptr;
    }
    return list[taken++];
}

}  // namespace

CSendTask* CSessionCore::TakeCompleted() { return TakeNext(m_completed, m_completedTaken); }

CSendTask* CSessionCore::TakeUnfinished() { return TakeNext(m_unfinished, m_unfinishedTaken); }

void CSessionCore::WindowCount(_enWindowTake outcome) {
    switch (outcome) {
    case WINDOW_AHEAD:
        m_out.Count(CStatCounters::kDroppedAhead, 1);
        break;
    case WINDOW_STALE:
        m_out.Count(CStatCounters::kDroppedLate, 1);
        break;
    case WINDOW_MALFORMED:
        m_out.Count(CStatCounters::kDroppedMalformed, 1);
        break;
    case WINDOW_TAKEN:
    case WINDOW_REPEAT:
    case WINDOW_OLD:
    case WINDOW_NO_ROOM:
    case WINDOW_OUTCOMES:
        break;
    }
}

void CSessionCore::WindowFlush() {
    if (m_recvWindow == nullptr) return;
    // Each message's acknowledgement within one datagram: a list longer than a PACK_ACK
    // holds goes in pieces.
    const bool packing = (settings.extensions & EXT_PACKING) != 0;
    m_heldAcks.clear();
    m_heldAckWords.clear();
    m_recvWindow->TakeAcks([&](uint32_t msgId, uint32_t n, const uint32_t* list) {
        // With packing, one that fits a packed datagram waits for the others of the call.
        if (packing && n <= kMaxPackedAckIndices) {
            try {
                m_heldAcks.push_back(HeldAck{msgId, static_cast<uint32_t>(m_heldAckWords.size()), n});
                m_heldAckWords.insert(m_heldAckWords.end(), list, list + n);
                return;
            } catch (const std::bad_alloc&) {
                if (!m_heldAcks.empty() && m_heldAcks.back().first == m_heldAckWords.size()) m_heldAcks.pop_back();
            }
        }
        uint32_t from = 0;
        do {
            const uint32_t piece = std::min(n - from, kMaxAckEntries);
            m_out.Ack(msgId, piece, list + from);
            from += piece;
        } while (from < n);
    });
    if (packing) PackHeldAcks();
    // In order, after their acknowledgements.
    WindowDelivery d;
    while (m_recvWindow->TakeReady(&d)) {
        m_out.Count(CStatCounters::kMessagesDelivered, 1);
        m_out.Deliver(d.data, d.len);
    }
}

void CSessionCore::PackHeldAcks() {
    // In the order they were taken, as many as fit each datagram; one alone goes as the
    // plain PACK_ACK it is.
    size_t at = 0;
    while (at < m_heldAcks.size()) {
        CPackedBuilder b(m_packBuffer, kMaxPackedLen, PACK_PACKED_ACK);
        memset(m_packBuffer, 0, sizeof(m_packBuffer));
        size_t end = at;
        for (; end < m_heldAcks.size(); ++end) {
            const HeldAck& h = m_heldAcks[end];
            if (!b.AddAck(h.msgId, h.n, m_heldAckWords.data() + h.first)) break;
        }
        if (end - at < 2) {
            if (end == at) end = at + 1;
            const HeldAck& h = m_heldAcks[at];
            m_out.Ack(h.msgId, h.n, m_heldAckWords.data() + h.first);
        } else {
            m_out.Packed(PACK_PACKED_ACK, m_packBuffer, b.Finish(0, 0, 0));
        }
        at = end;
    }
    m_heldAcks.clear();
    m_heldAckWords.clear();
}

void CSessionCore::EndBatch() {
    if (m_phase == CORE_ESTABLISHED) WindowFlush();
}

bool CSessionCore::WindowMarkAcked(uint32_t msgId, uint32_t n, const char* words, uint64_t nowUs) {
    if (m_window.empty()) return false;
    const uint32_t at = msgId - m_window.front().msgId;
    if (at >= m_window.size()) return false;
    WindowEntry& e = m_window[at];
    if (e.done) return false;
    CSendTask* task = e.task;
    bool sampled = false;
    const bool marked = MarkEntries(*task, n, words, nowUs, &sampled);
    if (sampled) {
        // A sample shows the path alive: the timers of the other messages on their way,
        // backed off while theirs went unanswered, start again from the interval.
        for (WindowEntry& other : m_window) other.task->m_backoffDoublings = 0;
    }
    if (!marked || !task->Complete()) return false;
    Complete(e);
    return true;
}

CoreEvent CSessionCore::WindowPacket(const CPackReader& pack, uint32_t now, uint64_t nowUs) {
    const uint32_t kind = static_cast<uint32_t>(pack.PackType());
    const bool packing = (settings.extensions & EXT_PACKING) != 0;
    if (kind == PACK_DATA) {
        WindowCount(m_recvWindow->TakeData(pack, now, room));
        if (!settings.batchAcks) WindowFlush();
        return CORE_NOTHING;
    }
    if (kind == PACK_PACKED_DATA && packing) {
        CPackedReader r(pack);
        if (!r.Valid()) {
            m_out.Count(CStatCounters::kDroppedMalformed, 1);
            return CORE_NOTHING;
        }
        const uint32_t base = ::SendBase(pack);
        PackedMessage m;
        uint64_t taken = 0;
        while (r.Next(&m)) {
            const _enWindowTake outcome = m_recvWindow->TakeFragment(m.msgId, 0, 1, m.bytes, m.len, base, now, room);
            if (outcome == WINDOW_TAKEN) ++taken;
            WindowCount(outcome);
        }
        m_out.Count(CStatCounters::kPackedMessagesReceived, taken);
        if (!settings.batchAcks) WindowFlush();
        return CORE_NOTHING;
    }
    if (kind == PACK_ACK) {
        m_out.Count(CStatCounters::kAcksReceived, 1);
        return WindowMarkAcked(pack.MsgId(), pack.AckCount(), pack.Data() + kOffAckList, nowUs) ? CORE_SEND_COMPLETE
                                                                                                : CORE_NOTHING;
    }
    if (kind == PACK_PACKED_ACK && packing) {
        CPackedReader r(pack);
        if (!r.Valid()) {
            m_out.Count(CStatCounters::kDroppedMalformed, 1);
            return CORE_NOTHING;
        }
        m_out.Count(CStatCounters::kAcksReceived, 1);
        bool complete = false;
        PackedAck a;
        while (r.Next(&a)) complete = WindowMarkAcked(a.msgId, a.n, a.entries, nowUs) || complete;
        return complete ? CORE_SEND_COMPLETE : CORE_NOTHING;
    }
    if (kind == PACK_KEEPALIVE) {
        // The base: messages given up on are skipped also when nothing follows them.
        m_recvWindow->TakeBase(::SendBase(pack), now);
        WindowFlush();
        return CORE_NOTHING;
    }
    return CORE_NOTHING;
}

LossRule CSessionCore::Loss(uint64_t nowUs) const {
    const RttEstimate& rtt = m_rtt.Estimate();
    LossRule loss;
    loss.on = settings.lossDetection;
    loss.nowUs = nowUs;
    loss.rttUs = rtt.srttUs;
    loss.rttVarUs = rtt.rttVarUs;
    loss.minRttUs = rtt.minUs;
    if (rtt.samples != 0) {
        const uint64_t srtt = rtt.srttUs;
        loss.rttTimerUs = srtt + std::max<uint64_t>(4ull * rtt.rttVarUs, srtt / 2);
    }
    loss.windowCap = settings.sendWindow;
    return loss;
}

uint32_t CSessionCore::WindowSendDue(uint32_t now, uint64_t nowUs, SendBudget* budget) {
    uint32_t sent = 0;
    uint32_t due = kNoResendDue;
    uint32_t flight = 0;
    for (const WindowEntry& e : m_window) {
        if (!e.done) flight += e.task->m_inFlight;
    }
    const uint32_t base = SendBase();
    LossRule loss = Loss(nowUs);
    bool timerRan = false;
    const bool packing = (settings.extensions & EXT_PACKING) != 0;
    m_held.clear();
    // Oldest first: the message the peer delivers next gets the window first.
    for (const WindowEntry& e : m_window) {
        if (e.done) continue;
        CSendTask& task = *e.task;
        const uint32_t own = task.m_inFlight;
        loss.othersInFlight = flight - own;
        task.m_backoff = settings.resendBackoff && !AdaptiveTimers();
        const uint32_t taskDue = task.SendDue(
            now, ResendIntervalMs(), loss, m_cc,
            [&](const OutPack* packs, uint32_t n) {
                // Every sending carries the base as it stands now, resends included.
                for (uint32_t i = 0; i < n; ++i) WriteSendBase(packs[i].packetStart, base);
                sent += n;
                // A message of one fragment waits for the others of the pass to be packed
                // with them; a first sending is its only one so far.
                if (packing && task.m_count == 1 && HoldForPacking(packs[0], task.m_slots[0].sends == 1)) return;
                m_out.Fragments(packs, n);
            },
            budget);
        if (taskDue < due) due = taskDue;
        flight = flight - own + task.m_inFlight;
        m_out.Count(CStatCounters::kFragmentsSent, task.m_passNew);
        m_out.Count(CStatCounters::kFragmentsResent, task.m_passResent);
        if (task.m_passResent != task.m_passLossResent + task.m_passProbed) timerRan = true;
        if (task.m_passHeld) break;  // the budget is spent
    }
    if (packing) PackHeld(base);
    m_resendDue = due;
    if (timerRan) ResendTimerRan(now);
    return sent;
}

bool CSessionCore::HoldForPacking(const OutPack& pack, bool first) {
    try {
        m_held.push_back(HeldMessage{pack, first});
    } catch (const std::bad_alloc&) {
        return false;  // sent as it is
    }
    return true;
}

void CSessionCore::PackHeld(uint32_t base) {
    // In identifier order (the pass went oldest first), as many whole messages as fit
    // each datagram; what would go alone goes as the plain PACK_DATA it is.
    size_t at = 0;
    while (at < m_held.size()) {
        CPackedBuilder b(m_packBuffer, kMaxPackedLen, PACK_PACKED_DATA);
        memset(m_packBuffer, 0, sizeof(m_packBuffer));
        size_t end = at;
        uint64_t firsts = 0;
        for (; end < m_held.size(); ++end) {
            const OutPack& p = m_held[end].pack;
            const char* body = p.body != nullptr ? p.body : p.packetStart + kDataHeaderLen;
            const uint32_t len = static_cast<uint32_t>(p.len - kDataHeaderLen);
            if (!b.AddMessage(GetU32(p.packetStart + kOffMsgId), body, len)) break;
            if (m_held[end].first) ++firsts;
        }
        if (end - at < 2) {
            // One alone (or, not reached, one that no packed datagram takes).
            if (end == at) end = at + 1;
            m_out.Fragments(&m_held[at].pack, 1);
        } else {
            m_out.Packed(PACK_PACKED_DATA, m_packBuffer, b.Finish(0, 0, base));
            m_out.Count(CStatCounters::kPackedMessagesSent, firsts);
        }
        at = end;
    }
    m_held.clear();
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
    if (m_recvWindow != nullptr) {
        const uint32_t kind = static_cast<uint32_t>(pack.PackType());
        if (kind == PACK_DATA || kind == PACK_ACK || kind == PACK_KEEPALIVE || kind == PACK_PACKED_DATA ||
            kind == PACK_PACKED_ACK) {
            return WindowPacket(pack, now, nowUs);
        }
    }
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
    bool sampled = false;
    const bool marked = MarkEntries(*task, pack.AckCount(), pack.Data() + kOffAckList, nowUs, &sampled);
    return marked && task->Complete() ? CORE_SEND_COMPLETE : CORE_NOTHING;
}

bool CSessionCore::MarkEntries(CSendTask& task, uint32_t n, const char* words, uint64_t nowUs, bool* sampled) {
    uint64_t karnSent = 0;
    bool marked = false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t index = GetU32(words + 4 * static_cast<size_t>(i));
        // The walk stops at the first entry outside the message.
        if (index >= task.m_count) break;
        const SendSlot& slot = task.m_slots[index];
        if (slot.acked == 0) karnSent = KarnSendTime(slot, karnSent);
        marked = task.MarkAck(index, m_cc, nowUs, m_rtt.Estimate().minUs) || marked;
    }
    *sampled = karnSent != 0 && nowUs > karnSent;
    if (*sampled) {
        m_rtt.Sample(nowUs - karnSent);
        m_out.Rtt(m_rtt.Estimate());
    }
    return marked;
}

uint32_t CSessionCore::SendDue(uint32_t now, uint64_t nowUs, SendBudget* budget) {
    m_resendDue = kNoResendDue;
    if (m_phase == CORE_ESTABLISHED && m_recvWindow != nullptr) return WindowSendDue(now, nowUs, budget);
    if (m_phase != CORE_ESTABLISHED || m_task == nullptr) return 0;
    uint32_t sent = 0;
    const LossRule loss = Loss(nowUs);
    // Adaptive timers back off in ResendIntervalMs, the legacy timer in the task.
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
            if (m_recvWindow != nullptr) {
                m_out.ControlWithBase(PACK_KEEPALIVE, SendBase());
            } else {
                Send(PACK_KEEPALIVE);
            }
            m_keepAliveTime += sinceSlot / period * period;
        }
        if (TickPassed(now, m_heardTime, SilentAfterMs(settings.livenessMs))) {
            End();
            return CORE_SILENT;
        }
        bool undelivered = m_sendTimed && TickPassed(now, m_sendStart, settings.sendTimeoutMs);
        // Each message of the window on its own clock.
        for (const WindowEntry& e : m_window) {
            if (e.timed && !e.done && TickPassed(now, e.start, settings.sendTimeoutMs)) undelivered = true;
        }
        if (undelivered) {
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
        uint32_t due = EstablishedWaitMs(now, m_keepAliveTime, m_heardTime, m_resendDue, settings.keepAliveMs,
                                         settings.livenessMs);
        for (const WindowEntry& e : m_window) {
            if (!e.timed || e.done) continue;
            const uint32_t send = UntilPassed(now, e.start, settings.sendTimeoutMs);
            if (send < due) due = send;
        }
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
    if (!m_window.empty() || Windowed()) {
        for (WindowEntry& e : m_window) {
            if (e.timed || e.done) continue;
            e.timed = true;
            e.start = now;
        }
        return;
    }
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
