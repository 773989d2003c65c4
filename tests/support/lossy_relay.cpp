/*
 * Relays UDP datagrams between two loopback sockets on one thread, which owns the random generator
 * and the queue of copies in flight. A datagram read from one socket is lost or copied at once,
 * and each copy is queued with a due time; the same loop later sends the copies that have come due
 * from the opposite socket. Callers share the stop flag and, under m_mu, the counters with that
 * thread.
 */
#include "support/lossy_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <queue>
#include <random>
#include <vector>

namespace rudp_test {

namespace {

using Clock = std::chrono::steady_clock;

// Non-blocking, so Run can read until nothing is left. The port stays 0 for bind, the kernel picks
// one, and getsockname reads it back.
int BindLoopback(uint16_t* port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (port != nullptr) *port = ntohs(a.sin_port);
    return s;
}

struct Pending {
    Clock::time_point due;
    uint64_t order;  // ties keep their order of arrival
    int direction;   // 0: to the peer, 1: to the session
    std::vector<char> bytes;
    // With std::greater this puts the earliest due time on top of the heap. At equal times, order
    // 4 leaves before order 7.
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

LossyRelay::LossyRelay(uint16_t peerPort, const LinkImpairment& toPeer, const LinkImpairment& toSession, uint32_t seed)
    : m_seed(seed) {
    m_impair[0] = toPeer;
    m_impair[1] = toSession;
    m_front = BindLoopback(&m_frontPort);
    m_back = BindLoopback(nullptr);
    m_peer.sin_family = AF_INET;
    m_peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_peer.sin_port = htons(peerPort);
    // Started last, because Run uses the sockets, m_peer and m_impair from its first pass.
    m_thread = std::thread([this] { Run(); });
}

LossyRelay::~LossyRelay() {
    m_stop = true;
    // Joined before the sockets close, so Run cannot touch a closed descriptor. Copies still
    // queued are discarded.
    m_thread.join();
    close(m_front);
    close(m_back);
}

RelayCounters LossyRelay::ToPeer() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_counters[0];
}

RelayCounters LossyRelay::ToSession() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_counters[1];
}

void LossyRelay::Run() {
    std::mt19937 rng(m_seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
    uint64_t order = 0;
    sockaddr_in session{};
    bool haveSession = false;
    char buf[65536];

    while (!m_stop.load()) {
        // Sleeps until the next copy is due, but at most 20 ms so that m_stop is noticed: 7 ms
        // left gives 7, 50 gives 20, overdue gives 0.
        int wait = 20;
        const Clock::time_point now = Clock::now();
        if (!pending.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.top().due - now).count();
            wait = left <= 0 ? 0 : static_cast<int>(left < 20 ? left : 20);
        }
        pollfd fds[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
        poll(fds, 2, wait);
        for (int d = 0; d < 2; ++d) {
            const int sock = d == 0 ? m_front : m_back;
            // At most 256 reads per socket and pass, so a steady stream cannot hold up the other
            // direction or the copies that are due.
            for (int burst = 0; burst < 256; ++burst) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof(from);
                ssize_t n = recvfrom(sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0) break;
                if (d == 0) {
                    session = from;
                    haveSession = true;
                }
                const LinkImpairment& im = m_impair[d];
                std::lock_guard<std::mutex> g(m_mu);
                // A share of 0 draws no number. Both directions draw from one generator, so the
                // fate of a datagram depends on the seed and on the order of arrival across both.
                if (im.loss > 0 && unit(rng) < im.loss) {
                    ++m_counters[d].lost;
                    continue;
                }
                const int copies = im.duplicate > 0 && unit(rng) < im.duplicate ? 2 : 1;
                if (copies == 2) ++m_counters[d].duplicated;
                for (int c = 0; c < copies; ++c) {
                    // With delayMs 10 and jitterMs 5, extra is 0 to 5 and the copy is due in 10 to
                    // 15 ms.
                    const uint32_t extra = im.jitterMs == 0 ? 0 : static_cast<uint32_t>(rng() % (im.jitterMs + 1));
                    pending.push(Pending{Clock::now() + std::chrono::milliseconds(im.delayMs + extra), order++, d,
                                         std::vector<char>(buf, buf + n)});
                }
            }
        }
        while (!pending.empty() && pending.top().due <= Clock::now()) {
            // Refers into the queue, so the pop has to come after the last use of p.
            const Pending& p = pending.top();
            if (p.direction == 0) {
                (void)sendto(m_back, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_peer),
                             sizeof(m_peer));
            } else if (haveSession) {
                (void)sendto(m_front, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&session),
                             sizeof(session));
            }
            {
                std::lock_guard<std::mutex> g(m_mu);
                ++m_counters[p.direction].forwarded;
            }
            pending.pop();
        }
    }
}

}  // namespace rudp_test
