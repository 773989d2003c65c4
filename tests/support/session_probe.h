// Small helpers for session tests: the probe through which they reach a session's
// internals, what the process holds (threads, descriptors), sockets for Attach, and a
// recorder of a session's events.
#ifndef RUDP_TESTS_SUPPORT_SESSION_PROBE_H
#define RUDP_TESTS_SUPPORT_SESSION_PROBE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "rudp.h"
#include "client/session.h"

// The one way tests reach what CSession keeps to itself: references to its members and
// calls of its own operations, each named after what it reaches.
class CSessionTestProbe {
public:
    using Request = CSession::Request;
    static constexpr Request REQUEST_CLOSE = CSession::REQUEST_CLOSE;

    static CDatagramChannel& Channel(CSession& s) { return s.m_channel; }
    static CSessionStats& Stats(CSession& s) { return s.m_stats; }
    static CWakeup& Wakeup(CSession& s) { return s.m_wakeup; }
    static auto& SessionId(CSession& s) { return s.m_sessionId; }
    static auto& Token(CSession& s) { return s.m_token; }
    static auto& WorkerRunning(CSession& s) { return s.m_workerRunning; }
    static auto& Connecting(CSession& s) { return s.m_connecting; }
    static auto& ConnectResult(CSession& s) { return s.m_connectResult; }
    static auto& StopWorkerFlag(CSession& s) { return s.m_stopWorker; }
    static auto& StopDrain(CSession& s) { return s.m_stopDrain; }
    static auto& Thread(CSession& s) { return s.m_thread; }
    static CHandshake& Handshake(CSession& s) { return s.m_handshake; }
    static auto& SendTask(CSession& s) { return s.m_sendTask; }
    static auto& SendLock(CSession& s) { return s.m_sendLock; }
    static auto& SendCond(CSession& s) { return s.m_sendCond; }
    static auto& Posted(CSession& s) { return s.m_posted; }
    static auto& CounterLock(CSession& s) { return s.m_counterLock; }
    static auto& PackSerial(CSession& s) { return s.m_packSerial; }
    static auto& MsgSerial(CSession& s) { return s.m_msgSerial; }
    static auto& EventProcs(CSession& s) { return s.m_eventProcs; }
    static auto& SessionTimeoutSetting(CSession& s) { return s.m_sessionTimeout; }
    static auto& SendTimeoutSetting(CSession& s) { return s.m_sendTimeout; }
    static auto& SubPackTimeoutSetting(CSession& s) { return s.m_subPackTimeout; }
    static auto& SubPackSendTimeoutSetting(CSession& s) { return s.m_subPackSendTimeout; }
    static auto& KeepAliveSetting(CSession& s) { return s.m_keepAliveMs; }
    static auto& LivenessSetting(CSession& s) { return s.m_livenessMs; }

    // A waiting SendData has the socket lent out of the worker's wait and reads it.
    static bool SocketLent(CSession& s) {
        CLockGuard guard(s.m_coreLock);
        return s.m_socketLent;
    }
    static int State(const CSession& s) { return s.State(); }
    static void StoreState(CSession& s, int state) { s.StoreState(state); }
    static void PostRequest(CSession& s, Request request) { s.PostRequest(request); }
    static uint32_t NextPackSerial(CSession& s) { return s.NextPackSerial(); }
    static uint32_t NextMsgId(CSession& s) { return s.NextMsgId(); }
    template <class... Args>
    static int FireEvent(CSession& s, Args... args) {
        return s.FireEvent(args...);
    }
    // The session core's rules for one packet, with the session's own sends and events:
    // a PACK_DATA taken into st, as the worker takes it in.
    static void TakeInData(CSession& s, CReassembly& st, const CPackReader& pack) {
        COutbox out;
        st.TakeIn(pack, TickCount(), static_cast<int32_t>(s.m_subPackTimeout.load()), s.m_ports.RoomForMessage(), out);
        DrainOutbox(out, s.m_ports);
    }
    // A PACK_ACK marked in the current task, under m_sendLock as the worker marks it.
    static void MarkAcked(CSession& s, const CPackReader& pack) {
        CSessionCore core;
        {
            CLockGuard guard(s.m_sendLock);
            core.AdoptTask(s.m_sendTask);
            (void)core.MarkAcked(pack, MicroCount());
            core.ReleaseTask();
        }
        DrainOutbox(core.Out(), s.m_ports);
    }
    static CSessionPorts& Ports(CSession& s) { return s.m_ports; }
    // The steps of the connect exchange and of closing, run on the test's thread without a
    // worker: with a core and a receive batch of their own for the call, as the worker
    // would lend them.
    // WaitAccept opens the accept window of a request of the session's token that has
    // just gone out, as the worker's connect step does.
    static _enErrorCode WaitAccept(CSession& s) {
        char request[kHeaderLen + 4] = {};
        CRudpPackBuilder b(request, sizeof(request));
        s.m_handshake.Start(TickCount(), s.m_sessionTimeout.load() * 1000u);
        (void)s.m_handshake.BuildRequest(b, s.m_token.load());
        s.m_handshake.RequestSent(TickCount());
        return WithWorkerParts(s, [&] { return s.WaitAccept(); });
    }
    static _enErrorCode SendConnect(CSession& s) {
        return WithWorkerParts(s, [&] { return s.SendConnect(); });
    }
    // The closing side from its PACK_CLOSE (the worker's SESSION_CLOSE step) on.
    static _enErrorCode RunCloseWait(CSession& s) {
        return WithWorkerParts(s, [&] {
            s.RefreshCoreSettings();
            s.m_core->BeginClose(TickCount());
            s.DrainCore();
            return s.RunCloseWait();
        });
    }
    static _enErrorCode RunPeerClose(CSession& s) {
        return WithWorkerParts(s, [&] { return s.RunPeerClose(); });
    }
    template <class Step>
    static _enErrorCode WithWorkerParts(CSession& s, Step step) {
        if (s.m_core != nullptr) return step();
        CSessionCore core;
        std::unique_ptr<CRecvBatch> batch(new CRecvBatch);
        s.m_core = &core;
        s.m_batch = batch.get();
        const _enErrorCode rc = step();
        s.m_core = nullptr;
        s.m_batch = nullptr;
        return rc;
    }
    static void ResetWorkerFlags(CSession& s) { s.ResetWorkerFlags(); }
    // The worker's core and receive batch lent by a test (null: taken back), and its
    // established-session loop run on the test's own thread with them.
    static void Lend(CSession& s, CSessionCore* core, CRecvBatch* batch) {
        s.m_core = core;
        s.m_batch = batch;
    }
    static _enErrorCode RunEstablished(CSession& s, bool* peerClosed) { return s.RunEstablished(peerClosed); }
    // The worker's thread procedure, for a test that starts the worker itself.
    static uint32_t WorkerMain(void* session) { return CSession::WorkerMain(session); }
};

namespace rudp_test {

// Entries of /proc/self/task and /proc/self/fd, and the descriptors among them that are sockets.
size_t CountThreads();
// The identifiers of this process's threads.
std::set<int> ThreadIds();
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
