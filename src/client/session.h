// CSession: the record behind every CRudpSession, and the operations of the
// session engine. Public are only the calls of the facade in rudp.h, which is all the
// application ever sees; the rest is the engine's own, reached besides its own members
// by the worker's steps, by the ports through which its datagram channel calls back and
// its core's outbox is emptied (CSessionPorts), and by the tests' one probe
// (CSessionTestProbe in tests/support/session_probe.h). The protocol's rules are the core's
// (core/session_core.h); the worker drives it. Only the worker changes the session
// state (worker.cpp holds its transition table); other threads post requests and wait on
// m_stateCond for the state they lead to.
#ifndef RUDP_CLIENT_SESSION_H
#define RUDP_CLIENT_SESSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "rudp.h"
#include "client/stats.h"
#include "core/handshake.h"
#include "core/session_core.h"
#include "socket/channel.h"
#include "packet/packet.h"

class CSendTask;
class CSession;

typedef CRudpSession::EventProc EventProc;
typedef void (*LogProc)(const char* line, void* user);

// Default byte limit of the send queue.
constexpr unsigned long kDefaultSendQueueBytes = 64ul << 20;

enum _enSessionState : int {
    SESSION_IDLE = 0,
    SESSION_CONNECT = 1,
    SESSION_WAITACCEPT = 2,
    SESSION_CONNECTDONE = 3,
    SESSION_ESTABLISHED = 4,
    SESSION_CLOSE = 5,
    SESSION_CLOSEWAIT = 6,
    SESSION_CLOSED = 7,
    SESSION_PEERCLOSE = 8
};

struct EventEntry {
    int32_t kind;
    EventProc proc;
    void* user;
};

constexpr int kEventKinds = 7;

// Time-outs given in seconds are turned into milliseconds by a 32-bit
// multiplication; larger values are clamped so a long limit never wraps short.
constexpr unsigned long kMaxTimeoutSeconds = 4294967ul;

// Largest block of packet buffers a session keeps between messages: that of a 20 MB
// message (2 KB per fragment and headroom).
constexpr size_t kMaxSpareArena = size_t(32) << 20;

// Longest single wait on the state condition; see WaitForState.
constexpr uint32_t kStateWaitSliceMs = 1000;

// What the session's datagram channel reaches of it: events, serials, the session
// identifier, statistics and the wake-up; and what the worker does with what its core
// left in the outbox (DrainOutbox): the sends, the deliveries, the counts. Called on the
// thread that runs the channel or the core, after the core's call; no lock is held.
class CSessionPorts final : public IChannelHost {
public:
    explicit CSessionPorts(CSession& session) : m_s(session) {}

    int ChannelEvent(_enEventType kind, void* data, int len, bool* called) override;
    bool HasChannelEvent(_enEventType kind) override;
    uint32_t ChannelSerial() override;
    int32_t ChannelSessionId() override;
    void ChannelCount(CStatCounters::Counter counter, uint64_t n) override;
    CWakeup& ChannelWakeup() override;

    // The outbox's driver.
    void SendControl(_enPackType kind, int32_t resetCode);
    void SendControlWithBase(_enPackType kind, uint32_t base);
    void SendAck(uint32_t msgId, uint32_t n, const uint32_t* list);
    void SendFragments(const OutPack* packs, uint32_t n);
    // A packed datagram (PACK_PACKED_DATA, PACK_PACKED_ACK) the core built.
    void SendPacked(uint32_t kind, const char* datagram, int len);
    // A complete message in a malloc'd block: true when it was kept (the receive queue
    // owns it then).
    bool DeliverBlock(char* block, int32_t len);
    void Count(CStatCounters::Counter counter, uint64_t n) { ChannelCount(counter, n); }
    void RttUpdated(const RttEstimate& estimate);
    // Whether a complete message can be taken now (CSessionCore::room): with no EVENT_DATA
    // procedure and the receive queue on, while the queue is below its limit.
    bool RoomForMessage();

private:
    CSession& m_s;
};

