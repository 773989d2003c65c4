// Statistics of one session: counters bumped where each event happens, and the
// round-trip estimate. Read through CRudpSession::GetStats.
#ifndef RUDP_SESSION_STATS_H
#define RUDP_SESSION_STATS_H

#include <atomic>
#include <cstdint>

#include "rudp.h"
#include "wire/counters.h"
#include "wire/packet.h"

struct SendSlot;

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

    // One datagram of len bytes went out, or was taken off the socket.
    void Sent(int64_t len);
    void Received(int64_t len);
    // True for a packet with magic and the fields of its kind; counts the others.
    bool WellFormed(const CPackReader& pack);
    // True for a well-formed packet of the session sessionId; counts the others.
    bool OwnPacket(const CPackReader& pack, int32_t sessionId);
    // Newest first send (MicroCount) among the fragments that an acknowledgement has
    // just marked, taken from those sent only once; 0 for none.
    static uint64_t KarnSendTime(const SendSlot& slot, uint64_t newest);
    // One round-trip sample in microseconds, smoothed as RFC 6298 does: the first sets
    // SRTT = R and RTTVAR = R/2; each later one RTTVAR += (|SRTT - R| - RTTVAR)/4,
    // then SRTT += (R - SRTT)/8.
    void RttSample(uint64_t rttUs);

    void Fill(CRudpSession::_stStats* out) const;

private:
    std::atomic<uint64_t> m_counts[kCounters];
    std::atomic<uint32_t> m_rttSamples;
    std::atomic<uint32_t> m_srttUs;
    std::atomic<uint32_t> m_rttVarUs;
    std::atomic<uint32_t> m_lastRttUs;
};

#endif // RUDP_SESSION_STATS_H
