// CServer: the loops' threads, the registry of sessions, the procedures, and the calls
// other threads make (sending, closing, statistics); and the CRudpServer facade.
#include "server/server.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The server whose loop runs on this thread (null elsewhere), and the loop.
thread_local const CServer* t_loopServer = nullptr;
// Queue and CloseSession compare this with the session's loop: a procedure on one loop that sends
// to a session of another loop must still wake that other loop.
thread_local const CServerLoop* t_loop = nullptr;

// Longest single sleep of a waiting SendData or Stop (each re-checks its condition).
constexpr uint32_t kWaitSliceMs = 100;
// Longest single sleep of Stop's wait for the calls in progress, which is woken when the
// last ends: only a safety net.
constexpr uint32_t kCallsWaitSliceMs = 1000;

}  // namespace

// The task returned belongs to the caller, who deletes it or hands it to a loop's queue. Each
// failure path deletes the half-built task first, so null leaves nothing to free.
CSendTask* BuildMessage(int32_t sessionId, uint32_t msgId, const char* data, uint32_t length, uint32_t windowCap,
                        bool keep) {
    const uint32_t count = FragmentCount(length);
    CSendTask* task = new (std::nothrow) CSendTask(count, msgId);
    if (task == nullptr) return nullptr;
    if (!task->IsValid()) {
        delete task;
        return nullptr;
    }
    task->m_windowCap = windowCap;
    // An empty message has no fragment: nothing goes on the wire for it.
    if (count == 0) return task;
    if (keep) {
        // Making the copy can throw when memory is short; the exception becomes a null result
        // here, as callers test only for null.
        try {
            std::vector<char> bytes(data, data + length);
            task->AdoptBytes(bytes);
        } catch (...) {
            delete task;
            return nullptr;
        }
        // The fragments cut below must be slices of the task's own copy, because the caller's
        // buffer may be gone before the loop sends them.
        data = task->m_bytes.data();
    }
    if (!CutMessage(*task, sessionId, data, length)) {
        delete task;
        return nullptr;
    }
    return task;
}

// fetch_sub returns the count before the subtraction, so 1 means that this was the last call in
// progress. The default (sequentially consistent) order of both atomics is what makes the
// reasoning below hold; weaker orders would let both sides miss each other.
void CCallCount::Leave() {
    // Stop sets m_waiting before it looks at the count: either it sees this call gone,
    // or this sees it waiting and wakes it.
    if (m_calls.fetch_sub(1) == 1 && m_waiting.load()) {
        // WaitNone tests the count and starts its wait under this lock, so the broadcast cannot
        // fall between the two.
        CLockGuard guard(m_lock);
        m_none.Broadcast();
    }
}

void CCallCount::WaitNone() {
    m_waiting = true;
    {
        CLockGuard guard(m_lock);
        while (m_calls.load() != 0) m_none.Wait(m_lock, kCallsWaitSliceMs);
    }
    m_waiting = false;
}

CServer::~CServer() {
    (void)Stop();
    // Only the current entries are deleted here: those replaced are in m_retired, which frees its
    // own. Stop comes first so that no loop is still calling an entry.
    for (auto& e : m_events) delete e.load();
}

// True on the thread of whichever loop of this server; a loop thread of another server counts as
// an ordinary caller.
bool CServer::OnLoopThread() const { return t_loopServer == this; }

// One acquire load gives the procedure together with its own user pointer, pairing with the
// exchange in SetEventProc. Without a procedure the result is 0. kind indexes m_events unchecked,
// so it must be a valid event.
int CServer::Fire(CRudpServer::_enEventType kind, void* data, int len) {
    const EventEntry* e = m_events[kind].load(std::memory_order_acquire);
    if (e == nullptr || e->proc == nullptr) return 0;
    // A procedure may call back into the server, and PostData or CloseSession would then take the
    // registry and inbox locks.
    CheckNoLockHeld("a server event procedure");
    return e->proc(kind, data, len, e->user);
}

// An entry whose procedure is null counts as none, as in Fire. The answer can be outdated by the
// next SetEventProc, so Fire makes the test again for itself.
bool CServer::HasProc(CRudpServer::_enEventType kind) const {
    const EventEntry* e = m_events[kind].load(std::memory_order_acquire);
    return e != nullptr && e->proc != nullptr;
}

