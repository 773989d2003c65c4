// The server end: CServer (what CRudpServer holds) and its loops. Each loop owns one
// listening socket and every session whose client the kernel hands to that socket;
// it drives one protocol core (CSessionCore) per session from its one thread, sleeping
// until a datagram comes, another thread hands it work, or the nearest session timer
// falls due (a heap of deadlines, not a scan of the sessions).
//
// Threads and locks. A loop's sessions, their cores, timers and send batches are its
// thread's alone. Other threads reach a session through its CSessionShared: the
// statistics (atomics) and, under the loop's m_inboxLock, the queue of outgoing
// messages and the close request. The registry (identifier -> shared part) is under
// CServer::m_registryLock. Every lock is a leaf and held for a few instructions; no
// application procedure runs under any of them.
#ifndef RUDP_SERVER_SERVER_H
#define RUDP_SERVER_SERVER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "rudp_server.h"
#include "server/cookie.h"
#include "core/handshake.h"
#include "core/outbox.h"
#include "core/send_task.h"
#include "core/session_core.h"
#include "base/counters.h"
#include "socket/listen_socket.h"
#include "socket/receive_checks.h"
#include "socket/socket_set.h"
#include "packet/packet.h"

typedef CRudpSession::_enErrorCode _enErrorCode;

// The settings of a run, copied at Listen.
struct ServerSettings {
    uint32_t sessionTimeoutS = 30;
    uint32_t sendTimeoutS = 10;
    uint32_t subPackTimeoutMs = 500;
    uint32_t subPackSendTimeoutMs = 500;
    uint32_t keepAliveMs = kKeepAliveMs;
    uint32_t livenessMs = kLivenessMs;
    uint32_t closeWaitMs = kCloseWaitMs;
    uint32_t lingerMs = 10000;
    uint32_t sendWindow = 0;
    bool lossDetection = true;
    uint32_t extensions = CRudpSession::EXT_ALL;  // offered to clients that ask
    uint64_t maxSessions = 65536;
    uint32_t maxMessageBytes = 64u << 20;
    uint64_t maxQueuedBytes = uint64_t(64) << 20;
    uint32_t connectRate = 20000;
    uint32_t loops = 1;
    uint32_t headroom = 0;
    uint32_t stopTimeoutMs = 5000;

    // The setters of CRudpServer: each clamps its value into the range rudp_server.h
    // gives for it.
    void SessionTimeout(unsigned long seconds);
    void SessionSendTimeOut(unsigned long seconds);
    void SessionSubPackTimeout(unsigned long milliseconds);
    void SessionSubPackSendTimeout(unsigned long milliseconds);
    void SessionKeepAlive(unsigned long milliseconds);
    void SessionLiveness(unsigned long milliseconds);
    void SessionCloseWait(unsigned long milliseconds);
    void SessionLinger(unsigned long milliseconds);
    void SessionSendWindow(unsigned long fragments);
    void SessionLossDetection(bool on) { lossDetection = on; }
    void Extensions(unsigned int offered) { extensions = offered & CRudpSession::EXT_ALL; }
    void MaxSessions(unsigned long sessions);
    void MaxMessageBytes(unsigned long bytes);
    void MaxQueuedBytes(unsigned long bytes);
    void ConnectRate(unsigned long perSecond);
    void Loops(unsigned int count);
    void SendHeadroom(unsigned int bytes);
    void StopTimeout(unsigned long milliseconds);
};
constexpr uint32_t kMaxHeadroom = 256;
constexpr uint32_t kMaxLoops = 64;
// Seconds up to 4,000,000, so that they fit in milliseconds.
constexpr uint32_t kMaxSeconds = 4000000;
// A PACK_CLOSE unconfirmed is repeated no more often than ten times a second.
constexpr uint32_t kMinCloseWaitMs = 100;
// Every message of one fragment can complete, whatever the bound.
constexpr uint32_t kMinMessageBytes = kMaxFragment;

