// The round-trip estimate of one session, the same at both ends: the core takes its
// samples, the drivers publish what it gives for their statistics.
#ifndef RUDP_CORE_RTT_H
#define RUDP_CORE_RTT_H

#include <cstdint>

#include "base/ticks.h"

struct RttEstimate {
    uint32_t samples = 0;  // stops at 2^32 - 1
    uint32_t srttUs = 0;   // 0 before the first sample
    uint32_t rttVarUs = 0;
    uint32_t lastUs = 0;
    uint32_t minUs = 0;    // the smallest sample; 0 before the first
};

// Smoothed as RFC 6298 does, in microseconds: the first sample R sets SRTT = R and
// RTTVAR = R/2; each later one RTTVAR += (|SRTT - R| - RTTVAR)/4, then SRTT += (R -
// SRTT)/8, each step truncated toward zero. A sample beyond 32 bits counts as 2^32 - 1.
class CRttEstimator {
public:
    void Sample(uint64_t rttUs) {
        const uint32_t r = rttUs > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(rttUs);
        if (m_e.samples == 0) {
            m_e.srttUs = r;
            m_e.rttVarUs = r / 2;
        } else {
            const int64_t srtt = m_e.srttUs;
            const int64_t var = m_e.rttVarUs;
            const int64_t dev = srtt > r ? srtt - r : r - srtt;
            // Both stay between their old value and dev (or r): within 32 bits.
            m_e.rttVarUs = static_cast<uint32_t>(var + (dev - var) / 4);
            m_e.srttUs = static_cast<uint32_t>(srtt + (static_cast<int64_t>(r) - srtt) / 8);
        }
        m_e.lastUs = r;
        if (m_e.samples == 0 || r < m_e.minUs) m_e.minUs = r;
        if (m_e.samples != 0xFFFFFFFFu) ++m_e.samples;
        m_doublings = 0;
    }
    void Reset() {
        m_e = RttEstimate();
        m_doublings = 0;
        m_backedOffAt = 0;
    }
    const RttEstimate& Estimate() const { return m_e; }

    // The resend timer of a session that times its resends from the round trip
    // (EXT_ADAPTIVE_TIMERS), as RFC 6298 gives it: RTO = SRTT + max(G, 4 RTTVAR), at least
    // kRtoFloorUs; 0 before the first sample. G is the least the timer gives beyond the
    // round trip: the drivers' millisecond, and half the round trip. On a steady path
    // RTTVAR goes to nearly 0, and a timer of SRTT + 1 ms would go off before the
    // acknowledgements' loss rule could show the loss (it waits the round trip and a
    // reordering allowance of a quarter of it) and on any jitter, each time taking the
    // congestion window down to its smallest.
    uint32_t RtoUs() const {
        if (m_e.samples == 0) return 0;
        const uint64_t var4 = uint64_t(m_e.rttVarUs) * 4;
        const uint64_t half = m_e.srttUs / 2;
        const uint64_t g = half > kRtoGranularityUs ? half : kRtoGranularityUs;
        const uint64_t rto = uint64_t(m_e.srttUs) + (var4 > g ? var4 : g);
        if (rto < kRtoFloorUs) return kRtoFloorUs;
        return rto > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(rto);
    }
    // The timer as it stands, in whole milliseconds rounded up: the RTO, or beforeSampleMs
    // (the fixed interval) while no sample was taken, doubled for every back-off since
    // the last sample, but never doubled past kRtoBackedOffMaxMs (a timer already longer
    // stays as it is). At most 2^31 - 1.
    uint32_t TimerMs(uint32_t beforeSampleMs) const {
        const uint64_t base = m_e.samples == 0 ? beforeSampleMs : (uint64_t(RtoUs()) + 999) / 1000;
        uint64_t timer = base << m_doublings;
        const uint64_t bound = base > kRtoBackedOffMaxMs ? base : kRtoBackedOffMaxMs;
        if (timer > bound) timer = bound;
        return timer > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<uint32_t>(timer);
    }
    // A fragment went out again at tick now because its timer ran out: the timer doubles
    // (RFC 6298's back-off), once per timer's length, however many fragments of the
    // flight expire within it; the next sample brings it back (Karn's rule: only a
    // fragment sent once gives one).
    void BackOff(uint32_t now, uint32_t beforeSampleMs) {
        if (m_doublings != 0 && !TickPassed(now, m_backedOffAt, TimerMs(beforeSampleMs))) return;
        if (m_doublings < kRtoMaxDoublings) ++m_doublings;
        m_backedOffAt = now;
    }
    uint32_t Doublings() const { return m_doublings; }

    // The least G of the RTO: the drivers' timers run in whole milliseconds.
    static constexpr uint32_t kRtoGranularityUs = 1000;
    // The floor: a peer acknowledges a batch once it is taken in, after up to a
    // millisecond of the driver's own timer; the floor leaves room for that, for a tick
    // count read on either side of a millisecond, and for a wake-up a few ms late on a
    // busy machine, where a shorter timer would resend fragments that are not lost.
    static constexpr uint32_t kRtoFloorUs = 5000;
    // The back-off stops at 3 s, the accept window and the close wait: the longest the
    // protocol ever waits before it repeats itself, well within the keep-alive interval,
    // so a peer back from an outage hears again soon.
    static constexpr uint32_t kRtoBackedOffMaxMs = 3000;
    // Enough for any timer to reach the bound (5 ms << 10 is over 3 s).
    static constexpr uint32_t kRtoMaxDoublings = 12;

private:
    RttEstimate m_e;
    uint32_t m_doublings = 0;   // back-offs since the last sample
    uint32_t m_backedOffAt = 0; // tick count of the last back-off
};

#endif  // RUDP_CORE_RTT_H
