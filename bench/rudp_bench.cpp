// rudp-bench: what a message costs through the library on loopback, next to what the
// machine itself allows.
//
//   rudp-bench [--quick] [--json] [--skip tcp,enet] [--peer PATH]
//
// One run measures, in this order:
//   - limits with plain UDP sockets: a 64-byte ping-pong, and for each message size a
//     burst of ceil(size / 1320) datagrams of 1368 bytes (a full data fragment) answered
//     by one 36-byte datagram (a one-entry acknowledgement); the echo side is a thread
//     with blocking receives;
//   - TCP request and answer (TCP_NODELAY, length-prefixed, 8-byte answer);
//   - ENet reliable packets on one channel with an 8-byte reliable answer, when the
//     benchmark was built with it;
//   - the library: CRudpSession against the reference peer run as a child process, so
//     getrusage(RUSAGE_SELF) counts the library's threads (and this program's) only.
// Progress goes to standard error, the table (or JSON) to standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rudp.h"

#ifdef RUDP_BENCH_HAVE_ENET
#include <enet/enet.h>
#endif

namespace {

// ---------------------------------------------------------------------------------------
// Time, CPU and statistics

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// who: RUSAGE_SELF (every thread of the process) or RUSAGE_THREAD (the caller only).
double CpuSeconds(int who) {
    // User and system time are added. The two microsecond parts may sum to more than a second,
    // 700000 + 600000 for example, which the floating-point sum turns into 1.3 s without a carry.
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Sizes in ascending order. RunLibrarySend allocates its one message buffer from kSizes[3], so the
// largest size has to stay at that index.
constexpr size_t kSizes[] = {64, 1024, 64 * 1024, 1024 * 1024};
// Sizes for the receiving rows. The last one sizes the buffer in RunLibraryReceive, and each also
// occurs in kSizes, so a burst row exists to compare it with.
constexpr size_t kRecvSizes[] = {64, 1024, 64 * 1024};
constexpr size_t kFragment = 1320;        // largest fragment of a message
constexpr size_t kFragmentPacket = 1368;  // a PACK_DATA carrying a full fragment
constexpr size_t kAnswerPacket = 36;      // a PACK_ACK listing one fragment
// Size of the ping datagram, and the size that makes a row eligible for the ping ratio in Ratios.
constexpr size_t kPingSize = 64;

// Rounds up: 64 and 1024 bytes need 1 fragment, 64 KB needs 50 (49.6 rounded up) and 1 MB needs
// 795. A size of 0 gives 0.
size_t Fragments(size_t size) { return (size + kFragment - 1) / kFragment; }

// A larger unit is used just for exact multiples, so no size is rounded: 65536 gives "64 KB",
// while 1536 stays "1536 B".
std::string SizeText(size_t size) {
    if (size >= 1024 * 1024 && size % (1024 * 1024) == 0) return std::to_string(size / (1024 * 1024)) + " MB";
    if (size >= 1024 && size % 1024 == 0) return std::to_string(size / 1024) + " KB";
    return std::to_string(size) + " B";
}

std::string TimeText(double s) {
    char b[32];
    if (s < 1e-3)
        snprintf(b, sizeof(b), "%.1f us", s * 1e6);
    else if (s < 1.0)
        snprintf(b, sizeof(b), "%.2f ms", s * 1e3);
    else
        snprintf(b, sizeof(b), "%.2f s", s);
    return b;
}

// How long one case runs: at least minCount messages and minTime seconds, at most
// maxTime seconds (whatever the count) or maxCount messages; warmup messages first.
struct Budget {
    // The field order is part of the contract, because Settings fills budgets by position: {1.0,
    // 200, 3.0, 200000, 20} means 1 s, 200 messages, a 3 s cap, at most 200000 messages and 20
    // warm-up messages.
    double minTime;
    int minCount;
    double maxTime;
    int maxCount;
    int warmup;
};

// Options of one run. The initial values are the default run; main changes them from the command
// line before the first measurement and then passes them on as const.
struct Settings {
    bool quick = false;
    bool json = false;
    bool skipTcp = false;
    bool skipEnet = false;
    std::string peerPath = RUDP_BENCH_PEER_PATH;

    Budget limit{1.0, 200, 3.0, 200000, 20};
    Budget stream{1.0, 50, 4.0, 200000, 5};   // TCP
    Budget message{2.0, 20, 6.0, 100000, 2};  // library and ENet
    Budget paused{2.0, 20, 8.0, 100000, 1};   // library with 50 ms pauses
    double cpuWindow = 2.0;                   // blocked and idle rows

    // Replaces the budgets and the window as a whole but leaves json, the skip flags and the peer
    // path alone, so --quick may stand anywhere among the options.
    void Quick() {
        quick = true;
        limit = Budget{0.2, 100, 1.0, 100000, 10};
        stream = Budget{0.25, 20, 1.0, 100000, 3};
        message = Budget{0.4, 10, 1.5, 100000, 1};
        paused = Budget{0.4, 10, 2.0, 100000, 1};
        cpuWindow = 1.0;
    }
};

// One line of the report. A case fills in the samples, CPU and texts, Finish derives the
// statistics, and Ratios adds the comparisons. The printers tell the outcomes apart by skipped,
// corePercent, error and whether there are samples.
struct Row {
    std::string group;  // limit, tcp, enet, rudp
    std::string name;
    size_t size = 0;
    // Kept in the order measured; its length is the n of the report.
    std::vector<double> samples;  // seconds per message
    double cpu = 0;               // CPU seconds over the measured messages
    std::string cpuScope;         // whose CPU: "process" or "client thread"
    // A negative value means the row has no such measurement; 0 is a valid result, so it can't
    // serve as the marker.
    double corePercent = -1;      // rows that measure only the share of one core
    int lost = 0;                 // bursts whose answer never came (retried)
    std::string note;
    std::string error;
    bool skipped = false;

    // Filled by Finish.
    double median = 0, p99 = 0, mbps = 0, cpuPerMsg = 0;
    double xLimit = 0, xPing = 0;  // 0: not applicable
};

// Sets the descriptive fields and leaves the measurements at their defaults, so a row that never
// runs still prints with its name and size.
Row MakeRow(const std::string& group, const std::string& name, size_t size, const std::string& cpuScope,
            const std::string& note) {
    Row r;
    r.group = group;
    r.name = name;
    r.size = size;
    r.cpuScope = cpuScope;
    r.note = note;
    return r;
}

// One row per message size.
std::vector<Row> RowsPerSize(const std::string& group, const std::string& name, const std::string& note) {
    std::vector<Row> v;
    // These cases run their other end on a thread of this process, so they count the CPU of the
    // client thread and have to be measured with RUSAGE_THREAD.
    for (size_t size : kSizes) v.push_back(MakeRow(group, name, size, "client thread", note));
    return v;
}

// Marks every row of a case as failed and hands it on.
void FailRows(std::vector<Row>& mine, std::vector<Row>& rows, const std::string& why) {
    // The rows are reported rather than left out, so a failed setup shows up as one failure for
    // each size.
    for (Row& r : mine) {
        r.error = why;
        rows.push_back(r);
    }
}

// Takes the samples by value because it sorts them; the caller's vector stays in the order
// measured. An empty input gives 0.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    if (q == 0.5) {
        const size_t n = v.size();
        // An even count takes the mean of the two middle values: 1, 2, 4, 9 gives 3. An odd count
        // takes the middle one.
        return n % 2 != 0 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }
    // Nearest rank, so the result is a value that was really measured. With 150 samples and q =
    // 0.99 the rank is 148.5 rounded up to 149, index 148; below 100 samples the 99th percentile
    // is the maximum.
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    // A q of 0 would give rank 0, and the index below would wrap around.
    if (rank == 0) rank = 1;
    return v[rank - 1];
}

