// The load generator: clients on many sockets, a few threads, each waiting on the
// sockets of its own share of the clients with epoll.
#include "load_client.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "bench.h"
#include "packet/packet.h"

namespace rudp_bench {

void LoadCounters::Add(const LoadCounters& o) {
    rounds += o.rounds;
    bytesIn += o.bytesIn;
    datagramsOut += o.datagramsOut;
    datagramsIn += o.datagramsIn;
    resent += o.resent;
    connectRetries += o.connectRetries;
    keepAlivesOut += o.keepAlivesOut;
    keepAlivesIn += o.keepAlivesIn;
    ignored += o.ignored;
    resets += o.resets;
    closesByServer += o.closesByServer;
    wrongEchoes += o.wrongEchoes;
}

long RaiseFileLimit(long need) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    if (lim.rlim_cur != RLIM_INFINITY && static_cast<long>(lim.rlim_cur) < need) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? need : static_cast<long>(lim.rlim_cur);
}

namespace {

enum ClientState { CLIENT_IDLE, CLIENT_CONNECTING, CLIENT_ESTABLISHED, CLIENT_CLOSING, CLIENT_CLOSED };

constexpr int kPacketBuffer = kLargePackBuffer;
// Acknowledgement of a message still incomplete: after this many fragments, or this long.
constexpr int kAckEvery = 20;
constexpr double kAckPace = 0.1;

}  // namespace

struct CLoadClients::Client {
    int fd = -1;
    ClientState state = CLIENT_IDLE;
    int32_t token = 0;
    int32_t sessionId = -1;
    uint32_t serial = 1;
    uint32_t nextMsgId = 0;
    double lastSent = 0;
    double requestSent = 0;  // last PACK_CONNECT or PACK_CLOSE

    // The message in flight: its fragments as built, when each was last sent, acknowledged.
    bool busy = false;
    bool sentAcked = false;
    bool echoed = false;
    double roundStart = 0;
    uint32_t msgId = 0;
    uint32_t fragments = 0;
    uint32_t acked = 0;
    std::vector<std::vector<char>> packets;
    std::vector<int> packetLen;
    std::vector<double> sentAt;
    std::vector<char> ackedFlag;

    // The server's message being taken in.
    bool inAny = false;
    bool inComplete = false;
    uint32_t inMsgId = 0;
    uint32_t lastSerial = 0;
    uint32_t inCount = 0;
    uint32_t inHave = 0;
    uint64_t inBytes = 0;
    std::vector<char> inGot;
    int sinceAck = 0;    // fragments taken in since the last PACK_ACK
    double ackTime = 0;  // when it went out
};

struct CLoadClients::Worker {
    const Options* options = nullptr;
    int cpu = -1;
    int epfd = -1;
    std::vector<Client> clients;
    LoadCounters counters;
    std::vector<double> samples;
    std::vector<char> message;
    std::mt19937 rng;

    ~Worker() {
        for (Client& c : clients)
            if (c.fd >= 0) close(c.fd);
        if (epfd >= 0) close(epfd);
    }

    void Send(Client& c, const char* p, int len, double now) {
        if (send(c.fd, p, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL) == len) ++counters.datagramsOut;
        c.lastSent = now;
    }

    void SendControl(Client& c, uint32_t kind, double now) {
        char buf[kSmallPackBuffer] = {};
        CRudpPackBuilder b(buf, sizeof(buf));
        b.serial = c.serial++;
        b.sessionId = c.sessionId;
        b.token = c.token;
        int len = 0;
        switch (kind) {
        case PACK_CONNECT: len = b.BuildConnect(); break;
        case PACK_KEEPALIVE: len = b.BuildKeepAlive(); break;
        case PACK_CLOSE: len = b.BuildClose(); break;
        case PACK_CLOSEACK: len = b.BuildCloseAck(); break;
        default: return;
        }
        Send(c, buf, len, now);
    }

    // Every fragment held of the server's current message (all of it once complete),
    // in one PACK_ACK.
    void AckHeld(Client& c, double now) {
        char buf[kLargePackBuffer] = {};
        uint32_t list[kMaxAckEntries];
        uint32_t n = 0;
        for (uint32_t i = 0; i < c.inCount && n < kMaxAckEntries; ++i)
            if (c.inComplete || c.inGot[i] != 0) list[n++] = i;
        c.sinceAck = 0;
        c.ackTime = now;
        CRudpPackBuilder b(buf, sizeof(buf));
        b.serial = c.serial++;
        b.sessionId = c.sessionId;
        Send(c, buf, b.BuildAck(c.inMsgId, n, list), now);
    }

