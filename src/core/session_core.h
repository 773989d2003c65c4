// CSessionCore: the rules of one session between its connect exchange and its end, with
// no thread, socket or clock of its own. A driver hands it every packet of the session
// and the tick count, calls OnTick when NextDueMs says, and after each call empties the
// core's outbox (Out, DrainOutbox): what to send and what to give the application. The
// core never calls the driver, so no procedure of the application runs inside one of its
// calls. The results (CoreEvent) say where the session went. The client's worker drives
// one core per session; a server's loop drives many from one thread.
//
//   Phase             Packets (OnPacket)                          Timers (OnTick)
//   CORE_ESTABLISHED  PACK_DATA: reassembly; PACK_ACK: the        PACK_KEEPALIVE every 9.9 s from
//                     outgoing message; PACK_RESET code 1:        Establish; CORE_SILENT after
//                     CORE_RESET; PACK_CLOSE: PACK_CLOSEACK,      31 s without a packet (see
//                     CORE_PEER_CLOSED; every packet is a sign    KeepAlivePeriodMs and
//                     of life                                     SilentAfterMs); CORE_UNDELIVERED:
//                                                                 a timed message (TimeSend) not
//                                                                 acknowledged within the send
//                                                                 time-out, after PACK_RESET code 1
//   CORE_CLOSING      PACK_CLOSEACK, PACK_RESET code 1:           PACK_CLOSE again after each close
//   (closing side,    CORE_CONFIRMED (the server answers a        wait (3 s); CORE_CLOSE_GAVE_UP at
//   BeginClose)       PACK_CLOSEACK with PACK_RESET code 1);      the end of the wait once the
//                     anything else: PACK_RESET code 1            session time-out has passed since
//                                                                 the first PACK_CLOSE (the server:
//                                                                 also once silent for the liveness
//                                                                 limit)
//   CORE_PEERCLOSE    PACK_RESET code 1: CORE_PEERCLOSE_OVER;     PACK_CLOSEACK every 500 ms, the
//   (answering side,  PACK_CLOSE: PACK_CLOSEACK; anything else:   first at once; CORE_PEERCLOSE_OVER
//   the client)       PACK_RESET code 1                           once the session time-out passed
//   CORE_LINGER       PACK_CLOSE: PACK_CLOSEACK; PACK_CLOSEACK:   CORE_LINGER_OVER once lingerMs
//   (the server,      PACK_RESET code 1; each answer starts the   passed since it began or last
//   after an end)     linger again; anything else: nothing        answered
//
// Where the two ends differ, the role (settings.role) says so, in one place each:
// - After the peer's PACK_CLOSE the client is the answering side (CORE_PEERCLOSE): it
//   repeats PACK_CLOSEACK until the peer's PACK_RESET code 1, as its legacy rules give.
//   The server answers once and lingers, and so it does after a confirmed close of its
//   own and after the client's PACK_RESET code 1: a lost answer is repaired from there.
//   The client has nothing after its end (the legacy worker ends with its session).
// - The server's closing side gives up also when the client has been silent for the
//   liveness limit; the client's keeps to the session time-out, as its legacy rules.
// - The closing side answers the peer's PACK_CLOSEACK with nothing at the client, as
//   its rules give; the server answers it with the PACK_RESET code 1 that ends the
//   client's answering side, and its linger answers a repeated PACK_CLOSEACK the same.
//
// A session that agreed on EXT_ADAPTIVE_TIMERS (settings.extensions) times these from
// the round trip instead: a fragment is resent after the RTO (ResendIntervalMs), backed
// off on repeated loss; incoming fragments are acknowledged once the driver's batch is
// taken in (AckPacingMs, NextDueMs 0);
// PACK_CLOSE and the answering side's PACK_CLOSEACK are repeated after the resend timer,
// doubling up to the close wait. The bounds (session time-out, liveness) stay.
#ifndef RUDP_CORE_SESSION_CORE_H
#define RUDP_CORE_SESSION_CORE_H

#include <cstdint>
#include <deque>
#include <vector>

