// The send window and the pass that sends what is due within it.
#include "transfer/send_window.h"

#include <cstdint>

#include "platform/platform.h"
#include "wire/segmented.h"
#include "transfer/send_task.h"

void CSendWindow::Open(uint32_t fragments) {
    // Summed in 64 bits, so a large count cannot wrap past the clamp to kWindowMax.
    const uint64_t size = static_cast<uint64_t>(m_size) + fragments;
    m_size = size > kWindowMax ? kWindowMax : static_cast<uint32_t>(size);
}

void CSendWindow::Narrow(uint32_t now, uint32_t interval) {
    // At most one halving per interval, so losses found by several passes close together count
    // once. m_narrowed lets the first call through, as m_narrowedAt holds no time yet.
    if (m_narrowed && TickElapsed(now, m_narrowedAt) <= interval) return;
    m_narrowed = true;
    m_narrowedAt = now;
    m_size = m_size / 2 < kWindowMin ? kWindowMin : m_size / 2;
}

namespace {

// Consecutive fragments collected for one hand-over to the channel.
constexpr uint32_t kRunMax = 64;
static_assert(kRunMax == kMaxSegments, "a run fills one segmented send");
static_assert(kMaxSegments * static_cast<size_t>(kDataHeaderLen + kMaxFragment) > kMaxSegmentedBytes,
              "the byte limit, not the segment count, ends a run of full fragments");

// Gathers packets of consecutive indices and hands them over in one call. It keeps only pointers,
// so the slots' buffers must live until Flush.
class CRun {
public:
    explicit CRun(const CSendTask::SendRun& send) : m_send(send) {}
    ~CRun() { Flush(); }
    CRun(const CRun&) = delete;
    CRun& operator=(const CRun&) = delete;

    void Add(uint32_t index, const SendSlot& slot) {
        // A gap ends the run: indices 5, 6, 8 go out as 5 and 6, then 8.
        if (m_n == kRunMax || (m_n != 0 && index != m_last + 1)) Flush();
        m_packs[m_n++] = OutPack{slot.bufferStart, slot.packetStart, slot.packetLen};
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

// A resend falls due once more than `left` ms have passed.
uint32_t EarlierDue(uint32_t nextDue, uint32_t left) {
    // With interval 100 and 40 elapsed, left is 60 and the resend is due in 61 ms, since at
    // exactly 100 SendDue still holds it back. The 64-bit sum keeps the largest left from wrapping
    // to 0.
    const uint64_t due = static_cast<uint64_t>(left) + 1;
    return due < nextDue ? static_cast<uint32_t>(due) : nextDue;
}

} // namespace

// Walks the slots in index order, resending what has timed out and then sending new fragments
// while the window has room. Returns the milliseconds until the next resend, or kNoResendDue when
// no sent fragment awaits acknowledgement.
uint32_t CSendTask::SendDue(uint32_t now, uint32_t interval, const SendRun& send, uint64_t nowUs) {
    while (m_firstUnacked < m_count && m_slots[m_firstUnacked].acked != 0) ++m_firstUnacked;
    m_passNew = 0;
    m_passResent = 0;
    uint32_t nextDue = kNoResendDue;
    CRun run(send);
    for (uint32_t i = m_firstUnacked; i < m_count; ++i) {
        SendSlot& slot = m_slots[i];
        if (slot.acked != 0) continue;
        if (slot.sends != 0) {
            const uint32_t elapsed = TickElapsed(now, slot.lastSent);
            if (elapsed <= interval) {
                nextDue = EarlierDue(nextDue, interval - elapsed);
                continue;
            }
            ++m_passResent;
        } else {
            // Slots from here on were never sent: only the window holds them back.
            if (m_inFlight >= m_window.Size() || (m_windowCap != 0 && m_inFlight >= m_windowCap)) break;
            slot.firstSentUs = nowUs;
            ++m_inFlight;
            ++m_passNew;
        }
        // Stops at the maximum, because wrapping to 0 would mark the slot as never sent.
        if (slot.sends != UINT32_MAX) ++slot.sends;
        run.Add(i, slot);
        slot.lastSent = now;
        nextDue = EarlierDue(nextDue, interval);
    }
    run.Flush();
    // Once per pass, however many fragments were resent; the smaller window first holds back new
    // fragments in the next pass.
    if (m_passResent != 0) m_window.Narrow(now, interval);
    return nextDue;
}