    void StartMessage(Client& c, double now) {
        const size_t total = message.size();
        const uint32_t count = static_cast<uint32_t>((total + kMaxFragment - 1) / kMaxFragment);
        const uint32_t slots = count == 0 ? 1 : count;
        if (c.packets.size() != slots) {
            c.packets.assign(slots, std::vector<char>(kPacketBuffer, 0));
            c.packetLen.assign(slots, 0);
            c.sentAt.assign(slots, 0);
            c.ackedFlag.assign(slots, 0);
        }
        c.msgId = c.nextMsgId++;
        c.fragments = count;
        c.acked = 0;
        c.busy = true;
        c.sentAcked = false;
        c.echoed = false;
        c.roundStart = now;
        for (uint32_t i = 0; i < slots; ++i) {
            const size_t at = static_cast<size_t>(i) * kMaxFragment;
            const uint32_t len = count == 0 ? 0 : static_cast<uint32_t>(std::min<size_t>(kMaxFragment, total - at));
            CRudpPackBuilder b(c.packets[i].data(), kPacketBuffer);
            b.serial = c.serial++;
            b.sessionId = c.sessionId;
            c.packetLen[i] = b.BuildData(c.msgId, static_cast<int32_t>(i), static_cast<int32_t>(count), len,
                                         len != 0 ? message.data() + at : nullptr);
            c.ackedFlag[i] = 0;
        }
        for (uint32_t i = 0; i < slots; ++i) {
            Send(c, c.packets[i].data(), c.packetLen[i], now);
            c.sentAt[i] = now;
        }
    }

    void FinishRound(Client& c, double now, bool more) {
        if (!c.busy || !c.sentAcked || !c.echoed) return;
        c.busy = false;
        ++counters.rounds;
        samples.push_back(now - c.roundStart);
        if (more) StartMessage(c, now);
    }

    void TakeInData(Client& c, const CPackReader& pack, double now, bool more) {
        const int32_t index = pack.SubIndex();
        const int32_t count = pack.SubCount();
        const uint32_t len = pack.SubLen();
        if (index < 0 || count < 0 || static_cast<uint32_t>(count) > kMaxAckEntries ||
            static_cast<int64_t>(kDataHeaderLen) + len > pack.Length()) {
            ++counters.ignored;
            return;
        }
        const uint32_t serial = pack.Serial();
        if (!c.inAny || pack.MsgId() != c.inMsgId) {
            if (c.inAny && !(serial > c.lastSerial)) return;  // a late fragment of an older message
            c.inAny = true;
            c.inComplete = false;
            c.inMsgId = pack.MsgId();
            c.inCount = static_cast<uint32_t>(count);
            c.inHave = 0;
            c.inBytes = 0;
            c.inGot.assign(c.inCount, 0);
            c.sinceAck = 0;
            c.ackTime = now;
        }
        c.lastSerial = serial;
        if (c.inComplete) {  // our acknowledgement was lost: the server sent it again
            AckHeld(c, now);
            return;
        }
        if (static_cast<uint32_t>(index) < c.inCount && c.inGot[static_cast<size_t>(index)] == 0) {
            c.inGot[static_cast<size_t>(index)] = 1;
            ++c.inHave;
            c.inBytes += len;
        }
        if (c.inHave < c.inCount) {
            // A longer message is acknowledged as it comes, as the library paces it, so a
            // server that sends within a window goes on.
            if (++c.sinceAck >= kAckEvery || now - c.ackTime > kAckPace) AckHeld(c, now);
            return;
        }
        c.inComplete = true;
        AckHeld(c, now);
        counters.bytesIn += c.inBytes;
        if (c.inBytes != message.size()) ++counters.wrongEchoes;
        if (c.busy) {
            c.echoed = true;
            FinishRound(c, now, more);
        }
    }