// Derives the statistics from the samples once they have their final values. A row without samples
// is left at zero, which Ratios takes as nothing to compare.
void Finish(Row& r) {
    if (r.samples.empty()) return;
    r.median = Percentile(r.samples, 0.5);
    r.p99 = Percentile(r.samples, 0.99);
    // A receive sample can be 0 after its subtraction, so the median is tested before the
    // division. 65536 bytes in 0.5 ms give about 131.1 MB/s.
    if (r.size > 0 && r.median > 0) r.mbps = static_cast<double>(r.size) / r.median / 1e6;
    r.cpuPerMsg = r.cpu / static_cast<double>(r.samples.size());
}

// One message of a case: stores its time in *sample; false with *error set on failure.
using Once = std::function<bool(double* sample, std::string* error)>;

// Runs warm-up messages and then the measured ones within the budget.
void Measure(Row& row, const Budget& b, int cpuWho, const Once& once) {
    // Warm-up messages are neither stored nor counted in the CPU time. A failure here ends the
    // case with no samples at all.
    for (int i = 0; i < b.warmup; ++i) {
        double s = 0;
        std::string error;
        if (!once(&s, &error)) {
            row.error = error + " (warm-up)";
            return;
        }
    }
    // Both starting points are taken after the warm-up, so connection setup and first-use costs
    // stay out of the CPU figure and the time budget.
    const double cpu0 = CpuSeconds(cpuWho);
    const double t0 = Now();
    for (;;) {
        double s = 0;
        std::string error;
        // A failure ends the case but keeps the samples gathered so far; the row then has both
        // statistics and an error that names the failing message.
        if (!once(&s, &error)) {
            row.error = error + " at message " + std::to_string(row.samples.size() + 1);
            break;
        }
        row.samples.push_back(s);
        const int n = static_cast<int>(row.samples.size());
        // Elapsed time is wall time for the whole loop, including pauses and retries that a case
        // leaves out of its samples.
        const double elapsed = Now() - t0;
        // The upper bounds stop the case on their own, the lower ones just together. With 20
        // messages, 2 s and a 6 s cap, a case of 10 ms messages goes on to 2 s, and one of 0.5 s
        // messages stops at the cap with 12.
        if (n >= b.maxCount || elapsed >= b.maxTime || (n >= b.minCount && elapsed >= b.minTime)) break;
    }
    row.cpu = CpuSeconds(cpuWho) - cpu0;
    // Tells the reader that the time cap cut the case short, so its percentiles rest on fewer
    // samples than planned. A failed case is excluded, since its error already explains the low
    // count.
    if (!row.samples.empty() && static_cast<int>(row.samples.size()) < b.minCount && row.error.empty()) {
        char cap[64];
        snprintf(cap, sizeof(cap), "n below %d: %g s cap", b.minCount, b.maxTime);
        row.note = row.note.empty() ? std::string(cap) : std::string(cap) + "; " + row.note;
    }
}

// Goes to standard error so that standard output holds nothing but the table or the JSON document.
void Progress(const std::string& what) {
    fprintf(stderr, "rudp-bench: %s\n", what.c_str());
    fflush(stderr);
}

