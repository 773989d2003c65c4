// The send window: how many fragments of the current message may be in flight
// unacknowledged. Acknowledgements open it, resends narrow it.
#ifndef RUDP_CORE_SEND_WINDOW_H
#define RUDP_CORE_SEND_WINDOW_H

#include <cstdint>

// The congestion window of a session, in fragments of up to 1320 bytes in flight:
// NewReno's rules (RFC 5681, RFC 6582) counted in fragments. Slow start doubles it per
// round trip up to the threshold, congestion avoidance adds one per window acknowledged;
// a loss shown by the acknowledgements halves it once per loss episode, a resend on the
// timer takes it down to the smallest window; after an idle period it starts again from
// the initial window at most. The largest window keeps a paced flight within what a receive
// buffer of a few MB holds.
//
// The initial and the smallest window follow the peer's acknowledgement clock, not TCP's
// ten segments: a peer of the legacy rules acknowledges with every kAckClock-th fragment
// it takes in (or once its 500 ms pace has passed, or at a message's end), so a flight
// that brings fewer than kAckClock to it waits for the pace (or the probe of a stalled
// window). TCP's initial window is ten segments with an acknowledgement for every second
// one; here a flight must carry the peer's count with room for its losses. The first
// window, kInitialWindow, one run, is about three counts: a third of it lost still brings
// an acknowledgement at once. A reduction leaves at least the window's floor, which
// starts at the first window and goes down to kWindowMin, half of it, once
// kFloorProofWindows first windows' worth of fragments were acknowledged without a
// stalled flight: the peer's acknowledgements come by themselves on this path (the
// smaller window still brings its count with a few losses), and two sessions at the
// smaller fit a path as short as 10 Mbit/s, 20 ms with a 50 ms queue (about 66
// fragments), so sharing such a bottleneck does not keep both above what it holds. A
// flight that stalls (its acknowledgement did not come, the probe of a stalled window
// went out) shows the smaller window too small for the peer's count on this path: the
// floor and the window go back to the first window. A session whose peer acknowledges
// promptly (agreed in the connect exchange) may use smaller ones (CCongestion's
// parameters).
constexpr uint32_t kAckClock = 20;
constexpr uint32_t kInitialWindow = 64;
constexpr uint32_t kWindowMin = 32;
constexpr uint32_t kFloorProofWindows = 4;
static_assert(kInitialWindow >= 3 * kAckClock, "a flight of the first window brings an acknowledgement despite losses");
static_assert(kWindowMin > kAckClock, "a flight of the smallest window brings the peer's count");
constexpr uint32_t kWindowMax = 2048;

// Pacing: fragments leave at the window's rate over the smoothed round trip, times
// kPaceGainSlowStartPct in slow start (the window doubles within the round trip) and
// kPaceGainPct after it, as Linux's fq pacing does. They leave in runs of the fragments
// one millisecond carries at that rate (the drivers wake by the millisecond), at least
// kPaceRunMin and at most kRunMax; a driver that wakes late gets at most one run more
// than its time. Before the first round-trip sample nothing is paced: the initial window
// leaves at once.
constexpr uint32_t kPaceGainSlowStartPct = 200;
constexpr uint32_t kPaceGainPct = 125;
constexpr uint32_t kPaceRunMin = 4;
constexpr uint32_t kRunMax = 64;

// SendDue's answer when no sent fragment waits for its resend.
constexpr uint32_t kNoResendDue = 0xFFFFFFFFu;

// Loss detection from the acknowledgements: a fragment is taken for lost, and sent again
// before its interval as the window lets it, once this many fragments sent after it have
// been acknowledged and its reordering allowance has passed since its last sending (see
// ReorderWindowUs). The count alone would take reordering on a path with a long queue
// for loss; the time alone would take a fragment behind a short gap in the peer's paced
// acknowledgements for one. A message of fewer fragments than this never shows a loss
// that way: its tail probe and the resend interval repair it.
constexpr uint32_t kLossAllowance = 32;