_enErrorCode CServer::SetEventProc(CRudpServer::_enEventType kind, CRudpServer::EventProc proc, void* user) {
    // kind becomes an index into m_events, so a value cast from an arbitrary integer is refused
    // before it is used.
    if (static_cast<int>(kind) < 0 || static_cast<int>(kind) > CRudpServer::EVENT_SENT) {
        return CRudpSession::EINVALIDEVENT;
    }
    // Procedure and user pointer are replaced as one new entry, so a loop cannot pair a new
    // procedure with the old pointer. A null proc is stored like another and turns the event off.
    EventEntry* fresh = new (std::nothrow) EventEntry{proc, user};
    if (fresh == nullptr) return CRudpSession::ENOMEMORY;
    // A loop may be calling the entry replaced: it is kept until the server goes.
    CLockGuard guard(m_eventsLock);
    const EventEntry* old = m_events[kind].exchange(fresh, std::memory_order_acq_rel);
    if (old != nullptr) {
        try {
            m_retired.emplace_back(const_cast<EventEntry*>(old));
        } catch (...) {
            // Kept alive rather than freed under a loop that may use it.
        }
    }
    return CRudpSession::ESUCCESS;
}

// The lock is held from the test for a free identifier to the insertion, so two loops cannot
// register the same one. A drawn identifier gets up to 64 tries, a wanted one a single try.
int32_t CServer::Register(const std::shared_ptr<CSessionShared>& shared, int32_t wanted) {
    CLockGuard guard(m_registryLock);
    for (int attempt = 0; attempt < (wanted == -1 ? 64 : 1); ++attempt) {
        uint32_t v = static_cast<uint32_t>(wanted);
        // When the random source fails the seed is mixed instead; adding attempt makes the tries
        // differ even if the seed stays the same.
        if (wanted == -1 && !FillSecureRandom(&v, sizeof(v))) v = PerfSeed() * 2654435761u + static_cast<uint32_t>(attempt);
        // Clearing the top bit keeps identifiers non-negative, apart from the -1 that means none:
        // a draw of 0x80000005 gives 5.
        const int32_t id = static_cast<int32_t>(v & 0x7FFFFFFFu);
        if (id == 0 || m_registry.count(id) != 0) continue;
        try {
            m_registry.emplace(id, shared);
        } catch (...) {
            return -1;
        }
        // Set while the lock is still held, so whoever gets this record from Find sees its
        // identifier already in place.
        shared->id = id;
        return id;
    }
    return -1;
}

// Only the registry's reference goes: a call that already got the record from Find keeps it alive
// until it returns. An unknown identifier is ignored.
void CServer::Unregister(int32_t id) {
    CLockGuard guard(m_registryLock);
    m_registry.erase(id);
}

// The caller gets a reference of its own, so the record outlives an Unregister. That does not
// cover the loop it points to: a caller that uses sh->loop must be counted in m_calls.
std::shared_ptr<CSessionShared> CServer::Find(int32_t id) const {
    CLockGuard guard(m_registryLock);
    auto it = m_registry.find(id);
    return it == m_registry.end() ? nullptr : it->second;
}

// The loop is owned by the server's loops vector, which Listen and Stop clear only after
// ReleaseThread has been called for each thread started.
uint32_t CServer::LoopMain(void* arg) {
    CServerLoop* loop = static_cast<CServerLoop*>(arg);
    // Set before Run, so that procedures called from the loop are recognised by OnLoopThread and
    // refused the calls that would wait for this very thread.
    t_loopServer = &loop->m_server;
    t_loop = loop;
    loop->Run();
    t_loopServer = nullptr;
    t_loop = nullptr;
    return 0;
}

