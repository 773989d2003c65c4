/*
 * Puts the library's locks, waits, clocks, random numbers and threads on top of pthreads and Linux
 * system calls. Locking keeps a per-thread count beside each mutex, which the condition wait
 * adjusts too, so a check can tell whether the calling thread holds a lock. Timed waits, ticks and
 * the wake-up timer all use the monotonic clock, so setting the wall clock does not move them. A
 * started thread works from a heap record that doubles as its handle and is freed either by the
 * joiner or, once detached, by the thread itself.
 */
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/random.h>
#include <unistd.h>

CMutex::CMutex() { pthread_mutex_init(&m_cs, nullptr); }

CMutex::~CMutex() { pthread_mutex_destroy(&m_cs); }

namespace {
// Locks of the library the thread holds, for CheckNoLockHeld.
thread_local int t_locksHeld = 0;
} // namespace

void CMutex::Lock() {
    pthread_mutex_lock(&m_cs);
    ++t_locksHeld;
}

void CMutex::Unlock() {
    --t_locksHeld;
    pthread_mutex_unlock(&m_cs);
}

int LocksHeldByThread() { return t_locksHeld; }

bool LockChecksBuiltIn() {
#ifdef RUDP_CHECK_LOCKS
    return true;
#else
    return false;
#endif
}

void CheckNoLockHeld(const char* what) {
#ifdef RUDP_CHECK_LOCKS
    if (t_locksHeld != 0) {
        fprintf(stderr, "rudp: %s called with %d lock(s) of the library held\n", what, t_locksHeld);
        abort();
    }
#else
    (void)what;
#endif
}

CCondition::CCondition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock that Wait reads for its deadline; a condition variable otherwise measures
    // against the real-time clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

CCondition::~CCondition() { pthread_cond_destroy(&m_cond); }

// The deadline is absolute, with nanoseconds carried into seconds: 2500 ms from 10 s 700000000 ns
// gives 12 s 1200000000 ns, carried to 13 s 200000000 ns. Without the carry the wait would fail
// with EINVAL. A time-out and a wake-up look the same to the caller.
void CCondition::Wait(CMutex& mutex, uint32_t ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // The mutex is released for the wait, so the thread holds one lock fewer meanwhile.
    --t_locksHeld;
    pthread_cond_timedwait(&m_cond, &mutex.m_cs, &deadline);
    ++t_locksHeld;
}

void CCondition::Broadcast() { pthread_cond_broadcast(&m_cond); }

CWakeup::~CWakeup() { Close(); }

void CWakeup::Open(bool withTimer) {
    CLockGuard guard(m_lock);
    if (m_fd.load() < 0) m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (withTimer && m_timerFd.load() < 0) m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m_timerSet = false;
}

void CWakeup::Close() {
    CLockGuard guard(m_lock);
    // The field becomes -1 before the close, so Fd() stops giving out the number first, and a
    // second Close, such as the destructor's, does nothing.
    int fd = m_fd.exchange(-1);
    if (fd >= 0) close(fd);
    fd = m_timerFd.exchange(-1);
    if (fd >= 0) close(fd);
    m_timerSet = false;
}

void CWakeup::Signal() {
    CLockGuard guard(m_lock);
    int fd = m_fd.load();
    if (fd < 0) return;
    // An eventfd adds up what is written and one read takes the whole sum, so several signals
    // before a Drain make one wake-up.
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
}

void CWakeup::Drain() {
    int fd = m_fd.load();
    if (fd < 0) return;
    uint64_t count;
    (void)!read(fd, &count, sizeof(count));
}

void CWakeup::WakeWithin(uint32_t ms) {
    CLockGuard guard(m_lock);
    const int tfd = m_timerFd.load();
    if (tfd < 0) {
        // No timer: the waiter is woken now and finds its deadline itself.
        const int fd = m_fd.load();
        uint64_t one = 1;
        if (fd >= 0) (void)!write(fd, &one, sizeof(one));
        return;
    }
    const uint32_t due = TickCount() + ms;
    // The signed difference stays right across the tick wrap: with m_timerDue 0xFFFFFFF0 and due
    // 0x10 it is 32, so the set timer is earlier and stays. This holds while the two lie less than
    // 2^31 ms apart.
    if (m_timerSet && static_cast<int32_t>(due - m_timerDue) >= 0) return;
    itimerspec when;
    memset(&when, 0, sizeof(when));
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    // A zero value would unset the timer: a deadline due now goes off at once.
    when.it_value.tv_nsec = ms == 0 ? 1 : static_cast<long>(ms % 1000) * 1000000L;
    if (timerfd_settime(tfd, 0, &when, nullptr) != 0) {
        const int fd = m_fd.load();
        uint64_t one = 1;
        if (fd >= 0) (void)!write(fd, &one, sizeof(one));
        return;
    }
    // Recorded only once the timer is really set; after a failed call a stale flag would make
    // later requests return early and lose their wake-up.
    m_timerSet = true;
    m_timerDue = due;
}

