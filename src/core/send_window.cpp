// The send window and the pass that sends what is due within it.
#include "core/send_window.h"

#include <algorithm>
#include <cstdint>

#include "base/ticks.h"
#include "core/send_task.h"

void CCongestion::Stalled() {
    m_floor = m_floorHigh;
    m_floorAcked = 0;
    m_cwnd = std::max(m_cwnd, m_floor);
    m_ssthresh = std::max(m_ssthresh, m_floor);
}

void CCongestion::Acked(uint64_t sendNumber) {
    if (m_floor > m_min && ++m_floorAcked >= kFloorProofWindows * m_floorHigh) m_floor = m_min;
    if (m_reduced && sendNumber < m_recover) return;  // still the episode of the last reduction
    if (m_cwnd >= kWindowMax || static_cast<uint64_t>(m_flight) * 2 < m_cwnd) return;
    if (m_cwnd < m_ssthresh) {
        ++m_cwnd;
        return;
    }
    if (++m_caAcked >= m_cwnd) {
        m_caAcked = 0;
        ++m_cwnd;
    }
}

bool CCongestion::Lost(uint64_t sendNumber) {
    if (m_reduced && sendNumber < m_recover) return false;
    m_undoable = true;
    m_priorCwnd = m_cwnd;
    m_priorSsthresh = m_ssthresh;
    m_ssthresh = std::max(m_cwnd / 2, m_floor);
    m_cwnd = m_ssthresh;
    m_caAcked = 0;
    m_reduced = true;
    m_timedOut = false;
    m_recover = m_sends;
    return true;
}

bool CCongestion::TimedOut(uint64_t sendNumber) {
    const bool sameEpisode = m_reduced && sendNumber < m_recover;
    if (sameEpisode && m_timedOut) return false;
    if (!sameEpisode) {
        m_undoable = true;
        m_priorCwnd = m_cwnd;
        m_priorSsthresh = m_ssthresh;
    }
    // A loss reduction of this episode already halved the threshold.
    if (!sameEpisode) m_ssthresh = std::max(m_cwnd / 2, m_floor);
    m_cwnd = m_floor;
    m_caAcked = 0;
    m_reduced = true;
    m_timedOut = true;
    m_recover = m_sends;
    return true;
}

void CCongestion::Sending(uint64_t nowUs, uint32_t inFlight, uint64_t idleUs) {
    if (inFlight != 0 || !m_anySent || nowUs - m_lastSentUs <= idleUs) return;
    m_cwnd = std::min(m_cwnd, m_initial);
    m_caAcked = 0;
    m_paceNextNs = nowUs * 1000;
}

uint64_t CCongestion::GapNs(uint32_t srttUs) const {
    const uint64_t gain = m_cwnd < m_ssthresh ? kPaceGainSlowStartPct : kPaceGainPct;
    return static_cast<uint64_t>(srttUs) * 1000 * 100 / (static_cast<uint64_t>(m_cwnd) * gain);
}

uint32_t CCongestion::PaceRun(uint32_t srttUs) const {
    const uint64_t gap = GapNs(srttUs);
    if (gap == 0) return kRunMax;
    const uint64_t perMs = (1000000 + gap - 1) / gap;
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(perMs, kPaceRunMin), kRunMax));
}

uint32_t CCongestion::PacedAllowance(uint64_t nowUs, uint32_t srttUs) const {
    if (srttUs == 0) return UINT32_MAX;
    const uint64_t now = nowUs * 1000;
    if (now < m_paceNextNs) return 0;
    const uint32_t run = PaceRun(srttUs);
    const uint64_t gap = GapNs(srttUs);
    // A late wake makes up for at most one run.
    const uint64_t late = gap == 0 ? run : std::min<uint64_t>((now - m_paceNextNs) / gap, run);
    return run + static_cast<uint32_t>(late);
}