#include "base/ticks.h"
#include "core/message_window.h"
#include "core/outbox.h"
#include "core/reassembly.h"
#include "core/rtt.h"
#include "core/send_task.h"
#include "packet/extension.h"
#include "packet/packed.h"
#include "packet/packet.h"

// Intervals of the exchanges.
constexpr uint32_t kKeepAliveMs = 10000;
constexpr uint32_t kLivenessMs = 30000;
constexpr uint32_t kCloseWaitMs = 3000;
constexpr uint32_t kCloseAckRepeatMs = 500;

// Margins of keep-alive and liveness. A session must outlive two keep-alives lost in a
// row, also with a peer that keeps the plain rules (a keep-alive once more than 10 s
// have passed since its last, the end once more than 30 s have passed without a packet),
// so the margins are on this side, both ways:
// - Keep-alives leave on a fixed schedule from Establish, one period apart however late
//   the driver wakes, and the period is the interval less 1 % (9.9 s at 10 s): the
//   fourth after the one last heard leaves 29.7 s after it, 300 ms inside the peer's
//   30 s for the path's jitter and a late wake, where "10 s after the last one sent"
//   drifts by the driver's lateness every period and lands just past 30 s.
// - The session is taken for silent only after the liveness limit plus a thirtieth
//   (31 s at 30 s): a peer's keep-alive that left late by up to a third of a second in
//   each of three periods (a loop that looks at its timers every 330 ms) still counts.
constexpr uint32_t KeepAlivePeriodMs(uint32_t keepAliveMs) {
    const uint32_t period = keepAliveMs - keepAliveMs / 100;
    return period == 0 ? 1 : period;
}
constexpr uint32_t SilentAfterMs(uint32_t livenessMs) {
    const uint64_t limit = uint64_t(livenessMs) + livenessMs / 30;
    return limit > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(limit);
}

// Ranges of the settings both ends take from their callers (the setters clamp into
// them). At least a tenth of a second between keep-alives, so that no setting floods
// the path; a liveness limit that three of the shortest keep-alive periods fit into; and
// no interval of a tick count above 2^31 - 1 ms, so that tick differences stay signed.
constexpr uint32_t kMinKeepAliveMs = 100;
constexpr uint32_t kMinLivenessMs = 300;
constexpr uint32_t kMaxIntervalMs = 0x7FFFFFFFu;
static_assert(3 * KeepAlivePeriodMs(kMinKeepAliveMs) < kMinLivenessMs, "the shortest limit outlives two lost keep-alives");
constexpr uint32_t ClampIntervalMs(unsigned long ms, uint32_t lowest) {
    if (ms < lowest) return lowest;
    return ms > kMaxIntervalMs ? kMaxIntervalMs : static_cast<uint32_t>(ms);
}


// How long the established loop may wait for a datagram at now before something of
// its own falls due: the next keep-alive (more than a period after the keep-alive slot
// keepAliveTime), the liveness limit (with its margin), or a resend due in resendDueMs
// (kNoResendDue: none). 0 when one is due already.
uint32_t EstablishedWaitMs(uint32_t now, uint32_t keepAliveTime, uint32_t heardTime, uint32_t resendDueMs,
                           uint32_t keepAliveMs = kKeepAliveMs, uint32_t livenessMs = kLivenessMs);

// Which end of the session the core is. The ends differ only where the wire protocol
// makes them: the client's datagrams are the legacy ones, byte for byte.
enum CoreRole { CORE_ROLE_CLIENT, CORE_ROLE_SERVER };

