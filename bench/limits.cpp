// Limits with plain UDP sockets: a 64-byte ping-pong (also after 50 ms of idleness), and
// for each message size a burst of ceil(size / 1320) datagrams of 1368 bytes (a full
// data fragment) answered by one 36-byte datagram (a one-entry acknowledgement). The
// echo side is a thread with blocking receives.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "lossy_relay.h"

namespace rudp_bench {
namespace {

constexpr uint32_t kPingMagic = 0x676e6970u;    // a ping, echoed as it is
constexpr uint32_t kBurstMagic = 0x74737262u;   // one datagram of a burst: id, index, count
constexpr uint32_t kAnswerMagic = 0x7277736eu;  // the answer to a whole burst: id

// The echo side: a thread blocked in recvfrom. A ping goes back as it came; once every
// datagram of a burst is there, one 36-byte answer goes back.
class UdpEcho {
public:
    bool Start(std::string* error) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            *error = std::string("UDP echo socket: ") + strerror(errno);
            return false;
        }
        SetBuffers(m_fd, 16 << 20);
        SetRecvTimeout(m_fd, 0.2);  // only so that the thread sees the stop flag
        m_port = LocalPort(m_fd);
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    ~UdpEcho() { Stop(); }
    uint16_t Port() const { return m_port; }

private:
    void Run() {
        std::vector<char> buf(65536);
        uint32_t burst = 0, got = 0;
        while (!m_stop.load()) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 16) continue;
            const uint32_t magic = GetWord(buf.data());
            if (magic == kPingMagic) {
                (void)sendto(m_fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            } else if (magic == kBurstMagic) {
                const uint32_t id = GetWord(buf.data() + 4);
                const uint32_t count = GetWord(buf.data() + 12);
                if (id != burst) {
                    burst = id;
                    got = 0;
                }
                if (++got == count) {
                    char answer[kAnswerPacket] = {};
                    PutWord(answer, kAnswerMagic);
                    PutWord(answer + 4, id);
                    (void)sendto(m_fd, answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
                }
            }
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct UdpClient {
    int fd = -1;
    uint32_t next = 1;
    std::vector<char> buf = std::vector<char>(65536);

    bool Open(uint16_t port, std::string* error) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            *error = std::string("UDP client socket: ") + strerror(errno);
            return false;
        }
        SetBuffers(fd, 16 << 20);
        SetRecvTimeout(fd, 1.0);
        return true;
    }
    ~UdpClient() {
        if (fd >= 0) close(fd);
    }

    // Waits for a datagram whose first two words are magic and id; false after the time-out.
    bool Await(uint32_t magic, uint32_t id) {
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0) return false;
            if (n >= 8 && GetWord(buf.data()) == magic && GetWord(buf.data() + 4) == id) return true;
        }
    }
};

// Datagrams of one segmented send (UDP_SEGMENT): at most 64, within 65,507 bytes.
constexpr size_t kBatchMax = 65507 / kFragmentPacket < 64 ? 65507 / kFragmentPacket : 64;

// Sends count datagrams of kFragmentPacket bytes from burst (count * kFragmentPacket
// bytes) in segmented sends of kBatchMax, or with sendmmsg where segmentation is refused.
// Returns the calls made.
int SendBatched(int fd, char* burst, uint32_t count, bool* segmented) {
    int calls = 0;
    for (uint32_t at = 0; at < count;) {
        const uint32_t n = count - at < kBatchMax ? count - at : static_cast<uint32_t>(kBatchMax);
        if (*segmented) {
            iovec iov{burst + static_cast<size_t>(at) * kFragmentPacket, static_cast<size_t>(n) * kFragmentPacket};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t size = static_cast<uint16_t>(kFragmentPacket);
            memcpy(CMSG_DATA(cm), &size, sizeof(size));
            ++calls;
            if (sendmsg(fd, &msg, 0) >= 0 || errno == EAGAIN || errno == ENOBUFS) {
                at += n;
                continue;
            }
            *segmented = false;  // not offered here: sendmmsg from now on
            --calls;
        }
        mmsghdr msgs[64];
        iovec iovs[64];
        for (uint32_t i = 0; i < n; ++i) {
            iovs[i] = iovec{burst + static_cast<size_t>(at + i) * kFragmentPacket, kFragmentPacket};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        ++calls;
        (void)sendmmsg(fd, msgs, n, 0);
        at += n;
    }
    return calls;
}

// Bursts of r.size in full fragments, handed to the kernel as the library hands them
// (up to 47 full fragments per call), each answered once all of it has arrived.
// *segmented: whether segmented sends work here (cleared once the kernel refuses one).
void MeasureBatchedBurst(const Settings& cfg, UdpClient& client, Row& r, bool* segmented) {
    const uint32_t count = static_cast<uint32_t>(Fragments(r.size));
    std::vector<char> burst(static_cast<size_t>(count) * kFragmentPacket, 'x');
    int calls = 0;
    Measure(r, cfg.limit, RUSAGE_THREAD, [&](double* sample, std::string* err) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint32_t id = client.next++;
            for (uint32_t i = 0; i < count; ++i) {
                char* d = burst.data() + static_cast<size_t>(i) * kFragmentPacket;
                PutWord(d, kBurstMagic);
                PutWord(d + 4, id);
                PutWord(d + 8, i);
                PutWord(d + 12, count);
            }
            const double t0 = Now();
            calls = SendBatched(client.fd, burst.data(), count, segmented);
            if (client.Await(kAnswerMagic, id)) {
                *sample = Now() - t0;
                return true;
            }
            ++r.lost;
        }
        *err = "5 bursts in a row unanswered";
        return false;
    });
    const std::string note = std::to_string(count) + " x 1368 B in " + std::to_string(calls) + " calls (" +
                             (*segmented ? "UDP_SEGMENT" : "sendmmsg") + "), 36 B back";
    r.note = r.note.empty() ? note : r.note + "; " + note;
    if (r.lost > 0) r.note += "; " + std::to_string(r.lost) + " bursts lost and resent";
}

}  // namespace