void CCongestion::Sent(uint32_t n, uint64_t nowUs, uint32_t srttUs, uint32_t inFlight) {
    if (n == 0) return;
    m_anySent = true;
    m_flight = inFlight;
    m_lastSentUs = nowUs;
    if (srttUs == 0) return;
    const uint64_t now = nowUs * 1000;
    const uint64_t gap = GapNs(srttUs);
    // The pace's place never lags more than one run behind the clock.
    const uint64_t floor = now > gap * PaceRun(srttUs) ? now - gap * PaceRun(srttUs) : 0;
    m_paceNextNs = std::max(m_paceNextNs, floor) + gap * n;
}

void CCongestion::Reordered(uint64_t extentUs, uint64_t nowUs) {
    // What is left of the last extent counts against the new one.
    m_reorderUs = std::max(extentUs, ReorderExtentUs(nowUs, 0));
    m_reorderAtUs = nowUs;
}

uint64_t CCongestion::ReorderExtentUs(uint64_t nowUs, uint32_t srttUs) const {
    if (m_reorderUs == 0 || nowUs <= m_reorderAtUs) return m_reorderUs;
    const uint64_t period = std::max<uint64_t>(static_cast<uint64_t>(srttUs) * kReorderDecayRoundTrips, kReorderDecayMinUs);
    const uint64_t halvings = (nowUs - m_reorderAtUs) / period;
    return halvings >= 64 ? 0 : m_reorderUs >> halvings;
}

bool CCongestion::SpuriousResend(uint64_t sendNumber) {
    if (!m_undoable || !m_reduced || sendNumber != m_recover) return false;
    m_undoable = false;
    m_cwnd = std::max(m_cwnd, m_priorCwnd);
    m_ssthresh = std::max(m_ssthresh, m_priorSsthresh);
    m_caAcked = 0;
    return true;
}