class CSession final {
public:
    CSession();
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // --- what the facade calls (rudp_session.cpp) ---
    // The operations of CRudpSession, as rudp.h describes them; called on the
    // application's threads (or inside an event procedure).
    void SessionTimeout(unsigned long seconds);
    void SessionSendTimeOut(unsigned long seconds);
    void SessionSubPackTimeout(unsigned long milliseconds);
    void SessionSubPackSendTimeout(unsigned long milliseconds);
    void SessionLossDetection(bool on) { m_lossDetection = on; }
    void SessionSendWindow(unsigned long fragments) {
        m_sendWindow = fragments > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(fragments);
    }
    void SessionKeepAlive(unsigned long milliseconds);
    void SessionLiveness(unsigned long milliseconds);
    void SessionExtensions(unsigned int wanted) { m_extWanted = wanted & CRudpSession::EXT_ALL; }
    unsigned int Extensions() const { return m_extAgreed.load(); }
    _enErrorCode Attach(unsigned int sock, int token);
    _enErrorCode Dettach();
    _enErrorCode SetEventProc(_enEventType kind, EventProc proc, void* user);
    _enErrorCode Connect(const char* address, unsigned short port);
    _enErrorCode Close();
    _enErrorCode SendData(char* data, unsigned int length);
    _enErrorCode GetStats(CRudpSession::_stStats* stats, unsigned int size) const;
    // The queues and what the application may ask (client/queues.cpp).
    _enErrorCode PostData(const char* data, unsigned int length);
    _enErrorCode Flush(unsigned long milliseconds);
    _enErrorCode Receive(char* buffer, unsigned int size, unsigned int* length, unsigned long milliseconds);
    // Receive's wait on the queue; *queueOff tells that it failed for want of a queue.
    _enErrorCode ReceiveQueued(char* buffer, unsigned int size, unsigned int* length, unsigned long milliseconds,
                               bool* queueOff);
    void SessionQueueLimits(unsigned long sendBytes, unsigned long receiveBytes);
    CRudpSession::_enState GetState() const;
    _enErrorCode EndReason() const { return static_cast<_enErrorCode>(m_endReason.load()); }
    void SetLogProc(LogProc proc, void* user);
    // One trace line (no line end): to the log procedure when one is set, else to
    // standard output with a carriage return and line feed. Any thread, no lock held.
    void WriteLog(const char* line);
    // Formats a trace line with printf's rules (at most 511 bytes) and writes it.
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A line about a call that cannot work as made (Receive with the receive queue off):
    // to the log procedure in every build, to standard output only in a trace build.
    void TellMisuse(const char* line);
    _enErrorCode DirectSendTo(const char* data, int length, int flags, const sockaddr* to, int toLength) {
        return m_channel.DirectSendTo(data, length, flags, to, toLength);
    }
    // The last facade went on the session's own worker or drain thread: asks for the close,
    // and the worker frees the session as its very last act.
    void FreeAtWorkerEnd();
    // True on the session's own worker or drain thread.
    bool OnOwnThread() const;
    // Facades naming this session; the last one destroys it, or hands that to the worker.
    std::atomic<int> m_facades{1};
    // Facade calls in progress. A worker that frees the session first waits for them to
    // end (the tail of the Connect that started it, say), and so sees all they wrote.
    std::atomic<int> m_calls{0};
    // Ends one facade call. Once the session is to be freed by its worker, the count
    // goes down under m_stateLock with a broadcast, so the waiting worker can free the
    // session only after this call has let go of it.
    void LeaveCall();

private:
    // The engine's own parts reach the record directly; tests through their probe.
    friend class CSessionPorts;
    // The worker's steps (worker.cpp).
    friend class CWorkerSteps;
    friend class CSessionTestProbe;

    // --- record, counters, settings (session.cpp) ---
    uint32_t NextPackSerial();
    uint32_t NextMsgId();
    void ResetWorkerFlags();
    int FireEvent(_enEventType kind, void* data, int len);
    // The same, telling whether a procedure was registered and called.
    int FireEvent(_enEventType kind, void* data, int len, bool* called);
    // True while the calling thread runs inside one of this session's event procedures,
    // however deeply nested in calls of other sessions' procedures.
    bool InOwnProcedure() const;
    // The one place that writes m_state: under m_stateLock, waking every waiter on
    // m_stateCond. Only the worker calls it (tests set a state with no worker running).
    void StoreState(int state);
    // The same, with m_stateLock held by the caller.
    void StoreStateLocked(int state);
    int State() const { return m_state.load(std::memory_order_acquire); }

