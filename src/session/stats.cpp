// Session statistics: the counters, the round-trip estimate and GetStats.
#include "session/stats.h"

#include <cstddef>
#include <cstring>

#include "session/session.h"
#include "transfer/send_task.h"

namespace {

// Every counter is reported, in the order of the record.
#define RUDP_STAT_COUNTER_ONE(name, field) +1
// The list expands to 0 +1 +1 and so on, so a row added without its counter, or the reverse, stops
// the build.
static_assert(CStatCounters::kCounters == 0 RUDP_STAT_COUNTERS(RUDP_STAT_COUNTER_ONE), "one row per counter");
#undef RUDP_STAT_COUNTER_ONE
#define RUDP_STAT_COUNTER_FIELD(name, field)                                                  \
    static_assert(sizeof(CRudpSession::_stStats::field) == sizeof(unsigned long long), "a counter's field");
RUDP_STAT_COUNTERS(RUDP_STAT_COUNTER_FIELD)
#undef RUDP_STAT_COUNTER_FIELD
static_assert(sizeof(CRudpSession::_stStats) ==
                  CStatCounters::kCounters * sizeof(unsigned long long) + 4 * sizeof(unsigned int),
              "the record holds the counters of the list and the four round-trip fields, nothing else");

// Saturates instead of wrapping: 0x100000005 becomes 0xFFFFFFFF, where a plain cast would give 5.
uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

} // namespace

void CSessionStats::Reset() {
    for (std::atomic<uint64_t>& c : m_counts) c.store(0, std::memory_order_relaxed);
    m_rttSamples.store(0, std::memory_order_relaxed);
    m_srttUs.store(0, std::memory_order_relaxed);
    m_rttVarUs.store(0, std::memory_order_relaxed);
    m_lastRttUs.store(0, std::memory_order_relaxed);
}

// len must not be negative, since the cast would turn -1 into a huge addition. The two adds are
// separate, so a concurrent reader can see the datagram before its bytes.
void CSessionStats::Sent(int64_t len) {
    Add(kDatagramsSent);
    Add(kBytesSent, static_cast<uint64_t>(len));
}

void CSessionStats::Received(int64_t len) {
    Add(kDatagramsReceived);
    Add(kBytesReceived, static_cast<uint64_t>(len));
}

bool CSessionStats::WellFormed(const CPackReader& pack) {
    if (pack.IsWellFormed()) return true;
    Add(kDroppedMalformed);
    return false;
}

// The shape is tested before the session id is read, so a dropped packet raises just one of the
// two drop counters.
bool CSessionStats::OwnPacket(const CPackReader& pack, int32_t sessionId) {
    if (!WellFormed(pack)) return false;
    if (pack.SessionId() == sessionId) return true;
    Add(kDroppedOtherSession);
    return false;
}

// The leading :: picks the free function; without it this member would call itself without end.
uint64_t CSessionStats::KarnSendTime(const SendSlot& slot, uint64_t newest) { return ::KarnSendTime(slot, newest); }

// Loads and stores are separate steps, so a second concurrent writer could lose a sample. With
// samples of 8000 and then 16000, the first gives SRTT 8000 and RTTVAR 4000, the second RTTVAR
// 5000 and SRTT 9000.
void CSessionStats::RttSample(uint64_t rttUs) {
    const uint32_t r = Clamp32(rttUs);
    const uint32_t n = m_rttSamples.load(std::memory_order_relaxed);
    if (n == 0) {
        m_srttUs.store(r, std::memory_order_relaxed);
        m_rttVarUs.store(r / 2, std::memory_order_relaxed);
    } else {
        const int64_t srtt = m_srttUs.load(std::memory_order_relaxed);
        const int64_t var = m_rttVarUs.load(std::memory_order_relaxed);
        // Uses the SRTT from before this sample. Signed 64-bit values let the differences below go
        // negative when a sample is smaller than the estimate.
        const int64_t dev = srtt > r ? srtt - r : r - srtt;
        m_rttVarUs.store(Clamp32(static_cast<uint64_t>(var + (dev - var) / 4)), std::memory_order_relaxed);
        m_srttUs.store(Clamp32(static_cast<uint64_t>(srtt + (static_cast<int64_t>(r) - srtt) / 8)),
                       std::memory_order_relaxed);
    }
    m_lastRttUs.store(r, std::memory_order_relaxed);
    // Stops at the maximum: wrapping to 0 would make the next sample count as the first and
    // discard the estimate.
    m_rttSamples.store(n == 0xFFFFFFFFu ? n : n + 1, std::memory_order_relaxed);
}

void CSessionStats::Fill(CRudpSession::_stStats* out) const {
#define RUDP_STAT_COUNTER_FILL(name, field) out->field = Get(name);
    RUDP_STAT_COUNTERS(RUDP_STAT_COUNTER_FILL)
#undef RUDP_STAT_COUNTER_FILL
    out->rttSamples = m_rttSamples.load(std::memory_order_relaxed);
    out->srttUs = m_srttUs.load(std::memory_order_relaxed);
    out->rttVarUs = m_rttVarUs.load(std::memory_order_relaxed);
    out->lastRttUs = m_lastRttUs.load(std::memory_order_relaxed);
}

// A caller with a shorter record gets just its first size bytes; with a longer one, the bytes past
// this record stay untouched.
_enErrorCode CSession::GetStats(CRudpSession::_stStats* stats, unsigned int size) const {
    if (stats == nullptr || size < sizeof(stats->datagramsSent)) return CRudpSession::EINVALIDPARAM;
    // Not initialised here: Fill sets the counters and the four round-trip fields, and the size
    // assertion above rules out padding that would be copied unset.
    CRudpSession::_stStats all;
    m_stats.Fill(&all);
    memcpy(stats, &all, size < sizeof(all) ? size : sizeof(all));
    return CRudpSession::ESUCCESS;
}