void CAckOrder::Acked(uint64_t sendNumber, uint64_t nowUs) {
    if (m_n == 0 || sendNumber > m_highest) {
        m_highest = sendNumber;
        m_highestUs = nowUs;
    }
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

// Consecutive fragments collected for one hand-over to the driver, at most kRunMax. How
// a run goes on the wire (one datagram per call, or cut into segmented sends by the
// socket's limits) is the driver's business.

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

uint32_t CSendTask::SendDue(uint32_t now, uint32_t interval, CCongestion& cc, const SendRun& send, uint64_t nowUs) {
    LossRule off;
    off.nowUs = nowUs;
    return SendDue(now, interval, off, cc, send);
}

uint32_t CSendTask::ResendInterval(uint32_t interval, uint64_t rttTimerUs) const {
    if (!m_backoff) return interval;
    uint64_t base = interval;
    const uint64_t rttMs = (rttTimerUs + 999) / 1000;
    if (rttMs > base) base = std::min<uint64_t>(rttMs, static_cast<uint64_t>(interval) * kRttTimerMaxIntervals);
    const uint64_t bound = static_cast<uint64_t>(interval) << kBackoffMaxDoublings;
    const uint64_t backedOff = std::max(base, std::min(base << m_backoffDoublings, bound));
    return backedOff > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(backedOff);
}

uint32_t CSendTask::SendDue(uint32_t now, uint32_t baseInterval, const LossRule& loss, CCongestion& cc,
                            const SendRun& send, SendBudget* budget) {
    while (m_firstUnacked < m_count && m_slots[m_firstUnacked].acked != 0) ++m_firstUnacked;
    m_passNew = 0;
    m_passResent = 0;
    m_passLossResent = 0;
    m_passProbed = 0;
    m_passHeld = false;
    m_passPaced = false;
    const uint32_t interval = ResendInterval(baseInterval, loss.rttTimerUs);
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
    const uint64_t reorderShown =
        std::min<uint64_t>(cc.ReorderExtentUs(nowUs, loss.rttUs), static_cast<uint64_t>(interval) * 500);
    const uint64_t lossAfterUs = static_cast<uint64_t>(loss.rttUs) +
                                 std::max<uint64_t>(ReorderWindowUs(loss.rttUs, loss.rttVarUs, loss.minRttUs), reorderShown);
    if (m_ackedCount != m_ackedSeen) {
        m_ackedSeen = m_ackedCount;
        m_progressUs = nowUs;
        m_probes = 0;
    }
    const uint64_t probeWait =
        std::max<uint64_t>(static_cast<uint64_t>(loss.rttUs) * kProbeRoundTrips, kProbeMinUs);
    const uint64_t probeGap = probeWait << std::min(m_probes, kProbeMaxDoublings);
    // Fragments that wait for the window (new ones, and those shown lost) go out while it
    // has room and the pace allows; a resend on the timer and a probe go whatever both say
    // (the timer keeps its interval), and take their places in the pace all the same.
    const uint32_t others = loss.othersInFlight;
    cc.Sending(nowUs, m_inFlight + others, static_cast<uint64_t>(interval) * 1000);
    uint32_t paced = cc.PacedAllowance(nowUs, loss.rttUs);
    const uint32_t cap = loss.windowCap != 0 && (m_windowCap == 0 || loss.windowCap < m_windowCap) ? loss.windowCap : m_windowCap;
    const auto windowRoom = [&]() {
        const uint32_t flight = m_inFlight + others;
        return flight < cc.Window() && (cap == 0 || flight < cap);
    };
    // The probe is for a flight that cannot go on by itself: the message's tail, or a
    // full window whose acknowledgement the peer holds back (a flight short of the
    // fragment that completes the peer's count).
    // A full window's peer has taken in all but the lost ones of the kAckClock it counts
    // towards its next acknowledgement: the oldest few unacknowledged fragments bring it.
    const bool tail = m_sentOnce == m_count;
    const bool probeTail = detect && m_count >= kProbeMinFragments && (tail || !windowRoom());
    const bool probe = probeTail && nowUs - m_progressUs >= probeGap;
    const uint32_t probeMax = tail ? kProbeMax : kProbeStalled;
    uint32_t sentNow = 0;
    CRun run(send);
    for (uint32_t i = m_firstUnacked; i < m_count; ++i) {
        SendSlot& slot = m_slots[i];
        if (slot.acked != 0) continue;
        bool gated = slot.sends == 0;
        bool fast = false;  // the loss that opened an episode: resent at once
        bool probed = false;
        if (slot.sends != 0) {
            const uint32_t elapsed = TickElapsed(now, slot.lastSent);
            if (elapsed <= interval) {
                if (slot.lost == 0 && detect && m_ackOrder.PassedBy(slot.lastSendNumber) &&
                    nowUs - slot.lastSentUs >= lossAfterUs) {
                    // Shown lost: out of the flight, and back in it with its resend. The
                    // loss that opens an episode goes again at once (NewReno's fast
                    // retransmit); the others of the episode as the window lets them.
                    slot.lost = 1;
                    if (m_inFlight != 0) --m_inFlight;
                    fast = cc.Lost(slot.lastSendNumber);
                }
                if (slot.lost != 0) {
                    gated = !fast;
                } else if (probe && m_passProbed < probeMax && nowUs - slot.lastSentUs >= probeWait) {
                    probed = true;
                } else {
                    nextDue = EarlierDue(nextDue, interval - elapsed);
                    // Passed by within its allowance: due once the allowance has passed.
                    if (detect && m_ackOrder.PassedBy(slot.lastSendNumber)) {
                        nextDue = EarlierDue(nextDue, MsFor(lossAfterUs - (nowUs - slot.lastSentUs)));
                    }
                    continue;
                }
            } else {
                // The timer ran out: sent again now, as the interval says. Before the
                // first round-trip sample the timer is the fixed interval alone, which a
                // long path outlasts: no sign of congestion yet.
                if (loss.rttUs != 0) cc.TimedOut(slot.lastSendNumber);
                if (slot.lost != 0) {
                    slot.lost = 0;
                    ++m_inFlight;
                }
            }
        }
        if (gated) {
            if (!windowRoom()) {
                // Slots from a never-sent one on were never sent: only the window holds them.
                if (slot.sends == 0) break;
                nextDue = EarlierDue(nextDue, interval - TickElapsed(now, slot.lastSent));
                continue;
            }
            if (paced == 0) {
                m_passPaced = true;
                const uint64_t dueUs = cc.PaceDueUs();
                nextDue = EarlierDue(nextDue, dueUs > nowUs ? MsFor(dueUs - nowUs) - 1 : 0);
                if (slot.sends == 0) break;
                nextDue = EarlierDue(nextDue, interval - TickElapsed(now, slot.lastSent));
                continue;
            }
        }
        if (!afford(slot)) break;
        if (gated) --paced;
        if (gated || fast) ++m_inFlight;
        if (slot.sends == 0) {
            slot.firstSentUs = nowUs;
            slot.firstSendNumber = cc.Sends();
            ++m_passNew;
            ++m_sentOnce;
            m_progressUs = nowUs;
        } else {
            if (slot.lost != 0) {
                slot.lost = 0;
                ++m_passLossResent;
            }
            if (probed) ++m_passProbed;
            ++m_passResent;
        }
        if (slot.sends != UINT32_MAX) ++slot.sends;
        run.Add(i, slot);
        ++sentNow;
        slot.lastSent = now;
        slot.lastSentUs = nowUs;
        slot.lastSendNumber = cc.NextSendNumber();
        nextDue = EarlierDue(nextDue, interval);
    }
    run.Flush();
    // Resends on the timer that no round-trip sample followed: once per interval the
    // timer doubles, up to its bound.
    const uint32_t timed = m_passResent - m_passLossResent - m_passProbed;
    if (m_backoff && timed != 0 && m_backoffDoublings < kBackoffMaxDoublings &&
        (m_backoffDoublings == 0 || TickPassed(now, m_backoffAt, interval))) {
        ++m_backoffDoublings;
        m_backoffAt = now;
    }
    if (m_passProbed != 0 && !tail) cc.Stalled();
    if (m_passProbed != 0) {
        ++m_probes;
        m_progressUs = nowUs;
        // A tail's probe is filled up with acknowledged fragments from the end of the
        // message, in index order.
        uint32_t fill = tail && m_passProbed < kProbeAckDue ? kProbeAckDue - m_passProbed : 0;
        uint32_t from = m_count;
        for (uint32_t left = fill; from != 0 && left != 0; --from) {
            if (m_slots[from - 1].acked != 0) --left;
        }
        for (uint32_t i = from; i < m_count && fill != 0; ++i) {
            if (m_slots[i].acked == 0) continue;
            if (!afford(m_slots[i])) break;
            run.Add(i, m_slots[i]);
            cc.NextSendNumber();
            ++sentNow;
            ++m_passProbed;
            ++m_passResent;
            --fill;
        }
        run.Flush();
    }
    cc.Sent(sentNow, nowUs, loss.rttUs, m_inFlight + others);
    // The window may have filled in this pass (a loss shown in it reduced the window):
    // the probe of a stalled flight is due all the same.
    const bool probeAfter = detect && m_count >= kProbeMinFragments && (m_sentOnce == m_count || !windowRoom());
    if (probeAfter && m_ackedCount != m_count) {
        // The next probe is due its gap after the last progress or probe.
        const uint64_t gap = probeWait << std::min(m_probes, kProbeMaxDoublings);
        const uint64_t since = nowUs - m_progressUs;
        nextDue = EarlierDue(nextDue, MsFor(since >= gap ? 0 : gap - since));
    }
    return nextDue;
}