// Opens all the sockets first and starts the threads after, so a socket that fails to open is
// undone by dropping the loops alone. A failure on the way leaves m_running false, and Listen can
// be called again.
_enErrorCode CServer::Listen(const char* address, unsigned short port) {
    CLockGuard runGuard(m_runLock);
    if (m_running) return CRudpSession::ECONNECTED;
    if (address == nullptr) return CRudpSession::EINVALIDPARAM;
    {
        CLockGuard guard(m_settingsLock);
        // The run works on this copy: setters change m_next only, and so take effect at the next
        // Listen.
        run = m_next;
    }
    if (run.loops == 0) run.loops = 1;
    // Totals are cleared at the start of a run and not at its end, so those of the last run can
    // still be read after Stop.
    for (auto& t : m_totals) t.store(0);
    m_held = 0;
    m_live = 0;
    loops.clear();
    unsigned short bound = port;
    for (uint32_t i = 0; i < run.loops; ++i) {
        CServerLoop* loop = new (std::nothrow) CServerLoop(*this, i);
        if (loop == nullptr) {
            loops.clear();
            return CRudpSession::ENOMEMORY;
        }
        loops.emplace_back(loop);
        // All loops share one port. With port 0 and 4 loops, the first socket gets a port from the
        // system, say 50000, and bound then makes the other three open 50000 too.
        const _enErrorCode rc = loop->m_socket.Open(address, bound, run.loops > 1);
        if (rc != CRudpSession::ESUCCESS) {
            loops.clear();
            return rc;
        }
        bound = loop->m_socket.Port();
    }
    m_threads.clear();
    for (auto& loop : loops) {
        ThreadHandle h = kNoThread;
        if (StartThread(&h, &CServer::LoopMain, loop.get()) != 0) {
            // Some loops may already run. All are told to stop, which does nothing to those
            // without a thread; the threads started are released before their loops are destroyed.
            for (auto& l : loops) {
                l->m_stop = true;
                l->Wake();
            }
            for (ThreadHandle t : m_threads) ReleaseThread(t);
            m_threads.clear();
            loops.clear();
            return CRudpSession::ECREATETHREAD;
        }
        m_threads.push_back(h);
    }
    // The loops are already running by now, so a procedure called very early can still read 0 from
    // Port.
    m_port = bound;
    m_running = true;
    return CRudpSession::ESUCCESS;
}

// Taking m_stopLock keeps the broadcast from falling between Stop's look at m_live and its wait.
// m_live must be lowered before this call, or Stop wakes, sees the old count and waits on.
void CServer::LoopDrained() {
    CLockGuard guard(m_stopLock);
    m_stopCond.Broadcast();
}

// Works in two steps: m_closeAll asks the sessions to close and Stop waits for m_live to reach 0
// within the time-out; then m_stop ends the loops whatever is left. Only after that are the
// registry emptied, the calls in progress waited for and the loops destroyed.
_enErrorCode CServer::Stop() {
    // A loop thread would wait here for its own sessions and its own end.
    if (OnLoopThread()) return CRudpSession::ESTATE;
    CLockGuard runGuard(m_runLock);
    if (!m_running) return CRudpSession::ESUCCESS;
    for (auto& loop : loops) {
        loop->m_closeAll = true;
        loop->Wake();
    }
    const uint32_t start = TickCount();
    const uint32_t limit = run.stopTimeoutMs;
    {
        CLockGuard guard(m_stopLock);
        while (m_live.load() != 0) {
            const uint32_t elapsed = TickElapsed(TickCount(), start);
            if (elapsed > limit) break;
            // The 1 added keeps the wait from being 0 at the limit itself. With a limit of 5000,
            // 4950 elapsed leaves 51, 5000 leaves 1, and 5001 ends the loop.
            const uint32_t left = limit - elapsed + 1;
            m_stopCond.Wait(m_stopLock, left < kWaitSliceMs ? left : kWaitSliceMs);
        }
    }
    for (auto& loop : loops) {
        loop->m_stop = true;
        loop->Wake();
    }
    for (ThreadHandle t : m_threads) ReleaseThread(t);
    m_threads.clear();
    {
        CLockGuard guard(m_registryLock);
        // From here Find returns null and new calls end with ESTATE, which is what lets the wait
        // for the calls in progress finish.
        m_registry.clear();
    }
    // A call that found a session before the registry emptied may still reach its loop;
    // every session has ended, so such a call returns at once.
    m_calls.WaitNone();
    // Queue and CloseSession use the plain pointer sh->loop, so the loops may go only when no such
    // call is left.
    loops.clear();
    m_port = 0;
    m_running = false;
    return CRudpSession::ESUCCESS;
}

