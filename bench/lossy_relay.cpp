// The lossy relay: one thread, one front socket for the clients and one socket per
// client towards the server; held-back datagrams wait in a queue ordered by due time.
#include "lossy_relay.h"

#include "bench.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <queue>
#include <random>
#include <vector>

namespace rudp_bench {

namespace {

using Clock = std::chrono::steady_clock;

// A datagram waiting for its due time. It owns a copy of the bytes and of the address, because the
// receive buffer is overwritten by the next recvfrom.
struct Held {
    Clock::time_point due;
    uint64_t order;  // keeps datagrams of equal due time in arrival order
    int fd;
    sockaddr_in to;
    std::vector<char> bytes;
    // Used through std::greater, which turns the priority queue round so that top() is the
    // earliest due. With equal due times the lower order number comes out first.
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
};

// Opens a non-blocking UDP socket on loopback, which the caller has to close, or returns -1. Port
// 0 lets the kernel choose; the port it chose goes to *bound when that is not null.
int BoundSocket(uint16_t port, uint16_t* bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = 8 << 20;
    // The FORCE form may exceed the system's buffer limit but needs a privilege. Without it the
    // plain option is tried, which the kernel caps at that limit. Small buffers would add losses
    // that the relay does not count.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound != nullptr) *bound = ntohs(a.sin_port);
    return fd;
}

// 32 address bits above 16 port bits, so two clients never share a key. Both parts stay in network
// byte order, which is enough for comparing.
uint64_t Key(const sockaddr_in& a) { return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port; }

}  // namespace

CLossyRelay::CLossyRelay(const RelayDirection& toServer, const RelayDirection& toClient, uint32_t seed)
    : m_seed(seed) {
    m_dir[0] = toServer;
    m_dir[1] = toClient;
    // Before C++20 a default-constructed atomic holds no defined value, so the counters are set
    // here and not left to the declaration.
    for (int i = 0; i < 2; ++i) {
        m_forwarded[i] = 0;
        m_dropped[i] = 0;
    }
}

CLossyRelay::~CLossyRelay() { Stop(); }

// Both ports are set before the thread starts, so Run and the caller can read them without a lock.
// Call Stop before starting again: assigning to a thread that is still joinable ends the process.
// The counters carry on from the earlier run.
bool CLossyRelay::Start(uint16_t serverPort, std::string* error) {
    m_serverPort = serverPort;
    m_front = BoundSocket(0, &m_port);
    if (m_front < 0) {
        *error = std::string("relay socket: ") + strerror(errno);
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Can be called repeatedly, and before Start. The join comes before the close because Run still
// uses m_front; it may take about 50 ms, the longest poll in Run. Datagrams still held back are
// discarded.
void CLossyRelay::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_front >= 0) close(m_front);
    m_front = -1;
}

double CLossyRelay::CpuSeconds() const {
    // Not joinable means never started or already stopped; the clock of a joined thread cannot be
    // asked for. Read the figure before Stop.
    if (!m_thread.joinable()) return 0.0;
    clockid_t clock;
    timespec t;
    if (pthread_getcpuclockid(const_cast<std::thread&>(m_thread).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &t) != 0) {
        return 0.0;
    }
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Each value is loaded on its own, so while the relay runs the four may belong to slightly
// different moments.
RelayCounters CLossyRelay::Counters() const {
    RelayCounters c;
    for (int i = 0; i < 2; ++i) {
        c.forwarded[i] = m_forwarded[i].load();
        c.dropped[i] = m_dropped[i].load();
    }
    return c;
}

void CLossyRelay::Run() {
    // One generator serves both directions, so a datagram's fate depends on its place in the order
    // in which the relay handles them all. A share of 0 draws no number.
    std::mt19937 rng(m_seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(m_serverPort);

    std::map<uint64_t, int> backOf;        // client address -> its socket towards the server
    // An ordered map keyed by descriptor: it supplies the poll list and tells which client an
    // answer belongs to. Entries stay until the relay stops.
    std::map<int, sockaddr_in> clientOf;  // that socket -> the client
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
    uint64_t order = 0;
    std::vector<char> buf(65536);

    // Decides the fate of one datagram of direction d: dropped, sent, or held back.
    auto pass = [&](int d, int fd, const sockaddr_in& to, const char* p, size_t n) {
        const RelayDirection& dir = m_dir[d];
        // unit gives values from 0 up to but not including 1, so a loss of 1 drops everything and
        // 0.10 drops about one in ten.
        if (dir.loss > 0 && unit(rng) < dir.loss) {
            ++m_dropped[d];
            return;
        }
        // Counted when the datagram is accepted, even if it is held back first or sendto then
        // fails.
        ++m_forwarded[d];
        double delay = dir.delayMs;
        if (dir.reorder > 0 && unit(rng) < dir.reorder) delay += dir.reorderMs;
        // The direct way is open only while nothing is held. Otherwise even an undelayed datagram
        // joins the queue with a due time of now, behind those already due, and leaves at the end
        // of this round.
        if (delay <= 0 && held.empty()) {
            (void)sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            return;
        }
        const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double, std::milli>(delay));
        held.push(Held{due, order++, fd, to, std::vector<char>(p, p + n)});
    };

    while (!m_stop.load()) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{m_front, POLLIN, 0});
        for (const auto& b : clientOf) fds.push_back(pollfd{b.first, POLLIN, 0});
        int wait = 50;
        if (!held.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.top().due - Clock::now());
            // The cast cuts off fractions, so 3.7 ms left gives 3 and one is added: poll wakes
            // after the due time, not just before it. With less than 1 ms left it does not wait at
            // all.
            wait = left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
            // Keeps the loop coming back to m_stop at least every 50 ms when idle.
            if (wait > 50) wait = 50;
        }
        (void)poll(fds.data(), fds.size(), wait);
        for (const pollfd& p : fds) {
            if ((p.revents & POLLIN) == 0) continue;
            // Everything waiting on this socket, bounded so no side starves the other.
            for (int i = 0; i < 1024; ++i) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof(from);
                const ssize_t n =
                    recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                // The sockets are non-blocking, so this is normally just the end of what was
                // waiting. An empty datagram gives 0 and is forwarded like the rest.
                if (n < 0) break;
                if (p.fd == m_front) {
                    auto it = backOf.find(Key(from));
                    if (it == backOf.end()) {
                        // First datagram of a new client. The new socket joins the poll list in
                        // the next round; fds is a separate list, so adding to clientOf here does
                        // not disturb the loop.
                        const int back = BoundSocket(0, nullptr);
                        if (back < 0) continue;
                        it = backOf.emplace(Key(from), back).first;
                        clientOf[back] = from;
                    }
                    pass(0, it->second, server, buf.data(), static_cast<size_t>(n));
                } else {
                    // Answers leave through the front socket, so the client sees them come from
                    // the address it sent to.
                    pass(1, m_front, clientOf[p.fd], buf.data(), static_cast<size_t>(n));
                }
            }
        }
        const auto now = Clock::now();
        while (!held.empty() && held.top().due <= now) {
            const Held& h = held.top();
            (void)sendto(h.fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to),
                         sizeof(h.to));
            // h refers to the top element, so the pop has to follow the send.
            held.pop();
        }
    }
    for (const auto& b : clientOf) close(b.first);
}

// The second number of each pair is what arrived, dropped plus forwarded: 3 dropped and 297
// forwarded read "3/300".
void AddRelayNote(Row& r, const CLossyRelay& relay) {
    const RelayCounters c = relay.Counters();
    char b[128];
    snprintf(b, sizeof(b), "relay dropped %llu/%llu out, %llu/%llu back",
             static_cast<unsigned long long>(c.dropped[0]),
             static_cast<unsigned long long>(c.dropped[0] + c.forwarded[0]),
             static_cast<unsigned long long>(c.dropped[1]),
             static_cast<unsigned long long>(c.dropped[1] + c.forwarded[1]));
    r.note = r.note.empty() ? std::string(b) : r.note + "; " + b;
}

}  // namespace rudp_bench
