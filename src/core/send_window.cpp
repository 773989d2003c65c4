// The send window and the pass that sends what is due within it.
#include "core/send_window.h"

#include <algorithm>
#include <cstdint>

#include "base/ticks.h"
#include "core/send_task.h"

void CSendWindow::Open(uint32_t fragments) {
    const uint64_t size = static_cast<uint64_t>(m_size) + fragments;
    m_size = size > kWindowMax ? kWindowMax : static_cast<uint32_t>(size);
}

void CSendWindow::Narrow(uint32_t now, uint32_t interval) {
    if (m_narrowed && !TickPassed(now, m_narrowedAt, interval)) return;
    m_narrowed = true;
    m_narrowedAt = now;
    m_size = m_size / 2 < kWindowMin ? kWindowMin : m_size / 2;
}

void CAckOrder::Acked(uint64_t sendNumber) {
    if (m_n < kLossAllowance) {
        // Sift up into the heap.
        uint32_t i = m_n++;
        m_top[i] = sendNumber;
        while (i != 0 && m_top[(i - 1) / 2] > m_top[i]) {
            const uint32_t parent = (i - 1) / 2;
            const uint64_t t = m_top[parent];
            m_top[parent] = m_top[i];
            m_top[i] = t;
            i = parent;
        }
        return;
    }
    if (sendNumber <= m_top[0]) return;
    // Replace the lowest and sift down.
    m_top[0] = sendNumber;
    uint32_t i = 0;
    for (;;) {
        const uint32_t l = 2 * i + 1;
        const uint32_t r = l + 1;
        uint32_t least = i;
        if (l < m_n && m_top[l] < m_top[least]) least = l;
        if (r < m_n && m_top[r] < m_top[least]) least = r;
        if (least == i) break;
        const uint64_t t = m_top[least];
        m_top[least] = m_top[i];
        m_top[i] = t;
        i = least;
    }
}

namespace {

// Consecutive fragments collected for one hand-over to the driver. How a run goes on
// the wire (one datagram per call, or cut into segmented sends by the socket's limits)
// is the driver's business.
constexpr uint32_t kRunMax = 64;

class CRun {
public:
    explicit CRun(const CSendTask::SendRun& send) : m_send(send) {}
    ~CRun() { Flush(); }
    CRun(const CRun&) = delete;
    CRun& operator=(const CRun&) = delete;

    void Add(uint32_t index, const SendSlot& slot) {
        if (m_n != 0 && (index != m_last + 1 || m_n == kRunMax)) Flush();
        m_packs[m_n++] = SlotPack(slot);
        m_last = index;
    }
    void Flush() {
        if (m_n != 0) m_send(m_packs, m_n);
        m_n = 0;
    }

private:
    const CSendTask::SendRun& m_send;
    OutPack m_packs[kRunMax];
    uint32_t m_n = 0;
    uint32_t m_last = 0;
};

// Whole ms, rounded up, until us microseconds have passed.
uint32_t MsFor(uint64_t us) {
    const uint64_t ms = (us + 999) / 1000;
    return ms >= kNoResendDue ? kNoResendDue - 1 : static_cast<uint32_t>(ms);
}

// A resend falls due once more than `left` ms have passed.
uint32_t EarlierDue(uint32_t nextDue, uint32_t left) {
    const uint64_t due = static_cast<uint64_t>(left) + 1;
    return due < nextDue ? static_cast<uint32_t>(due) : nextDue;
}

} // namespace

uint32_t CSendTask::SendDue(uint32_t now, uint32_t interval, const SendRun& send, uint64_t nowUs) {
    LossRule off;
    off.nowUs = nowUs;
    return SendDue(now, interval, off, send);
}

uint32_t CSendTask::ResendInterval(uint32_t interval) const {
    if (!m_backoff) return interval;
    const uint64_t backedOff = static_cast<uint64_t>(interval) << m_backoffDoublings;
    return backedOff > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(backedOff);
}