// The task is this function's to delete until push_back and MarkDirtyLocked have both succeeded;
// from then on it is the loop's. The caller must be counted in m_calls, as the loop is used after
// the locks are released.
_enErrorCode CServer::Queue(int32_t sessionId, const char* data, uint32_t length,
                            const std::shared_ptr<CSendWaiter>& waiter) {
    std::shared_ptr<CSessionShared> sh = Find(sessionId);
    if (sh == nullptr) return CRudpSession::ESTATE;
    const uint32_t msgId = sh->nextMsgId.fetch_add(1);
    COutgoing o;
    // Built before the inbox lock is taken, since copying and cutting a long message would hold up
    // the loop. Without a waiter nobody keeps the caller's buffer alive, hence the copy.
    o.task = BuildMessage(sh->wireId.load(), msgId, data, length, run.sendWindow, waiter == nullptr);
    if (o.task == nullptr) return CRudpSession::ENOMEMORY;
    o.bytes = length;
    o.waiter = waiter;
    CServerLoop& loop = *sh->loop;
    {
        CLockGuard guard(loop.m_inboxLock);
        // Tested under the same lock as the insertion, so a message cannot enter the queue after
        // the session was marked ended and then go unanswered.
        if (sh->ended || sh->closing) {
            delete o.task;
            return CRudpSession::ESTATE;
        }
        // A message that exactly fills the bound is taken: with a bound of 67108864 and 67108000
        // queued, 864 bytes fit and 865 give EQUEUEFULL. A message longer than the whole bound is
        // refused even on an empty queue.
        if (sh->queuedBytes + length > run.maxQueuedBytes) {
            delete o.task;
            return CRudpSession::EQUEUEFULL;
        }
        try {
            sh->queue.push_back(o);
            loop.MarkDirtyLocked(sh);
        } catch (...) {
            // Either step may have thrown. The comparison tells whether the message got into the
            // queue, and it must leave before its task is deleted, or the loop would find a
            // dangling pointer.
            if (!sh->queue.empty() && sh->queue.back().task == o.task) sh->queue.pop_back();
            delete o.task;
            return CRudpSession::ENOMEMORY;
        }
        // Added only after both steps succeeded, so the failure path has no count to take back.
        sh->queuedBytes += length;
    }
    // From a procedure of the loop itself there is nothing to wake: it looks at its
    // work before it waits again.
    if (t_loop != &loop) loop.Wake();
    return CRudpSession::ESUCCESS;
}

// Allowed on a loop thread, since it does not wait for the outcome. Null data is accepted only
// with length 0.
_enErrorCode CServer::PostData(int32_t sessionId, const char* data, uint32_t length) {
    if (data == nullptr && length != 0) return CRudpSession::EINVALIDPARAM;
    // Counted from before Find until after Wake, so Stop cannot destroy the loop in between.
    CCallGuard call(m_calls);
    return Queue(sessionId, data, length, nullptr);
}

_enErrorCode CServer::SendData(int32_t sessionId, const char* data, uint32_t length) {
    if (data == nullptr && length != 0) return CRudpSession::EINVALIDPARAM;
    CCallGuard call(m_calls);
    // On a loop thread the wait could never end: the loop waits for this procedure.
    if (OnLoopThread()) return CRudpSession::ESTATE;
    std::shared_ptr<CSendWaiter> waiter;
    try {
        waiter = std::make_shared<CSendWaiter>();
    } catch (...) {
        return CRudpSession::ENOMEMORY;
    }
    // Once this succeeds the function must not return before the waiter is done: the fragments are
    // slices of data, which the caller may free on return.
    const _enErrorCode queued = Queue(sessionId, data, length, waiter);
    if (queued != CRudpSession::ESUCCESS) return queued;
    // The loop gives the result: the send time-out counts from when the message starts
    // leaving, as the client's does, and when it passes the session ends.
    CLockGuard guard(waiter->lock);
    while (!waiter->done) waiter->cond.Wait(waiter->lock, kWaitSliceMs);
    return waiter->result;
}