// The settings a driver may change between calls.
struct CoreSettings {
    CoreRole role = CORE_ROLE_CLIENT;
    // Named as the setters that give them, at every layer.
    uint32_t subPackSendTimeoutMs = 500;  // a fragment unacknowledged this long is sent again
    uint32_t subPackTimeoutMs = 500;      // pacing of acknowledgements
    uint32_t sessionTimeoutS = 30; // bound of the answering side (and the closing side's limit)
    bool lossDetection = true;     // fragments the acknowledgements pass by go out early
    // The intervals of the exchanges, as the setters give them (the margins above are
    // the core's own).
    uint32_t keepAliveMs = kKeepAliveMs;
    uint32_t livenessMs = kLivenessMs;
    uint32_t closeWaitMs = kCloseWaitMs;
    // Bound of the fragment bytes one incoming message may hold (see CFrameContainer).
    uint32_t maxHeldBytes = kMaxHeldBytes;
    // A timed message (TimeSend) not acknowledged in full within this ends the session.
    uint32_t sendTimeoutMs = 10000;
    // How long the server's CORE_LINGER lasts after its last answer (0: no linger).
    uint32_t lingerMs = 10000;
    // The resend timer backs off while no round-trip sample comes and, once sampled,
    // covers the round trip (CSendTask::m_backoff, Karn's rule; see kRttTimerMaxIntervals);
    // false: the fixed interval alone.
    bool resendBackoff = true;
    // Most fragments of the outgoing message in flight, whatever the congestion window
    // allows (0: the window alone).
    uint32_t sendWindow = 0;
    // What the connect exchange agreed with the peer (packet/extension.h, _enExtFlag
    // bits; 0: a legacy session, every byte and timing as the plain rules give them), and
    // the message window of EXT_MESSAGE_WINDOW: messages in flight and bytes held.
    uint32_t extensions = 0;
    uint32_t windowMessages = 0;
    uint32_t windowBytes = 0;
    // A windowed session's acknowledgements: false, they leave at the end of the OnPacket
    // call that took the fragments in; true, at the driver's EndBatch after its batch of
    // datagrams (fewer datagrams for a message of many fragments).
    bool batchAcks = false;
};

enum CorePhase { CORE_IDLE, CORE_ESTABLISHED, CORE_CLOSING, CORE_PEERCLOSE, CORE_LINGER };

// What a call led to. Every event but CORE_NOTHING and CORE_SEND_COMPLETE ends a phase;
// the phase the core went on to is Phase() (CORE_IDLE once the session is over for it).
enum CoreEvent {
    CORE_NOTHING,
    CORE_SEND_COMPLETE,    // the adopted message is acknowledged in full (windowed: one
                           // or more of them, see TakeCompleted)
    CORE_PEER_CLOSED,      // established: the peer's PACK_CLOSE, answered
    CORE_RESET,            // established: PACK_RESET code 1 ends the session
    CORE_SILENT,           // established: nothing heard for the liveness limit
    CORE_UNDELIVERED,      // established: the timed message passed the send time-out
    CORE_CONFIRMED,        // closing side: the peer confirmed
    CORE_CLOSE_GAVE_UP,    // closing side: never confirmed within its bound
    CORE_PEERCLOSE_OVER,   // answering side: ended by PACK_RESET code 1 or by its bound
    CORE_LINGER_OVER       // linger: its time passed
};

class CSessionCore {
public:
    CSessionCore() = default;
    ~CSessionCore() { End(); }
    CSessionCore(const CSessionCore&) = delete;
    CSessionCore& operator=(const CSessionCore&) = delete;

    CoreSettings settings;
    CorePhase Phase() const { return m_phase; }
    // What the calls left for the driver, to be emptied (DrainOutbox) after each call.
    COutbox& Out() { return m_out; }
    // Whether the driver can take a complete message now, set by the driver before it
    // hands over a PACK_DATA. While it cannot, the fragment that would complete a message
    // (a new one of one fragment included) is left as if it never came: not stored, not
    // acknowledged, no pacing; the peer's resend brings it back, and it is taken in once
    // the driver has room again. Nothing is lost.
    bool room = true;

    // A packet of the session (well formed, its identifier checked) at tick now; nowUs
    // (microseconds of any clock) times round trips. What it leads to.
    CoreEvent OnPacket(const CPackReader& pack, uint32_t now, uint64_t nowUs);
    // The timers of the phase at tick now.
    CoreEvent OnTick(uint32_t now);
    // Milliseconds from now until OnTick (or, established, SendDue) has something to do.
    uint32_t NextDueMs(uint32_t now) const;