uint32_t CSendTask::SendDue(uint32_t now, uint32_t baseInterval, const LossRule& loss, const SendRun& send,
                            SendBudget* budget) {
    while (m_firstUnacked < m_count && m_slots[m_firstUnacked].acked != 0) ++m_firstUnacked;
    m_passNew = 0;
    m_passResent = 0;
    m_passLossResent = 0;
    m_passProbed = 0;
    m_passHeld = false;
    const uint32_t interval = ResendInterval(baseInterval);
    // Takes a fragment's bytes off the budget; false when they are not left.
    const auto afford = [&](const SendSlot& slot) {
        if (budget == nullptr) return true;
        const uint64_t cost = static_cast<uint64_t>(slot.packetLen > 0 ? slot.packetLen : 0) + budget->perPack;
        if (cost > budget->bytes) {
            m_passHeld = true;
            return false;
        }
        budget->bytes -= cost;
        return true;
    };
    uint32_t nextDue = kNoResendDue;
    // Time of the sendings, for the round-trip estimate and the loss rule.
    const uint64_t nowUs = loss.nowUs;
    const bool detect = loss.on && loss.rttUs != 0;
    if (m_ackedCount != m_ackedSeen) {
        m_ackedSeen = m_ackedCount;
        m_progressUs = nowUs;
        m_probes = 0;
    }
    const uint64_t probeWait =
        std::max<uint64_t>(static_cast<uint64_t>(loss.rttUs) * kProbeRoundTrips, kProbeMinUs);
    const uint64_t probeGap = probeWait << std::min(m_probes, kProbeMaxDoublings);
    const bool probeTail = detect && m_count >= kProbeMinFragments && m_sentOnce == m_count;
    const bool probe = probeTail && nowUs - m_progressUs >= probeGap;
    CRun run(send);
    for (uint32_t i = m_firstUnacked; i < m_count; ++i) {
        SendSlot& slot = m_slots[i];
        if (slot.acked != 0) continue;
        if (slot.sends != 0) {
            const uint32_t elapsed = TickElapsed(now, slot.lastSent);
            bool lost = false;
            bool probed = false;
            if (elapsed <= interval) {
                const bool passed = detect && m_ackOrder.PassedBy(slot.lastSendNumber);
                if (passed && nowUs - slot.lastSentUs >= loss.rttUs) {
                    lost = true;
                } else if (!passed && probe && m_passProbed < kProbeMax && nowUs - slot.lastSentUs >= probeWait) {
                    probed = true;
                } else {
                    nextDue = EarlierDue(nextDue, interval - elapsed);
                    // Shown lost within a round trip of its last sending: due once it has passed.
                    if (passed) nextDue = EarlierDue(nextDue, MsFor(loss.rttUs - (nowUs - slot.lastSentUs)));
                    continue;
                }
            }
            if (!afford(slot)) break;
            if (lost) ++m_passLossResent;
            if (probed) ++m_passProbed;
            ++m_passResent;
        } else {
            // Slots from here on were never sent: only the window holds them back.
            if (m_inFlight >= m_window.Size() || (m_windowCap != 0 && m_inFlight >= m_windowCap)) break;
            if (!afford(slot)) break;
            slot.firstSentUs = nowUs;
            slot.firstSendNumber = m_sends;
            ++m_inFlight;
            ++m_passNew;
            ++m_sentOnce;
            m_progressUs = nowUs;
        }
        if (slot.sends != UINT32_MAX) ++slot.sends;
        run.Add(i, slot);
        slot.lastSent = now;
        slot.lastSentUs = nowUs;
        slot.lastSendNumber = m_sends++;
        nextDue = EarlierDue(nextDue, interval);
    }
    run.Flush();
    // Resends on the interval that no new acknowledgement followed: once per interval
    // the interval doubles, up to its bound.
    const uint32_t timed = m_passResent - m_passLossResent - m_passProbed;
    if (m_backoff && timed != 0 && m_backoffDoublings < kBackoffMaxDoublings &&
        (m_backoffDoublings == 0 || TickPassed(now, m_backoffAt, interval))) {
        ++m_backoffDoublings;
        m_backoffAt = now;
    }
    if (m_passProbed != 0) {
        ++m_probes;
        m_progressUs = nowUs;
        // Filled up with acknowledged fragments from the end of the message, in index order.
        uint32_t fill = m_passProbed < kProbeAckDue ? kProbeAckDue - m_passProbed : 0;
        uint32_t from = m_count;
        for (uint32_t left = fill; from != 0 && left != 0; --from) {
            if (m_slots[from - 1].acked != 0) --left;
        }
        for (uint32_t i = from; i < m_count && fill != 0; ++i) {
            if (m_slots[i].acked == 0) continue;
            if (!afford(m_slots[i])) break;
            run.Add(i, m_slots[i]);
            ++m_passProbed;
            ++m_passResent;
            --fill;
        }
        run.Flush();
    }
    if (probeTail && m_ackedCount != m_count) {
        // The next probe is due its gap after the last progress or probe.
        const uint64_t gap = probeWait << std::min(m_probes, kProbeMaxDoublings);
        const uint64_t since = nowUs - m_progressUs;
        nextDue = EarlierDue(nextDue, MsFor(since >= gap ? 0 : gap - since));
    }
    // A probe is no sign of a loss yet: only other resends narrow the window.
    if (m_passResent > m_passProbed) m_window.Narrow(now, interval);
    return nextDue;
}