// Success means that the request is recorded, not that the session has closed. Asking again before
// it has ended succeeds too.
_enErrorCode CServer::CloseSession(int32_t sessionId) {
    CCallGuard call(m_calls);
    std::shared_ptr<CSessionShared> sh = Find(sessionId);
    if (sh == nullptr) return CRudpSession::ESTATE;
    CServerLoop& loop = *sh->loop;
    {
        CLockGuard guard(loop.m_inboxLock);
        if (sh->ended) return CRudpSession::ESTATE;
        sh->closeAsked = true;
        try {
            loop.MarkDirtyLocked(sh);
        } catch (...) {
            return CRudpSession::ENOMEMORY;
        }
    }
    if (t_loop != &loop) loop.Wake();
    return CRudpSession::ESUCCESS;
}

_enErrorCode CServer::Connect(const char* address, unsigned short port, int32_t* sessionId, unsigned long milliseconds) {
    if (address == nullptr || sessionId == nullptr) return CRudpSession::EINVALIDPARAM;
    // On a loop thread the wait could never end: the loop waits for this procedure.
    if (OnLoopThread()) return CRudpSession::ESTATE;
    // Not counted in m_calls: the loop is reached only under m_runLock, which Stop holds
    // throughout, and the wait is on the ask alone, which the loop's end answers.
    std::shared_ptr<CConnectWaiter> ask;
    try {
        ask = std::make_shared<CConnectWaiter>();
    } catch (...) {
        return CRudpSession::ENOMEMORY;
    }
    if (!ask->to.ParseLiteral(address, port)) return CRudpSession::EINVALIDPARAM;
    {
        // Held for the hand-over only: keeping it during the wait below would block Stop, which is
        // one of the things that can end that wait.
        CLockGuard runGuard(m_runLock);
        // With several sockets on the port the kernel hands each datagram to one by a
        // hash of its own, so the peer's answers would not come to the loop that asked.
        if (!m_running || loops.size() != 1) return CRudpSession::ESTATE;
        sockaddr_in6 form;
        socklen_t len = 0;
        // The converted address is not used here; the call only tests early whether the peer can
        // be reached from a socket of this family.
        if (!ask->to.ForSocket(loops[0]->m_socket.Family(), &form, &len)) return CRudpSession::EINVALIDPARAM;
        // 0 means the session time-out of the run: 30 s gives 30000 ms. The product is made in 64
        // bits and cut to kMaxIntervalMs before it is narrowed.
        const uint64_t limit = milliseconds == 0 ? uint64_t(run.sessionTimeoutS) * 1000u : milliseconds;
        ask->limitMs = static_cast<uint32_t>(limit > kMaxIntervalMs ? kMaxIntervalMs : limit);
        if (!loops[0]->PostConnect(ask)) return CRudpSession::ESTATE;
    }
    // The loop ends the exchange at the limit, or Stop at the loop's end.
    CLockGuard guard(ask->lock);
    while (!ask->done) ask->cond.Wait(ask->lock, kWaitSliceMs);
    // On failure the caller's variable keeps its value.
    if (ask->result == CRudpSession::ESUCCESS) *sessionId = ask->id;
    return ask->result;
}

// The caller's size decides how much is copied, so a caller with a shorter record gets its
// beginning, and one with a longer record keeps its own bytes past the end.
_enErrorCode CServer::GetStats(int32_t sessionId, CRudpSession::_stStats* stats, unsigned size) const {
    if (stats == nullptr || size < sizeof(unsigned long long)) return CRudpSession::EINVALIDPARAM;
    // No counting in m_calls is needed: only the shared record is read, not its loop, and this
    // reference keeps it alive.
    std::shared_ptr<CSessionShared> sh = Find(sessionId);
    if (sh == nullptr) return CRudpSession::ESTATE;
    CRudpSession::_stStats all;
    memset(&all, 0, sizeof(all));
// Expands to one copy for each counter of the list. Each is read on its own while the loop goes on
// counting, so the values are not a snapshot of one instant.
#define RUDP_SERVER_STAT_COPY(name, field) all.field = sh->counters[CStatCounters::name].load(std::memory_order_relaxed);
    RUDP_STAT_COUNTERS(RUDP_SERVER_STAT_COPY)
#undef RUDP_SERVER_STAT_COPY
    all.rttSamples = sh->rttSamples.load(std::memory_order_relaxed);
    all.srttUs = sh->srttUs.load(std::memory_order_relaxed);
    all.rttVarUs = sh->rttVarUs.load(std::memory_order_relaxed);
    all.lastRttUs = sh->lastRttUs.load(std::memory_order_relaxed);
    memcpy(stats, &all, size < sizeof(all) ? size : sizeof(all));
    return CRudpSession::ESUCCESS;
}

