// A lossy link in the test process: a relay on 127.0.0.1 between a session and its
// peer that loses, duplicates, delays and reorders datagrams in each direction, from
// one seed. The session connects to Port(); the relay forwards to the peer's port and
// sends the answers back to the address the session's first datagram came from.
#ifndef RUDP_TESTS_SUPPORT_LOSSY_RELAY_H
#define RUDP_TESTS_SUPPORT_LOSSY_RELAY_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace rudp_test {

// What one direction does to each datagram, in this order: lose it; else send it, and
// a second copy with the duplication share; each copy after delayMs plus up to
// jitterMs more, so copies whose delays cross arrive out of order.
struct LinkImpairment {
    double loss = 0.0;       // 0..1
    double duplicate = 0.0;  // 0..1
    uint32_t delayMs = 0;
    uint32_t jitterMs = 0;
};

struct RelayCounters {
    uint64_t forwarded = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
};

class LossyRelay {
public:
    // toPeer acts on what the session sends, toSession on what the peer answers.
    LossyRelay(uint16_t peerPort, const LinkImpairment& toPeer, const LinkImpairment& toSession, uint32_t seed);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    uint16_t Port() const { return m_frontPort; }
    RelayCounters ToPeer() const;
    RelayCounters ToSession() const;

private:
    void Run();

    int m_front = -1;  // faces the session
    int m_back = -1;   // faces the peer
    uint16_t m_frontPort = 0;
    sockaddr_in m_peer{};
    LinkImpairment m_impair[2];
    uint32_t m_seed;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mu;  // guards m_counters
    RelayCounters m_counters[2];
    std::thread m_thread;
};

}  // namespace rudp_test

#endif  // RUDP_TESTS_SUPPORT_LOSSY_RELAY_H