void RunUdpLimits(const Settings& cfg, std::vector<Row>& rows) {
    Row ping = MakeRow("limit", "UDP ping-pong", kPingSize, "client thread", "one round trip");
    std::vector<Row> bursts = RowsPerSize("limit", "UDP burst + answer", "");
    for (Row& r : bursts) r.note = std::to_string(Fragments(r.size)) + " x 1368 B, one per call, 36 B back";
    std::vector<Row> batched = RowsPerSize("limit", "UDP burst + answer, batched", "");

    UdpEcho echo;
    UdpClient client;
    std::string error;
    if (!echo.Start(&error) || !client.Open(echo.Port(), &error)) {
        ping.error = error;
        rows.push_back(ping);
        FailRows(bursts, rows, error);
        return;
    }

    // One timed round trip of 64 bytes.
    auto pingOnce = [&](double* sample, std::string* err) {
        char msg[kPingSize] = {};
        const uint32_t id = client.next++;
        PutWord(msg, kPingMagic);
        PutWord(msg + 4, id);
        const double t0 = Now();
        if (send(client.fd, msg, sizeof(msg), 0) != static_cast<ssize_t>(sizeof(msg)) ||
            !client.Await(kPingMagic, id)) {
            *err = "ping lost";
            return false;
        }
        *sample = Now() - t0;
        return true;
    };
    Progress("UDP ping-pong");
    Measure(ping, cfg.limit, RUSAGE_THREAD, pingOnce);
    rows.push_back(ping);

    // The same round trip after 50 ms of idleness: both ends are woken from sleep, the
    // floor for the library's rows with a pause.
    Row idlePing =
        MakeRow("limit", "UDP ping-pong, 50 ms pause", kPingSize, "client thread", "one round trip after 50 ms idle");
    Progress("UDP ping-pong with 50 ms pauses");
    Measure(idlePing, cfg.paused, RUSAGE_THREAD, [&](double* sample, std::string* err) {
        SleepSeconds(0.05);
        return pingOnce(sample, err);
    });
    rows.push_back(idlePing);

    std::vector<char> datagram(kFragmentPacket, 'x');
    for (Row& r : bursts) {
        Progress("UDP burst + answer, " + SizeText(r.size));
        const uint32_t count = static_cast<uint32_t>(Fragments(r.size));
        Measure(r, cfg.limit, RUSAGE_THREAD, [&](double* sample, std::string* err) {
            // A burst whose answer does not come within a second is counted as lost and
            // sent again under a new id; only a burst that is answered gives a sample.
            for (int attempt = 0; attempt < 5; ++attempt) {
                const uint32_t id = client.next++;
                PutWord(datagram.data(), kBurstMagic);
                PutWord(datagram.data() + 4, id);
                PutWord(datagram.data() + 12, count);
                const double t0 = Now();
                for (uint32_t i = 0; i < count; ++i) {
                    PutWord(datagram.data() + 8, i);
                    (void)send(client.fd, datagram.data(), datagram.size(), 0);
                }
                if (client.Await(kAnswerMagic, id)) {
                    *sample = Now() - t0;
                    return true;
                }
                ++r.lost;
            }
            *err = "5 bursts in a row unanswered";
            return false;
        });
        if (r.lost > 0) r.note += "; " + std::to_string(r.lost) + " bursts lost and resent";
        rows.push_back(r);
    }

    // The same bursts handed to the kernel as the library hands them: up to 47 full
    // fragments per call.
    bool segmented = true;
    for (Row& r : batched) {
        Progress("UDP burst + answer, batched, " + SizeText(r.size));
        MeasureBatchedBurst(cfg, client, r, &segmented);
        rows.push_back(r);
    }
    echo.Stop();
}

void RunRelayLimit(const Settings& cfg, const std::vector<size_t>& sizes, std::vector<Row>& rows) {
    std::vector<Row> mine;
    for (size_t size : sizes) {
        mine.push_back(MakeRow("loss", "UDP burst + answer, batched, through the relay", size, "client thread", ""));
        mine.back().condition = "0 % loss each way";
    }
    UdpEcho echo;
    UdpClient client;
    std::string error;
    CLossyRelay relay(RelayDirection{}, RelayDirection{}, kRelaySeed);
    if (!echo.Start(&error) || !relay.Start(echo.Port(), &error) || !client.Open(relay.Port(), &error)) {
        FailRows(mine, rows, error);
        return;
    }
    bool segmented = true;
    for (Row& r : mine) {
        Progress("the relay alone: UDP burst + answer, batched, " + SizeText(r.size));
        const RelayCounters before = relay.Counters();
        const double t0 = Now();
        MeasureBatchedBurst(cfg, client, r, &segmented);
        const RelayCounters after = relay.Counters();
        char b[96];
        snprintf(b, sizeof(b), "the relay forwarded %.0f datagrams/s over the case",
                 double(after.forwarded[0] - before.forwarded[0]) / (Now() - t0));
        r.note = std::string(b) + "; " + r.note;
        rows.push_back(r);
    }
    relay.Stop();
    echo.Stop();
}

}  // namespace rudp_bench
