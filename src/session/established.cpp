// The established-session loop: keep-alive, liveness, sending and resending the
// fragments of the current message, and taking in what the peer sends.
#include "session/session.h"

#include <cstdlib>
#include <cstring>

#include "transfer/reassembly.h"
#include "transfer/send_task.h"

namespace {
// Datagrams taken in by one pass at most, so a long burst still lets the pass look at
// the state and the timers; the next pass goes on at once with what is left.
constexpr int kRecvPerPass = 256;

uint32_t DueIn(uint32_t now, uint32_t since, uint32_t limit) {
    const uint32_t elapsed = TickElapsed(now, since);
    return elapsed > limit ? 0 : limit - elapsed + 1;
}

} // namespace

uint32_t EstablishedWaitMs(uint32_t now, uint32_t keepAliveTime, uint32_t heardTime, uint32_t resendDueMs) {
    uint32_t wait = DueIn(now, keepAliveTime, kKeepAliveMs);
    const uint32_t liveness = DueIn(now, heardTime, kLivenessMs);
    if (liveness < wait) wait = liveness;
    if (resendDueMs < wait) wait = resendDueMs;
    return wait;
}

// Takes in the next datagram waiting on the socket, without blocking.
CSession::TakeInResult CSession::TakeInOne(CRecvBatch& batch, CReassembly& reassembly, uint32_t& heardTime,
                                            _enErrorCode& result, bool& peerClosed) {
    char* data = nullptr;
    bool nothingWaiting = false;
    int len = m_channel.RecvNext(batch, &data, &nothingWaiting);
    if (len < 0) {
        result = CRudpSession::ERECVFROM;
        return TAKEIN_ERROR;
    }
    if (len == 0) return nothingWaiting ? TAKEIN_NOTHING : TAKEIN_MORE;

    CPackReader pack(data, len);
    // Not a packet of this session, or too short for its kind: no sign of life.
    if (!m_stats.OwnPacket(pack, m_sessionId.load())) return TAKEIN_MORE;
    heardTime = TickCount();

    TakeInResult next = TAKEIN_MORE;
    switch (pack.PackType()) {
    case PACK_DATA:
        TakeInData(reassembly, pack);
        break;
    case PACK_ACK:
        m_stats.Add(CSessionStats::kAcksReceived);
        MarkAcked(pack);
        break;
    case PACK_RESET:
        if (pack.ResetCode() == 1) {
            result = CRudpSession::ESTATE;
            next = TAKEIN_STATE;
        }
        break;
    case PACK_CLOSE:
        (void)m_channel.SendCloseAck();
        peerClosed = true;
        next = TAKEIN_STATE;
        break;
    default:
        // Keep-alives need nothing more; other kinds are not expected here.
        break;
    }
    return next;
}

_enErrorCode CSession::EstablishedProc(bool* peerClosed) {
    uint32_t keepAliveTime = TickCount();
    uint32_t heardTime = keepAliveTime;
    _enErrorCode result = CRudpSession::ESUCCESS;
    CReassembly reassembly(keepAliveTime);
    // Datagrams read ahead stay here between passes; a pass that leaves the loop leaves
    // them untaken, as they would have stayed on the socket.
    CRecvBatch batch;
    // Set after a wait that came back empty without having slept (a deadline already
    // due, a signal): the next pass rests 1 ms first, so the loop never spins. Every
    // other pass goes straight on, an idle session's included.
    bool rest = false;
    *peerClosed = false;

    for (;;) {
        if (rest) SleepMs(1);
        rest = false;

        uint32_t now = TickCount();
        if (TickElapsed(now, keepAliveTime) > kKeepAliveMs) {
            (void)m_channel.SendKeepAlive();
            keepAliveTime = now = TickCount();
        }
        if (TickElapsed(now, heardTime) > kLivenessMs) {
            result = CRudpSession::ETIMEOUT;
            break;
        }
        if (result != CRudpSession::ESUCCESS || *peerClosed || LeaveRequested()) break;

        uint32_t resendDue = kNoResendDue;
        {
            // Resend pass: what is due of the current message, within its window.
            CLockGuard guard(m_sendLock);
            if (m_sendTask != nullptr) {
                LossRule loss;
                loss.on = m_lossDetection.load();
                loss.rttUs = m_stats.SmoothedRttUs();
                resendDue = m_sendTask->SendDue(now, m_subPackSendTimeout.load(), loss, [&](const OutPack* packs, uint32_t n) {
                    m_channel.SendPacks(packs, n);
                });
                m_stats.Add(CSessionStats::kFragmentsSent, m_sendTask->m_passNew);
                m_stats.Add(CSessionStats::kFragmentsResent, m_sendTask->m_passResent);
            }
        }

        const uint32_t wait = EstablishedWaitMs(now, keepAliveTime, heardTime, resendDue);
        // Datagrams already read ahead need no wait.
        const int ready =
            batch.Pending() ? 1 : m_channel.WaitForDatagram(wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait));
        if (ready < 0) {
            result = CRudpSession::ERECVFROM;
            break;
        }
        if (ready == 0) {
            rest = TickElapsed(TickCount(), now) == 0;
            continue;
        }
        if (ready == 2) continue;

        // Everything waiting is taken in before the loop sleeps again. After PACK_RESET
        // code 1 or PACK_CLOSE the next pass leaves after its timers.
        TakeInResult taken = TAKEIN_MORE;
        for (int i = 0; i < kRecvPerPass && taken == TAKEIN_MORE; ++i) {
            taken = TakeInOne(batch, reassembly, heardTime, result, *peerClosed);
        }
        if (taken == TAKEIN_ERROR) break;
    }
    {
        // A connection's spare buffers do not outlive it.
        CLockGuard guard(m_sendLock);
        DropSpareArena();
    }
    return result;
}

void CSession::MarkAcked(const CPackReader& pack) {
    const uint32_t msgId = pack.MsgId();
    uint64_t karnSent = 0;
    bool complete = false;
    {
        CLockGuard guard(m_sendLock);
        if (m_sendTask == nullptr || m_sendTask->m_msgId != msgId) return;
        const uint32_t n = pack.AckCount();
        bool marked = false;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t index = pack.AckEntry(i);
            if (index >= m_sendTask->m_count) break;
            SendSlot& slot = m_sendTask->m_slots[index];
            if (slot.acked == 0) karnSent = CSessionStats::KarnSendTime(slot, karnSent);
            marked = m_sendTask->MarkAck(index) || marked;
        }
        complete = marked && m_sendTask->Complete();
    }
    if (karnSent != 0) m_stats.RttSample(MicroCount() - karnSent);
    // The waiting SendData is woken once, when its message is complete; after the lock
    // is given back, so it does not block on it at once.
    if (complete) m_sendCond.Broadcast();
}