// ---------------------------------------------------------------------------------------
// Sockets

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Both the port and the address are stored in network byte order, as the socket calls expect.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The servers bind to port 0, which lets the kernel choose a free port; this reads back which one
// it chose. Call it after bind.
uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void SetBuffers(int fd, int bytes) {
    // As root the limits of net.core.{r,w}mem_max do not apply; otherwise take what is allowed.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    // The forced variant needs privileges and may exceed the system limit; if it is refused, the
    // plain option is tried and its result ignored, as a smaller buffer is still usable.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

// Splits the seconds into whole seconds and microseconds: 0.2 becomes 0 and 200000. A zero
// time-out would make receives block without limit, so pass a positive value.
void SetRecvTimeout(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Words are copied in host byte order, which is enough because both ends run on the same machine.
// memcpy also allows positions that are not aligned.
void PutWord(char* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t GetWord(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// ---------------------------------------------------------------------------------------
// Limits with plain UDP

constexpr uint32_t kPingMagic = 0x676e6970u;    // a ping, echoed as it is
constexpr uint32_t kBurstMagic = 0x74737262u;   // one datagram of a burst: id, index, count
constexpr uint32_t kAnswerMagic = 0x7277736eu;  // the answer to a whole burst: id

// The echo side: a thread blocked in recvfrom. A ping goes back as it came; once every
// datagram of a burst is there, one 36-byte answer goes back.
class UdpEcho {
public:
    // The socket is bound, its time-out set and the port read before the thread starts, so the
    // thread finds everything ready and Port() is valid once this returns true.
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
    // The order matters: raise the flag, wait for the thread, then close the socket it was using.
    // The wait lasts up to about the 0.2 s receive time-out. A second call, as from the
    // destructor, finds nothing left to do.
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
        // State of the burst being counted. Client identifiers start at 1, so 0 doesn't match the
        // first burst.
        uint32_t burst = 0, got = 0;
        while (!m_stop.load()) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // Covers the time-out, where n is -1 and the loop checks the stop flag again, and also
            // datagrams too short for the four header words read below.
            if (n < 16) continue;
            const uint32_t magic = GetWord(buf.data());
            if (magic == kPingMagic) {
                (void)sendto(m_fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            } else if (magic == kBurstMagic) {
                const uint32_t id = GetWord(buf.data() + 4);
                const uint32_t count = GetWord(buf.data() + 12);
                // A new identifier drops the partial count of the previous burst, so a burst that
                // lost datagrams can't lend its count to the one sent in its place.
                if (id != burst) {
                    burst = id;
                    got = 0;
                }
                // Datagrams are counted and their index isn't looked at, so the order of arrival
                // has no effect. The equality holds once as the count rises: for 64 KB the 50th
                // datagram triggers the single answer.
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
    // Written by the thread that calls Stop and read by the echo thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The timed end of the UDP cases. Pings and bursts draw their identifiers from the same counter,
// so a late reply to an abandoned exchange can't pass for the current one.
struct UdpClient {
    int fd = -1;
    uint32_t next = 1;
    std::vector<char> buf = std::vector<char>(65536);

    bool Open(uint16_t port, std::string* error) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        // Connecting a UDP socket exchanges no datagrams; it fixes the destination, so send and
        // recv need no address, and limits reception to the echo socket.
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            *error = std::string("UDP client socket: ") + strerror(errno);
            return false;
        }
        SetBuffers(fd, 16 << 20);
        // Bounds the wait for a reply. Without it a lost datagram would block the benchmark for
        // good.
        SetRecvTimeout(fd, 1.0);
        return true;
    }
    ~UdpClient() {
        if (fd >= 0) close(fd);
    }

    // Waits for a datagram whose first two words are magic and id; false after the time-out.
    bool Await(uint32_t magic, uint32_t id) {
        // Replies with another magic or identifier are leftovers and are read past. The time-out
        // applies to each recv call, so a leftover starts the wait again.
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0) return false;
            if (n >= 8 && GetWord(buf.data()) == magic && GetWord(buf.data() + 4) == id) return true;
        }
    }
};

void RunUdpLimits(const Settings& cfg, std::vector<Row>& rows) {
    Row ping = MakeRow("limit", "UDP ping-pong", kPingSize, "client thread", "one round trip");
    std::vector<Row> bursts = RowsPerSize("limit", "UDP burst + answer", "");
    // The note shows what travels for one message, for instance "50 x 1368 B, 36 B back" for 64
    // KB.
    for (Row& r : bursts) r.note = std::to_string(Fragments(r.size)) + " x 1368 B, 36 B back";

    // The echo is declared before the client, so on the early return the client socket is closed
    // first and the destructor of the echo then ends its thread.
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
        // The clock starts after the message is built, so the sample covers the send and the wait
        // for the matching reply and nothing else.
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
    // The echo thread belongs to this process as well; RUSAGE_THREAD keeps its CPU time out of the
    // row.
    Measure(ping, cfg.limit, RUSAGE_THREAD, pingOnce);
    rows.push_back(ping);

    // The same round trip after 50 ms of idleness: both ends are woken from sleep, the
    // floor for the library's rows with a pause.
    Row idlePing =
        MakeRow("limit", "UDP ping-pong, 50 ms pause", kPingSize, "client thread", "one round trip after 50 ms idle");
    Progress("UDP ping-pong with 50 ms pauses");
    Measure(idlePing, cfg.paused, RUSAGE_THREAD, [&](double* sample, std::string* err) {
        // The sleep comes before pingOnce starts its clock, so it isn't part of the sample. It
        // does count towards the time budget: 2 s of the default run hold roughly 40 such
        // messages.
        SleepSeconds(0.05);
        return pingOnce(sample, err);
    });
    rows.push_back(idlePing);

    // One buffer of the full fragment size serves every datagram; just the four header words
    // change, and the rest stays filler.
    std::vector<char> datagram(kFragmentPacket, 'x');
    for (Row& r : bursts) {
        Progress("UDP burst + answer, " + SizeText(r.size));
        // The echo side answers when it has counted this many, so the same value must control the
        // loop below and go into the header.
        const uint32_t count = static_cast<uint32_t>(Fragments(r.size));
        Measure(r, cfg.limit, RUSAGE_THREAD, [&](double* sample, std::string* err) {
            // A burst whose answer does not come within a second is counted as lost and
            // sent again under a new id; only a burst that is answered gives a sample.
            for (int attempt = 0; attempt < 5; ++attempt) {
                // Each attempt gets its own identifier, so a late answer to an earlier attempt is
                // skipped by Await.
                const uint32_t id = client.next++;
                PutWord(datagram.data(), kBurstMagic);
                PutWord(datagram.data() + 4, id);
                PutWord(datagram.data() + 12, count);
                // The clock starts again with each attempt, so the second spent waiting for a lost
                // answer doesn't enter the sample, though it uses up the time budget.
                const double t0 = Now();
                for (uint32_t i = 0; i < count; ++i) {
                    PutWord(datagram.data() + 8, i);
                    (void)send(client.fd, datagram.data(), datagram.size(), 0);
                }
                if (client.Await(kAnswerMagic, id)) {
                    *sample = Now() - t0;
                    return true;
                }
                // Counts on the row that Measure is filling, warm-up bursts included.
                ++r.lost;
            }
            *err = "5 bursts in a row unanswered";
            return false;
        });
        // Added after Measure, which may have put its remark about the time cap in front of the
        // note.
        if (r.lost > 0) r.note += "; " + std::to_string(r.lost) + " bursts lost and resent";
        rows.push_back(r);
    }
    echo.Stop();
}

// ---------------------------------------------------------------------------------------
// TCP request and answer

bool WriteAll(int fd, const char* p, size_t n) {
    // send may take just part of the data, as it can with a 1 MB message, so the rest is offered
    // again until nothing is left. MSG_NOSIGNAL turns a closed peer into an error return instead
    // of a signal.
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool ReadAll(int fd, char* p, size_t n) {
    while (n > 0) {
        // Returns what has arrived so far, which may be less than n. A result of 0 means the other
        // end closed, and a time-out gives -1; both end the read with false.
        ssize_t k = recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

void NoDelay(int fd) {
    // Turns off the coalescing of small writes, which could otherwise hold back a short answer and
    // show up as latency.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// One connection serves all sizes in turn. A failure leaves the byte stream at an unknown
// position, so the remaining sizes are reported as failed instead of being tried.
void RunTcp(const Settings& cfg, std::vector<Row>& rows) {
    std::vector<Row> mine = RowsPerSize("tcp", "TCP request + answer", "4 B length + message, 8 B back");
    auto failAll = [&](const std::string& why) { FailRows(mine, rows, why); };

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0) {
        failAll(std::string("TCP listen: ") + strerror(errno));
        if (lfd >= 0) close(lfd);
        return;
    }
    const uint16_t port = LocalPort(lfd);

    // The server: reads one length-prefixed message after the other and answers each
    // with 8 bytes, until the client goes away.
    std::thread server([lfd] {
        // The limited wait lets the thread end by itself if the client never connects; otherwise
        // the join on the failure path would hang.
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        NoDelay(fd);
        std::vector<char> buf;
        for (;;) {
            char head[4];
            // This is the normal way out: when the client closes its socket the read returns
            // false.
            if (!ReadAll(fd, head, 4)) break;
            const uint32_t len = GetWord(head);
            // Sized before the read so the whole body fits; the buffer keeps its capacity between
            // messages of the same size, so later ones need no new allocation.
            buf.resize(len);
            if (!ReadAll(fd, buf.data(), len)) break;
            char answer[8] = {};
            PutWord(answer, len);
            if (!WriteAll(fd, answer, sizeof(answer))) break;
        }
        close(fd);
    });

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = Loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        failAll(std::string("TCP connect: ") + strerror(errno));
        if (fd >= 0) close(fd);
        // The thread may still be waiting on the listening socket, so it is joined, which can take
        // up to its 5 s wait, before that socket is closed.
        server.join();
        close(lfd);
        return;
    }
    NoDelay(fd);
    // Applies to the client end: an answer that stays away for 5 s becomes a failed message
    // instead of a hang.
    timeval tv{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    bool broken = false;
    for (Row& r : mine) {
        if (broken) {
            r.error = "connection lost in an earlier case";
            rows.push_back(r);
            continue;
        }
        Progress("TCP request + answer, " + SizeText(r.size));
        // Length and body share one buffer, so a request can leave in a single send: 68 bytes for
        // a 64-byte message.
        std::vector<char> msg(4 + r.size, 'x');
        PutWord(msg.data(), static_cast<uint32_t>(r.size));
        Measure(r, cfg.stream, RUSAGE_THREAD, [&](double* sample, std::string* err) {
            char answer[8];
            const double t0 = Now();
            if (!WriteAll(fd, msg.data(), msg.size()) || !ReadAll(fd, answer, sizeof(answer))) {
                *err = std::string("TCP: ") + (errno != 0 ? strerror(errno) : "closed");
                broken = true;
                return false;
            }
            *sample = Now() - t0;
            return true;
        });
        rows.push_back(r);
    }
    // Closing the client end first is what ends the server loop; joining before this would wait
    // for a thread that is still reading.
    close(fd);
    server.join();
    close(lfd);
}

// ---------------------------------------------------------------------------------------
// ENet reliable packets

void RunEnet(const Settings& cfg, std::vector<Row>& rows) {
    std::vector<Row> mine = RowsPerSize("enet", "ENet reliable + answer", "channel 0, 8 B reliable back");
#ifndef RUDP_BENCH_HAVE_ENET
    (void)cfg;
    // The rows still appear, marked as skipped, so the report has the same cases whether or not
    // ENet is part of the build.
    for (Row& r : mine) {
        r.skipped = true;
        r.note = "ENet not built in (apt-get install libenet-dev, then reconfigure)";
        rows.push_back(r);
    }
#else
    auto failAll = [&](const std::string& why) { FailRows(mine, rows, why); };
    if (enet_initialize() != 0) {
        failAll("enet_initialize failed");
        return;
    }
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    // Room for 4 peers and 1 channel, with no bandwidth limit either way. The client host below
    // gets no address and therefore accepts no connections.
    ENetHost* server = enet_host_create(&address, 4, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (server == nullptr || client == nullptr) {
        failAll("enet_host_create failed");
        // Either of the two may have succeeded, so each is released on its own before the library
        // is shut down.
        if (server != nullptr) enet_host_destroy(server);
        if (client != nullptr) enet_host_destroy(client);
        enet_deinitialize();
        return;
    }
    // The server was created with port 0, so the actual port is read from its socket before the
    // client connects.
    ENetAddress bound{};
    enet_socket_get_address(server->socket, &bound);

    // The server, as its users run it: a service loop with a 5 ms time-out that answers
    // every packet with a small reliable one.
    std::atomic<bool> stop{false};
    // While this thread runs it is the one that works on the server host, and the calling thread
    // works on the client host; a host must not be serviced from two threads at once.
    std::thread serverThread([&] {
        while (!stop.load()) {
            ENetEvent ev;
            while (enet_host_service(server, &ev, 5) > 0) {
                if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    char answer[8] = {};
                    PutWord(answer, static_cast<uint32_t>(ev.packet->dataLength));
                    // After a successful send ENet owns the answer packet and frees it. The
                    // received packet belongs to this loop and is destroyed in the next line.
                    enet_peer_send(ev.peer, 0, enet_packet_create(answer, sizeof(answer), ENET_PACKET_FLAG_RELIABLE));
                    enet_packet_destroy(ev.packet);
                }
                // Also checked in the inner loop, because a steady flow of events would keep it
                // from returning to the outer test.
                if (stop.load()) break;
            }
        }
    });

    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = bound.port;
    // This just starts the handshake, which advances while the client host is serviced in the loop
    // below. A null peer skips that loop and is reported as a failed connect.
    ENetPeer* peer = enet_host_connect(client, &to, 1, 0);
    bool connected = false;
    const double deadline = Now() + 5.0;
    while (peer != nullptr && !connected && Now() < deadline) {
        ENetEvent ev;
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
    }
    if (!connected) {
        failAll("ENet connect did not complete within 5 s");
    } else {
        bool broken = false;
        for (Row& r : mine) {
            if (broken) {
                r.error = "connection lost in an earlier case";
                rows.push_back(r);
                continue;
            }
            Progress("ENet reliable + answer, " + SizeText(r.size));
            std::vector<char> msg(r.size, 'x');
            Measure(r, cfg.message, RUSAGE_THREAD, [&](double* sample, std::string* err) {
                const double t0 = Now();
                ENetPacket* packet = enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE);
                // If the send is refused, the packet still belongs to the caller and has to be
                // destroyed here; after a success it must not be touched.
                if (packet == nullptr || enet_peer_send(peer, 0, packet) != 0) {
                    if (packet != nullptr) enet_packet_destroy(packet);
                    *err = "enet_peer_send failed";
                    broken = true;
                    return false;
                }
                // The client, as its users run it: a service loop with a 1 ms time-out.
                const double limit = t0 + 10.0;
                // Leaves with a sample on the first received packet. A service error, a disconnect
                // or 10 s without an answer ends the loop and fails the case.
                while (Now() < limit) {
                    ENetEvent ev;
                    const int got = enet_host_service(client, &ev, 1);
                    if (got < 0) break;
                    // Zero means the 1 ms wait passed without an event, so ev holds nothing to
                    // look at.
                    if (got == 0) continue;
                    if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                        enet_packet_destroy(ev.packet);
                        *sample = Now() - t0;
                        return true;
                    }
                    if (ev.type == ENET_EVENT_TYPE_DISCONNECT) break;
                }
                *err = "no ENet answer within 10 s";
                broken = true;
                return false;
            });
            rows.push_back(r);
        }
        // Tells the server at once without waiting for a reply; the flush sends whatever is still
        // queued on the client host.
        enet_peer_disconnect_now(peer, 0);
        enet_host_flush(client);
    }
    stop = true;
    // The server thread uses the server host until it sees the flag, so the join has to come
    // before the hosts are destroyed.
    serverThread.join();
    enet_host_destroy(client);
    enet_host_destroy(server);
    enet_deinitialize();
#endif
}

// ---------------------------------------------------------------------------------------
// The reference peer as a child process

class PeerProcess {
public:
    // Starts the peer on an ephemeral port and reads the port from its "listening on" line.
    bool Start(const std::string& path, const std::vector<std::string>& options, std::string* error) {
        // Carries the output of the child to this process. Both ends are close-on-exec, so the
        // peer keeps just the copy that dup2 puts on its standard output.
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            *error = std::string("pipe: ") + strerror(errno);
            return false;
        }
        std::vector<std::string> args = {path, "--bind", "127.0.0.1", "--port", "0", "--quiet"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        // argv points into the strings held by args, so args must not be changed between here and
        // the exec. The list has to end with a null pointer.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);

        m_pid = fork();
        if (m_pid < 0) {
            *error = std::string("fork: ") + strerror(errno);
            close(out[0]);
            close(out[1]);
            return false;
        }
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
            // From here on what the peer prints goes into the pipe. The duplicate doesn't inherit
            // close-on-exec, so it survives the exec below.
            dup2(out[1], STDOUT_FILENO);
            execv(path.c_str(), argv.data());
            fprintf(stderr, "rudp-bench: cannot run %s: %s\n", path.c_str(), strerror(errno));
            // Reached just when the exec failed. _exit skips the exit handlers and doesn't flush
            // the output buffers copied from the parent, which would otherwise print twice.
            _exit(127);
        }
        // The parent has to give up its writing end; otherwise read wouldn't report end of file
        // when the child dies early.
        close(out[1]);

        std::string text;
        const double deadline = Now() + 5.0;
        // Waits for a complete line, so a port number that arrives in two pieces isn't read half.
        // The short poll lets the loop check the 5 s deadline.
        while (text.find('\n') == std::string::npos && Now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[256];
            ssize_t n = read(out[0], chunk, sizeof(chunk));
            // End of file or an error: the child closed its output or has gone, so what was read
            // so far is judged below.
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        close(out[0]);
        const size_t at = text.find("listening on ");
        const size_t colon = at == std::string::npos ? std::string::npos : text.find(':', at);
        if (colon == std::string::npos) {
            *error = "the peer did not report its port (" + path + ")";
            Stop();
            return false;
        }
        m_port = static_cast<uint16_t>(atoi(text.c_str() + colon + 1));
        // atoi gives 0 when no digits follow the colon, and 0 can't be connected to, so both cases
        // end here with the child stopped.
        if (m_port == 0) {
            *error = "the peer reported no usable port";
            Stop();
            return false;
        }
        return true;
    }

    // SIGTERM ends the peer at once; it is killed if it has not gone within 3 s.
    void Stop() {
        // Makes repeated calls harmless. It also keeps a pid of -1 or 0 away from kill, where it
        // would address whole sets of processes instead of one child.
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        const double deadline = Now() + 3.0;
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs. Its pid or an error ends the
        // loop, and in the first case the child is also reaped.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Now() > deadline) {
                kill(m_pid, SIGKILL);
                // SIGKILL can't be ignored, so this blocking wait is short; it collects the exit
                // status so that no zombie remains.
                waitpid(m_pid, &status, 0);
                break;
            }
            SleepSeconds(0.01);
        }
        m_pid = -1;
    }
    ~PeerProcess() { Stop(); }
    uint16_t Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// ---------------------------------------------------------------------------------------
// The library

const char* ErrorName(int code) {
    // The position in the list is the code, so an entry can't be moved or left out: 0 is ESUCCESS
    // and 16 is ESTATE.
    static const char* const names[] = {
        "ESUCCESS",      "EINVALIDEVENT", "ECONNECTED",      "ECREATESOCKET", "ECREATETHREAD", "EBINDSOCKET",
        "EINVALIDPARAM", "EALLOCBUFFER",  "ESENDTO",         "ENOMEMORY",     "ESENDREFUSED",  "ERECVFROM",
        "EREJECTED",     "ETIMEOUT",      "ECONNECTREFUSED", "EHANDSHAKE",    "ESTATE"};
    // The bound belongs to the 17 names above and has to change with them; codes outside the range
    // give "?".
    return code >= 0 && code <= 16 ? names[code] : "?";
}

// Makes the error text of a row, for example "Connect returned ETIMEOUT (13)".
std::string ResultText(const char* what, int code) {
    return std::string(what) + " returned " + ErrorName(code) + " (" + std::to_string(code) + ")";
}

// Messages from the peer, as EVENT_DATA hands them over on the worker.
struct Inbox {
    // Guards the three values below, which the callback writes while the measuring thread reads
    // them. arrived is signalled after a change to them.
    std::mutex lock;
    std::condition_variable arrived;
    // Goes up by one with each message and is never reset, so a reader detects a new message by
    // comparing with a value noted earlier.
    uint64_t count = 0;
    double lastTime = 0;
    int lastLen = -1;
};

int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
    // The time is taken before the lock, so waiting for the mutex doesn't lengthen the measured
    // transfer.
    const double t = Now();
    Inbox* inbox = static_cast<Inbox*>(user);
    const CRudpSession::_stData* d = static_cast<const CRudpSession::_stData*>(data);
    {
        std::lock_guard<std::mutex> guard(inbox->lock);
        ++inbox->count;
        inbox->lastTime = t;
        inbox->lastLen = d->len;
    }
    // Notified after the lock is released, so the woken thread doesn't run straight into a mutex
    // that is still held.
    inbox->arrived.notify_all();
    return 0;
}

// Vetoes every outgoing datagram while the flag is set.
int OnSendFilter(CRudpSession::_enEventType, void*, int, void* user) {
    // A result of 1 stops the datagram and 0 lets it pass. The flag is atomic because another
    // thread clears it while a send is in progress.
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// One session to the peer, connected anew after a failure.
class Client {
public:
    // Keeps just a pointer to the inbox, which the session callback writes to; the inbox therefore
    // has to outlive this object.
    Client(uint16_t port, Inbox* inbox) : m_port(port), m_inbox(inbox) {}
    ~Client() { Drop(); }

    // Connects if there is no session and otherwise reuses the present one, so consecutive cases
    // share a connection until Drop is called.
    bool Ensure(std::string* error) {
        if (m_session != nullptr) return true;
        m_session.reset(new CRudpSession);
        m_session->SessionTimeout(5);  // bounds the connect and the close exchange
        // Installed before the connect, so the handler is in place for the first message that
        // arrives.
        m_session->SetEventProc(CRudpSession::EVENT_DATA, OnData, m_inbox);
        const CRudpSession::_enErrorCode rc = m_session->Connect("127.0.0.1", m_port);
        if (rc != CRudpSession::ESUCCESS) {
            *error = ResultText("Connect", rc);
            // The failed session is discarded, so the next call starts from a new one instead of
            // taking this one for connected.
            m_session.reset();
            return false;
        }
        return true;
    }
    // Closes and frees the session; without one it does nothing, so the destructor may follow an
    // explicit call.
    void Drop() {
        if (m_session == nullptr) return;
        m_session->Close();
        m_session.reset();
    }
    // Valid only between a successful Ensure and the next Drop; at other times there is no session
    // to refer to.
    CRudpSession& Session() { return *m_session; }

private:
    uint16_t m_port;
    Inbox* m_inbox;
    std::unique_ptr<CRudpSession> m_session;
};

// The scope "process" goes together with RUSAGE_SELF, which the library cases pass to Measure.
Row LibRow(const std::string& name, size_t size, const std::string& note) {
    return MakeRow("rudp", name, size, "process", note);
}

// SendData against a discarding peer: back to back, with a pause, blocked, and idle.
void RunLibrarySend(const Settings& cfg, std::vector<Row>& rows) {
    // Filled before the peer is started, so that the failure path can report each planned row.
    std::vector<Row> b2b, paused;
    for (size_t size : kSizes) {
        b2b.push_back(LibRow("rudp SendData, back to back", size, "discard peer"));
        paused.push_back(LibRow("rudp SendData, 50 ms pause", size, "CPU includes the pauses"));
    }
    Row blocked = LibRow("rudp SendData blocked, no ack", 64, "");
    Row idle = LibRow("rudp idle session", 0, "");

    PeerProcess peer;
    std::string error;
    if (!peer.Start(cfg.peerPath, {"--discard"}, &error)) {
        std::vector<Row> all = b2b;
        all.insert(all.end(), paused.begin(), paused.end());
        all.push_back(blocked);
        all.push_back(idle);
        FailRows(all, rows, error);
        return;
    }
    Inbox inbox;
    // Declared after the peer and the inbox and so destroyed before them: the session closes while
    // its peer still runs and its inbox still exists.
    Client client(peer.Port(), &inbox);
    // One buffer of the largest size; smaller cases send just the first r.size bytes of it.
    std::vector<char> msg(kSizes[3], 'x');

    // Runs one send case on the shared session. An error from the connect goes straight into the
    // row, which then has no samples.
    auto sendCase = [&](Row& r, const Budget& b, double pause) {
        if (!client.Ensure(&r.error)) return;
        Measure(r, b, RUSAGE_SELF, [&](double* sample, std::string* err) {
            const double t0 = Now();
            const CRudpSession::_enErrorCode rc = client.Session().SendData(msg.data(), static_cast<unsigned>(r.size));
            *sample = Now() - t0;
            if (rc != CRudpSession::ESUCCESS) {
                *err = ResultText("SendData", rc) + " after " + std::to_string(*sample) + " s";
                return false;
            }
            // The pause follows the timed call, so it isn't in the sample, but it counts in the
            // time budget and in the process CPU time, as the note of these rows says.
            if (pause > 0) SleepSeconds(pause);
            return true;
        });
        if (!r.error.empty()) client.Drop();  // the next case connects afresh
    };

    for (Row& r : b2b) {
        Progress("library SendData back to back, " + SizeText(r.size));
        sendCase(r, cfg.message, 0);
        rows.push_back(r);
    }
    for (Row& r : paused) {
        Progress("library SendData with 50 ms pauses, " + SizeText(r.size));
        sendCase(r, cfg.paused, 0.05);
        rows.push_back(r);
    }

    Progress("library idle session");
    if (client.Ensure(&idle.error)) {
        // Gives the traffic of the connect or of the previous case time to die down before the
        // window opens.
        SleepSeconds(0.2);
        const double c0 = CpuSeconds(RUSAGE_SELF), w0 = Now();
        SleepSeconds(cfg.cpuWindow);
        const double c1 = CpuSeconds(RUSAGE_SELF), w1 = Now();
        // CPU seconds over wall seconds: 0.01 s of CPU in a 2 s window is 0.5 percent of one core.
        // With several busy threads it can exceed 100.
        idle.corePercent = 100.0 * (c1 - c0) / (w1 - w0);
        char note[96];
        snprintf(note, sizeof(note), "established, no traffic, %.1f s", w1 - w0);
        idle.note = note;
    }
    rows.push_back(idle);

    // Every datagram is vetoed, so nothing is acknowledged; the CPU is taken over a window
    // well inside the send time-out (10 s). Then the veto ends and the next resend completes it.
    Progress("library SendData blocked without acknowledgement");
    if (client.Ensure(&blocked.error)) {
        // Set before the filter is installed, so the very first datagram of the send is already
        // held back.
        std::atomic<bool> veto{true};
        client.Session().SetEventProc(CRudpSession::EVENT_SENDFILTER, OnSendFilter, &veto);
        double c0 = 0, c1 = 0, w0 = 0, w1 = 0;
        // SendData blocks the calling thread, so a second one measures the window, mostly asleep.
        // It starts 0.2 s in to leave out the start of the send.
        std::thread watch([&] {
            SleepSeconds(0.2);
            c0 = CpuSeconds(RUSAGE_SELF);
            w0 = Now();
            SleepSeconds(cfg.cpuWindow);
            c1 = CpuSeconds(RUSAGE_SELF);
            w1 = Now();
            // Cleared after both end readings, so the CPU spent on completing the message stays
            // outside the window.
            veto = false;
        });
        const double t0 = Now();
        const CRudpSession::_enErrorCode rc = client.Session().SendData(msg.data(), 64);
        const double t1 = Now();
        // The four readings are plain variables written by the other thread; the join is what
        // makes it correct to read them below.
        watch.join();
        // The filter holds a pointer to veto, a local of this block, so it is taken out before
        // that variable goes away.
        client.Session().SetEventProc(CRudpSession::EVENT_SENDFILTER, nullptr, nullptr);
        blocked.corePercent = 100.0 * (c1 - c0) / (w1 - w0);
        char note[160];
        snprintf(note, sizeof(note), "every datagram vetoed for %.1f s; then %s after %.2f s%s", w1 - w0, ErrorName(rc),
                 t1 - t0, t1 < w1 ? " (returned inside the window!)" : "");
        blocked.note = note;
        if (rc != CRudpSession::ESUCCESS) client.Drop();
    }
    rows.push_back(blocked);
    client.Drop();
    peer.Stop();
}

// Messages from the peer: the peer echoes each message right after it has acknowledged
// the whole of it, so the echo's transfer is the time from SendData's start to EVENT_DATA
// less what SendData itself takes (the median over the same case). The SendData return
// itself is not used as the start: the echo may be delivered before the sending thread
// has woken up.
void RunLibraryReceive(const Settings& cfg, std::vector<Row>& rows) {
    // These rows use the same size values as the burst rows, so Ratios finds a limit for each.
    std::vector<Row> mine;
    for (size_t size : kRecvSizes) mine.push_back(LibRow("rudp peer -> library (echo)", size, ""));

    PeerProcess peer;
    std::string error;
    if (!peer.Start(cfg.peerPath, {"--echo"}, &error)) {
        FailRows(mine, rows, error);
        return;
    }
    Inbox inbox;
    Client client(peer.Port(), &inbox);
    std::vector<char> msg(kRecvSizes[2], 'x');

    for (Row& r : mine) {
        Progress("library receiving from the peer, " + SizeText(r.size));
        if (!client.Ensure(&r.error)) {
            rows.push_back(r);
            continue;
        }
        // Filled by the callback below, which also runs for the warm-up, so both lists can be
        // longer than r.samples and must not be indexed alongside it.
        std::vector<double> roundTrips, sendTimes;
        Measure(r, cfg.message, RUSAGE_SELF, [&](double* sample, std::string* err) {
            uint64_t before;
            {
                std::lock_guard<std::mutex> guard(inbox.lock);
                // Noted before the send, because the echo may arrive before SendData returns;
                // noted later, that echo would be missed and the wait would time out.
                before = inbox.count;
            }
            const double t0 = Now();
            const CRudpSession::_enErrorCode rc = client.Session().SendData(msg.data(), static_cast<unsigned>(r.size));
            const double t1 = Now();
            if (rc != CRudpSession::ESUCCESS) {
                *err = ResultText("SendData", rc) + " after " + std::to_string(t1 - t0) + " s";
                return false;
            }
            std::unique_lock<std::mutex> guard(inbox.lock);
            // The condition is tested before waiting, so an echo that is already there returns at
            // once, and a wake-up without a new message just goes on waiting.
            if (!inbox.arrived.wait_for(guard, std::chrono::seconds(10), [&] { return inbox.count > before; })) {
                *err = "no echo within 10 s";
                return false;
            }
            // An echo of another length isn't the answer to this message, so the case fails
            // instead of storing its time.
            if (inbox.lastLen != static_cast<int>(r.size)) {
                *err = "echo of " + std::to_string(inbox.lastLen) + " bytes";
                return false;
            }
            *sample = inbox.lastTime - t0;
            roundTrips.push_back(inbox.lastTime - t0);
            sendTimes.push_back(t1 - t0);
            return true;
        });
        // Just the median is removed, not the send time of the same message, so the spread of the
        // send times stays in the samples.
        const double send = Percentile(sendTimes, 0.5);
        // With a send median of 180 us a round trip of 300 us becomes 120 us, and one of 150 us
        // becomes 0 rather than negative. This must happen before main calls Finish.
        for (double& s : r.samples) s = s > send ? s - send : 0.0;
        char note[160];
        snprintf(note, sizeof(note), "round trip %s - SendData %s (medians); CPU includes the request",
                 TimeText(Percentile(roundTrips, 0.5)).c_str(), TimeText(send).c_str());
        // Added after Measure, so a remark about the time cap stays in front.
        r.note = r.note.empty() ? note : r.note + "; " + note;
        if (!r.error.empty()) client.Drop();
        rows.push_back(r);
    }
    client.Drop();
    peer.Stop();
}

// ---------------------------------------------------------------------------------------
// Output

void Ratios(std::vector<Row>& rows) {
    // Stays null when the ping case failed, and then no row gets a ping ratio. The pointer is into
    // rows, whose elements don't move here.
    const Row* ping = nullptr;
    for (const Row& r : rows)
        if (r.group == "limit" && r.name == "UDP ping-pong" && r.median > 0) ping = &r;
    for (Row& r : rows) {
        // Leaves out failed and skipped rows and the two window rows, whose medians are all still
        // 0; their ratios stay 0, which prints as "-".
        if (r.median <= 0) continue;
        if (r.group != "limit") {
            for (const Row& l : rows)
                if (l.group == "limit" && l.name == "UDP burst + answer" && l.size == r.size && l.median > 0)
                    r.xLimit = r.median / l.median;
        }
        // Covers the 64-byte rows of each group, including the paused ping and the smallest burst:
        // a median of 60 us against a ping of 20 us gives 3.
        if (r.size == kPingSize && ping != nullptr && &r != ping) r.xPing = r.median / ping->median;
    }
}

// For one table cell: fmt takes a single double, and the result is cut to 31 characters.
std::string Fixed(double v, const char* fmt) {
    char b[32];
    snprintf(b, sizeof(b), fmt, v);
    return b;
}

// Expects rows that have been through Finish and Ratios. It only formats, and the order of the
// rows is the order in which the cases ran.
void PrintTable(const Settings& cfg, const std::vector<Row>& rows, const std::string& header) {
    printf("%s\n\n", header.c_str());
    printf("%-30s %6s %6s %10s %10s %9s %12s %8s %8s  %s\n", "case", "size", "n", "median", "p99", "MB/s", "CPU/msg",
           "x limit", "x ping", "note");
    std::string group;
    for (const Row& r : rows) {
        // Looks at neighbours only, which works because main runs the groups one after the other.
        if (r.group != group) {
            if (!group.empty()) printf("\n");
            group = r.group;
        }
        const std::string size = r.size == 0 ? "-" : SizeText(r.size);
        std::string note = r.note;
        // The error goes first and the note stays behind it, so a case that failed half way still
        // shows its remarks.
        if (!r.error.empty()) note = "FAILED: " + r.error + (note.empty() ? "" : "; " + note);
        if (r.skipped) {
            printf("%-30s %6s %6s %10s %10s %9s %12s %8s %8s  skipped: %s\n", r.name.c_str(), size.c_str(), "-", "-",
                   "-", "-", "-", "-", "-", note.c_str());
            continue;
        }
        // Comes before the test for samples, since the idle and blocked rows have none. If their
        // connect failed the share is still -1, and they fall through to the next branch as
        // failed.
        if (r.corePercent >= 0) {
            printf("%-30s %6s %6s %10s %10s %9s %12s %8s %8s  %s\n", r.name.c_str(), size.c_str(), "-", "-", "-", "-",
                   (Fixed(r.corePercent, "%.2f") + "% core").c_str(), "-", "-", note.c_str());
            continue;
        }
        if (r.samples.empty()) {
            printf("%-30s %6s %6s %10s %10s %9s %12s %8s %8s  %s\n", r.name.c_str(), size.c_str(), "0", "-", "-", "-",
                   "-", "-", "-", note.c_str());
            continue;
        }
        printf("%-30s %6s %6zu %10s %10s %9s %12s %8s %8s  %s\n", r.name.c_str(), size.c_str(), r.samples.size(),
               TimeText(r.median).c_str(), TimeText(r.p99).c_str(), Fixed(r.mbps, "%.1f").c_str(),
               TimeText(r.cpuPerMsg).c_str(), r.xLimit > 0 ? Fixed(r.xLimit, "%.2f").c_str() : "-",
               r.xPing > 0 ? Fixed(r.xPing, "%.2f").c_str() : "-", note.c_str());
    }
    // The arguments follow the text by position: minCount, minTime, maxTime and warmup for each
    // budget. A change to the wording has to keep both in step.
    printf(
        "\nmedian, p99: time per message (99th percentile by nearest rank). MB/s: size / median, 1 MB = 10^6 B.\n"
        "CPU/msg: getrusage over the measured messages / n; the library rows count the whole process\n"
        "(the library's worker and the calling thread; the peer is a child process), the others the\n"
        "client thread only (RUSAGE_THREAD). %% core: process CPU / wall time over the window.\n"
        "x limit: median / median of the UDP burst + answer row of the same size; x ping: median / UDP ping-pong.\n"
        "%s run, each case: at least n messages and t seconds, at most T seconds (after w warm-up messages):\n"
        "  limits n=%d t=%g T=%g w=%d; TCP n=%d t=%g T=%g w=%d; ENet and library n=%d t=%g T=%g w=%d;\n"
        "  library with 50 ms pauses n=%d t=%g T=%g w=%d; idle and blocked windows %g s.\n",
        cfg.quick ? "quick" : "default", cfg.limit.minCount, cfg.limit.minTime, cfg.limit.maxTime, cfg.limit.warmup,
        cfg.stream.minCount, cfg.stream.minTime, cfg.stream.maxTime, cfg.stream.warmup, cfg.message.minCount,
        cfg.message.minTime, cfg.message.maxTime, cfg.message.warmup, cfg.paused.minCount, cfg.paused.minTime,
        cfg.paused.maxTime, cfg.paused.warmup, cfg.cpuWindow);
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminating zero fit into the 8 bytes.
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            out += b;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v, bool present) {
    if (!present || !std::isfinite(v)) return "null";
    char b[40];
    // Nine significant digits keep sub-microsecond detail in values given in seconds; small ones
    // may come out as 1.5e-05, which is valid JSON.
    snprintf(b, sizeof(b), "%.9g", v);
    return b;
}

void PrintJson(const Settings& cfg, const std::vector<Row>& rows, const std::string& header, double seconds) {
    printf("{\n  \"header\": %s,\n  \"quick\": %s,\n  \"seconds\": %.1f,\n  \"rows\": [\n", JsonString(header).c_str(),
           cfg.quick ? "true" : "false", seconds);
    // Counts by index because the separator depends on the position: JSON allows no comma after
    // the last element.
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // Separates a measured zero from a statistic that was never computed, which is written as
        // null.
        const bool has = !r.samples.empty();
        printf(
            "    {\"group\": %s, \"case\": %s, \"size\": %zu, \"n\": %zu, \"median_s\": %s, \"p99_s\": %s, "
            "\"mb_per_s\": %s, \"cpu_s_per_msg\": %s, \"cpu_scope\": %s, \"core_percent\": %s, "
            "\"ratio_limit\": %s, \"ratio_ping\": %s, \"skipped\": %s, \"error\": %s, \"note\": %s}%s\n",
            JsonString(r.group).c_str(), JsonString(r.name).c_str(), r.size, r.samples.size(),
            JsonNumber(r.median, has).c_str(), JsonNumber(r.p99, has).c_str(),
            JsonNumber(r.mbps, has && r.size > 0).c_str(), JsonNumber(r.cpuPerMsg, has).c_str(),
            JsonString(r.cpuScope).c_str(), JsonNumber(r.corePercent, r.corePercent >= 0).c_str(),
            JsonNumber(r.xLimit, r.xLimit > 0).c_str(), JsonNumber(r.xPing, r.xPing > 0).c_str(),
            r.skipped ? "true" : "false", r.error.empty() ? "null" : JsonString(r.error).c_str(),
            JsonString(r.note).c_str(), i + 1 < rows.size() ? "," : "");
    }
    printf("  ]\n}\n");
}

// The stream is a parameter because requested help belongs on standard output, while help after a
// bad option goes to standard error.
void Usage(FILE* out) {
    fprintf(out,
            "usage: rudp-bench [--quick] [--json] [--skip tcp,enet] [--peer PATH]\n"
            "  --quick       about 30 s instead of about two minutes\n"
            "  --json        machine-readable output instead of the table\n"
            "  --skip LIST   leave out the comparison rows: tcp, enet (comma-separated)\n"
            "  --peer PATH   the rudp-peer binary (default: the one built with this program)\n");
}

}  // namespace

int main(int argc, char** argv) {
    Settings cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            cfg.Quick();
        } else if (a == "--json") {
            cfg.json = true;
        } else if (a == "--skip" && i + 1 < argc) {
            // Commas on both ends allow a search for whole names: "tcp,enet" becomes ",tcp,enet,",
            // which contains ",tcp,", while "tcpx" doesn't match. Unknown names are ignored, and a
            // second --skip replaces the first.
            const std::string list = std::string(",") + argv[++i] + ",";
            cfg.skipTcp = list.find(",tcp,") != std::string::npos;
            cfg.skipEnet = list.find(",enet,") != std::string::npos;
        } else if (a == "--peer" && i + 1 < argc) {
            cfg.peerPath = argv[++i];
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            // Also reached when --skip or --peer is the last argument, because their branches
            // require a value to follow.
            fprintf(stderr, "rudp-bench: unknown or incomplete option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // A write to a closed pipe or socket then returns an error that the case can report, instead
    // of ending the program.
    signal(SIGPIPE, SIG_IGN);
    // Just a warning, because the limit, TCP and ENet rows don't need the peer and are still worth
    // running.
    if (access(cfg.peerPath.c_str(), X_OK) != 0)
        fprintf(stderr, "rudp-bench: warning: %s is not executable; the library rows will fail\n",
                cfg.peerPath.c_str());

    const double start = Now();
    std::vector<Row> rows;
    // The cases run one after another, so they don't compete for the CPU, and each one adds its
    // rows at the end, which keeps groups together for the table.
    RunUdpLimits(cfg, rows);
    if (!cfg.skipTcp) RunTcp(cfg, rows);
    if (!cfg.skipEnet) RunEnet(cfg, rows);
    RunLibrarySend(cfg, rows);
    RunLibraryReceive(cfg, rows);
    // Must come before Ratios, which divides the medians computed here.
    for (Row& r : rows) Finish(r);
    Ratios(rows);
    // Taken before the output, so it covers the measurements and not the printing.
    const double seconds = Now() - start;

    utsname un{};
    uname(&un);
    char when[32] = "";
    const time_t t = time(nullptr);
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", localtime(&t));
    char header[320];
    // The text is cut to fit the buffer if the system release string is long. The version strings
    // built in the arguments live until the call ends.
    snprintf(header, sizeof(header), "rudp-bench %s: loopback 127.0.0.1, %u cores, Linux %s, %s run, %.0f s, ENet %s",
             when, std::thread::hardware_concurrency(), un.release, cfg.quick ? "quick" : "default", seconds,
#ifdef RUDP_BENCH_HAVE_ENET
             (std::to_string(ENET_VERSION_MAJOR) + "." + std::to_string(ENET_VERSION_MINOR) + "." +
              std::to_string(ENET_VERSION_PATCH))
                 .c_str()
#else
             "not built in"
#endif
    );
    if (cfg.json)
        PrintJson(cfg, rows, header, seconds);
    else
        PrintTable(cfg, rows, header);
    // The exit status doesn't depend on the outcome of the cases; a script has to look at the
    // error fields of the rows.
    return 0;
}
