// The round-trip estimate of one session, the same at both ends: the core takes its
// samples, the drivers publish what it gives for their statistics.
#ifndef RUDP_CORE_RTT_H
#define RUDP_CORE_RTT_H

#include <cstdint>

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
    }
    void Reset() { m_e = RttEstimate(); }
    const RttEstimate& Estimate() const { return m_e; }

private:
    RttEstimate m_e;
};

#endif  // RUDP_CORE_RTT_H
