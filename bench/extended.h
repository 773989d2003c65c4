// What the rows of the extended group share (extended.cpp, extended_enet.cpp): the
// paths they run over, a raw round trip through the same relay, the faults aimed at one
// datagram, and the ENet counterparts of the library's rows.
#ifndef RUDP_BENCH_EXTENDED_H
#define RUDP_BENCH_EXTENDED_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "bench.h"
#include "lossy_relay.h"

namespace rudp_bench {

// The delay of the relayed rows, each way.
inline constexpr double kExtendedDelayMs = 10.0;
// Small messages of the relayed rows.
inline constexpr size_t kSmallMessage = 64;
// A small message of four fragments (1320 bytes each in the library).
inline constexpr size_t kFourFragments = 4 * kFragment;

// Raw 64-byte round trips to an echo thread through a relay of its own with the given
// directions: the round trip a relayed row stands beside, taken in the same row.
class CRelayPinger {
public:
    explicit CRelayPinger(const RelayDirection& dir);
    ~CRelayPinger();
    CRelayPinger(const CRelayPinger&) = delete;
    CRelayPinger& operator=(const CRelayPinger&) = delete;
    // False with *error set when the sockets or the relay could not be set up.
    bool Start(std::string* error);
    // One round trip in seconds; a lost ping is sent again after 200 ms; < 0 after 5 tries.
    double Ping();

private:
    CLossyRelay m_relay;
    int m_echo = -1;
    int m_client = -1;
    uint32_t m_next = 1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The faults aimed at one datagram, for CLossyRelay::DropIf: while *armed is set, the
// first datagram towards the server that matches is thrown away and *armed cleared, so
// its repeat passes. The library's: a PACK_CONNECT; a PACK_DATA of fragment index 1.
// ENet's: a datagram with a CONNECT command; one with fragment number 1 of a packet.
bool LibraryConnectRequest(const char* p, size_t n);
bool LibrarySecondFragment(const char* p, size_t n);
bool EnetConnectRequest(const char* p, size_t n);   // false without ENet built in
bool EnetSecondFragment(const char* p, size_t n);   // false without ENet built in
CLossyRelay::DropRule DropOnceWhenArmed(std::atomic<bool>* armed, bool (*match)(const char*, size_t));

// The two-flow rows: messages of this size queued by each sender, the window they run.
inline constexpr size_t kFlowMessage = 256 * 1024;
inline double TwoFlowWindow(const Settings& cfg) { return cfg.quick ? 4.0 : 10.0; }
// "flow rates a, b: the smaller x % of the larger; together y % of the link".
std::string FlowShareText(double a, double b, const RelayDirection& dir);

// "10 ms each way" and the like, the text and condition of a relayed row.
std::string PathText(const RelayDirection& dir);

// ENet counterparts (extended_enet.cpp). Each fills the row (samples, cpu, note, error),
// or marks it skipped without ENet; the caller appends it.
//
// count reliable packets of size queued on one peer with enet_peer_send back to back and
// flushed, then the client host serviced (1 ms time-out) until the server host has
// received every one and the peer has nothing queued or unacknowledged; one sample per
// run, on one connection; through a relay with dir each way when relayed. CPU: the whole
// process less the relay, both hosts.
void RunEnetBatch(const RelayDirection* relayed, int count, size_t size, int runs, Row& r);
// One reliable packet of size, answered by an 8-byte reliable packet, the relay dropping
// fragment number 1 of each packet once; the row's pingSamples are raw round trips
// through a relay of the same directions, one before each packet.
void RunEnetLostFragment(const RelayDirection& dir, size_t size, int runs, Row& r);
// enet_host_connect on a fresh client host whose first connect datagram the relay drops,
// until ENET_EVENT_TYPE_CONNECT.
void RunEnetLostConnect(int runs, Row& r);
// Two peers of one client host through the bottleneck, serviced by one thread, each with
// twice what the link carries in the window queued as reliable packets of kFlowMessage:
// the bytes the server host received from each over the window (the row's size, one
// sample of the window); one row each.
void RunEnetTwoFlows(const RelayDirection& dir, double seconds, Row& a, Row& b);

}  // namespace rudp_bench

#endif  // RUDP_BENCH_EXTENDED_H
