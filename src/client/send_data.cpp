// SendData: cuts one message into PACK_DATA fragments, installs them as the session's
// send task, sends the first burst itself where no send filter must see it on the worker
// (the worker resends and takes the acknowledgements), and waits until the peer has
// acknowledged all of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "client/session.h"
#include "core/send_task.h"

namespace {

// Longest single sleep of a waiting SendData.
constexpr uint32_t kSendWaitSliceMs = 100;

bool QueryLocked(CMutex& lock, const CSendTask& task, uint32_t* count, uint32_t* acked) {
    CLockGuard guard(lock);
    return task.QueryAcked(count, acked);
}

// Start of each fragment's buffer inside the block, and of the block's end (count + 1
// entries). Each buffer is the headroom EVENT_RESERVE asked for and kLargePackBuffer
// bytes, as AllocPackBuffer's would be; starts stay 16-byte aligned as malloc's.
bool LayOutBuffers(const std::vector<int32_t>& headroom, std::vector<size_t>& start) {
    constexpr uint64_t kAlign = 16;
    uint64_t at = 0;
    for (size_t i = 0; i < headroom.size(); ++i) {
        start[i] = static_cast<size_t>(at);
        at += (static_cast<uint64_t>(headroom[i]) + kLargePackBuffer + kAlign - 1) / kAlign * kAlign;
        if (at > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
    }
    start[headroom.size()] = static_cast<size_t>(at);
    return true;
}

}  // namespace

_enErrorCode CSession::BuildFragments(CSendTask& task, const char* data, uint32_t length) {
    const uint32_t count = task.m_count;
    if (count == 0) return CRudpSession::ESUCCESS;
    std::vector<int32_t> headroom;
    std::vector<size_t> start;
    try {
        headroom.resize(count);
        start.resize(static_cast<size_t>(count) + 1);
    } catch (const std::bad_alloc&) {
        return CRudpSession::EALLOCBUFFER;
    }
    // EVENT_RESERVE once per fragment: the procedure may give each buffer its own headroom.
    bool room = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (m_channel.ReserveHeadroom(kLargePackBuffer, &headroom[i]) != CRudpSession::ESUCCESS) return CRudpSession::EALLOCBUFFER;
        room = room || headroom[i] != 0;
    }
    if (!CutMessage(task, m_sessionId.load(), data, length)) return CRudpSession::EALLOCBUFFER;
    // Without a procedure that sees the datagram whole, each fragment leaves as its
    // header and its slice of the message, copied nowhere.
    if (!room && !HasEventProc(CRudpSession::EVENT_SENDFILTER)) return CRudpSession::ESUCCESS;

    if (!LayOutBuffers(headroom, start)) return CRudpSession::EALLOCBUFFER;
    const size_t total = start[count];
    // The last message's block when it is large enough; it holds that message's bytes,
    // so everything the packets do not cover is zeroed below. A fresh one comes zeroed.
    char* arena = nullptr;
    size_t arenaSize = 0;
    {
        CLockGuard guard(m_sendLock);
        if (m_spareArena != nullptr && m_spareArenaSize >= total) {
            arena = m_spareArena;
            arenaSize = m_spareArenaSize;
            m_spareArena = nullptr;
            m_spareArenaSize = 0;
        }
    }
    const bool reused = arena != nullptr;
    if (!reused) {
        arena = static_cast<char*>(calloc(total, 1));
        if (arena == nullptr) return CRudpSession::EALLOCBUFFER;
        arenaSize = total;
    }
    task.AdoptArena(arena, arenaSize);
    for (uint32_t i = 0; i < count; ++i) {
        char* bufferStart = arena + start[i];
        char* packetStart = bufferStart + headroom[i];
        const int32_t packetLen = task.m_slots[i].packetLen;
        if (reused) {
            memset(bufferStart, 0, static_cast<size_t>(headroom[i]));
            memset(packetStart + packetLen, 0, static_cast<size_t>(kLargePackBuffer - packetLen));
        }
        PlaceWhole(task, i, bufferStart, packetStart);
    }
    return CRudpSession::ESUCCESS;
}

void CSession::TakeSerialsLocked(CSendTask* task) {
    CLockGuard guard(m_counterLock);
    m_packSerial = TakeSerialBlock(*task, m_packSerial);
}

void CSession::InstallTaskLocked(CSendTask* task) {
    TakeSerialsLocked(task);
    m_sendTask = task;
}

void CSession::DropSpareArena() {
    free(m_spareArena);
    m_spareArena = nullptr;
    m_spareArenaSize = 0;
}

void CSession::KeepSpareArena(CSendTask& task) {
    size_t size = 0;
    char* arena = task.ReleaseArena(&size);
    if (arena == nullptr) return;
    if (size > kMaxSpareArena || size <= m_spareArenaSize) {
        free(arena);
        return;
    }
    free(m_spareArena);
    m_spareArena = arena;
    m_spareArenaSize = size;
}

