// The send window: how many fragments of the current message may be in flight
// unacknowledged. Acknowledgements open it, resends narrow it.
#ifndef RUDP_CORE_SEND_WINDOW_H
#define RUDP_CORE_SEND_WINDOW_H

#include <cstdint>

// Sizes in fragments of 1320 bytes. A new message starts wide enough to leave in one
// burst up to 338 KB; the largest window keeps a burst within what a receive buffer
// of a few MB holds; the smallest still fills a round trip on a lossy link.
constexpr uint32_t kWindowStart = 256;
constexpr uint32_t kWindowMin = 16;
constexpr uint32_t kWindowMax = 2048;

// SendDue's answer when no sent fragment waits for its resend.
constexpr uint32_t kNoResendDue = 0xFFFFFFFFu;

// Loss detection from the acknowledgements: a fragment is taken for lost, and sent again
// before its interval, once this many fragments sent after it have been acknowledged.
// The allowance covers reordering on the way; a message of fewer fragments than this
// never shows a loss that way and keeps to the resend interval alone.
constexpr uint32_t kLossAllowance = 32;

// The tail of a message shows no loss that way: once every fragment of a message of at
// least kProbeMinFragments has been sent and no acknowledgement has come for
// kProbeRoundTrips round trips (at least kProbeMinUs), the unacknowledged fragments
// not yet shown lost go out once more, up to kProbeMax of them. A peer acknowledges a
// message it already holds only with every kProbeAckDue-th fragment (or its slower pace),
// so a probe of fewer is filled up with the last acknowledged fragments: it brings an
// acknowledgement whether the tail or only the peer's acknowledgement was lost. Until an
// acknowledgement marks more fragments, each further probe waits twice as long as the one
// before (up to kProbeMaxDoublings times); the resend interval runs beside them as always.
constexpr uint32_t kProbeMinFragments = 64;
constexpr uint32_t kProbeRoundTrips = 4;
constexpr uint32_t kProbeMinUs = 2000;
constexpr uint32_t kProbeMax = 64;
constexpr uint32_t kProbeAckDue = 20;
constexpr uint32_t kProbeMaxDoublings = 10;

// Resends to a peer that acknowledges nothing back off (CSendTask::m_backoff, a server's
// choice; the client keeps its fixed interval): each resend on the interval that no
// acknowledgement of a new fragment followed doubles it, up to kBackoffMaxDoublings
// times (eight times the interval: at the default 500 ms a gap of 4 s, shorter than the
// keep-alive interval, so a peer back from a short outage hears again within it); the
// next acknowledgement of a new fragment brings it back.
constexpr uint32_t kBackoffMaxDoublings = 3;

// How a pass treats fragments whose interval has not yet passed.
struct LossRule {
    bool on = false;
    uint64_t nowUs = 0;  // the pass's time in microseconds, on the driver's clock
    uint32_t rttUs = 0;  // the measured round trip; 0 before the first sample (no early resend)
};

// The send order of acknowledged fragments: of every fragment the peer acknowledged,
// the number of its first sending; kept are the kLossAllowance highest. A fragment whose
// latest sending is numbered below the lowest of them has that many acknowledged behind it.
class CAckOrder {
public:
    void Acked(uint64_t sendNumber);
    // True when at least kLossAllowance fragments sent after sendNumber were acknowledged.
    bool PassedBy(uint64_t sendNumber) const { return m_n == kLossAllowance && sendNumber < m_top[0]; }

private:
    uint64_t m_top[kLossAllowance] = {};  // a min-heap of the highest numbers
    uint32_t m_n = 0;
};

class CSendWindow {
public:
    uint32_t Size() const { return m_size; }
    // Fragments in flight were acknowledged: the window grows by as many, so it
    // doubles per round trip while nothing is lost, up to kWindowMax.
    void Open(uint32_t fragments);
    // A resend fell due: the window halves, down to kWindowMin, at most once per resend
    // interval, since the fragments of one lost burst fall due one after the other.
    void Narrow(uint32_t now, uint32_t interval);

private:
    uint32_t m_size = kWindowStart;
    bool m_narrowed = false;
    uint32_t m_narrowedAt = 0;
};

#endif // RUDP_CORE_SEND_WINDOW_H