// Copies the totals as a plain array, which relies on the record having one member per total in
// the same order. A size of 24 gets the first three: datagrams received, bytes received and
// datagrams sent.
_enErrorCode CServer::GetServerStats(CRudpServer::_stServerStats* stats, unsigned size) const {
    if (stats == nullptr || size < sizeof(unsigned long long)) return CRudpSession::EINVALIDPARAM;
    unsigned long long all[kServerTotals];
    for (int i = 0; i < kServerTotals; ++i) all[i] = m_totals[i].load(std::memory_order_relaxed);
    memcpy(stats, all, size < sizeof(all) ? size : sizeof(all));
    return CRudpSession::ESUCCESS;
}

// --- the facade ---

// The result constants under the server's name: defined here once, so that a program
// may bind them to a reference or take their address.
const CRudpServer::_enErrorCode CRudpServer::ESUCCESS;
const CRudpServer::_enErrorCode CRudpServer::EINVALIDEVENT;
const CRudpServer::_enErrorCode CRudpServer::ECONNECTED;
const CRudpServer::_enErrorCode CRudpServer::ECREATESOCKET;
const CRudpServer::_enErrorCode CRudpServer::ECREATETHREAD;
const CRudpServer::_enErrorCode CRudpServer::EBINDSOCKET;
const CRudpServer::_enErrorCode CRudpServer::EINVALIDPARAM;
const CRudpServer::_enErrorCode CRudpServer::EALLOCBUFFER;
const CRudpServer::_enErrorCode CRudpServer::ESENDTO;
const CRudpServer::_enErrorCode CRudpServer::ENOMEMORY;
const CRudpServer::_enErrorCode CRudpServer::ESENDREFUSED;
const CRudpServer::_enErrorCode CRudpServer::ERECVFROM;
const CRudpServer::_enErrorCode CRudpServer::EREJECTED;
const CRudpServer::_enErrorCode CRudpServer::ETIMEOUT;
const CRudpServer::_enErrorCode CRudpServer::ECONNECTREFUSED;
const CRudpServer::_enErrorCode CRudpServer::EHANDSHAKE;
const CRudpServer::_enErrorCode CRudpServer::ESTATE;
const CRudpServer::_enErrorCode CRudpServer::EQUEUEFULL;

// A failed allocation does not throw but leaves m_server null. The calls below test for it: most
// answer ENOMEMORY, and the setters do nothing.
CRudpServer::CRudpServer() : m_server(new (std::nothrow) CServer) {}

// The server's destructor stops a running server, so this can take as long as Stop does.
CRudpServer::~CRudpServer() { delete m_server; }

CRudpServer::_enErrorCode CRudpServer::Listen(const char* address, unsigned short port) {
    return m_server == nullptr ? CRudpSession::ENOMEMORY : m_server->Listen(address, port);
}

unsigned short CRudpServer::Port() const { return m_server == nullptr ? 0 : m_server->Port(); }

// Without a server nothing can be running, so there is nothing to stop and the call succeeds.
CRudpServer::_enErrorCode CRudpServer::Stop() { return m_server == nullptr ? CRudpSession::ESUCCESS : m_server->Stop(); }

CRudpServer::_enErrorCode CRudpServer::SetEventProc(_enEventType kind, EventProc proc, void* user) {
    return m_server == nullptr ? CRudpSession::ENOMEMORY : m_server->SetEventProc(kind, proc, user);
}

CRudpServer::_enErrorCode CRudpServer::SendData(int sessionId, const char* data, unsigned int length) {
    return m_server == nullptr ? CRudpSession::ENOMEMORY : m_server->SendData(sessionId, data, length);
}