_enErrorCode CSession::SendData(char* data, unsigned int length) {
    // From inside one of the session's own procedures the call could never end: on the
    // worker nothing would send or acknowledge meanwhile, on the thread in SendData the
    // outer call holds the session's turn, and inside the send filter the worker's send
    // pass holds the message that a new one would wait for.
    if (InOwnProcedure()) return CRudpSession::ESTATE;
    if (State() != SESSION_ESTABLISHED) return CRudpSession::ESTATE;
    if (data == nullptr && length != 0) return CRudpSession::EINVALIDPARAM;

    const uint32_t msgId = NextMsgId();
    const uint32_t count = FragmentCount(length);
    CSendTask* task = new (std::nothrow) CSendTask(count, msgId);
    if (task == nullptr) return CRudpSession::ENOMEMORY;
    if (!task->IsValid()) {
        delete task;
        return CRudpSession::ENOMEMORY;
    }

    const _enErrorCode built = BuildFragments(*task, data, length);
    if (built != CRudpSession::ESUCCESS) {
        delete task;
        return built;
    }

    // One message of the session at a time: the look that finds the slot free and
    // the install are one hold of the lock; a removed task wakes the waiters. The
    // fragments take their serials as one block at the install, so each message on the
    // wire carries serials above those of every message before it, whichever waiting
    // caller comes first: the peer takes a new message in only when its serial is newer.
    // A caller still waiting for its turn when the session ends gives up at once: its
    // message was never installed (the state change wakes it, see StoreState).
    // Posted messages share the line: the caller's ticket waits for its turn, and
    // the ticket is dropped with the session (a new epoch) should it end first. In a
    // windowed session it also waits until the posted messages before it are
    // acknowledged: SendData's message goes alone, as in a legacy session.
    {
        CLockGuard guard(m_sendLock);
        const uint64_t epoch = m_lineEpoch;
        const uint64_t ticket = m_lineNext;
        if (m_queueOpen) ++m_lineNext;
        const auto waiting = [&] {
            return m_queueOpen && m_lineEpoch == epoch && State() == SESSION_ESTABLISHED &&
                   (m_sendTask != nullptr || !m_inflight.empty() || m_lineTurn != ticket);
        };
        while (waiting()) m_sendCond.Wait(m_sendLock, kSendWaitSliceMs);
        if (!m_queueOpen || m_lineEpoch != epoch || State() != SESSION_ESTABLISHED) {
            KeepSpareArena(*task);
            delete task;
            return CRudpSession::ESTATE;
        }
        ++m_lineTurn;
        InstallTaskLocked(task);
    }
    // The caller takes the socket for its acknowledgement before the first burst leaves
    // (see ReadForAcknowledgement), so that a quick answer cannot wake the worker first.
    bool lent = LendSocketForAcknowledgement();
    // The first burst leaves from this thread where it may; else the worker, which may
    // be waiting for a datagram, is woken to send it on its next pass.
    if (!SendFirstBurst(task)) m_wakeup.Signal();

    uint32_t total = 0;
    uint32_t acked = 0;
    uint32_t retries = 0;
    uint32_t start = TickCount();
    _enErrorCode result = CRudpSession::ESUCCESS;
    // The caller reads the acknowledgement off the socket itself while it may (see
    // ReadForAcknowledgement); once it could not, the worker takes them in and wakes it.
    bool reads = true;
    for (;;) {
        const uint32_t limit = m_sendTimeout.load() * 1000u;
        const uint32_t elapsed = TickElapsed(TickCount(), start);
        if (elapsed > limit) {
            // No procedure runs while this thread keeps the socket from the worker.
            if (lent) {
                ReturnSocket();
                lent = false;
            }
            // The full walk, not the running count: it also sees marks made by hand.
            if (QueryLocked(m_sendLock, *task, &total, &acked)) break;
            CRudpSession::_stSendTimeout rec;
            rec.totalCount = total;
            rec.ackedCount = acked;
            rec.retryCount = retries;
            rec.goOn = 0;
            (void)FireEvent(CRudpSession::EVENT_SENDTIMEOUT, &rec, sizeof(rec));
            if (rec.goOn == 0) {
                result = CRudpSession::ETIMEOUT;
                break;
            }
            ++retries;
            start = TickCount();
            continue;
        }
        if (reads) {
            const CallerRead read = ReadForAcknowledgement(task, limit - elapsed + 1, lent);
            lent = false;
            if (read == READ_COMPLETE) break;
            if (read == READ_LIMIT) continue;
            reads = false;
        }
        // Sleeps until the worker has the message acknowledged (it wakes us once, then)
        // or the send time-out is due; a changed time-out wakes us too.
        CLockGuard guard(m_sendLock);
        if (task->Complete()) break;
        m_sendCond.Wait(m_sendLock, limit - elapsed + 1);
        if (task->Complete()) break;
    }

    bool postedNext = false;
    {
        // The worker's send pass may have the task: it is removed once the pass is over.
        CLockGuard guard(m_sendLock);
        while (m_sendUsers != 0) m_sendCond.Wait(m_sendLock, kSendWaitSliceMs);
        m_sendTask = nullptr;
        ForgetTaskLocked(task);
        KeepSpareArena(*task);
        delete task;
        m_sendCond.Broadcast();
        postedNext = !m_posted.empty();
    }
    // A posted message may be next in line: the worker installs it.
    if (postedNext) m_wakeup.Signal();
    if (result == CRudpSession::ESUCCESS) m_stats.Add(CSessionStats::kMessagesSent);
    return result;
}
