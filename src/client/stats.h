// Statistics of one session: counters bumped where each event happens, and the
// round-trip estimate. Read through CRudpSession::GetStats.
#ifndef RUDP_CLIENT_STATS_H
#define RUDP_CLIENT_STATS_H

#include <atomic>
#include <cstdint>

#include "rudp.h"
#include "core/rtt.h"
#include "base/counters.h"
#include "packet/packet.h"

// The worker, the thread in SendData and the connect drain thread add to the counters
// without a lock: each is a relaxed atomic, and GetStats reads them one by one. The
// round-trip fields have one writer, the worker.
class CSessionStats : public CStatCounters {
public:
    CSessionStats() { Reset(); }
    CSessionStats(const CSessionStats&) = delete;
    CSessionStats& operator=(const CSessionStats&) = delete;

    void Add(Counter c, uint64_t n = 1) { m_counts[c].fetch_add(n, std::memory_order_relaxed); }
    // Lowers a level (the queue rows).
    void Sub(Counter c, uint64_t n = 1) { m_counts[c].fetch_sub(n, std::memory_order_relaxed); }
    uint64_t Get(Counter c) const { return m_counts[c].load(std::memory_order_relaxed); }
    // Zeroes everything; called by Connect before the worker starts.
    void Reset();

    // The core's round-trip estimate (CRttEstimator), as GetStats reports it.
    void SetRtt(const RttEstimate& estimate);

    void Fill(CRudpSession::_stStats* out) const;

private:
    std::atomic<uint64_t> m_counts[kCounters];
    std::atomic<uint32_t> m_rttSamples;
    std::atomic<uint32_t> m_srttUs;
    std::atomic<uint32_t> m_rttVarUs;
    std::atomic<uint32_t> m_lastRttUs;
};

#endif // RUDP_CLIENT_STATS_H