    // --- established ---
    // Fresh keep-alive and heard times and reassembly, from now.
    void Establish(uint32_t now);
    // Sends what is due of the adopted message within its window (new fragments, resends
    // past settings.subPackSendTimeoutMs, and with settings.lossDetection those shown lost by the
    // acknowledgements and the probe of a large message's tail); returns how many
    // fragments went out. A budget bounds the bytes handed over (see SendBudget).
    uint32_t SendDue(uint32_t now, uint64_t nowUs, SendBudget* budget = nullptr);
    // The outgoing message: the core sends and marks it, its owner keeps it alive until
    // ReleaseTask. At most one at a time.
    void AdoptTask(CSendTask* task) { m_task = task; }
    CSendTask* Task() const { return m_task; }
    CSendTask* ReleaseTask();

    // Marks the fragments a PACK_ACK lists in the adopted message (none when it is of
    // another message): the walk stops at the first entry outside the message.
    // CORE_SEND_COMPLETE when the message became complete. OnPacket calls it.
    CoreEvent MarkAcked(const CPackReader& pack, uint64_t nowUs);

    // The send time-out of the message on its way, from now (TimeSend) or none
    // (UntimeSend): see CORE_UNDELIVERED. The driver starts it once the message may leave.
    // Windowed: TimeSend starts it for every adopted message not timed yet.
    void TimeSend(uint32_t now);
    void UntimeSend() {
        m_sendTimed = false;
        for (WindowEntry& e : m_window) e.timed = false;
    }
    // The session cannot go on (a message that cannot be sent, and cannot be skipped):
    // PACK_RESET code 1 tells the peer, and the core goes back to CORE_IDLE.
    void Abandon();

    // --- established, the extended mode's message window ---
    // With EXT_MESSAGE_WINDOW in settings.extensions at Establish the session is windowed
    // for its life: up to settings.windowMessages adopted messages in flight at once, all
    // sharing the one congestion window and pace, each acknowledged and completed on its
    // own (possibly out of order); what comes in is taken by a CMessageWindow (ordered,
    // exactly once) instead of the single store. AdoptTask, Task, ReleaseTask, TimeSend
    // are the legacy session's; a windowed one adopts with AdoptWindowTask.
    bool Windowed() const { return m_recvWindow != nullptr; }
    // Whether a message of length bytes may be adopted now: the window holds fewer than
    // windowMessages identifiers from the base on, and the messages behind the oldest
    // (this one included) stay within windowBytes as the peer counts them, or nothing is
    // adopted (a message larger than the peer's bytes goes alone).
    bool WindowRoom(uint32_t length) const;
    // Adopts the next message: task holds length bytes cut as CutMessage cuts them, and
    // with timed its send time-out runs from now (see CORE_UNDELIVERED). Its identifier
    // is given here (written into its fragments' headers): the one after the last
    // adopted, or for the session's first its own. The owner keeps the task alive until
    // TakeCompleted, TakeUnfinished or ForgetTask gives it back.
    // False, nothing changed, without room, or for an empty message: that
    // has nothing to send, and the driver settles it itself with no identifier, as in a
    // legacy session (an identifier left out would hold the peer's delivery back until
    // the base that skips it came).
    bool AdoptWindowTask(CSendTask* task, uint32_t length, bool timed, uint32_t now);
    // The next message acknowledged whole, in the order they completed (null: none): the
    // owner's again. OnPacket's CORE_SEND_COMPLETE says one or more are waiting.
    CSendTask* TakeCompleted();
    // An adopted message not completed, oldest first (null: none left): for the owner
    // once the session is over (or abandoned, or GiveBackWindow) and nothing is sent any more.
    CSendTask* TakeUnfinished();
    // The messages on their way are given up (a close, a dropped queue): none is sent
    // from here on, and TakeUnfinished gives them back; what comes in is still taken.
    void GiveBackWindow();
    // The core lets go of task wherever it holds it (its owner is about to destroy it):
    // one on its way is given up (the base passes it, so the peer skips it).
    void ForgetTask(const CSendTask* task);
    // Messages adopted and not given back, completed ones included.
    uint32_t WindowAdopted() const { return static_cast<uint32_t>(m_window.size()) + static_cast<uint32_t>(m_completed.size() - m_completedTaken); }
    // The oldest identifier neither acknowledged whole nor given up on (past the last
    // adopted one when none is on its way): what every data packet and keep-alive carries.
    uint32_t SendBase() const { return m_window.empty() ? m_nextMsgId : m_window.front().msgId; }
    // A windowed session's acknowledgements due, for a driver with settings.batchAcks:
    // out, and the messages ready after them.
    void EndBatch();
    const CMessageWindow* ReceiveWindow() const { return m_recvWindow; }