// Reading and clearing the flag under one lock keeps WakeWithin from setting the timer between the
// two and having its flag wiped.
void CWakeup::DrainTimer() {
    CLockGuard guard(m_lock);
    const int tfd = m_timerFd.load();
    if (tfd < 0) return;
    uint64_t count = 0;
    // Nothing to read when the timer was set again since it went off: it stays set.
    if (read(tfd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) m_timerSet = false;
}

void SleepMs(uint32_t ms) {
    timespec req;
    req.tv_sec = static_cast<time_t>(ms / 1000);
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep stores the remaining time in req, so the loop sleeps only the rest.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}


namespace {
std::atomic<uint32_t> g_tickOffset{0};
}

uint32_t TickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computed in 64 bits and cut afterwards: 4294967 s and 300 ms make 4294967300, which becomes
    // tick 4 before the offset.
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms) + g_tickOffset.load(std::memory_order_relaxed);
}

void SetTickOffsetForTests(uint32_t offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }

uint64_t MicroCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The test offset is not applied here, so this count and TickCount can disagree while one is
    // set.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint32_t PerfSeed() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return static_cast<uint32_t>(ns);
}

namespace {
// Each thread starts from 1, so threads that never call SeedRandom draw the same sequence.
thread_local uint32_t t_randomState = 1;
}

void SeedRandom(uint32_t seed) { t_randomState = seed; }

// getrandom may give fewer bytes than asked or be interrupted, so the loop goes on from where it
// stopped. On false, part of the buffer may already be written.
bool FillSecureRandom(void* out, size_t n) {
    char* at = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = getrandom(at, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

int DrawRandom() {
    // Linear congruential generator with the classic 15-bit output.
    t_randomState = t_randomState * 214013u + 2531011u;
    // The upper bits are used because the low bits of such a generator repeat quickly. From state
    // 1 the new state is 2745024, and the draw is 41.
    return static_cast<int>((t_randomState >> 16) & 0x7FFFu);
}

namespace {

struct ThreadRecord {
    pthread_t tid;
    ThreadRoutine routine;
    void* arg;
    // Set by DetachOwnThread, on the thread itself.
    bool detached = false;
};

// The record of the thread that runs this code, for DetachOwnThread.
thread_local ThreadRecord* t_ownRecord = nullptr;

void* ThreadTrampoline(void* p) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(p);
    t_ownRecord = rec;
    rec->routine(rec->arg);
    t_ownRecord = nullptr;
    // The flag is set by this same thread inside the routine, so it needs no lock. Undetached, the
    // record stays for ReleaseThread.
    if (rec->detached) delete rec;
    return nullptr;
}

ThreadRecord* RecordOf(ThreadHandle handle) {
    if (handle == 0 || handle == kNoThread) return nullptr;
    return reinterpret_cast<ThreadRecord*>(handle);
}

} // namespace

int StartThread(ThreadHandle* handle, ThreadRoutine routine, void* arg) {
    ThreadRecord* rec = new (std::nothrow) ThreadRecord;
    if (rec == nullptr) {
        *handle = 0;
        return -1;
    }
    // Filled in before pthread_create, as the new thread may read them at once.
    rec->routine = routine;
    rec->arg = arg;
    if (pthread_create(&rec->tid, nullptr, ThreadTrampoline, rec) != 0) {
        delete rec;
        *handle = 0;
        return -1;
    }
    *handle = reinterpret_cast<ThreadHandle>(rec);
    return 0;
}

void ReleaseThread(ThreadHandle handle) {
    ThreadRecord* rec = RecordOf(handle);
    if (rec == nullptr) return;
    // The join comes before the delete because the thread still reads its record after the routine
    // returns.
    pthread_join(rec->tid, nullptr);
    delete rec;
}

void DetachOwnThread() {
    ThreadRecord* rec = t_ownRecord;
    // Null on a thread not begun by StartThread; a repeated call must not detach twice, which
    // pthreads leaves undefined.
    if (rec == nullptr || rec->detached) return;
    rec->detached = true;
    pthread_detach(rec->tid);
}