// The time a fragment passed by kLossAllowance others is still given before it counts as
// lost, beyond the smoothed round trip: RACK's reordering window (RFC 8985), a quarter
// of the minimum round trip, widened to the measured variation of the round trip where
// that is larger (RACK widens it on DSACK, which the legacy wire has not; reordering on
// the way shows in the variation of the samples) and at most the smoothed round trip.
inline uint32_t ReorderWindowUs(uint32_t srttUs, uint32_t rttVarUs, uint32_t minRttUs) {
    const uint32_t quarter = minRttUs / 4;
    const uint32_t wide = rttVarUs > quarter ? rttVarUs : quarter;
    return wide < srttUs ? wide : srttUs;
}

// What the acknowledgements show of reordering widens that window further (RACK widens
// it on DSACK, which the legacy wire has not; the sender sees reordering itself):
// - a fragment sent once (its round trip unambiguous, Karn) acknowledged in a later
//   acknowledgement than a fragment sent after it arrived out of order;
// - a resent fragment acknowledged sooner after its resend than the smallest round trip
//   measured was acknowledged for an earlier sending: the resend was spurious (Eifel's
//   rule, RFC 3522, with the minimum round trip for its timestamps).
// Either shows a round trip of that fragment, and how far it lies above the minimum is
// the extent of the reordering: the window is at least that, so that the same delay
// would not be taken for loss again, and at most half the resend interval (beyond it the
// timer repairs first). The extent halves every kReorderDecayRoundTrips round trips (at
// least kReorderDecayMinUs) without a new sign, so a path that stopped reordering gets
// its quick loss detection back.
constexpr uint32_t kReorderDecayRoundTrips = 16;
constexpr uint64_t kReorderDecayMinUs = 100000;

// The tail of a message shows no loss that way: once every fragment of a message of at
// least kProbeMinFragments has been sent and no acknowledgement has come for
// kProbeRoundTrips round trips (at least kProbeMinUs), the unacknowledged fragments
// not yet shown lost go out once more, up to kProbeMax of them. A peer acknowledges a
// message it already holds only with every kProbeAckDue-th fragment (or its slower pace),
// so a probe of fewer is filled up with the last acknowledged fragments: it brings an
// acknowledgement whether the tail or only the peer's acknowledgement was lost. Until an
// acknowledgement marks more fragments, each further probe waits twice as long as the one
// before (up to kProbeMaxDoublings times); the resend interval runs beside them as always.
// A message of one fragment has no tail behind an acknowledged part: its resend interval
// alone repairs it.
// A full window that brings no acknowledgement for as long is probed the same way, with
// its oldest kProbeStalled unacknowledged fragments and no filling up: its peer counts
// the rest of the flight towards its next acknowledgement already.
constexpr uint32_t kProbeMinFragments = 2;
constexpr uint32_t kProbeStalled = 4;
constexpr uint32_t kProbeRoundTrips = 4;
constexpr uint32_t kProbeMinUs = 2000;
constexpr uint32_t kProbeMax = 64;
constexpr uint32_t kProbeAckDue = kAckClock;
constexpr uint32_t kProbeMaxDoublings = 10;

// The resend timer (CSendTask::m_backoff, both ends; off, the fixed interval alone).
// A fresh session resends on the interval, as the legacy rules give. Each resend on the
// timer that no round-trip sample followed doubles it, up to kBackoffMaxDoublings times
// (eight times: at the default 500 ms a gap of 4 s, shorter than the keep-alive
// interval, so a peer back from a short outage hears again within it); the next sample
// (an acknowledgement of a fragment sent once, Karn's rule) ends the back-off. So a path
// longer than the interval still yields samples: fragments sent while the timer is
// backed off are acknowledged before it runs out. Once sampled, the timer covers the
// round trip: the interval, or where it is longer SRTT + 4 RTTVAR (RFC 6298) with at
// least SRTT / 2 for the variation (a peer of the legacy rules holds its acknowledgement
// until its count of kAckClock fragments, which a paced flight of the smallest window
// spreads over about a quarter of the round trip; the samples, of the newest fragment an
// acknowledgement marks, do not show that hold), at most kRttTimerMaxIntervals
// intervals, and backed off never beyond the back-off's bound. So on a path shorter than
// the interval nothing changes: the peer sees resends on the interval as before. The
// bounds matter: under heavy loss the peer's count is not reached and its 500 ms pace
// makes samples long, and a timer of the samples alone, backed off, stalled a message
// for minutes.
constexpr uint32_t kRttTimerMaxIntervals = 4;
constexpr uint32_t kBackoffMaxDoublings = 3;