    // --- closing side ---
    // Sends PACK_CLOSE and enters CORE_CLOSING (a message half received is dropped); the
    // first call of the core's life takes the close start, which bounds the repeats.
    void BeginClose(uint32_t now);

    // --- answering side ---
    // Enters CORE_PEERCLOSE, the first PACK_CLOSEACK due at once; OnPacket enters it by
    // itself on the peer's PACK_CLOSE (the client's role), this is for a driver that took
    // the PACK_CLOSE elsewhere.
    void BeginPeerClose(uint32_t now);

    // Back to CORE_IDLE: a message half received is dropped. The adopted task stays.
    void End();
    const CReassembly* Reassembly() const { return m_reassembly; }
    const CCongestion& Congestion() const { return m_cc; }
    // Whether the session times its resends, acknowledgements and close repeats from the
    // round trip (EXT_ADAPTIVE_TIMERS agreed); else every timer is the legacy one.
    bool AdaptiveTimers() const { return (settings.extensions & EXT_ADAPTIVE_TIMERS) != 0; }
    // The resend interval of an unacknowledged fragment as it stands now: the fixed
    // settings.subPackSendTimeoutMs in a legacy session; with adaptive timers the RTO of
    // the measured round trip (CRttEstimator::TimerMs: the fixed interval until the first
    // sample), backed off by ResendTimerRan.
    uint32_t ResendIntervalMs() const {
        return AdaptiveTimers() ? m_rtt.TimerMs(settings.subPackSendTimeoutMs) : settings.subPackSendTimeoutMs;
    }
    // The longest an acknowledgement of an incoming fragment waits: the pace of the
    // legacy rules (settings.subPackTimeoutMs, or the 20th fragment); with adaptive
    // timers kPromptAckMs, the acknowledgement due once the driver has taken in the
    // batch of datagrams that brought it (NextDueMs says 0, OnTick sends it).
    uint32_t AckPacingMs() const { return AdaptiveTimers() ? kPromptAckMs : settings.subPackTimeoutMs; }
    static constexpr uint32_t kPromptAckMs = 0;
    // With adaptive timers, the round trip the connect exchange showed (the request's
    // sending to its accept, microseconds; a request sent once only, Karn's rule) taken
    // as the first sample, so that the first message's timer already fits the path. To
    // be called after Establish, before any data; ignored in a legacy session, after a
    // sample, or for 0.
    void SeedRtt(uint64_t rttUs);
    // A fragment went out again because its timer ran out, at tick now: with adaptive
    // timers the timer backs off (CRttEstimator::BackOff). SendDue calls it.
    void ResendTimerRan(uint32_t now);

private:
    // One adopted message of a windowed session, in identifier order; a completed one
    // stays until the base passes it, as its bytes stay with the peer until then.
    struct WindowEntry {
        CSendTask* task;
        uint32_t msgId;
        uint64_t cost;  // what the peer counts it at (its bytes and their bookkeeping)
        bool done;
        bool timed;
        uint32_t start;
    };
    CoreEvent WindowPacket(const CPackReader& pack, uint32_t now, uint64_t nowUs);
    // Marks the n fragment indices (little-endian words) acknowledged of msgId.
    bool WindowMarkAcked(uint32_t msgId, uint32_t n, const char* words, uint64_t nowUs);
    // Marks the n little-endian fragment indices at words in task (the walk stops at the
    // first outside it), takes the round-trip sample of Karn's rule (*sampled); true when
    // one was marked anew.
    bool MarkEntries(CSendTask& task, uint32_t n, const char* words, uint64_t nowUs, bool* sampled);
    // The loss rule of a send pass at nowUs, from the round trip and the settings.
    LossRule Loss(uint64_t nowUs) const;
    uint32_t WindowSendDue(uint32_t now, uint64_t nowUs, SendBudget* budget);
    void WindowCount(_enWindowTake outcome);
    // The acknowledgements due and the messages ready, into the outbox.
    void WindowFlush();
    void Complete(WindowEntry& e);
    void DropWindow();
    // Packing (EXT_PACKING): the messages of one fragment a send pass handed over, held
    // until its end (HoldForPacking: false, send it as it is), then packed (PackHeld);
    // the acknowledgements of one flush the same (PackHeldAcks).
    struct HeldMessage {
        OutPack pack;
        bool first;  // its first sending
    };
    struct HeldAck {
        uint32_t msgId;
        uint32_t first;  // its indices in m_heldAckWords
        uint32_t n;
    };
    bool HoldForPacking(const OutPack& pack, bool first);
    void PackHeld(uint32_t base);
    void PackHeldAcks();
    CoreEvent EstablishedPacket(const CPackReader& pack, uint32_t now, uint64_t nowUs);
    CoreEvent ClosingTick(uint32_t now);
    // The end of the session for this side, by PACK_CLOSE, a confirmation or a reset:
    // the server lingers, the client is done.
    void AfterEnd(uint32_t now);
    void Send(_enPackType kind, int32_t code = 0) { m_out.Control(kind, code); }

