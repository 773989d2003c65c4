// Session statistics: the counters, the round-trip estimate and GetStats.
#include "client/stats.h"

#include <cstddef>
#include <cstring>

#include "client/session.h"

namespace {

// Every counter is reported, in the order of the record.
#define RUDP_STAT_COUNTER_ONE(name, field) +1
// Each list row expands to +1, so three rows would give 0 +1 +1 +1 = 3; a counter added without
// its row stops the build.
static_assert(CStatCounters::kCounters == 0 RUDP_STAT_COUNTERS(RUDP_STAT_COUNTER_ONE), "one row per counter");
#undef RUDP_STAT_COUNTER_ONE
// The size check on the whole record multiplies by this width, so a narrower field could otherwise
// hide a gap.
#define RUDP_STAT_COUNTER_FIELD(name, field)                                                  \
    static_assert(sizeof(CRudpSession::_stStats::field) == sizeof(unsigned long long), "a counter's field");
RUDP_STAT_COUNTERS(RUDP_STAT_COUNTER_FIELD)
#undef RUDP_STAT_COUNTER_FIELD
static_assert(sizeof(CRudpSession::_stStats) ==
                  CStatCounters::kCounters * sizeof(unsigned long long) + 4 * sizeof(unsigned int),
              "the record holds the counters of the list and the four round-trip fields, nothing else");

} // namespace

void CSessionStats::Reset() {
    for (std::atomic<uint64_t>& c : m_counts) c.store(0, std::memory_order_relaxed);
    m_rttSamples.store(0, std::memory_order_relaxed);
    m_srttUs.store(0, std::memory_order_relaxed);
    m_rttVarUs.store(0, std::memory_order_relaxed);
    m_lastRttUs.store(0, std::memory_order_relaxed);
}

// Four separate stores: a concurrent GetStats can pair the new sample count with the previous
// smoothed value.
void CSessionStats::SetRtt(const RttEstimate& e) {
    m_rttSamples.store(e.samples, std::memory_order_relaxed);
    m_srttUs.store(e.srttUs, std::memory_order_relaxed);
    m_rttVarUs.store(e.rttVarUs, std::memory_order_relaxed);
    m_lastRttUs.store(e.lastUs, std::memory_order_relaxed);
}

// Expands the same list into one assignment per row, so a new row is reported without an edit
// here.
void CSessionStats::Fill(CRudpSession::_stStats* out) const {
#define RUDP_STAT_COUNTER_FILL(name, field) out->field = Get(name);
    RUDP_STAT_COUNTERS(RUDP_STAT_COUNTER_FILL)
#undef RUDP_STAT_COUNTER_FILL
    out->rttSamples = m_rttSamples.load(std::memory_order_relaxed);
    out->srttUs = m_srttUs.load(std::memory_order_relaxed);
    out->rttVarUs = m_rttVarUs.load(std::memory_order_relaxed);
    out->lastRttUs = m_lastRttUs.load(std::memory_order_relaxed);
}

_enErrorCode CSession::GetStats(CRudpSession::_stStats* stats, unsigned int size) const {
    if (stats == nullptr || size < sizeof(stats->datagramsSent)) return CRudpSession::EINVALIDPARAM;
    // Filled locally first, because the caller's buffer may be shorter than the full record.
    CRudpSession::_stStats all;
    m_stats.Fill(&all);
    // Copies the smaller of the two sizes: 16 yields just the first 16 bytes, while an oversized
    // buffer keeps its tail unchanged.
    memcpy(stats, &all, size < sizeof(all) ? size : sizeof(all));
    return CRudpSession::ESUCCESS;
}
