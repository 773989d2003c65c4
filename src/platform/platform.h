// Operating-system services used by the rest of the library: a lock, sleeping,
// millisecond ticks, random seeds, a per-thread generator and threads. Nothing
// outside this folder calls the system's thread, time or lock functions.
#ifndef RUDP_PLATFORM_PLATFORM_H
#define RUDP_PLATFORM_PLATFORM_H

#include "base/ticks.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/udp.h>
#include <pthread.h>

// Segmentation offload of UDP sends, for C libraries whose headers predate it; whether
// the running kernel offers it is found out at run time.
#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// A plain, non-recursive mutex.
class CMutex final {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;
    void Lock();
    void Unlock();

private:
    friend class CCondition;
    pthread_mutex_t m_cs;
};

// How many CMutex locks the calling thread holds now.
int LocksHeldByThread();
// Whether the library was built with RUDP_CHECK_LOCKS (the test builds are).
bool LockChecksBuiltIn();
// With RUDP_CHECK_LOCKS: writes what to standard error and aborts when the calling
// thread holds any CMutex. Guards the places that call application code. Without:
// nothing.
void CheckNoLockHeld(const char* what);

// Scoped hold of a CMutex.
class CLockGuard {
public:
    explicit CLockGuard(CMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~CLockGuard() { m_mutex.Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CMutex& m_mutex;
};

// A condition variable used together with a CMutex, timed on the monotonic clock.
class CCondition final {
public:
    CCondition();
    ~CCondition();
    CCondition(const CCondition&) = delete;
    CCondition& operator=(const CCondition&) = delete;
    // Releases mutex (held by the caller), waits until woken or ms milliseconds have
    // passed, and takes mutex again. May return early; callers test their condition.
    void Wait(CMutex& mutex, uint32_t ms);
    void Broadcast();

private:
    pthread_cond_t m_cond;
};

// A descriptor that becomes readable when signalled, so a thread waiting in poll on
// a socket can be woken from another thread. Open only while someone waits on it.
class CWakeup final {
public:
    CWakeup() = default;
    ~CWakeup();
    CWakeup(const CWakeup&) = delete;
    CWakeup& operator=(const CWakeup&) = delete;
    // Opens the descriptor (a no-op when open), and the timer's unless withTimer is
    // false; -1 from Fd() when none could be had, and waiters then rely on their time-outs.
    void Open(bool withTimer = true);
    void Close();
    int Fd() const { return m_fd.load(); }
    // Safe from any thread, also while another thread opens or closes the descriptor.
    void Signal();
    // Consumes every signal given so far.
    void Drain();

    // A second descriptor, opened and closed with the first, that becomes readable when
    // a deadline set by WakeWithin passes: another thread that moved the waiter's next
    // deadline earlier wakes it then, and not at once. -1 when none could be had
    // (WakeWithin then signals at once).
    int TimerFd() const { return m_timerFd.load(); }
    // The waiter is woken within ms milliseconds from now, unless the timer is set to
    // go off no later already (one system call only when it moves the deadline earlier).
    void WakeWithin(uint32_t ms);
    // Consumes an expiry of the timer; the timer is then unset.
    void DrainTimer();

private:
    // Guards opening, closing, signalling and setting the timer, so a signal never
    // reaches a descriptor that was closed (and perhaps reused) meanwhile.
    CMutex m_lock;
    std::atomic<int> m_fd{-1};
    std::atomic<int> m_timerFd{-1};
    // Under m_lock: the timer is set, to go off at tick m_timerDue.
    bool m_timerSet = false;
    uint32_t m_timerDue = 0;
};

// Suspends the calling thread for at least ms milliseconds.
void SleepMs(uint32_t ms);

// Milliseconds from a monotonic clock, truncated to 32 bits; wraps after about 49.7 days.
uint32_t TickCount();

// Shifts every later TickCount by offset (0 restores the clock), so tests can put the tick
// count where its wrap or its first values lie. Not exported from the shared library;
// set it only while no session runs, as a jump of the tick count upsets running timers.
void SetTickOffsetForTests(uint32_t offset);

// Microseconds from the same monotonic clock, for waits shorter than a tick.
uint64_t MicroCount();

// TickElapsed, TickPassed and UntilPassed: base/ticks.h.

// Low 32 bits of a high-resolution monotonic clock, used as a seed.
uint32_t PerfSeed();

// The calling thread's own pseudo-random generator (values 0 to 32767), so that the
// library never disturbs an application's rand() sequence.
void SeedRandom(uint32_t seed);
int DrawRandom();

// Fills n bytes from the system's cryptographically secure generator (getrandom);
// false when it could not give them all.
bool FillSecureRandom(void* out, size_t n);

// Thread handles: -1 means none, 0 a failed start. A handle refers to a record that
// lives until ReleaseThread joins the thread.
typedef intptr_t ThreadHandle;
constexpr ThreadHandle kNoThread = -1;
typedef uint32_t (*ThreadRoutine)(void* arg);

// Starts routine(arg) on a new thread. 0 with the handle stored on success; -1 with 0
// stored on failure.
int StartThread(ThreadHandle* handle, ThreadRoutine routine, void* arg);

// Joins the thread (waiting for it to end) and frees its record. Handles of 0 and -1
// are ignored. Must not be called on the thread itself.
void ReleaseThread(ThreadHandle handle);

// For a thread that nobody will join: called on a thread started by StartThread, it
// detaches the thread, whose record is then freed when its routine returns. The
// thread's handle must not be used again by anyone.
void DetachOwnThread();

#endif // RUDP_PLATFORM_PLATFORM_H
