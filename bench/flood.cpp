// Floods: the message rate of one session while datagrams pour onto its socket, next to
// the same session's rate without them, in one run. The peer runs in this process (a
// small answering peer on its own thread), so that the forged datagrams can leave from
// its very address and port. Three kinds, each incomplete PACK_DATA of 58 bytes:
//   - from a stranger's port (dropped by the sender check);
//   - from the peer's address with the session's identifier and serials below the peer's
//     (dropped as late fragments of older messages);
//   - the same with random serials (about half of them newer: taken in, each replacing
//     the message being received, and acknowledged by pacing).
// The rate asked of the generator is about 0.7 million datagrams a second; the row says
// what it reached. The message rate is that of SendData of 64 bytes, each acknowledged by
// the peer at once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "library.h"
#include "rudp.h"

namespace rudp_bench {

namespace {

constexpr uint32_t kMagic = 0xFF9A1234u;
constexpr uint32_t kVersion = 0x01000000u;
constexpr int32_t kSessionId = 0x0F100D;
constexpr double kFloodRate = 700000.0;  // datagrams a second asked of the generator
constexpr int kGenerators = 2;           // threads sharing that rate
constexpr double kWindow = 1.5;          // seconds measured per row
constexpr unsigned kBatch = 64;          // datagrams per sendmmsg

void Put32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t Get32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
void Header(char* p, int32_t sessionId, uint32_t serial, uint32_t kind) {
    memset(p, 0, 32);
    Put32(p, kMagic);
    Put32(p + 4, kVersion);
    Put32(p + 8, static_cast<uint32_t>(sessionId));
    Put32(p + 24, serial);
    Put32(p + 28, kind);
}

// Accepts one connect request, acknowledges every fragment at once, answers a close.
class AnsweringPeer {
public:
    bool Start(std::string* error) {
        m_sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loopback(0);
        if (m_sock < 0 || bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            *error = "peer socket";
            return false;
        }
        SetBuffers(m_sock, 4 << 20);
        m_port = LocalPort(m_sock);
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_sock >= 0) close(m_sock);
        m_sock = -1;
    }
    ~AnsweringPeer() { Stop(); }
    int Sock() const { return m_sock; }
    uint16_t Port() const { return m_port; }
    uint32_t Serial() const { return m_serial.load(); }
    // The client's address, once its connect request has come.
    bool Client(sockaddr_in* out) const {
        if (!m_haveClient.load()) return false;
        *out = m_client;
        return true;
    }

private:
    void Send(const char* p, size_t len, const sockaddr_in& to) {
        (void)sendto(m_sock, p, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    void Run() {
        char buf[2048];
        char out[64];
        while (!m_stop.load()) {
            pollfd pf{m_sock, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            const ssize_t got = recvfrom(m_sock, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
            if (got < 32 || Get32(buf) != kMagic) continue;
            const uint32_t kind = Get32(buf + 28);
            if (kind == 1 && got >= 36) {  // PACK_CONNECT: PACK_ACCEPT with the token
                if (!m_haveClient.load()) {
                    m_client = from;
                    m_haveClient = true;
                }
                Header(out, kSessionId, m_serial++, 2);
                memcpy(out + 32, buf + 32, 4);
                Send(out, 36, from);
            } else if (kind == 4 && got >= 48) {  // PACK_DATA: PACK_ACK of its index
                Header(out, kSessionId, m_serial++, 5);
                memcpy(out + 32, buf + 32, 8);
                Send(out, 40, from);
            } else if (kind == 7) {  // PACK_CLOSE: PACK_CLOSEACK
                Header(out, kSessionId, m_serial++, 8);
                Send(out, 32, from);
            }
        }
    }

    int m_sock = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_serial{0x10000000u};
    sockaddr_in m_client{};
    std::atomic<bool> m_haveClient{false};
};

enum class Kind { kNone, kStranger, kOldSerials, kRandomSerials };

const char* KindName(Kind k) {
    switch (k) {
    case Kind::kNone: return "no flood";
    case Kind::kStranger: return "flood from a stranger's port";
    case Kind::kOldSerials: return "flood, peer's address, old serials";
    case Kind::kRandomSerials: return "flood, peer's address, random serials";
    }
    return "";
}

// Sends forged datagrams at its share of kFloodRate until stopped; counts what it sent.
void Generate(Kind kind, int fd, const sockaddr_in& to, const AnsweringPeer& peer, uint32_t seed,
              const std::atomic<bool>& stop, std::atomic<uint64_t>& sent) {
    std::mt19937 rng(seed);
    std::vector<std::vector<char>> packets(kBatch, std::vector<char>(58));
    mmsghdr msgs[kBatch];
    iovec parts[kBatch];
    sockaddr_in dest = to;
    memset(msgs, 0, sizeof(msgs));
    for (unsigned i = 0; i < kBatch; ++i) {
        parts[i].iov_base = packets[i].data();
        parts[i].iov_len = packets[i].size();
        msgs[i].msg_hdr.msg_iov = &parts[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &dest;
        msgs[i].msg_hdr.msg_namelen = sizeof(dest);
    }
    const double share = kFloodRate / kGenerators;
    const double t0 = Now();
    uint64_t mine = 0;
    while (!stop.load()) {
        const double due = (Now() - t0) * share;
        if (static_cast<double>(mine) >= due) {
            std::this_thread::yield();
            continue;
        }
        const uint32_t below = peer.Serial() - 1000000u;
        for (unsigned i = 0; i < kBatch; ++i) {
            char* p = packets[i].data();
            const uint32_t serial = kind == Kind::kRandomSerials ? static_cast<uint32_t>(rng()) : below + rng() % 500000u;
            Header(p, kSessionId, serial, 4);
            Put32(p + 32, 0x40000000u | (rng() & 0xFFFFu));  // message id
            Put32(p + 36, 0);                                // index
            Put32(p + 40, 2);                                // count: never complete
            Put32(p + 44, 10);                               // length
        }
        const int n = sendmmsg(fd, msgs, kBatch, 0);
        if (n > 0) mine += static_cast<uint64_t>(n);
    }
    sent += mine;
}

}  // namespace

void RunFloodRows(const Settings& cfg, std::vector<Row>& rows) {
    Progress("library under datagram floods");
    const double window = cfg.quick ? 0.8 : kWindow;
    AnsweringPeer peer;
    std::string error;
    CRudpSession s;
    std::vector<Row> mine;
    for (Kind k : {Kind::kNone, Kind::kStranger, Kind::kOldSerials, Kind::kRandomSerials})
        mine.push_back(MakeRow("flood", KindName(k), 64, "process", ""));
    if (!peer.Start(&error)) return FailRows(mine, rows, error);
    s.SessionSendTimeOut(5);
    s.SessionSubPackSendTimeout(200);
    if (s.Connect("127.0.0.1", peer.Port()) != CRudpSession::ESUCCESS) return FailRows(mine, rows, "connect failed");
    sockaddr_in client{};
    if (!peer.Client(&client)) return FailRows(mine, rows, "no client address");
    const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = Loopback(0);
    (void)bind(stranger, reinterpret_cast<sockaddr*>(&any), sizeof(any));

    char msg[64];
    memset(msg, 'f', sizeof(msg));
    double baseRate = 0, strangerRate = 0;
    for (Row& row : mine) {
        const Kind kind = row.name == KindName(Kind::kStranger)       ? Kind::kStranger
                          : row.name == KindName(Kind::kOldSerials)   ? Kind::kOldSerials
                          : row.name == KindName(Kind::kRandomSerials) ? Kind::kRandomSerials
                                                                       : Kind::kNone;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sent{0};
        std::vector<std::thread> gens;
        const double g0 = Now();
        if (kind != Kind::kNone) {
            const int fd = kind == Kind::kStranger ? stranger : peer.Sock();
            for (int g = 0; g < kGenerators; ++g)
                gens.emplace_back(Generate, kind, fd, client, std::cref(peer), 17u + g, std::cref(stop), std::ref(sent));
            SleepSeconds(0.2);  // the socket's queue fills first
        }
        CRudpSession::_stStats st0{};
        (void)s.GetStats(&st0, sizeof(st0));
        const double cpu0 = CpuSeconds(0);
        const double t0 = Now();
        double last = t0;
        int failed = 0;
        while (Now() - t0 < window) {
            const int rc = s.SendData(msg, sizeof(msg));
            const double now = Now();
            if (rc == CRudpSession::ESUCCESS) {
                row.samples.push_back(now - last);
            } else {
                ++failed;
            }
            last = now;
        }
        const double elapsed = Now() - t0;
        row.cpu = CpuSeconds(0) - cpu0;
        CRudpSession::_stStats st1{};
        (void)s.GetStats(&st1, sizeof(st1));
        stop = true;
        const double generated = Now() - g0;
        for (std::thread& t : gens) t.join();
        const double rate = static_cast<double>(row.samples.size()) / elapsed;
        // Without a flood the worker sleeps between messages and is woken for each one;
        // under any flood it never sleeps, which alone makes an exchange faster. So the
        // floods from the peer's address stand beside the stranger's flood, which keeps
        // the worker as awake and is dropped at the cheapest check; the stranger's flood
        // beside no flood says only what a datagram rate that keeps the worker awake does.
        std::string share;
        if (kind == Kind::kNone) {
            baseRate = rate;
            share = " (the worker sleeps between messages)";
        } else if (kind == Kind::kStranger) {
            strangerRate = rate;
            share = " = " + std::to_string(static_cast<int>(100 * rate / (baseRate > 0 ? baseRate : 1))) +
                    " % of no flood (a worker kept awake, not a faster path)";
        } else {
            share = " = " + std::to_string(static_cast<int>(100 * rate / (strangerRate > 0 ? strangerRate : 1))) +
                    " % of the stranger's flood (same wake-ups)";
        }
        char note[320];
        snprintf(note, sizeof(note), "%.0f msg/s%s; flood %.2f M datagrams/s reached; acks sent %.0f/s, late drops %.0f/s%s",
                 rate, share.c_str(),
                 static_cast<double>(sent.load()) / generated / 1e6,
                 static_cast<double>(st1.acksSent - st0.acksSent) / elapsed,
                 static_cast<double>(st1.droppedLate - st0.droppedLate) / elapsed,
                 failed > 0 ? (", " + std::to_string(failed) + " SendData failed").c_str() : "");
        row.note = note;
        fprintf(stderr, "  %-40s %s\n", row.name.c_str(), note);
        SleepSeconds(0.3);  // what is still queued drains before the next row
    }
    close(stranger);
    (void)s.Close();
    for (Row& r : mine) rows.push_back(r);
}

}  // namespace rudp_bench
