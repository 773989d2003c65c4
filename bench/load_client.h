// A load generator for server rows: many protocol clients, one UDP socket each (so the
// server sees as many addresses), served by a few threads that wait on epoll. Each
// client connects with PACK_CONNECT (retried until PACK_ACCEPT echoes its token), sends
// messages as PACK_DATA fragments with their own serials and message ids, resends what
// stays unacknowledged, takes in the server's messages (reassembled, acknowledged every
// 20 fragments or 100 ms as they come, whole once complete and again for a late copy),
// sends a keep-alive after
// 10 s without sending, and closes with PACK_CLOSE / PACK_CLOSEACK.
//
// The generator only measures: it checks what it must to stay in step with the server
// (tokens, session ids, message ids, lengths) and counts the rest.
#ifndef RUDP_BENCH_LOAD_CLIENT_H
#define RUDP_BENCH_LOAD_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rudp_bench {

struct LoadCounters {
    uint64_t rounds = 0;          // messages sent, acknowledged and answered by a complete echo
    uint64_t bytesIn = 0;         // bytes of the complete echoes
    uint64_t datagramsOut = 0;
    uint64_t datagramsIn = 0;
    uint64_t resent = 0;          // fragments sent again after the resend interval
    uint64_t connectRetries = 0;  // PACK_CONNECT sent again
    uint64_t keepAlivesOut = 0;
    uint64_t keepAlivesIn = 0;
    uint64_t ignored = 0;         // of no session of ours, malformed or unexpected
    uint64_t resets = 0;          // PACK_RESET that ended an established session
    uint64_t closesByServer = 0;  // PACK_CLOSE of the server answered
    uint64_t wrongEchoes = 0;     // complete echoes of another length than the message
    void Add(const LoadCounters& o);
};

class CLoadClients {
public:
    struct Options {
        uint16_t port = 0;           // the server, on 127.0.0.1
        int clients = 1;
        int threads = 1;             // at most clients
        std::vector<int> cpus;       // thread i runs on cpus[i % size] (empty: anywhere)
        size_t messageSize = 1024;   // at most 503 fragments (one PACK_ACK holds the list)
        uint32_t resendMs = 500;     // resend of unacknowledged fragments
        uint32_t connectRetryMs = 1000;
        uint32_t keepAliveMs = 10000;
        int connectWindow = 256;     // requests outstanding at once, so the server's socket keeps up
    };

    explicit CLoadClients(const Options& options);
    ~CLoadClients();
    CLoadClients(const CLoadClients&) = delete;
    CLoadClients& operator=(const CLoadClients&) = delete;

    // Opens one socket per client (raising the soft limit of open files to the hard one
    // if needed); false with *error set when they cannot all be opened.
    bool Open(std::string* error);
    // Connects every client within the time; returns how many are established.
    int Connect(double seconds);
    // Each established client sends a message, waits until it is acknowledged and its
    // echo is complete, and sends the next, for the time. Round-trip times go to
    // *samples (seconds, one per round).
    void Exchange(double seconds, std::vector<double>* samples);
    // Established clients send nothing but keep-alives, answer the server's, for the time.
    void Idle(double seconds);
    // Closes every established client with the close exchange; returns how many the
    // server confirmed within the time.
    int Close(double seconds);

    int Established() const;
    LoadCounters Counters() const;
    // Text of the file-descriptor limit when it had to be raised or is too low, else empty.
    const std::string& LimitNote() const { return m_limitNote; }

    struct Client;
    struct Worker;

private:
    enum Phase { PHASE_CONNECT, PHASE_EXCHANGE, PHASE_IDLE, PHASE_CLOSE };
    void RunPhase(Phase phase, double seconds, std::vector<double>* samples);

    Options m_options;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::string m_limitNote;
};

// Raises the soft limit of open files to the hard one when fewer than need are allowed;
// returns the soft limit in force afterwards.
long RaiseFileLimit(long need);

}  // namespace rudp_bench

#endif  // RUDP_BENCH_LOAD_CLIENT_H