// The server's totals, in the order of CRudpServer::_stServerStats.
enum ServerTotal : int {
    T_DATAGRAMS_RECEIVED, T_BYTES_RECEIVED, T_DATAGRAMS_SENT, T_BYTES_SENT, T_SESSIONS_OPENED, T_SESSIONS_ENDED,
    T_SESSIONS_REFUSED, T_CONNECTS_DROPPED, T_DROPPED_MALFORMED, T_DROPPED_UNKNOWN, T_DROPPED_OTHER_SESSION,
    T_DROPPED_OVERSIZED, T_DROPPED_FILTERED, T_DROPPED_AMPLIFYING, T_SENDS_REFUSED, T_MESSAGES_DELIVERED,
    T_MESSAGES_SENT, T_FRAGMENTS_RESENT, T_CLOSES_ANSWERED, T_CLOSES_CONFIRMED, T_DROPPED_LATE, T_STATELESS_ACCEPTS,
    T_DROPPED_UNVALIDATED, T_EXTENDED_SESSIONS, T_PACKED_SENT, T_PACKED_RECEIVED, T_DROPPED_AHEAD, kServerTotals
};
static_assert(sizeof(CRudpServer::_stServerStats) == kServerTotals * sizeof(unsigned long long),
              "one total per member of the record, in order");

// A SendData caller waiting for its message, until the loop gives the result (the
// message acknowledged, timed out, or dropped with its session). Lock order: a loop's
// m_inboxLock, then a waiter's lock; the caller never takes the inbox lock while it
// holds its waiter's.
struct CSendWaiter {
    CMutex lock;
    CCondition cond;
    bool done = false;  // result is final
    _enErrorCode result = CRudpSession::ESUCCESS;
};

// An address that has not shown it is the client's own (its first packet with the
// session's identifier after the accept proves that it got the accept) is sent at most
// this many times the bytes that came from it.
constexpr uint64_t kUnvalidatedFactor = 3;
// The bound counts bytes on the wire, what IP and UDP put around each datagram too: many
// small answers cost the address's link what they cost.
inline uint64_t DatagramOverhead(const CEndpoint& to) { return to.IsV6() ? 40 + 8 : 20 + 8; }

// A Connect caller waiting for its exchange on a loop, until the loop gives the result:
// the peer's accept (id then names the session), a failure, or the loop's end. Lock
// order as CSendWaiter's.
struct CConnectWaiter {
    CEndpoint to;
    uint32_t limitMs = 0;
    CMutex lock;
    CCondition cond;
    bool done = false;  // result (and id) final
    _enErrorCode result = CRudpSession::ESUCCESS;
    int32_t id = -1;
};

// A message queued for a session: its fragments built, serials given when it is sent.
struct COutgoing {
    CSendTask* task = nullptr;
    uint32_t bytes = 0;
    std::shared_ptr<CSendWaiter> waiter;
};

class CServerLoop;

// What other threads see of a session.
struct CSessionShared {
    int32_t id = -1;
    // The identifier on the wire: id for a session accepted here, the peer's for one of
    // Connect (set before its Connect returns).
    std::atomic<int32_t> wireId{-1};
    CServerLoop* loop = nullptr;
    std::atomic<uint32_t> nextMsgId{0};
    std::atomic<uint64_t> counters[CStatCounters::kCounters];
    std::atomic<uint32_t> rttSamples{0}, srttUs{0}, rttVarUs{0}, lastRttUs{0};
    // Under the loop's m_inboxLock.
    std::deque<COutgoing> queue;
    uint64_t queuedBytes = 0;  // queue and the message being sent
    bool closeAsked = false;
    bool closing = false;      // no more messages taken
    bool ended = false;
    bool dirty = false;        // in the loop's m_dirty

    CSessionShared() {
        for (auto& c : counters) c.store(0, std::memory_order_relaxed);
    }
};

class CServer;
// What tells clients apart: address (of either family) and port.
typedef CEndpoint::Key CAddressKey;

// One session as its loop holds it.
struct CLoopSession final {
    // The loop's view of the core's phase: CONNECTING a session of Connect until the
    // peer's accept, LIVE while established, CLOSING its closing side, LINGER once ended
    // and lingering (EVENT_CLOSED raised, the identifier kept).
    enum Phase { CONNECTING, LIVE, CLOSING, LINGER };
    explicit CLoopSession(CServerLoop& loop) : loop(loop) {}
    ~CLoopSession();
    // What the loop does with what the core left in its outbox (DrainOutbox), after
    // the core's call.
    void SendControl(_enPackType kind, int32_t resetCode);
    void SendControlWithBase(_enPackType kind, uint32_t base);
    // Both: a control packet, with the window base in its first reserved word or not.
    void EmitControl(_enPackType kind, int32_t resetCode, bool withBase, uint32_t base);
    void SendAck(uint32_t msgId, uint32_t n, const uint32_t* list);
    void SendFragments(const OutPack* packs, uint32_t n);
    // A packed datagram (PACK_PACKED_DATA, PACK_PACKED_ACK) the core built.
    void SendPacked(uint32_t kind, const char* datagram, int len);
    // EVENT_DATA; the block stays the core's (false).
    bool DeliverBlock(char* block, int32_t len);
    void Count(CStatCounters::Counter counter, uint64_t n);
    void RttUpdated(const RttEstimate& estimate);
    // Empties the core's outbox: sends, EVENT_DATA, counts.
    void Drain() { DrainOutbox(core.Out(), *this); }

