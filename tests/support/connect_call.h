// Session-test helpers: a Connect running on its own thread, and the
// answers a peer gives to the close that ends a test's session.
#ifndef RUDP_TESTS_SUPPORT_CONNECT_CALL_H
#define RUDP_TESTS_SUPPORT_CONNECT_CALL_H

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "client/session.h"
#include "support/test_peer.h"
#include "support/session_probe.h"

namespace rudp_test {

// Connect(address, port) on a thread of its own. Records when it returned and
// whether the worker still ran at that moment. Declare it after the session.
class ConnectCall {
public:
    ConnectCall(CSession& s, uint16_t port, const char* address = "127.0.0.1") : m_started(Clock::now()) {
        m_future = std::async(std::launch::async, [this, &s, port, address] {
            _enErrorCode rc = s.Connect(address, port);
            m_workerRunningAtReturn = CSessionTestProbe::WorkerRunning(s).load();
            m_returned = Clock::now();
            return rc;
        });
    }
    ConnectCall(const ConnectCall&) = delete;
    ConnectCall& operator=(const ConnectCall&) = delete;

    // The result, or nothing (with a test failure) when Connect has not returned in time.
    std::optional<_enErrorCode> Wait(Ms timeout) {
        if (m_result) return m_result;
        if (m_future.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "Connect has not returned within " << timeout.count() << " ms";
            return std::nullopt;
        }
        m_result = m_future.get();
        return m_result;
    }
    // True once Connect has returned; never fails the test.
    bool Returned(Ms within) { return m_result || m_future.wait_for(within) == std::future_status::ready; }
    // Valid after Wait returned a result.
    double Seconds() const { return std::chrono::duration<double>(m_returned - m_started).count(); }
    Clock::time_point ReturnedAt() const { return m_returned; }
    bool WorkerRunningAtReturn() const { return m_workerRunningAtReturn; }

private:
    Clock::time_point m_started;
    Clock::time_point m_returned{};
    bool m_workerRunningAtReturn = true;
    std::future<_enErrorCode> m_future;
    std::optional<_enErrorCode> m_result;
};

inline double SecondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A peer that answers nothing by itself but confirms the library's PACK_CLOSE, so the
// session's destructor ends quickly.
inline ServerBehaviour ConfirmCloseOnly() {
    ServerBehaviour b;
    b.onClose = ServerBehaviour::CloseAnswer::kCloseAck;
    return b;
}

// Waits until the session's worker has ended (bounded).
inline bool WaitWorkerEnded(CSession& s, Ms timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (CSessionTestProbe::WorkerRunning(s).load()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(Ms(1));
    }
    return true;
}

}  // namespace rudp_test

#endif  // RUDP_TESTS_SUPPORT_CONNECT_CALL_H
