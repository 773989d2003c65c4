// Small helpers for session tests: what the process holds (threads, descriptors),
// sockets for Attach, and a recorder of a session's events.
#ifndef RUDP_TESTS_SUPPORT_SESSION_PROBE_H
#define RUDP_TESTS_SUPPORT_SESSION_PROBE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rudp.h"

namespace rudp_test {

// Entries of /proc/self/task and /proc/self/fd, and the descriptors among them that are sockets.
size_t CountThreads();
// Resident memory of the process in bytes (VmRSS of /proc/self/status).
uint64_t ResidentBytes();
size_t CountOpenFds();
size_t CountOpenSockets();
bool FdIsOpen(int fd);

// A UDP socket bound to 127.0.0.1 (ephemeral port) with a receive time-out, as an
// application would hand one to Attach. -1 on failure.
int OpenLoopbackSocket(int recvTimeoutMs, uint16_t* port = nullptr);
uint16_t LocalPort(int sock);

// Records the events of one session. Set onConnect before Install and Install before
// Connect; the recorder must outlive the session (its destructor still raises
// EVENT_CLOSED). All readers are thread-safe.
class EventRecorder {
public:
    // Result of EVENT_CONNECT for the token offered; 0 (send the request) when unset.
    // Runs on the session's worker.
    std::function<int(int32_t token)> onConnect;

    template <class Session>
    void Install(Session& s) {
        s.SetEventProc(CRudpSession::EVENT_CLOSED, &EventRecorder::Proc, this);
        s.SetEventProc(CRudpSession::EVENT_CONNECT, &EventRecorder::Proc, this);
        s.SetEventProc(CRudpSession::EVENT_DATA, &EventRecorder::Proc, this);
    }

    int Closed() const { return m_closed.load(); }
    bool WaitClosed(int n, std::chrono::milliseconds timeout);
    // Every EVENT_CONNECT: the token it pointed at, its len, the thread it ran on.
    struct ConnectCall {
        int32_t token;
        int len;
        std::thread::id thread;
    };
    std::vector<ConnectCall> ConnectCalls() const;
    std::optional<std::vector<char>> WaitData(std::chrono::milliseconds timeout);
    size_t DataCount() const;

private:
    static int Proc(CRudpSession::_enEventType kind, void* data, int len, void* user);

    std::atomic<int> m_closed{0};
    // Guards the records below; m_cv is notified on every new record.
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<ConnectCall> m_connects;
    std::deque<std::vector<char>> m_data;
    size_t m_dataTotal = 0;
};

}  // namespace rudp_test

#endif  // RUDP_TESTS_SUPPORT_SESSION_PROBE_H