    // --- sending (client/send_data.cpp) ---
    // The fragments of one message (send_data.cpp): raises EVENT_RESERVE once per fragment
    // and cuts the message (CutMessage), so that each fragment is its header and a slice
    // of data, which must outlive the task. Where a fragment got headroom or a send filter
    // is registered, every PACK_DATA is built whole into one block of buffers that the
    // task adopts. EALLOCBUFFER when a headroom is refused or memory is short.
    _enErrorCode BuildFragments(CSendTask& task, const char* data, uint32_t length);
    // Makes task the session's current one, its serials drawn as one block (the install
    // of SendData and of a posted message alike). Under m_sendLock.
    void InstallTaskLocked(CSendTask* task);
    // The serials of task drawn as one block, above those of every message before it.
    void TakeSerialsLocked(CSendTask* task);
    // Takes the ended task's block as the spare for the next message when it is larger
    // than the one kept, within kMaxSpareArena; frees it otherwise. Under m_sendLock.
    void KeepSpareArena(CSendTask& task);
    // Frees the kept block; m_sendLock held.
    void DropSpareArena();
    bool HasEventProc(_enEventType kind);

    // --- worker (client/worker.cpp) ---
    static uint32_t WorkerMain(void* session);
    // Requests of other threads to the worker, the only thread that changes m_state.
    // Each is a flag set under m_stateLock; posting wakes the worker wherever it waits
    // (m_stateCond, or m_wakeup beside its socket). The worker takes them at the top of
    // its next pass.
    enum Request { REQUEST_CONNECT, REQUEST_CLOSE, REQUEST_STOP };
    void PostRequest(Request request);
    // A close or stop request waits to be taken: a step waiting on its socket returns
    // with its own state, so that the worker takes it.
    bool LeaveRequested() const { return m_closeRequested.load() || m_stopWorker.load(); }
    // Waits on m_stateCond, with m_stateLock held by the caller, until pred() holds.
    // Every change pred() looks at is made under m_stateLock and broadcast, so the slice
    // only bounds a single wait; it is no polling interval.
    template <class Pred>
    void WaitForState(Pred pred) {
        while (!pred()) m_stateCond.Wait(m_stateLock, kStateWaitSliceMs);
    }
    // Stores SESSION_IDLE and clears m_workerRunning in one hold of m_stateLock, waking
    // every waiter: the worker's last act, or Connect's when the worker could not start.
    void MarkWorkerEnded();
    // Asks the worker to end without running another step, and returns once it has.
    void StopWorker();
    // Marks the calling thread as one of this session's own for its lifetime.
    class COwnThreadMark {
    public:
        explicit COwnThreadMark(const CSession* session);
        ~COwnThreadMark();
        COwnThreadMark(const COwnThreadMark&) = delete;
        COwnThreadMark& operator=(const COwnThreadMark&) = delete;
    };

    // --- the queues (client/queues.cpp) ---
    // The worker's side of the send queue, at its send pass or on acknowledgement:
    // builds and installs the first posted message when it is its turn and no message is
    // on its way (EVENT_RESERVE runs here, with no lock held), after settling every empty
    // one first in line. ESUCCESS, or why the message could not be built (EALLOCBUFFER,
    // ENOMEMORY): it keeps the turn, and the session must end. Also called by PostData
    // on an idle line (with no EVENT_RESERVE procedure registered); *installed, when
    // given, is the task installed by this call (left as it is when none).
    _enErrorCode InstallPosted(CSendTask** installed = nullptr);
    // The posted message on its way has been acknowledged in full: removes it. The
    // core times it from its installation (TimeSend) until then. In a windowed session,
    // settles every posted message in flight from the oldest on that is acknowledged in
    // full, in the order of posting (one acknowledged before an older one waits for it).
    void FinishPosted();
    // Under m_sendLock: task is a windowed session's posted message in flight.
    bool InFlightLocked(const CSendTask* task) const;
    // Opens the queue for a new session (with SESSION_ESTABLISHED), or closes it at the
    // session's end, dropping and counting what was posted and not acknowledged; the
    // callers waiting in line give up (a new epoch), and every waiting Flush is answered.
    // m_sendLock held.
    void OpenSendQueueLocked();
    void CloseSendQueueLocked();
    // Empties the receive queue (Connect).
    void ClearReceiveQueue();
    // A message for the receive queue, in a malloc'd block that the queue then owns;
    // false, with the block still the caller's, when the queue is off or memory short.
    bool QueueReceived(char* block, int32_t len);

