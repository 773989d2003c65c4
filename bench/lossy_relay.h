// A seeded lossy relay on loopback, put between the two ends of a benchmark case: it
// forwards datagrams both ways and, per direction, drops a share of them and may hold
// them back (delay, and reordering by an extra delay of some).
#ifndef RUDP_BENCH_LOSSY_RELAY_H
#define RUDP_BENCH_LOSSY_RELAY_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace rudp_bench {

struct RelayDirection {
    double loss = 0.0;       // share of datagrams thrown away, 0..1
    double delayMs = 0.0;    // every datagram held back this long
    double reorder = 0.0;    // share of datagrams held back reorderMs more
    double reorderMs = 1.0;
    // With reorderMinMs > 0, the extra hold of a reordered datagram is drawn evenly from
    // reorderMinMs..reorderMs instead of reorderMs alone.
    double reorderMinMs = 0.0;
    // A bottleneck: datagrams leave one after the other at this many bits a second (their
    // IP and UDP headers counted), from a drop-tail queue of queueMs at that rate; the
    // delay is added after it. 0: none.
    double rateBitsPerSecond = 0.0;
    double queueMs = 0.0;
};

// What an IPv4 UDP datagram adds to its payload on the link.
constexpr size_t kIpUdpHeaderBytes = 28;

struct RelayCounters {
    uint64_t forwarded[2] = {0, 0};  // [0] client to server, [1] server to client
    uint64_t dropped[2] = {0, 0};    // by loss or at the bottleneck's full queue
    uint64_t queueDropped[2] = {0, 0};  // of those, at the full queue
    uint64_t bytes[2] = {0, 0};      // payload bytes forwarded
};

class CLossyRelay {
public:
    // toServer: client datagrams going to the server; toClient: the answers.
    CLossyRelay(const RelayDirection& toServer, const RelayDirection& toClient, uint32_t seed);
    ~CLossyRelay();
    CLossyRelay(const CLossyRelay&) = delete;
    CLossyRelay& operator=(const CLossyRelay&) = delete;

    // A fault aimed at chosen datagrams (the first connect request, one fragment of a
    // message): called on the relay's thread for every datagram of direction d (0: to the
    // server) before the loss and the bottleneck; true throws it away (counted as
    // dropped). Set before Start; whatever it reads from other threads must be atomic.
    using DropRule = std::function<bool(int direction, const char* data, size_t length)>;
    void DropIf(DropRule rule) { m_dropIf = std::move(rule); }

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
    DropRule m_dropIf;
    uint32_t m_seed;
    uint16_t m_serverPort = 0;
    uint16_t m_port = 0;
    int m_front = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_forwarded[2];
    std::atomic<uint64_t> m_dropped[2];
    std::atomic<uint64_t> m_queueDropped[2];
    std::atomic<uint64_t> m_bytes[2];
    std::thread m_thread;
};

// Seed of the relays of the benchmark, so every run drops the same datagrams.
constexpr uint32_t kRelaySeed = 7;

struct Row;
// Appends what the relay dropped each way to the row's note.
void AddRelayNote(Row& r, const CLossyRelay& relay);

}  // namespace rudp_bench

#endif  // RUDP_BENCH_LOSSY_RELAY_H
