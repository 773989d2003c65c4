// A seeded lossy relay on loopback, put between the two ends of a benchmark case: it
// forwards datagrams both ways and, per direction, drops a share of them and may hold
// them back (delay, and reordering by an extra delay of some).
#ifndef RUDP_BENCH_LOSSY_RELAY_H
#define RUDP_BENCH_LOSSY_RELAY_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace rudp_bench {

struct RelayDirection {
    double loss = 0.0;       // share of datagrams thrown away, 0..1
    double delayMs = 0.0;    // every datagram held back this long
    double reorder = 0.0;    // share of datagrams held back reorderMs more
    double reorderMs = 1.0;
};

struct RelayCounters {
    uint64_t forwarded[2] = {0, 0};  // [0] client to server, [1] server to client
    uint64_t dropped[2] = {0, 0};
};

class CLossyRelay {
public:
    // toServer: client datagrams going to the server; toClient: the answers.
    CLossyRelay(const RelayDirection& toServer, const RelayDirection& toClient, uint32_t seed);
    ~CLossyRelay();
    CLossyRelay(const CLossyRelay&) = delete;
    CLossyRelay& operator=(const CLossyRelay&) = delete;

    // Listens on 127.0.0.1 (an ephemeral port, see Port) and forwards to serverPort.
    // Every client address gets a socket of its own towards the server, so the server
    // tells the clients apart. False with a reason in *error.
    bool Start(uint16_t serverPort, std::string* error);
    void Stop();
    uint16_t Port() const { return m_port; }
    RelayCounters Counters() const;
    // CPU seconds of the relay's own thread so far (0 when it does not run). Called on
    // the thread that starts and stops the relay.
    double CpuSeconds() const;

private:
    void Run();

    RelayDirection m_dir[2];
    uint32_t m_seed;
    uint16_t m_serverPort = 0;
    uint16_t m_port = 0;
    int m_front = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_forwarded[2];
    std::atomic<uint64_t> m_dropped[2];
    std::thread m_thread;
};

// Seed of the relays of the benchmark, so every run drops the same datagrams.
constexpr uint32_t kRelaySeed = 7;

struct Row;
// Appends what the relay dropped each way to the row's note.
void AddRelayNote(Row& r, const CLossyRelay& relay);

}  // namespace rudp_bench

#endif  // RUDP_BENCH_LOSSY_RELAY_H
