// The established-session loop: keep-alive, liveness, sending and resending the
// fragments of the current message, and taking in what the peer sends.
#include "session/session.h"

#include <cstdlib>
#include <cstring>

#include "transfer/reassembly.h"
#include "transfer/send_task.h"

namespace {
// After sending, the acknowledgement is looked for without sleeping for about a loopback
// round trip with the peer woken from idle, plus the peer's time to take in each
// fragment sent: waking the worker for the acknowledgement would cost as much again.
constexpr uint32_t kAckSpinUs = 250;
constexpr uint32_t kAckSpinPerFragmentUs = 8;
constexpr uint32_t kAckSpinMaxUs = 2000;
} // namespace

_enErrorCode CSession::EstablishedProc() {
    uint32_t keepAliveTime = TickCount();
    uint32_t heardTime = keepAliveTime;
    _enErrorCode result = CRudpSession::ESUCCESS;
    CReassembly reassembly(keepAliveTime);
    // A pass that has just taken in a datagram, or was woken for a new task or a close,
    // goes straight on; an idle one rests 1 ms first.
    bool busy = false;
    m_wakeup.Open();

    for (;;) {
        if (!busy) SleepMs(1);
        busy = false;

        if (TickElapsed(TickCount(), keepAliveTime) > kKeepAliveMs) {
            (void)SendKeepAlive();
            keepAliveTime = TickCount();
        }
        if (TickElapsed(TickCount(), heardTime) > kLivenessMs) {
            result = CRudpSession::ETIMEOUT;
            break;
        }
        if (State() != SESSION_ESTABLISHED) break;

        uint32_t sent = 0;
        {
            // Resend pass: every fragment never sent, and every unacknowledged one whose
            // interval has passed.
            CLockGuard guard(m_sendLock);
            if (m_sendTask != nullptr) {
                for (uint32_t i = 0; i < m_sendTask->m_count; ++i) {
                    SendSlot& slot = m_sendTask->m_slots[i];
                    if (slot.acked != 0) continue;
                    if (slot.sends == 0 || TickElapsed(TickCount(), slot.lastSent) > m_subPackSendTimeout.load()) {
                        (void)SendPack(slot.bufferStart, slot.packetStart, slot.packetLen);
                        slot.lastSent = TickCount();
                        m_stats.FragmentSent(slot);
                        ++sent;
                    }
                }
            }
        }

        // Fragments just sent: their acknowledgement is looked for without sleeping first.
        const uint64_t spin = sent == 0 ? 0 : kAckSpinUs + static_cast<uint64_t>(kAckSpinPerFragmentUs) * sent;
        const int ready = WaitForDatagram(static_cast<uint32_t>(spin < kAckSpinMaxUs ? spin : kAckSpinMaxUs));
        if (ready < 0) {
            result = CRudpSession::ERECVFROM;
            break;
        }
        if (ready == 0) continue;
        busy = true;
        if (ready == 2) continue;

        char* buffer = static_cast<char*>(malloc(kRecvBufferSize));
        if (buffer == nullptr) continue;
        memset(buffer, 0, 4);
        sockaddr_in from;
        memset(&from, 0, sizeof(from));
        socklen_t fromLen = sizeof(from);
        char* data = nullptr;
        int len = RecvPack(buffer, kRecvBufferSize, &data, reinterpret_cast<sockaddr*>(&from), &fromLen, true);
        if (len < 0) {
            free(buffer);
            result = CRudpSession::ERECVFROM;
            break;
        }
        if (len == 0) {
            free(buffer);
            continue;
        }

        CPackReader pack(data, len);
        // Not a packet of this session, or too short for its kind: no sign of life.
        if (!m_stats.OwnPacket(pack, m_sessionId.load())) {
            free(buffer);
            continue;
        }
        heardTime = TickCount();

        switch (pack.PackType()) {
        case PACK_DATA:
            TakeInData(reassembly, buffer, pack);
            buffer = nullptr;
            break;
        case PACK_ACK:
            m_stats.Add(CSessionStats::kAcksReceived);
            MarkAcked(pack);
            break;
        case PACK_RESET:
            if (GetI32(pack.Data() + kOffResetCode) == 1) {
                result = CRudpSession::ESTATE;
                StoreState(SESSION_CLOSED);
            }
            break;
        case PACK_CLOSE:
            (void)SendCloseAck();
            free(buffer);
            buffer = nullptr;
            StoreStateUnlessClosed(SESSION_PEERCLOSE);
            break;
        default:
            // Keep-alives need nothing more; other kinds are not expected here.
            break;
        }
        free(buffer);
        // After PACK_RESET code 1 or PACK_CLOSE the next pass leaves at the state test.
    }
    m_wakeup.Close();
    return result;
}

void CSession::MarkAcked(const CPackReader& pack) {
    uint32_t msgId = GetU32(pack.Data() + kOffMsgId);
    uint64_t karnSent = 0;
    {
        CLockGuard guard(m_sendLock);
        if (m_sendTask == nullptr || m_sendTask->m_msgId != msgId) return;
        const uint32_t n = pack.AckCount();
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t index = pack.AckEntry(i);
            if (index >= m_sendTask->m_count) break;
            SendSlot& slot = m_sendTask->m_slots[index];
            if (slot.acked == 0) karnSent = CSessionStats::KarnSendTime(slot, karnSent);
            slot.acked = 1;
        }
    }
    if (karnSent != 0) m_stats.RttSample(MicroCount() - karnSent);
    // After the lock is given back, so the woken SendData does not block on it at once.
    m_sendCond.Broadcast();
}