CRudpServer::_enErrorCode CRudpServer::PostData(int sessionId, const char* data, unsigned int length) {
    return m_server == nullptr ? CRudpSession::ENOMEMORY : m_server->PostData(sessionId, data, length);
}

CRudpServer::_enErrorCode CRudpServer::CloseSession(int sessionId) {
    return m_server == nullptr ? CRudpSession::ENOMEMORY : m_server->CloseSession(sessionId);
}

CRudpServer::_enErrorCode CRudpServer::Connect(const char* address, unsigned short port, int* sessionId,
                                               unsigned long milliseconds) {
    return m_server == nullptr ? CRudpSession::ENOMEMORY : m_server->Connect(address, port, sessionId, milliseconds);
}

CRudpServer::_enErrorCode CRudpServer::GetStats(int sessionId, CRudpSession::_stStats* stats, unsigned int size) const {
    return m_server == nullptr ? CRudpSession::ENOMEMORY : m_server->GetStats(sessionId, stats, size);
}

CRudpServer::_enErrorCode CRudpServer::GetServerStats(_stServerStats* stats, unsigned int size) const {
    return m_server == nullptr ? CRudpSession::ENOMEMORY : m_server->GetServerStats(stats, size);
}

// Counts the sessions established or closing, not the lingering ones, which only m_held includes.
unsigned int CRudpServer::SessionCount() const { return m_server == nullptr ? 0 : m_server->m_live.load(); }