    void MarkAcked(Client& c, const CPackReader& pack, double now, bool more) {
        if (!c.busy || c.sentAcked || pack.MsgId() != c.msgId) return;
        if (c.fragments == 0) {
            c.sentAcked = true;
        } else {
            const uint32_t n = pack.AckCount();
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t index = pack.AckEntry(i);
                if (index >= c.fragments) break;
                if (c.ackedFlag[index] != 0) continue;
                c.ackedFlag[index] = 1;
                ++c.acked;
            }
            c.sentAcked = c.acked == c.fragments;
        }
        FinishRound(c, now, more);
    }

    void TakeIn(Client& c, const char* data, int len, double now, bool more) {
        ++counters.datagramsIn;
        CPackReader pack(data, len);
        if (!pack.IsWellFormed()) {
            ++counters.ignored;
            return;
        }
        const uint32_t kind = pack.PackType();
        if (c.state == CLIENT_CONNECTING) {
            if (kind == PACK_ACCEPT && pack.Token() == c.token) {
                c.sessionId = pack.SessionId();
                c.state = CLIENT_ESTABLISHED;
            } else if (kind == PACK_RESET) {
                c.state = CLIENT_CLOSED;  // refused
                ++counters.resets;
            } else {
                ++counters.ignored;
            }
            return;
        }
        if (pack.SessionId() != c.sessionId || (c.state != CLIENT_ESTABLISHED && c.state != CLIENT_CLOSING)) {
            ++counters.ignored;
            return;
        }
        if (c.state == CLIENT_CLOSING) {
            if (kind == PACK_CLOSE) SendControl(c, PACK_CLOSEACK, now);
            if (kind == PACK_CLOSE || kind == PACK_CLOSEACK || (kind == PACK_RESET && pack.ResetCode() == 1))
                c.state = CLIENT_CLOSED;
            return;
        }
        switch (kind) {
        case PACK_KEEPALIVE: ++counters.keepAlivesIn; break;
        case PACK_DATA: TakeInData(c, pack, now, more); break;
        case PACK_ACK: MarkAcked(c, pack, now, more); break;
        case PACK_RESET:
            if (pack.ResetCode() == 1) {
                c.state = CLIENT_CLOSED;
                ++counters.resets;
            }
            break;
        case PACK_CLOSE:
            SendControl(c, PACK_CLOSEACK, now);
            c.state = CLIENT_CLOSED;
            ++counters.closesByServer;
            break;
        default: ++counters.ignored; break;
        }
    }

    // The timers of every client of this worker; true when the phase's work is done.
    bool Scan(Phase phase, double now, int* requests) {
        const double resend = options->resendMs / 1000.0;
        const double retry = options->connectRetryMs / 1000.0;
        const double keepAlive = options->keepAliveMs / 1000.0;
        bool done = true;
        for (Client& c : clients) {
            switch (c.state) {
            case CLIENT_IDLE:
                if (phase != PHASE_CONNECT) break;
                done = false;
                if (*requests <= 0) break;
                --*requests;
                c.token = static_cast<int32_t>(rng() % 32768u);
                c.state = CLIENT_CONNECTING;
                c.requestSent = now;
                SendControl(c, PACK_CONNECT, now);
                break;
            case CLIENT_CONNECTING:
                done = false;
                if (now - c.requestSent > retry) {
                    c.requestSent = now;
                    ++counters.connectRetries;
                    SendControl(c, PACK_CONNECT, now);
                }
                break;
            case CLIENT_ESTABLISHED:
                if (c.busy && !c.sentAcked) {
                    const uint32_t slots = c.fragments == 0 ? 1 : c.fragments;
                    for (uint32_t i = 0; i < slots; ++i) {
                        if (c.ackedFlag[i] != 0 || now - c.sentAt[i] <= resend) continue;
                        Send(c, c.packets[i].data(), c.packetLen[i], now);
                        c.sentAt[i] = now;
                        ++counters.resent;
                    }
                }
                if (phase == PHASE_EXCHANGE && !c.busy) StartMessage(c, now);
                if (phase == PHASE_CLOSE) {
                    done = false;
                    if (*requests > 0) {
                        --*requests;
                        c.state = CLIENT_CLOSING;
                        c.requestSent = now;
                        SendControl(c, PACK_CLOSE, now);
                        break;
                    }
                }
                if (now - c.lastSent > keepAlive) {
                    SendControl(c, PACK_KEEPALIVE, now);
                    ++counters.keepAlivesOut;
                }
                break;
            case CLIENT_CLOSING:
                done = false;
                if (now - c.requestSent > retry) {
                    c.requestSent = now;
                    SendControl(c, PACK_CLOSE, now);
                }
                break;
            case CLIENT_CLOSED: break;
            }
        }
        return done && (phase == PHASE_CONNECT || phase == PHASE_CLOSE);
    }

    void Run(Phase phase, double deadline) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        }
        const bool more = phase == PHASE_EXCHANGE;
        // Requests (connects, closes) outstanding at once on this worker.
        const int window = std::max(1, options->connectWindow);
        const double scanEvery = phase == PHASE_IDLE ? 0.1 : 0.01;
        double lastScan = 0;
        epoll_event events[256];
        char buf[kRecvBufferSize + 1];
        for (;;) {
            double now = Now();
            if (now >= deadline) break;
            if (now - lastScan >= scanEvery) {
                lastScan = now;
                int outstanding = 0;
                for (const Client& c : clients)
                    if (c.state == CLIENT_CONNECTING || c.state == CLIENT_CLOSING) ++outstanding;
                int requests = window - outstanding;
                if (Scan(phase, now, &requests)) break;
            }
            const int wait = std::max(0, static_cast<int>((lastScan + scanEvery - Now()) * 1000.0) + 1);
            const int n = epoll_wait(epfd, events, 256, wait);
            now = Now();
            for (int i = 0; i < n; ++i) {
                Client& c = clients[events[i].data.u32];
                for (int k = 0; k < 64; ++k) {
                    const ssize_t got = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
                    if (got < 0) break;
                    if (got > kRecvBufferSize) {
                        ++counters.ignored;
                        continue;
                    }
                    TakeIn(c, buf, static_cast<int>(got), now, more);
                }
            }
        }
    }
};