    CServerLoop& loop;
    CSessionCore core;
    std::shared_ptr<CSessionShared> shared;
    CEndpoint addr;
    CAddressKey key;
    int32_t id = -1;
    // What its packets carry: id, or for a session of Connect the peer's identifier.
    int32_t wireId = -1;
    // The connect exchange: for a session accepted here the token accepted and the
    // identifier drawn (the server role); for one of Connect the client role, with the
    // caller waiting in connecting until the exchange ends.
    CHandshake handshake{CORE_ROLE_SERVER};
    std::shared_ptr<CConnectWaiter> connecting;
    Phase phase = LIVE;
    uint32_t nextSerial = 0;
    COutgoing current;  // task adopted by the core, when there is one
    // A windowed session's messages adopted by its core, in identifier order (current
    // stays empty).
    std::deque<COutgoing> window;
    // Accepted with state and nothing heard from the client since: in the loop's
    // m_halfOpen at halfOpenAt.
    bool halfOpen = false;
    std::list<CLoopSession*>::iterator halfOpenAt;
    // Until the client's first packet with the identifier: the bytes on the wire from
    // its address and to it, which kUnvalidatedFactor bounds.
    bool validated = false;
    uint64_t bytesFrom = 0;
    uint64_t bytesTo = 0;
    // The timer of the session in the loop's heap.
    bool hasTimer = false;
    uint32_t timerDue = 0;
    uint32_t timerGen = 0;
    // A session of Connect to a peer that the listening socket already serves has a
    // socket of its own (an ephemeral port, as the peer keys its sessions by address and
    // port), in the loop's wait while the session is held and closed with it; it is then
    // not in the loop's m_byAddr. Null: the listening socket's.
    std::unique_ptr<CListenSocket> socket;
};

class CServerLoop {
public:
    CServerLoop(CServer& server, unsigned index);
    ~CServerLoop();
    CServerLoop(const CServerLoop&) = delete;
    CServerLoop& operator=(const CServerLoop&) = delete;

    // The loop thread's body: until m_stop.
    void Run();
    // The steps of the loop, open to tests and the fuzz target (virtual time): one
    // datagram of got bytes (the kernel's length) as received from from, on the listening
    // socket or (owner) on the socket of that session's own; the timers due at now; the
    // work other threads handed over; the datagrams built so far to their socket.
    void TakeIn(char* buf, long got, const CEndpoint& from, uint32_t now, CLoopSession* owner = nullptr);
    void RunTimers(uint32_t now);
    void TakeInbox(uint32_t now);
    void Flush();
    // Sends what waits in the batch now when a datagram of it points into task's bytes,
    // which are about to be freed (or handed back to a SendData caller).
    void FlushBefore(const CSendTask* task);
    // Ends every session (Stop's last step): EVENT_CLOSED for each still live.
    void EndAll(uint32_t now);
    // The microseconds of the step (round trips); the driver sets it.
    uint64_t m_nowUs = 0;
    // Milliseconds from now until the nearest timer (-1: none).
    int UntilNextTimer(uint32_t now) const;

    // For other threads: marks shared as having work and wakes the loop. Caller holds
    // m_inboxLock.
    void MarkDirtyLocked(const std::shared_ptr<CSessionShared>& shared);
    // For other threads: hands a Connect to the loop and wakes it; false once the loop
    // has ended (nothing would answer).
    bool PostConnect(const std::shared_ptr<CConnectWaiter>& ask);
    void Wake() { m_wakeup.Signal(); }
    size_t HeldSessions() const { return m_byId.size(); }
    // The sessions held, by identifier (for tests and the fuzz target).
    const std::unordered_map<int32_t, std::unique_ptr<CLoopSession>>& Sessions() const { return m_byId; }

    CServer& m_server;
    const unsigned m_index;
    CListenSocket m_socket;
    CMutex m_inboxLock;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closeAll{false};