// How a pass treats the fragments: the time, the round trip measured, the settings.
struct LossRule {
    bool on = false;      // loss detection by the acknowledgements and the tail probe
    uint64_t nowUs = 0;   // the pass's time in microseconds, on the driver's clock
    uint32_t rttUs = 0;   // the smoothed round trip; 0 before the first sample (no early resend, no pacing)
    uint32_t rttVarUs = 0;
    uint32_t minRttUs = 0;
    uint64_t rttTimerUs = 0;  // SRTT + max(4 RTTVAR, SRTT / 2); 0 before the first sample
    uint32_t windowCap = 0;  // most fragments in flight whatever the window says (0: no cap)
    // Fragments of the session's other messages in flight (several messages share the
    // one window): counted with the message's own against the window and the cap.
    uint32_t othersInFlight = 0;
};

// The send order of acknowledged fragments: of every fragment the peer acknowledged,
// the number of its first sending; kept are the kLossAllowance highest. A fragment whose
// latest sending is numbered below the lowest of them has that many acknowledged behind it.
class CAckOrder {
public:
    // nowUs: when the acknowledgement came (for Overtaken).
    void Acked(uint64_t sendNumber, uint64_t nowUs = 0);
    // True when at least kLossAllowance fragments sent after sendNumber were acknowledged.
    bool PassedBy(uint64_t sendNumber) const { return m_n == kLossAllowance && sendNumber < m_top[0]; }
    // True when a fragment sent after sendNumber was acknowledged before nowUs (by an
    // earlier acknowledgement than one that comes at nowUs).
    bool Overtaken(uint64_t sendNumber, uint64_t nowUs) const {
        return m_n != 0 && sendNumber < m_highest && m_highestUs < nowUs;
    }

private:
    uint64_t m_top[kLossAllowance] = {};  // a min-heap of the highest numbers
    uint32_t m_n = 0;
    uint64_t m_highest = 0;    // the highest number acknowledged, and when
    uint64_t m_highestUs = 0;
};

// The congestion window and the pacing of one session, across its messages (the core
// keeps one per session; each message's CSendTask counts what of it is in flight).
// NewReno rather than CUBIC: its rules are the reference the others are measured
// against, it needs no clock of its own between acknowledgements (CUBIC's growth is a
// function of the time since the last reduction), so its every step runs in virtual time
// from the acknowledgements alone, and against a CUBIC flow on a short path it takes a
// fair share (CUBIC's TCP-friendly region). Every sending of the session is numbered
// here; a loss episode is the sendings before the reduction it caused (NewReno's
// "recover" point), so the losses of one flight reduce the window once.
class CCongestion {
public:
    // A fresh session's window: kInitialWindow, or what its owner starts it from, and the
    // smallest a reduction leaves (at least 1; the first window is not below it). After
    // an idle period the window starts again from the first at most.
    explicit CCongestion(uint32_t window = kInitialWindow, uint32_t minimum = kWindowMin)
        : m_min(minimum == 0 ? 1 : (minimum > kWindowMax ? kWindowMax : minimum)),
          m_initial(window < m_min ? m_min : (window > kWindowMax ? kWindowMax : window)),
          m_floorHigh(m_initial < kInitialWindow ? m_initial : (m_min > kInitialWindow ? m_min : kInitialWindow)),
          m_floor(m_floorHigh),
          m_cwnd(m_initial) {}
    uint32_t Minimum() const { return m_min; }
    uint32_t Initial() const { return m_initial; }
    // The least a reduction leaves now: the first window (kInitialWindow at most), down
    // to the smallest once the acknowledgements came by themselves (see
    // kFloorProofWindows).
    uint32_t Floor() const { return m_floor; }
    // A full window brought no acknowledgement and was probed: the floor and the window
    // go back up (to the first window, kInitialWindow at most).
    void Stalled();
    uint32_t Window() const { return m_cwnd; }
    uint32_t Threshold() const { return m_ssthresh; }
    bool InSlowStart() const { return m_cwnd < m_ssthresh; }
    uint64_t NextSendNumber() { return m_sends++; }
    uint64_t Sends() const { return m_sends; }