    COutbox m_out;
    CorePhase m_phase = CORE_IDLE;
    CSendTask* m_task = nullptr;
    // Established.
    CReassembly* m_reassembly = nullptr;
    // The slot of the last keep-alive on its schedule from Establish (not when it left).
    uint32_t m_keepAliveTime = 0;
    uint32_t m_heardTime = 0;
    uint32_t m_resendDue = kNoResendDue;
    // The round trip of this connection's Karn samples: its SRTT times the loss rule,
    // the resend timer and the pace.
    CRttEstimator m_rtt;
    // The timed message.
    bool m_sendTimed = false;
    uint32_t m_sendStart = 0;
    // The congestion window and the pace, one for the session across its messages.
    CCongestion m_cc;
    // Closing side.
    bool m_closeStarted = false;
    uint32_t m_closeStart = 0;
    uint32_t m_closeWaitStart = 0;
    // Answering side.
    uint32_t m_peerCloseTime = 0;
    uint32_t m_lastCloseAck = 0;
    // With adaptive timers, the wait before the next PACK_CLOSE (closing side) or
    // PACK_CLOSEACK (answering side): the resend timer at the start, doubled after each
    // repeat up to the close wait. Legacy sessions wait the fixed intervals.
    uint32_t m_closeRepeatMs = 0;
    uint32_t CloseWaitMs() const;
    uint32_t CloseAckRepeatMs() const;
    uint32_t NextRepeatMs(uint32_t repeatMs) const;
    // Linger: since its start or its last answer.
    uint32_t m_lingerSince = 0;
    // Windowed: the receiving side, the messages adopted (identifier order), the sum of
    // their costs, the identifier the next adoption takes, those completed not taken yet.
    CMessageWindow* m_recvWindow = nullptr;
    std::deque<WindowEntry> m_window;
    uint64_t m_windowCost = 0;
    bool m_adoptedAny = false;
    uint32_t m_nextMsgId = 0;
    std::vector<CSendTask*> m_completed;
    size_t m_completedTaken = 0;
    std::vector<CSendTask*> m_unfinished;
    size_t m_unfinishedTaken = 0;
    // Packing: what waits to be packed, and the datagram being built (kept: no allocation
    // per pass in the steady state).
    std::vector<HeldMessage> m_held;
    std::vector<HeldAck> m_heldAcks;
    std::vector<uint32_t> m_heldAckWords;
    char m_packBuffer[kMaxPackedLen];
};

#endif  // RUDP_CORE_SESSION_CORE_H