    // --- used by CLoopSession ---
    // One datagram to to, built by build(packet) into the next slot of the send batch
    // (the packet part zeroed for kDataHeaderLen bytes), which returns its length; then
    // through EVENT_SENDFILTER. limit > 0: dropped and counted when what would leave is
    // longer (no answer larger than its cause). s may be null (no session). A gathered
    // fragment (gathered->body) leaves without build as its header and slice, unless a
    // send filter is registered: it then gets the datagram whole from build. False when
    // nothing was handed to the socket (dropped or refused, and counted).
    template <class Build>
    bool Emit(CLoopSession* s, const CEndpoint& to, int limit, Build build, const OutPack* gathered = nullptr);
    void Deliver(CLoopSession& s, const char* data, int32_t len);

private:
    // What a datagram of the session's peer leads to, past the receive checks.
    void TakeFromPeer(CLoopSession& s, const CPackReader& pack, const CEndpoint& from, long got, uint32_t now);
    // Receives and takes in what waits on socket (of the session owner's own, -1: the
    // listening one), a bounded number of batches.
    void ReceiveFrom(CListenSocket& socket, int32_t owner, uint32_t& now);
    void TakeOwnWork(int32_t owner, const CListenSocket* socket, uint32_t now);
    // The session of identifier id whose own socket is socket; null when it has gone.
    CLoopSession* OwnerOf(int32_t id, const CListenSocket* socket) const;
    // A socket of its own for session s, in the wait; ESUCCESS or the failure.
    _enErrorCode OpenOwnSocket(CLoopSession& s);
    void Connect(const CPackReader& pack, const CEndpoint& from, const CAddressKey& key, int wireLen, uint32_t now);
    // A new session of the client at from (id -1: one drawn) that runs what answer
    // agreed (flags 0: legacy), EVENT_SESSION raised after the accept when accept is set;
    // null when memory or the identifier is short.
    CLoopSession* Open(const CEndpoint& from, const CAddressKey& key, int32_t token, int32_t id, int wireLen,
                       bool accept, const ExtTerms& answer, uint32_t now);
    // The first datagram of a client accepted without state: its session opens when the
    // identifier is the cookie of its address and the limits allow. False: not a cookie.
    bool OpenAnswered(const CPackReader& pack, const CEndpoint& from, const CAddressKey& key, long got, uint32_t now);
    // The settings of the run, for a new session's core.
    void Configure(CLoopSession& s, uint32_t now);
    // A Connect taken from the inbox: its session, in CONNECTING, and the first request.
    void StartOutgoing(const std::shared_ptr<CConnectWaiter>& ask, uint32_t now);
    // The handshake's timers of a session of Connect: requests, and its end at the limit.
    void ConnectTick(CLoopSession& s, uint32_t now);
    // A packet of the peer while a session of Connect waits for its accept.
    void ConnectPacket(CLoopSession& s, const CPackReader& pack, uint32_t now);
    // The accept came: the session is live and its Connect returns.
    void Connected(CLoopSession& s, uint32_t now);
    // The exchange failed: the session goes without EVENT_SESSION or EVENT_CLOSED.
    void FailConnect(CLoopSession& s, _enErrorCode result);
    static void Answer(CConnectWaiter& w, _enErrorCode result, int32_t id);
    // PACK_ACCEPT of the session to its client, no larger than the request of wireLen bytes.
    void EmitAccept(CLoopSession& s, int wireLen);
    // PACK_ACCEPT with the client's cookie, nothing held.
    // PACK_ACCEPT of identifier sid for token to `to` (of session s, or of none), no
    // larger than the request's wireLen bytes.
    void EmitAcceptTo(CLoopSession* s, const CEndpoint& to, int32_t sid, int32_t token, uint32_t serial, int wireLen);
    void EmitStatelessAccept(const CEndpoint& from, int32_t token, int wireLen, uint32_t now);
    // The session's client was heard from (or the session ends): no longer half-open.
    void Answered(CLoopSession& s);
    // Whether a receive check took the datagram; a drop is counted under its reason in
    // the totals, and in the statistics of s when it is of a session.
    bool Taken(const RecvVerdict& verdict, CLoopSession* s);
    void Dispatch(CLoopSession& s, const CPackReader& pack, uint32_t now);
    void OnTimer(CLoopSession& s, uint32_t now);
    void Reschedule(CLoopSession& s, uint32_t now);
    // What an event of the core's leads to, after its outbox is emptied: false when the
    // session has ended (and lingers or is gone).
    bool Follow(CLoopSession& s, CoreEvent ev, uint32_t now);
    void BeginClose(CLoopSession& s, uint32_t now);
    // Ends a session: its waiters get ESTATE, EVENT_CLOSED; then it lingers (when its
    // core does, CORE_LINGER) or goes.
    void End(CLoopSession& s, int reason, uint32_t now);
    void Forget(CLoopSession& s);
    void AdoptNext(CLoopSession& s, uint32_t now);
    // A windowed session's: as many as its window takes, oldest first.
    void AdoptWindow(CLoopSession& s, uint32_t now);
    // A windowed session's messages its core completed: counted and answered, in the
    // order they completed; with drop (its end) then also those it gave back.
    void SettleWindow(CLoopSession& s, bool drop, _enErrorCode result);
    // The current message acknowledged (or empty): counted and answered.
    void Settled(CLoopSession& s);
    void Completed(CLoopSession& s, uint32_t now);
    void SendPass(CLoopSession& s, uint32_t now);
    // Bytes a send filter puts in front of each datagram (its headroom), 0 without one.
    uint32_t FramingBytes() const;
    // The address of s proved its own: no longer half-open, and what the byte bound held
    // back leaves.
    void Validate(CLoopSession& s, uint32_t now);
    void DropCurrent(CLoopSession& s, _enErrorCode result);
    // The end of one message: its waiter's result, or EVENT_SENT for a posted one.
    void Finish(CLoopSession& s, COutgoing& o, _enErrorCode result);
    void DropQueued(CLoopSession& s, bool ended);
    // A new session within the connect rate, leaving keep tokens in the budget.
    bool TakeConnectToken(uint32_t now, double keep);

