// What the rows of the library share: the reference peer as a child process, the text of
// a result code, and one session to the peer that connects anew after a failure.
#ifndef RUDP_BENCH_LIBRARY_H
#define RUDP_BENCH_LIBRARY_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench.h"
#include "rudp.h"

namespace rudp_bench {

// rudp-peer run as a child process on an ephemeral loopback port (peer_process.cpp).
class PeerProcess {
public:
    // Starts the peer with the given options and reads the port from its "listening on"
    // line (at most 5 s). False with *error set if it does not come up.
    bool Start(const std::string& path, const std::vector<std::string>& options, std::string* error);
    // The same for any server program: args[0] is its path; on core cpu unless cpu < 0.
    bool StartCommand(const std::vector<std::string>& args, int cpu, std::string* error);
    // SIGTERM ends the peer at once; it is killed if it has not gone within 3 s.
    void Stop();
    ~PeerProcess() { Stop(); }
    uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    // CPU seconds of every thread of the process so far (/proc/PID/task/*/schedstat),
    // so that a row counts both ends of the exchange.
    double CpuSeconds() const;
    // Resident bytes of the process (/proc/PID/statm).
    double Rss() const;

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

const char* ErrorName(int code);
// "what returned ENAME (n)".
std::string ResultText(const char* what, int code);

// A row of the library: its CPU is the whole process's (the peer is a child).
Row LibRow(const std::string& name, size_t size, const std::string& note);

// CPU at both ends of a transfer: what this process and the peer spent while bytes moved.
struct BothEnds {
    double self = 0, peer = 0, bytes = 0;
    // "sending end 1.2 ms/MB (this process), receiving end 0.9 ms/MB (rudp-peer)" with
    // the roles given.
    std::string Note(const char* selfRole, const char* peerRole) const;
};

// Messages from the peer, as EVENT_DATA hands them over on the worker.
struct Inbox {
    std::mutex lock;  // guards the three fields below
    std::condition_variable arrived;
    uint64_t count = 0;
    double lastTime = 0;
    int lastLen = -1;
};

// The EVENT_DATA procedure that fills an Inbox (user).
int OnData(CRudpSession::_enEventType kind, void* data, int len, void* user);

// One session to the peer, connected anew after a failure.
class Client {
public:
    // configure, when given, sets the session's time-outs before each connect; with no
    // inbox, messages from the peer are not collected.
    Client(uint16_t port, Inbox* inbox, std::function<void(CRudpSession&)> configure = nullptr)
        : m_port(port), m_inbox(inbox), m_configure(std::move(configure)) {}
    ~Client() { Drop(); }

    // Connects if no session is up; false with *error set if that fails.
    bool Ensure(std::string* error);
    // Closes the session, if any; the next Ensure connects afresh.
    void Drop();
    CRudpSession& Session() { return *m_session; }

private:
    uint16_t m_port;
    Inbox* m_inbox;
    std::function<void(CRudpSession&)> m_configure;
    std::unique_ptr<CRudpSession> m_session;
};

}  // namespace rudp_bench

#endif  // RUDP_BENCH_LIBRARY_H