namespace {

// Applies one change to m_next under the lock with which Listen copies it, so a copy does not
// catch a setter halfway. Several setters are not one unit: a Listen on another thread may fall
// between them.
template <class Set>
void Setting(CServer* server, Set set) {
    if (server == nullptr) return;
    CLockGuard guard(server->m_settingsLock);
    set(server->m_next);
}

// Where unsigned long has 64 bits, a plain cast would turn 4294967296 into 0; this gives the
// largest 32-bit value instead.
uint32_t Clamp32(unsigned long v) { return v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
// With a lowest of 1, 0 gives 1 and 5000000 gives 4000000. That top value is 4000000000 ms, which
// still fits in 32 unsigned bits.
uint32_t ClampSeconds(unsigned long v, uint32_t lowest) {
    return v < lowest ? lowest : Clamp32(v > kMaxSeconds ? kMaxSeconds : v);
}

}  // namespace

void ServerSettings::SessionTimeout(unsigned long seconds) { sessionTimeoutS = ClampSeconds(seconds, 0); }
// A SendData of the server has no procedure to ask for more time, and a posted message
// none either: a second at least.
void ServerSettings::SessionSendTimeOut(unsigned long seconds) { sendTimeoutS = ClampSeconds(seconds, 1); }
// Milliseconds up to 2^31 - 1 (ClampIntervalMs), so that tick differences stay signed.
void ServerSettings::SessionSubPackTimeout(unsigned long milliseconds) { subPackTimeoutMs = ClampIntervalMs(milliseconds, 0); }
void ServerSettings::SessionSubPackSendTimeout(unsigned long milliseconds) { subPackSendTimeoutMs = ClampIntervalMs(milliseconds, 1); }
void ServerSettings::SessionKeepAlive(unsigned long milliseconds) {
    keepAliveMs = ClampIntervalMs(milliseconds, kMinKeepAliveMs);
}
void ServerSettings::SessionLiveness(unsigned long milliseconds) {
    livenessMs = ClampIntervalMs(milliseconds, kMinLivenessMs);
}
void ServerSettings::SessionCloseWait(unsigned long milliseconds) {
    closeWaitMs = ClampIntervalMs(milliseconds, kMinCloseWaitMs);
}
void ServerSettings::SessionLinger(unsigned long milliseconds) { lingerMs = ClampIntervalMs(milliseconds, 0); }
// 0 is kept as given, and the value goes into each task as its m_windowCap.
void ServerSettings::SessionSendWindow(unsigned long fragments) { sendWindow = Clamp32(fragments); }
// 0 would refuse every client.
void ServerSettings::MaxSessions(unsigned long sessions) { maxSessions = sessions == 0 ? 1 : sessions; }
// The lower bound is one full fragment, so 0 gives kMinMessageBytes and not a server that can
// complete nothing.
void ServerSettings::MaxMessageBytes(unsigned long bytes) {
    maxMessageBytes = bytes < kMinMessageBytes ? kMinMessageBytes : Clamp32(bytes > kMaxHeldBytes ? kMaxHeldBytes : bytes);
}
// Not raised from 0: Queue then refuses every message that has bytes, while empty ones still pass.
void ServerSettings::MaxQueuedBytes(unsigned long bytes) { maxQueuedBytes = bytes; }
void ServerSettings::ConnectRate(unsigned long perSecond) { connectRate = Clamp32(perSecond); }
// 0 gives 1 loop and 100 gives 64.
void ServerSettings::Loops(unsigned int count) { loops = count == 0 ? 1 : (count > kMaxLoops ? kMaxLoops : count); }
void ServerSettings::SendHeadroom(unsigned int bytes) { headroom = bytes > kMaxHeadroom ? kMaxHeadroom : bytes; }
// With 0, Stop still gives the sessions about a millisecond, as its wait ends only when more than
// the limit has elapsed.
void ServerSettings::StopTimeout(unsigned long milliseconds) { stopTimeoutMs = ClampIntervalMs(milliseconds, 0); }

// Here and in the setters below, the lambda may capture the argument by reference because Setting
// runs it before returning. The limits are applied by the ServerSettings method of the same name.
void CRudpServer::SessionTimeout(unsigned long seconds) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionTimeout(seconds); });
}
void CRudpServer::SessionSendTimeOut(unsigned long seconds) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionSendTimeOut(seconds); });
}
void CRudpServer::SessionSubPackTimeout(unsigned long milliseconds) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionSubPackTimeout(milliseconds); });
}
void CRudpServer::SessionSubPackSendTimeout(unsigned long milliseconds) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionSubPackSendTimeout(milliseconds); });
}
void CRudpServer::SessionKeepAlive(unsigned long milliseconds) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionKeepAlive(milliseconds); });
}
void CRudpServer::SessionLiveness(unsigned long milliseconds) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionLiveness(milliseconds); });
}
void CRudpServer::SessionCloseWait(unsigned long milliseconds) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionCloseWait(milliseconds); });
}
void CRudpServer::SessionLinger(unsigned long milliseconds) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionLinger(milliseconds); });
}
void CRudpServer::SessionSendWindow(unsigned long fragments) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionSendWindow(fragments); });
}
void CRudpServer::SessionLossDetection(bool on) {
    Setting(m_server, [&](ServerSettings& s) { s.SessionLossDetection(on); });
}
// Bits outside EXT_ALL are dropped by ServerSettings, so unknown extensions are not offered.
void CRudpServer::Extensions(unsigned int offered) {
    Setting(m_server, [&](ServerSettings& s) { s.Extensions(offered); });
}
void CRudpServer::MaxSessions(unsigned long sessions) {
    Setting(m_server, [&](ServerSettings& s) { s.MaxSessions(sessions); });
}
void CRudpServer::MaxMessageBytes(unsigned long bytes) {
    Setting(m_server, [&](ServerSettings& s) { s.MaxMessageBytes(bytes); });
}
void CRudpServer::MaxQueuedBytes(unsigned long bytes) {
    Setting(m_server, [&](ServerSettings& s) { s.MaxQueuedBytes(bytes); });
}
void CRudpServer::ConnectRate(unsigned long perSecond) {
    Setting(m_server, [&](ServerSettings& s) { s.ConnectRate(perSecond); });
}
// More than one loop rules out Connect, which answers ESTATE unless the run has exactly one.
void CRudpServer::Loops(unsigned int count) {
    Setting(m_server, [&](ServerSettings& s) { s.Loops(count); });
}
void CRudpServer::SendHeadroom(unsigned int bytes) {
    Setting(m_server, [&](ServerSettings& s) { s.SendHeadroom(bytes); });
}
// Stop reads the value copied at Listen, so a change made while the server runs does not affect
// the Stop of that run.
void CRudpServer::StopTimeout(unsigned long milliseconds) {
    Setting(m_server, [&](ServerSettings& s) { s.StopTimeout(milliseconds); });
}