    struct Timer {
        uint32_t due;
        int32_t id;
        uint32_t gen;
    };
    struct TimerLater {
        bool operator()(const Timer& a, const Timer& b) const { return static_cast<int32_t>(a.due - b.due) > 0; }
    };

    CWakeup m_wakeup;
    std::unordered_map<CAddressKey, CLoopSession*, CEndpoint::KeyHash> m_byAddr;
    std::unordered_map<int32_t, std::unique_ptr<CLoopSession>> m_byId;
    std::vector<Timer> m_timers;  // a heap, nearest first
    // Entries of m_timers no session waits for any more (replaced by an earlier one, or
    // of a session gone): dropped when they come up, or all at once when they are many.
    size_t m_staleTimers = 0;
    void CompactTimers();
    std::vector<std::shared_ptr<CSessionShared>> m_dirty;  // under m_inboxLock
    std::vector<std::shared_ptr<CSessionShared>> m_work;   // the loop's copy
    // Connects handed over, and whether the loop still takes them; under m_inboxLock.
    std::vector<std::shared_ptr<CConnectWaiter>> m_connectAsks;
    bool m_inboxClosed = false;
    std::unique_ptr<CListenBatch> m_in;
    std::unique_ptr<COutBatch> m_out;
    // Of each datagram waiting in m_out, the task whose message bytes it points into
    // (a gathered fragment), else null: the batch leaves before such a task is freed.
    const CSendTask* m_outTask[COutBatch::kSize] = {};
    // The socket m_out's datagrams leave from (all of one socket; Emit flushes the batch
    // when the next datagram is for another); null: the listening one.
    CListenSocket* m_outSocket = nullptr;
    // What the loop waits on: the wake-up descriptor, the listening socket and the
    // sessions' own sockets (tags kTagWakeup, kTagListen, kTagSession + identifier).
    // Without it (the system gave no epoll descriptor) the loop polls its two and
    // Connect opens no socket of its own.
    CSocketSet m_sockets;
    bool m_waitOnSet = false;
    bool m_listenInSet = false;
    // Connect rate: tokens of new sessions, refilled per ms.
    double m_connectTokens = 0;
    uint32_t m_connectRefill = 0;
    bool m_connectStarted = false;
    CConnectCookies m_cookies;
    std::list<CLoopSession*> m_halfOpen;  // oldest first
    bool m_closingAll = false;
};

// The calls in progress of other threads that may reach a loop, and a wait for none to
// be left. Enter and Leave cost an atomic each; Leave takes the lock (a leaf) only while
// someone waits.
class CCallCount {
public:
    void Enter() { m_calls.fetch_add(1); }
    void Leave();
    // Returns once no call is in progress (new ones are the caller's to keep out).
    void WaitNone();

private:
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_waiting{false};
    CMutex m_lock;  // guards nothing but the wait on m_none
    CCondition m_none;
};