    // --- connect (client/connect.cpp) ---
    _enErrorCode CreateNewSession();
    // Under m_stateLock: true with *result once the worker has ended the connect exchange
    // (an accept handed on by SESSION_ESTABLISHED, a failure in SESSION_CONNECTDONE, or
    // a close request that won over the exchange in SESSION_CLOSE).
    bool ConnectOutcome(_enErrorCode* result) const;
    // Builds the request m_handshake asks for, raises EVENT_CONNECT and sends it:
    // ESUCCESS, or why it did not go out.
    _enErrorCode SendConnect();
    static uint32_t DrainMain(void* session);
    // The request's accept window: ESUCCESS (m_sessionId set), ETIMEOUT (it passed
    // empty), EREJECTED (a reset), EINVALIDPARAM (another token), ECONNECTREFUSED (the
    // peer's host refused), ERECVFROM, or ESTATE (a request to take broke the wait).
    _enErrorCode WaitAccept();

    // --- the core's driver (client/established.cpp, client/closing.cpp) ---
    // The settings the core works with, as the setters left them.
    void RefreshCoreSettings();
    // Runs until a close or stop request waits (ESUCCESS), the peer asks to close
    // (ESUCCESS with *peerClosed, after PACK_CLOSEACK), or the session ends: ETIMEOUT,
    // ERECVFROM, ESTATE (PACK_RESET code 1), EALLOCBUFFER or ENOMEMORY (a posted
    // message that could not be built).
    _enErrorCode RunEstablished(bool* peerClosed);
    // What taking in one packet asks of the loop.
    enum TakeInResult { TAKEIN_MORE, TAKEIN_NOTHING, TAKEIN_STATE, TAKEIN_ERROR };
    TakeInResult TakeInPacket(const CPackReader& pack, _enErrorCode& result, bool& peerClosed);
    // Sends what is due of the current message; the number of fragments sent.
    uint32_t SendPass(uint32_t now);
    // Empties what the core's last call left: sends, deliveries, counts. No lock held.
    void DrainCore() { DrainOutbox(m_core->Out(), m_ports); }
    // The established loop's calls of the core are made under m_coreLock, and what each
    // left is taken out (TakeCoreOutLocked) before the lock goes and emptied after it
    // (DrainWorkerOut).
    void TakeCoreOutLocked() { m_workerOut.Swap(m_core->Out()); }
    void DrainWorkerOut() { DrainOutbox(m_workerOut, m_ports); }
    // The posted message installed last is timed from its installation by the first
    // hold of m_coreLock in the established loop after it (the worker's send pass, or
    // the caller's first burst). m_coreLock held.
    void TimePostedLocked();
    // Under m_coreLock: the message on its way handed to the core for a call, and taken
    // back after it. A windowed core keeps it across calls (one message at a time from
    // this end) and gives it back at its completion or ForgetTaskLocked.
    void OfferTaskLocked(CSendTask* task);
    void WithdrawTaskLocked();
    // Under m_sendLock: the core lets go of task, which its owner destroys next.
    void ForgetTaskLocked(const CSendTask* task);
    // The first burst of task (the session's current message, just installed) from the
    // calling thread of SendData or PostData, through the core under m_coreLock; the
    // worker is told of the resend deadline by the wake-up's timer, only when it is
    // earlier than the one it sleeps to. Only where no EVENT_SENDFILTER procedure is
    // registered: that procedure runs on the worker. False when nothing was done here
    // (a send filter, or the worker not in its established loop): the worker must be
    // woken to send.
    bool SendFirstBurst(CSendTask* task);
    // A waiting SendData reads the socket itself (client/caller_wait.cpp). While no
    // EVENT_RECVFILTER or EVENT_SENDFILTER procedure is registered and the worker sleeps
    // in its established loop's wait set, the caller takes the socket out of that set
    // (the worker sleeps on, not woken by the acknowledgement), takes the acknowledgements
    // of task into the core under m_coreLock, and hands every other packet of the
    // session to the worker (m_handed, and a wake-up): the worker takes those in, with
    // every procedure they raise, on its own thread. After a receive that had anything
    // to hand over, the caller stops reading (the worker reads on). The socket goes back
    // to the set before the call returns. READ_COMPLETE when task was acknowledged; READ_LIMIT
    // after limitMs; READ_STOPPED when the caller could not read or stopped (the worker
    // wants the socket back, a filter was registered, a receive failed): it waits on
    // m_sendCond for the worker then. With lent, the caller has the socket already
    // (LendSocketForAcknowledgement, taken before its first burst, so that the
    // acknowledgement cannot wake the worker first).
    enum CallerRead { READ_COMPLETE, READ_LIMIT, READ_STOPPED };
    CallerRead ReadForAcknowledgement(CSendTask* task, uint32_t limitMs, bool lent);
    bool LendSocketForAcknowledgement();
    bool LendSocketLocked();
    void ReturnSocket();
    // One acknowledgement taken in by the caller; true when it completed task.
    bool CallerTakeAck(const CPackReader& pack);
    // The worker: takes in the packets a caller handed over; as TakeInPacket, TAKEIN_MORE
    // when the loop goes on.
    TakeInResult TakeHanded(_enErrorCode& result, bool& peerClosed);
    // The worker at its established loop's end: the socket back from a caller that has it
    // lent (woken through m_callerWakeup), and the wait set closed. m_coreLock held.
    void ReclaimSocketLocked();
    // The closing side, its core in CORE_CLOSING after BeginClose: until a confirmation
    // (ESUCCESS), the give-up (ETIMEOUT), a hard receive error (ERECVFROM) or a stop
    // request (ESTATE, the core left as it is).
    _enErrorCode RunCloseWait();
    // The answering side, its core in CORE_PEERCLOSE: until PACK_RESET code 1 or its
    // bound (ESUCCESS), a hard receive error (ERECVFROM) or a stop request (ESTATE).
    _enErrorCode RunPeerClose();
    // Drives the core while it is in phase.
    _enErrorCode CloseExchange(CorePhase phase);

