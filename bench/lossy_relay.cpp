// The lossy relay: one thread, one front socket for the clients and one socket per
// client towards the server, datagrams taken in and handed on in batches; held-back
// datagrams wait in a queue ordered by due time.
#include "lossy_relay.h"

#include "bench.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <vector>

namespace rudp_bench {

namespace {

using Clock = std::chrono::steady_clock;

// A datagram waiting for its time, with its own copy of the bytes, since the receive buffer is
// reused for the next batch. The comparison puts the later due time, then the higher order number,
// behind; with std::greater the priority queue therefore hands out the earliest one first.
struct Held {
    Clock::time_point due;
    uint64_t order;  // keeps datagrams of equal due time in arrival order
    int fd;
    sockaddr_in to;
    std::vector<char> bytes;
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
};

// Returns a non-blocking UDP socket on the loopback address, or -1; a descriptor whose bind fails
// is closed here. Port 0 lets the kernel choose, and the port chosen is written to *bound unless
// that is null.
int BoundSocket(uint16_t port, uint16_t* bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = 8 << 20;
    // The FORCE variant may exceed the system-wide buffer maximum but needs privilege; without it
    // the plain option is used, which the kernel caps at that maximum. Large buffers let bursts
    // wait in the socket while the thread is busy.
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

// Packs address and port into one map key: the port takes the low 16 bits and the address the 32
// above, so two clients never share a key. Both stay in network byte order, as the key is only
// compared.
uint64_t Key(const sockaddr_in& a) { return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port; }

}  // namespace

// Index 0 is the way to the server and index 1 the way back, in every per-direction array here.
// Counters are zeroed only in the constructor, so they add up over a second Start.
CLossyRelay::CLossyRelay(const RelayDirection& toServer, const RelayDirection& toClient, uint32_t seed)
    : m_seed(seed) {
    m_dir[0] = toServer;
    m_dir[1] = toClient;
    for (int i = 0; i < 2; ++i) {
        m_forwarded[i] = 0;
        m_dropped[i] = 0;
        m_queueDropped[i] = 0;
        m_bytes[i] = 0;
    }
}

CLossyRelay::~CLossyRelay() { Stop(); }

// Binds the front socket before the thread exists, so m_port is known and clients can already send
// when this returns true. A running relay must be stopped first: assigning to a joinable
// std::thread terminates the process.
bool CLossyRelay::Start(uint16_t serverPort, std::string* error) {
    m_serverPort = serverPort;
    m_front = BoundSocket(0, &m_port);
    if (m_front < 0) {
        *error = std::string("relay socket: ") + strerror(errno);
        return false;
    }
    // Stop leaves the flag set, so it must be cleared before the thread starts, or Run would leave
    // its loop at once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Joins before closing, because Run uses the front socket until it returns. A repeated call finds
// nothing to join or close, which lets the destructor call it after an explicit Stop.
void CLossyRelay::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_front >= 0) close(m_front);
    m_front = -1;
}

// Reads the CPU clock of the relay thread alone, so that a caller can subtract the relay's share
// from the process. Gives 0 once the thread is joined, so take readings before Stop.
double CLossyRelay::CpuSeconds() const {
    if (!m_thread.joinable()) return 0.0;
    clockid_t clock;
    timespec t;
    if (pthread_getcpuclockid(const_cast<std::thread&>(m_thread).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &t) != 0) {
        return 0.0;
    }
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Each counter is loaded on its own while the thread may be counting, so the values need not
// belong to the same instant. Queue drops are contained in the dropped count as well.
RelayCounters CLossyRelay::Counters() const {
    RelayCounters c;
    for (int i = 0; i < 2; ++i) {
        c.forwarded[i] = m_forwarded[i].load();
        c.dropped[i] = m_dropped[i].load();
        c.queueDropped[i] = m_queueDropped[i].load();
        c.bytes[i] = m_bytes[i].load();
    }
    return c;
}

void CLossyRelay::Run() {
    // Seeded anew for each run, so the sequence of draws repeats. Both directions draw from it, so
    // which datagram gets which draw depends on the order of arrival.
    std::mt19937 rng(m_seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(m_serverPort);

    // Entries are kept until the thread ends, so a client keeps the same socket, and the server
    // sees one address for it, for the whole run.
    std::map<uint64_t, int> backOf;        // client address -> its socket towards the server
    std::map<int, sockaddr_in> clientOf;  // that socket -> the client
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
    uint64_t order = 0;

    // Datagrams are taken in and handed on in batches (recvmmsg, sendmmsg), so that the
    // relay forwards far more than the ends under test send (its limit is the row
    // "UDP burst + answer, batched, through the relay").
    constexpr unsigned kBatch = 64;
    constexpr size_t kSlot = 16384;  // larger than any datagram of the benchmark
    std::vector<char> in(kBatch * kSlot);
    mmsghdr inMsgs[kBatch];
    iovec inIov[kBatch];
    sockaddr_in inFrom[kBatch];
    // What leaves at once, per socket, in arrival order.
    struct Out {
        sockaddr_in to;
        std::vector<char> bytes;
    };
    std::map<int, std::vector<Out>> pending;
    auto flush = [&] {
        for (auto& p : pending) {
            std::vector<Out>& outs = p.second;
            for (size_t at = 0; at < outs.size();) {
                const size_t n = std::min<size_t>(kBatch, outs.size() - at);
                mmsghdr msgs[kBatch];
                iovec iovs[kBatch];
                for (size_t i = 0; i < n; ++i) {
                    Out& o = outs[at + i];
                    iovs[i] = iovec{o.bytes.data(), o.bytes.size()};
                    msgs[i] = mmsghdr{};
                    msgs[i].msg_hdr.msg_name = &o.to;
                    msgs[i].msg_hdr.msg_namelen = sizeof(o.to);
                    msgs[i].msg_hdr.msg_iov = &iovs[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int sent = sendmmsg(p.first, msgs, static_cast<unsigned>(n), 0);
                // A full socket buffer drops the rest of the batch, as a queue would.
                at += sent > 0 ? static_cast<size_t>(sent) : n;
            }
            outs.clear();
        }
    };

    // The bottleneck of each direction: when its link is free again, and the bytes still
    // queued for it (each with the moment it leaves the link).
    Clock::time_point linkFree[2] = {Clock::now(), Clock::now()};
    std::deque<std::pair<Clock::time_point, size_t>> onLink[2];
    size_t queued[2] = {0, 0};
    const auto ms = [](double v) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(v));
    };

    // Decides the fate of one datagram of direction d: dropped, sent, or held back.
    auto pass = [&](int d, int fd, const sockaddr_in& to, const char* p, size_t n) {
        const RelayDirection& dir = m_dir[d];
        // Asked before the random loss, so a datagram dropped here uses up no random number.
        if (m_dropIf && m_dropIf(d, p, n)) {
            ++m_dropped[d];
            return;
        }
        // Lost before reaching the link, so it takes up no room or time there. Draws lie in [0,
        // 1): a loss of 0.01 drops about one in a hundred, and 1.0 drops all.
        if (dir.loss > 0 && unit(rng) < dir.loss) {
            ++m_dropped[d];
            return;
        }
        const auto now = Clock::now();
        Clock::time_point leaves = now;
        if (dir.rateBitsPerSecond > 0) {
            // Datagrams that have left the link by now are taken off the queue here, on the next
            // arrival, so no timer is needed.
            while (!onLink[d].empty() && onLink[d].front().first <= now) {
                queued[d] -= onLink[d].front().second;
                onLink[d].pop_front();
            }
            const size_t wire = n + kIpUdpHeaderBytes;
            // Bytes the link sends in queueMs: 8,000,000 bits per second and 10 ms give 10,000
            // bytes. A datagram larger than that still passes when nothing is queued, otherwise it
            // could never get through.
            const double capacity = dir.rateBitsPerSecond / 8.0 * dir.queueMs / 1000.0;
            if (static_cast<double>(queued[d] + wire) > capacity && queued[d] > 0) {
                ++m_dropped[d];
                ++m_queueDropped[d];
                return;
            }
            // An idle link starts now; a busy one starts after the previous datagram. At 8,000,000
            // bits per second, 1000 bytes on the wire occupy it for 1 ms, so three arriving
            // together leave after 1, 2 and 3 ms.
            if (linkFree[d] < now) linkFree[d] = now;
            linkFree[d] += ms(1000.0 * static_cast<double>(wire) * 8.0 / dir.rateBitsPerSecond);
            leaves = linkFree[d];
            onLink[d].emplace_back(leaves, wire);
            queued[d] += wire;
        }
        // Counted when accepted, so a datagram still held back is already included. The bytes are
        // payload without headers.
        ++m_forwarded[d];
        m_bytes[d] += n;
        double delay = dir.delayMs;
        // Extra delay for a random share, so that later datagrams overtake them. With a minimum of
        // 5 ms, a maximum of 20 ms and a draw of 0.4 the extra is 11 ms; without a minimum it is
        // always reorderMs.
        if (dir.reorder > 0 && unit(rng) < dir.reorder)
            delay += dir.reorderMinMs > 0 ? dir.reorderMinMs + unit(rng) * (dir.reorderMs - dir.reorderMinMs)
                                          : dir.reorderMs;
        // The direct way is open only while nothing is held; otherwise an undelayed datagram could
        // overtake a held one that is already due. It then goes through the queue and leaves in
        // the same turn of the loop.
        if (delay <= 0 && leaves <= now && held.empty()) {
            pending[fd].push_back(Out{to, std::vector<char>(p, p + n)});
            return;
        }
        held.push(Held{leaves + ms(delay), order++, fd, to, std::vector<char>(p, p + n)});
    };

    while (!m_stop.load()) {
        // Built anew each turn, because a new client adds a socket. Nothing wakes the wait on
        // Stop, so the 50 ms bound also limits how long an idle relay takes to end.
        std::vector<pollfd> fds;
        fds.push_back(pollfd{m_front, POLLIN, 0});
        for (const auto& b : clientOf) fds.push_back(pollfd{b.first, POLLIN, 0});
        // Until the next held datagram is due, to the microsecond (a bottleneck's
        // datagrams leave a fraction of a millisecond apart), at most 50 ms.
        auto wait = std::chrono::microseconds(50000);
        if (!held.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(held.top().due - Clock::now());
            // An overdue datagram gives a negative remainder, which becomes 0 so that the poll
            // returns at once.
            wait = std::max(std::chrono::microseconds(0), std::min(wait, left));
        }
        const timespec timeout{static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000};
        (void)ppoll(fds.data(), fds.size(), &timeout, nullptr);
        for (const pollfd& p : fds) {
            if ((p.revents & POLLIN) == 0) continue;
            // Everything waiting on this socket, bounded so no side starves the other.
            for (int round = 0; round < 16; ++round) {
                for (unsigned i = 0; i < kBatch; ++i) {
                    inIov[i] = iovec{in.data() + i * kSlot, kSlot};
                    inMsgs[i] = mmsghdr{};
                    inMsgs[i].msg_hdr.msg_name = &inFrom[i];
                    inMsgs[i].msg_hdr.msg_namelen = sizeof(inFrom[i]);
                    inMsgs[i].msg_hdr.msg_iov = &inIov[i];
                    inMsgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int got = recvmmsg(p.fd, inMsgs, kBatch, MSG_DONTWAIT, nullptr);
                if (got <= 0) break;
                for (int i = 0; i < got; ++i) {
                    const char* data = in.data() + static_cast<size_t>(i) * kSlot;
                    const size_t n = inMsgs[i].msg_len;
                    // Larger than a slot and cut off by the kernel; it is skipped without being
                    // counted.
                    if ((inMsgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
                    if (p.fd == m_front) {
                        auto it = backOf.find(Key(inFrom[i]));
                        if (it == backOf.end()) {
                            // First datagram of this client: its own socket gives the server a
                            // distinct address, and tells the relay whom a reply is for. If none
                            // can be opened, the datagram is skipped and the client's next one
                            // tries again.
                            const int back = BoundSocket(0, nullptr);
                            if (back < 0) continue;
                            it = backOf.emplace(Key(inFrom[i]), back).first;
                            clientOf[back] = inFrom[i];
                        }
                        pass(0, it->second, server, data, n);
                    } else {
                        // Replies leave through the front socket, since a client that connected
                        // its socket to the relay's port accepts datagrams from there only.
                        pass(1, m_front, clientOf[p.fd], data, n);
                    }
                }
                flush();
                // A batch that is not full means the socket is drained, which saves a further
                // call.
                if (got < static_cast<int>(kBatch)) break;
            }
        }
        const auto now = Clock::now();
        while (!held.empty() && held.top().due <= now) {
            const Held& h = held.top();
            // Copied before the pop, which destroys the element h refers to.
            pending[h.fd].push_back(Out{h.to, h.bytes});
            held.pop();
        }
        flush();
    }
    // Held datagrams are discarded with the queue; the front socket is left to Stop.
    for (const auto& b : clientOf) close(b.first);
}

// Appends drops out of all datagrams decided on, per direction: 10 dropped and 990 forwarded read
// as 10/1000. An existing note is kept, parted by a semicolon.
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