// Counts a call in a CCallCount for its duration.
struct CCallGuard {
    explicit CCallGuard(CCallCount& calls) : m_calls(calls) { m_calls.Enter(); }
    ~CCallGuard() { m_calls.Leave(); }
    CCallGuard(const CCallGuard&) = delete;
    CCallGuard& operator=(const CCallGuard&) = delete;
    CCallCount& m_calls;
};

class CServer {
public:
    CServer() = default;
    ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    _enErrorCode Listen(const char* address, unsigned short port);
    _enErrorCode Stop();
    _enErrorCode SetEventProc(CRudpServer::_enEventType kind, CRudpServer::EventProc proc, void* user);
    // Queues one message and waits for its outcome (SendData), or returns once it is
    // queued, its outcome to come through EVENT_SENT (PostData).
    _enErrorCode SendData(int32_t sessionId, const char* data, uint32_t length);
    _enErrorCode PostData(int32_t sessionId, const char* data, uint32_t length);
    _enErrorCode CloseSession(int32_t sessionId);
    // Connects from a loop's socket and waits for the exchange (CRudpServer::Connect).
    _enErrorCode Connect(const char* address, unsigned short port, int32_t* sessionId, unsigned long milliseconds);
    _enErrorCode GetStats(int32_t sessionId, CRudpSession::_stStats* stats, unsigned size) const;
    _enErrorCode GetServerStats(CRudpServer::_stServerStats* stats, unsigned size) const;
    unsigned short Port() const { return m_port.load(); }

    // Settings for the next Listen.
    CMutex m_settingsLock;
    ServerSettings m_next;
    // Settings of the run (constant while it runs).
    ServerSettings run;

    // --- for the loops ---
    int Fire(CRudpServer::_enEventType kind, void* data, int len);
    bool HasProc(CRudpServer::_enEventType kind) const;
    void Total(ServerTotal t, uint64_t n = 1) { m_totals[t].fetch_add(n, std::memory_order_relaxed); }
    // Draws an unpredictable identifier unique among the registered sessions (or takes
    // wanted, when not -1 and free) and registers shared under it; -1 when none.
    int32_t Register(const std::shared_ptr<CSessionShared>& shared, int32_t wanted = -1);
    void Unregister(int32_t id);
    std::atomic<uint64_t> m_held{0};  // sessions held by all loops, lingering ones included
    std::atomic<uint32_t> m_live{0};  // sessions established or closing
    // A loop's live sessions reached none while Stop waits.
    void LoopDrained();
    // Whether the calling thread is a loop thread of this server.
    bool OnLoopThread() const;

    std::vector<std::unique_ptr<CServerLoop>> loops;

private:
    // Builds and queues one message for its session's loop; waiter, when not null, is
    // what the loop answers. Shared by SendData and PostData.
    _enErrorCode Queue(int32_t sessionId, const char* data, uint32_t length, const std::shared_ptr<CSendWaiter>& waiter);
    struct EventEntry {
        CRudpServer::EventProc proc;
        void* user;
    };
    static uint32_t LoopMain(void* arg);
    std::shared_ptr<CSessionShared> Find(int32_t id) const;

    std::atomic<const EventEntry*> m_events[7] = {};
    CMutex m_eventsLock;  // guards m_retired
    std::vector<std::unique_ptr<EventEntry>> m_retired;
    mutable CMutex m_registryLock;
    std::unordered_map<int32_t, std::shared_ptr<CSessionShared>> m_registry;
    std::atomic<uint64_t> m_totals[kServerTotals] = {};
    std::vector<ThreadHandle> m_threads;
    std::atomic<unsigned short> m_port{0};
    CMutex m_runLock;  // Listen and Stop one at a time
    bool m_running = false;
    CMutex m_stopLock;
    CCondition m_stopCond;
    // Calls of other threads that may reach a loop (Send, CloseSession): Stop destroys
    // the loops only once none is left.
    CCallCount m_calls;
};

// Cuts one message into its fragments for a session (none for an empty one); null when
// memory is short. With keep the task holds a copy of the message (PostData: the caller
// has gone); without, the fragments are slices of data, which must outlive the task
// (SendData's caller waits for its result, given only once the task is done).
CSendTask* BuildMessage(int32_t sessionId, uint32_t msgId, const char* data, uint32_t length, uint32_t windowCap,
                        bool keep);

#endif  // RUDP_SERVER_SERVER_H