CLoadClients::CLoadClients(const Options& options) : m_options(options) {}

CLoadClients::~CLoadClients() = default;

bool CLoadClients::Open(std::string* error) {
    if ((m_options.messageSize + kMaxFragment - 1) / kMaxFragment > kMaxAckEntries) {
        *error = "messages of the load generator have at most 503 fragments";
        return false;
    }
    const int threads = std::max(1, std::min(m_options.threads, m_options.clients));
    const long need = m_options.clients + threads + 64;
    const long limit = RaiseFileLimit(need);
    if (limit < need) m_limitNote = "open files limited to " + std::to_string(limit);
    sockaddr_in server = Loopback(m_options.port);
    sockaddr_in local = Loopback(0);
    std::random_device seed;
    for (int t = 0; t < threads; ++t) {
        std::unique_ptr<Worker> w(new Worker);
        w->options = &m_options;
        w->rng.seed(seed());
        w->message.assign(m_options.messageSize, 'x');
        if (!m_options.cpus.empty()) w->cpu = m_options.cpus[static_cast<size_t>(t) % m_options.cpus.size()];
        w->epfd = epoll_create1(EPOLL_CLOEXEC);
        if (w->epfd < 0) {
            *error = std::string("epoll_create1: ") + strerror(errno);
            return false;
        }
        m_workers.push_back(std::move(w));
    }
    for (int i = 0; i < m_options.clients; ++i) {
        Worker& w = *m_workers[static_cast<size_t>(i % threads)];
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = "socket " + std::to_string(i + 1) + " of " + std::to_string(m_options.clients) + ": " +
                     strerror(errno) + (m_limitNote.empty() ? "" : " (" + m_limitNote + ")");
            return false;
        }
        w.clients.emplace_back();
        w.clients.back().fd = fd;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
            *error = std::string("bind/connect of a client socket: ") + strerror(errno);
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(w.clients.size() - 1);
        if (epoll_ctl(w.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            *error = std::string("epoll_ctl: ") + strerror(errno);
            return false;
        }
    }
    // Each client starts its serials and message ids somewhere of its own.
    for (auto& w : m_workers)
        for (Client& c : w->clients) {
            c.serial = 1 + w->rng() % 32768u;
            c.nextMsgId = w->rng();
        }
    return true;
}

void CLoadClients::RunPhase(Phase phase, double seconds, std::vector<double>* samples) {
    const double deadline = Now() + seconds;
    // Requests outstanding at once, shared out among the workers.
    const int perWorker = std::max(1, m_options.connectWindow / std::max<int>(1, static_cast<int>(m_workers.size())));
    Options own = m_options;
    own.connectWindow = perWorker;
    std::vector<std::thread> threads;
    for (auto& w : m_workers) {
        w->options = &own;
        w->samples.clear();
        threads.emplace_back([&w, phase, deadline] { w->Run(phase, deadline); });
    }
    for (std::thread& t : threads) t.join();
    for (auto& w : m_workers) {
        w->options = &m_options;
        if (samples != nullptr) samples->insert(samples->end(), w->samples.begin(), w->samples.end());
    }
}

int CLoadClients::Connect(double seconds) {
    RunPhase(PHASE_CONNECT, seconds, nullptr);
    return Established();
}

void CLoadClients::Exchange(double seconds, std::vector<double>* samples) { RunPhase(PHASE_EXCHANGE, seconds, samples); }

void CLoadClients::Idle(double seconds) { RunPhase(PHASE_IDLE, seconds, nullptr); }

int CLoadClients::Close(double seconds) {
    int before = Established();
    RunPhase(PHASE_CLOSE, seconds, nullptr);
    int open = 0;
    for (auto& w : m_workers)
        for (const Client& c : w->clients)
            if (c.state == CLIENT_CLOSING) ++open;
    return before - open;
}

int CLoadClients::Established() const {
    int n = 0;
    for (const auto& w : m_workers)
        for (const Client& c : w->clients)
            if (c.state == CLIENT_ESTABLISHED) ++n;
    return n;
}

LoadCounters CLoadClients::Counters() const {
    LoadCounters total;
    for (const auto& w : m_workers) total.Add(w->counters);
    return total;
}

}  // namespace rudp_bench