    // Lock order. No application procedure runs while the thread holds any of the
    // session's locks (FireEvent checks it). Only installing a task holds two: it takes
    // m_counterLock for its serials under m_sendLock. Every other lock is a leaf, and
    // only the waits on m_stateCond and m_sendCond block with their own lock (released
    // while they wait).

    // Set by FreeAtWorkerEnd; the worker then deletes the session at its end and lets its
    // own thread go unjoined (nobody is left to join it).
    std::atomic<bool> m_freeAtEnd{false};

    // Guards the event table so a procedure is always called with its own user pointer.
    // Held only to copy an entry.
    CMutex m_eventLock;
    EventEntry m_eventProcs[kEventKinds];

    std::atomic<int32_t> m_sessionId;
    std::atomic<int32_t> m_token;
    // Written and released only on the application's thread inside Connect and the destructor.
    ThreadHandle m_thread;
    // Guards m_packSerial and m_msgSerial.
    CMutex m_counterLock;
    uint32_t m_packSerial;
    uint32_t m_msgSerial;
    // The requests (PostRequest): written under m_stateLock, read by the worker without it.
    std::atomic<bool> m_connectRequested{false};
    std::atomic<bool> m_closeRequested{false};
    std::atomic<bool> m_stopWorker;
    // Set by ResetWorkerFlags before the worker's thread exists, cleared by the worker as
    // its last act; both under m_stateLock, so a waiter on m_stateCond sees the end.
    std::atomic<bool> m_workerRunning;
    // Asks the drain thread to stop: set by the worker, which then wakes it through
    // m_wakeup and joins it.
    std::atomic<bool> m_stopDrain;
    // Written only by the worker, through StoreState; read without the lock.
    std::atomic<int> m_state;
    // Written by the worker before the state that hands it over (SESSION_CONNECTDONE, or
    // SESSION_CLOSE when a close won over the exchange); read after that state is seen.
    std::atomic<int> m_connectResult;
    // Set by StoreState with SESSION_ESTABLISHED, cleared by ResetWorkerFlags, both under
    // m_stateLock: the connect waiter's record of an accept, which outlasts the states
    // that follow (the session may end before the waiter looks).
    bool m_accepted = false;
    std::atomic<uint32_t> m_sessionTimeout;
    // Guards m_sendTask, the acknowledgement marks of that task and m_sendUsers.
    CMutex m_sendLock;
    CSendTask* m_sendTask;
    // Sends from the task's buffers under way without the lock (the worker's send pass,
    // which runs the send filter, and a caller's first burst): whoever removes the task
    // waits until there are none.
    int m_sendUsers = 0;
    // The packet buffers of the last message sent, kept for the next one (up to
    // kMaxSpareArena bytes), so back-to-back large messages reuse warm memory instead
    // of faulting in fresh pages. Guarded by m_sendLock; freed when the loop ends.
    char* m_spareArena = nullptr;
    size_t m_spareArenaSize = 0;
    // Waited on with m_sendLock; broadcast when the worker has marked acknowledgements
    // and when a task is removed, so SendData waits for either without polling.
    CCondition m_sendCond;
    // Open for the whole of a worker's life. Signalled when a task is installed, a
    // request is posted or the drain is to stop, so the worker (or its drain thread)
    // leaves its wait for a datagram at once.
    CWakeup m_wakeup;
    std::atomic<uint32_t> m_sendTimeout;
    std::atomic<uint32_t> m_subPackTimeout;
    std::atomic<uint32_t> m_subPackSendTimeout;
    // Fragments shown lost by the acknowledgements are sent again before their interval.
    std::atomic<bool> m_lossDetection{true};
    // Guards the core while the worker runs its established loop, where a caller's first
    // burst and a caller that reads its acknowledgements call it too (SendFirstBurst,
    // ReadForAcknowledgement), with what is written below it. A leaf but for the
    // wake-ups' own locks (m_wakeup, m_callerWakeup); taken under m_sendLock where both are held, never
    // the other way round, and never held while an outbox is emptied.
    CMutex m_coreLock;
    // The worker is in its established loop: a caller may call the core.
    bool m_callerMaySend = false;
    // The worker is about to sleep, or sleeps, until tick m_workerWakeAt at the latest.
    bool m_workerWaiting = false;
    uint32_t m_workerWakeAt = 0;
    // The posted message installed last waits to be timed from m_postedStart.
    bool m_postedNeedsTiming = false;
    uint32_t m_postedStart = 0;
    // What the worker's calls of the core left, emptied after the lock is given back.
    COutbox m_workerOut;
    // The socket reader of the established loop (client/caller_wait.cpp), under
    // m_coreLock. The worker sleeps in its wait set with an empty batch, so a waiting
    // caller may take the socket out of it.
    bool m_workerParked = false;
    // A caller has the socket out of the wait set and reads it; one at a time.
    bool m_socketLent = false;
    // The worker leaves its loop and waits on m_lentCond (with m_coreLock) until the
    // caller, woken through m_callerWakeup, has put the socket back.
    bool m_socketWanted = false;
    CCondition m_lentCond;
    CWakeup m_callerWakeup;
    // A receive of the caller failed: the worker ends the session as after its own.
    bool m_lentFailed = false;
    // The socket could not be put back into the wait set: the worker closes the set and
    // waits with its poll.
    bool m_lendBroken = false;
    // Packets the caller took off the socket for the worker, in their order.
    std::vector<std::vector<char>> m_handed;
    // The caller's receive batch, for the worker's life (as m_batch); used by the caller
    // that has the socket lent.
    CRecvBatch* m_callerBatch = nullptr;
    std::atomic<uint32_t> m_sendWindow{0};
    // The extensions asked for at the next Connect, and those agreed for the current one.
    std::atomic<uint32_t> m_extWanted{0};
    std::atomic<uint32_t> m_extAgreed{0};
    // The keep-alive interval and the liveness limit (the core adds its margins).
    std::atomic<uint32_t> m_keepAliveMs{kKeepAliveMs};
    std::atomic<uint32_t> m_livenessMs{kLivenessMs};
    // Guards every write of m_state, the requests and m_workerRunning.
    CMutex m_stateLock;
    // Waited on with m_stateLock; broadcast on every state change, every request and the
    // worker's end. The waiters: Connect's waiter, Close, StopWorker, and the worker
    // itself while it waits for a request.
    CCondition m_stateCond;
    // Set for the whole of a Connect call: a second caller meanwhile gets ECONNECTED at
    // once instead of starting a second worker, and Attach and Dettach get ESTATE.
    // Taken under the channel's m_socketLock.
    std::atomic<bool> m_connecting{false};
    // Counters of the current connection, zeroed by Connect; lock-free.
    CSessionStats m_stats;
    // The worker's session core and receive batch, for the worker's life (null before
    // and after); touched by the worker, and by the drain thread while the worker waits.
    CSessionCore* m_core = nullptr;
    CRecvBatch* m_batch = nullptr;
    // The connect exchange's rules; the worker's alone.
    CHandshake m_handshake{CORE_ROLE_CLIENT};
    // The worker's too: the requests of this exchange, the last one's sending
    // (MicroCount), and the request-to-accept time of an exchange of one request (0
    // else, Karn's rule), the core's first round-trip sample (SeedRtt).
    uint32_t m_requestsSent = 0;
    uint64_t m_requestSentUs = 0;
    uint64_t m_connectRttUs = 0;
    CSessionPorts m_ports{*this};