    // A fragment in flight, last sent with number sendNumber, was acknowledged: slow start
    // adds one, congestion avoidance one per window's worth; nothing while the episode of
    // the last reduction is still being acknowledged, nor while the last sending left less
    // than half the window in flight (a window never filled has not been shown to fit
    // the path, RFC 7661).
    void Acked(uint64_t sendNumber);
    // A fragment last sent with number sendNumber was shown lost by the acknowledgements:
    // the window and the threshold halve (not below the floor), once per episode. True
    // when it reduced.
    bool Lost(uint64_t sendNumber);
    // Its resend timer ran out (once a round trip is measured: before, the timer is the
    // fixed interval, which a long path outlasts): the threshold halves and the window
    // goes to the floor, once per episode (a loss reduction of the same episode is taken
    // further down).
    bool TimedOut(uint64_t sendNumber);
    // New fragments are about to leave at nowUs with inFlight in flight: after more than
    // idleUs without a sending and with nothing in flight, the window starts again from
    // the initial window at most (RFC 5681's restart), and the pacing from now.
    void Sending(uint64_t nowUs, uint32_t inFlight, uint64_t idleUs);
    // Fragments a pass at nowUs may send paced, with the smoothed round trip srttUs
    // (none before a sample: no bound).
    uint32_t PacedAllowance(uint64_t nowUs, uint32_t srttUs) const;
    // n fragments left at nowUs (paced or not: every sending takes its place in the pace),
    // leaving inFlight in flight.
    void Sent(uint32_t n, uint64_t nowUs, uint32_t srttUs, uint32_t inFlight);
    // When the next paced run may leave (microseconds).
    uint64_t PaceDueUs() const { return (m_paceNextNs + 999) / 1000; }
    // The acknowledgements showed reordering of extentUs at nowUs (see
    // kReorderDecayRoundTrips): the reordering window is at least that from now on.
    void Reordered(uint64_t extentUs, uint64_t nowUs);
    // The extent shown, decayed to nowUs at the smoothed round trip srttUs.
    uint64_t ReorderExtentUs(uint64_t nowUs, uint32_t srttUs) const;
    // The resend numbered sendNumber was spurious: the fragment's earlier sending had
    // arrived. When it was the resend that opened the current episode (the one sent
    // right after the reduction), the window and the threshold go back to what they were
    // before it (RFC 3522's response, as RFC 6582 allows): a reduction for reordering
    // undone. True when it undid.
    bool SpuriousResend(uint64_t sendNumber);
    // Fragments of one paced run at srttUs.
    uint32_t PaceRun(uint32_t srttUs) const;

private:
    // Nanoseconds between two fragments at the paced rate (srttUs non-zero).
    uint64_t GapNs(uint32_t srttUs) const;

    uint32_t m_min;
    uint32_t m_initial;
    uint32_t m_floorHigh;       // the floor until the acknowledgements came by themselves
    uint32_t m_floor;
    uint32_t m_floorAcked = 0;  // acknowledged since the floor was last raised
    uint32_t m_cwnd;
    uint32_t m_ssthresh = kWindowMax;
    uint32_t m_caAcked = 0;     // acknowledged in congestion avoidance towards the next step
    uint64_t m_sends = 0;       // sendings numbered so far
    bool m_reduced = false;     // a reduction happened; m_recover is its point
    bool m_timedOut = false;    // the last reduction's episode went down to the floor
    uint64_t m_recover = 0;
    bool m_anySent = false;
    uint32_t m_flight = 0;      // in flight after the last sending
    uint64_t m_lastSentUs = 0;
    uint64_t m_paceNextNs = 0;  // the paced sending's place, in nanoseconds of the driver's clock
    // Before the last reduction, while it may still be undone.
    bool m_undoable = false;
    uint32_t m_priorCwnd = 0;
    uint32_t m_priorSsthresh = 0;
    uint64_t m_reorderUs = 0;   // the reordering extent shown, and when
    uint64_t m_reorderAtUs = 0;
};

#endif // RUDP_CORE_SEND_WINDOW_H