    // The send queue, under m_sendLock. Queued messages and SendData calls take a ticket
    // of one line (m_lineNext) and go out when m_lineTurn reaches it, one at a time;
    // installing a message moves the turn on. m_lineEpoch grows at every session's end,
    // so a caller still waiting in line or in Flush sees that its session is gone.
    struct PostedMessage {
        std::vector<char> bytes;
        uint64_t ticket;
        uint64_t seq;
    };
    std::deque<PostedMessage> m_posted;
    uint64_t m_lineNext = 0;
    uint64_t m_lineTurn = 0;
    uint64_t m_lineEpoch = 0;
    bool m_queueOpen = false;
    // Posted messages are numbered for the record's life (never reset) and settle in
    // that order: m_postSeq is the last posted, m_settledSeq the last settled. While a
    // session lasts a message settles only by its acknowledgement; its end drops the rest
    // at once (m_lastEndDropped tells whether there was any, for a Flush until the next
    // Connect).
    uint64_t m_postSeq = 0;
    uint64_t m_settledSeq = 0;
    bool m_lastEndDropped = false;
    // A Flush waiting for the messages posted before it (up to target), linked from
    // m_flushWaiters while it waits. The session's end answers each one (done, result)
    // and empties the list: a waiter woken later could not tell the messages of its own
    // session from those of the next.
    struct FlushWaiter {
        uint64_t target;
        bool done;
        _enErrorCode result;
        FlushWaiter* next;
    };
    FlushWaiter* m_flushWaiters = nullptr;
    // Bytes posted and not yet settled (the byte limit).
    uint64_t m_postedBytes = 0;
    // m_sendTask is the posted message seq of length bytes (under m_sendLock).
    bool m_sendPosted = false;
    // A windowed session's posted messages in flight, in the order of posting, each
    // adopted by the core (which numbers it) while WindowRoom allows; m_sendTask stays
    // null for them, and SendData waits until none is left. An empty message has no task
    // and settles when every one before it has. Under m_sendLock.
    struct InFlightPosted {
        CSendTask* task;
        uint64_t seq;
        uint32_t length;
    };
    std::deque<InFlightPosted> m_inflight;
    // A posted message whose fragments a caller could not build (EALLOCBUFFER,
    // ENOMEMORY): the worker's next InstallPosted returns it, and the session ends.
    _enErrorCode m_postedBuildFailed = CRudpSession::ESUCCESS;
    uint64_t m_postedSeqOut = 0;
    uint32_t m_postedLength = 0;
    std::atomic<unsigned long> m_sendQueueLimit{kDefaultSendQueueBytes};
    std::atomic<unsigned long> m_receiveQueueLimit{0};

    // The receive queue: complete messages waiting for Receive, under m_recvLock (a leaf).
    CMutex m_recvLock;
    CCondition m_recvCond;
    struct CFreeBlock {
        void operator()(char* block) const { free(block); }
    };
    // A message as the core handed it over: its block, kept without a copy.
    struct CQueuedMessage {
        std::unique_ptr<char, CFreeBlock> bytes;
        size_t len = 0;
    };
    std::deque<CQueuedMessage> m_received;
    uint64_t m_receivedBytes = 0;
    // Receive with the queue off has been told about it since the last Connect.
    std::atomic<bool> m_queueOffTold{false};

    // Why the last session ended (EndReason), and whether one has (GetState). Written by
    // the worker before EVENT_CLOSED; reset by Connect.
    std::atomic<int> m_endReason{0};
    std::atomic<bool> m_ended{false};

    // The log procedure; m_logLock is held only to copy it.
    CMutex m_logLock;
    LogProc m_logProc = nullptr;
    void* m_logUser = nullptr;
    // The socket, the peer address and every datagram sent or received.
    CDatagramChannel m_channel{m_ports};
};

#endif // RUDP_CLIENT_SESSION_H
