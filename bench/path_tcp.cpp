// The path group's TCP rows: whole IP packets between two network namespaces of our own,
// each with one TUN device, relayed by this process through one bottleneck each way (a
// drop-tail queue that holds queueMs at the link's rate, then the one-way delay). A TCP
// flow can share such a path with a UDP one, which the loopback relay cannot give.
//
// The namespaces are unnamed: each is held by a child that made it (unshare), opened its
// TUN device and handed the descriptor back; it dies with this process (PR_SET_PDEATHSIG)
// or when its socket pair closes, and the namespace and device go with it, so nothing is
// left behind on any exit. The flows run as children too: this program again (or
// rudp-peer), moved into a namespace with setns and given a role (RunTunRole).
//
// Without the privileges (unshare, setns, /dev/net/tun) the rows are marked skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "library.h"
#include "rudp.h"

#ifdef RUDP_BENCH_HAVE_ENET
#include <enet/enet.h>
#endif

namespace rudp_bench {

namespace {

// The two ends: 192.0.2.0/24 is for documentation only, and in these namespaces there is no
// other interface than the TUN device and loopback, so nothing can leave the machine.
constexpr const char* kAddrA = "192.0.2.1";  // the senders
constexpr const char* kAddrB = "192.0.2.2";  // the receivers
// Fixed ports do not clash with services on the machine: a fresh network namespace has its own
// port space, and only the roles started here bind in it.
constexpr uint16_t kUdpPort = 7101;
constexpr uint16_t kTcpPort = 7102;
constexpr uint16_t kRudpPort = 7103;
constexpr uint16_t kEnetPort = 7104;

// Passes all six doubles to every format, and snprintf ignores those the format does not use. So a
// format may hold at most six conversions, each for a double: counts are cast and printed with
// %.0f, never %d. Text beyond 319 characters is cut.
std::string Fmt(const char* fmt, double a, double b = 0, double c = 0, double d = 0, double e = 0, double f = 0) {
    char buf[320];
    snprintf(buf, sizeof(buf), fmt, a, b, c, d, e, f);
    return buf;
}

// Joins notes with "; ". TunRow already puts the condition in the note, so what is added here
// follows it.
void AddNote(Row& r, const std::string& note) { r.note = r.note.empty() ? note : r.note + "; " + note; }

// ---------------------------------------------------------------------------------------
// The namespaces

bool SetAddress(int sock, const char* dev, unsigned long request, const char* addr) {
    // The zeroed request and the copy of at most IFNAMSIZ - 1 characters keep the name terminated.
    // The same call serves the device's own address and its peer's, told apart by request.
    ifreq ifr{};
    strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, addr, &a->sin_addr) != 1) return false;
    return ioctl(sock, request, &ifr) == 0;
}

bool SetUp(int sock, const char* dev) {
    ifreq ifr{};
    strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
    // The flags are read first and written back with two bits added, so those the kernel has
    // already set on the device stay as they are.
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    return ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

// In the child of a fork: system calls only. Makes the namespace, its device "rb0" with
// the address self and the peer peer, and sends the device's descriptor on chan; writes
// an error text instead on failure. Then waits until chan closes.
[[noreturn]] void HoldNamespace(int chan, const char* self, const char* peer) {
    // Linux ties this signal to the thread that forked, not to the whole process, so the thread
    // that calls Make must live as long as the holder is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Nothing of the parent's stays open here (another holder's channel would keep it alive).
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != chan) close(fd);
    // Names the step that failed. The chain stops at the first failure and goes straight to the
    // message, so that errno is still the one of that step when strerror reads it.
    const char* failed = nullptr;
    int tun = -1;
    int sock = -1;
    if (unshare(CLONE_NEWNET) != 0) {
        failed = "unshare(CLONE_NEWNET)";
    } else if ((tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC)) < 0) {
        failed = "open /dev/net/tun";
    } else {
        ifreq ifr{};
        // IFF_TUN gives IP packets without an Ethernet header, and IFF_NO_PI leaves out the four
        // bytes that would otherwise precede each one. ProtocolSlot and the byte counts rely on
        // byte 0 of a read being the start of the IP header.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(ifr.ifr_name, "rb0", IFNAMSIZ - 1);
        if (ioctl(tun, TUNSETIFF, &ifr) != 0) {
            failed = "TUNSETIFF";
        } else if ((sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0) {
            failed = "socket";
        } else if (!SetUp(sock, "lo")) {
            // A TUN device is a point-to-point link, so the peer's address has to be set as well:
            // it is what makes the other end reachable through rb0.
            failed = "loopback up";
        } else if (!SetAddress(sock, "rb0", SIOCSIFADDR, self) || !SetAddress(sock, "rb0", SIOCSIFDSTADDR, peer)) {
            failed = "the device's addresses";
        } else if (!SetUp(sock, "rb0")) {
            failed = "the device up";
        }
    }
    if (failed != nullptr) {
        char text[160];
        // The leading E and the text make more than one byte, which is how Make tells a failure
        // from the single T of success. No terminator is sent; the reader's zeroed buffer supplies
        // it.
        snprintf(text, sizeof(text), "E%s: %s", failed, strerror(errno));
        (void)!write(chan, text, strlen(text));
        _exit(1);
    }
    // A descriptor travels as ancillary data, which on a stream socket needs at least one byte of
    // ordinary data to go with it. This byte is also the sign of success.
    char ok = 'T';
    iovec io{&ok, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &tun, sizeof(int));
    if (sendmsg(chan, &m, 0) != 1) _exit(1);
    // The descriptor sent is a reference of its own to the device, so the device outlives this
    // close. From here on the parent alone holds it, and closing it there removes the device.
    close(tun);
    char byte;
    // The read returns 0 once the parent's end is closed, and goes round again when a signal
    // interrupts it. Until then the process exists just to keep the namespace alive and to give
    // Role::Start a /proc entry through which to join it.
    while (read(chan, &byte, 1) != 0) {
        if (errno != EINTR) break;
    }
    // _exit, as on the failure paths, skips the exit handlers and the standard output buffer
    // inherited from the parent, which would otherwise run or be written a second time.
    _exit(0);
}

// Owns the holder process, the channel to it and the parent's descriptor of the TUN device. The -1
// defaults let End clean up after a Make that stopped half way. Pass it by reference: a copy would
// close the same descriptors and wait for the same child again.
struct Namespace {
    pid_t pid = -1;
    int chan = -1;  // closing it ends the holder
    int tun = -1;

    bool Make(const char* self, const char* peer, std::string* error) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            *error = std::string("socketpair: ") + strerror(errno);
            return false;
        }
        // A failed fork leaves pid at -1 and chan unset, so End has nothing to do, and both ends
        // of the pair are closed right here. After any later failure the members stay set and End
        // releases them.
        pid = fork();
        if (pid < 0) {
            *error = std::string("fork: ") + strerror(errno);
            close(pair[0]);
            close(pair[1]);
            return false;
        }
        if (pid == 0) {
            close(pair[0]);
            HoldNamespace(pair[1], self, peer);
        }
        // With the parent's copy of the holder's end closed, a holder that dies without a word
        // shows up as end of file at once, rather than after the five seconds of the poll.
        close(pair[1]);
        chan = pair[0];
        pollfd p{chan, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            *error = "the namespace's holder did not answer";
            return false;
        }
        char text[160] = {};
        // One byte less than the buffer, so the zeroed last byte always terminates the text that
        // the error message takes from text + 1.
        iovec io{text, sizeof(text) - 1};
        char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        // The descriptor arrives marked close-on-exec, so the programs that Role::Start runs do
        // not inherit the device and keep it open after End.
        const ssize_t n = recvmsg(chan, &m, MSG_CMSG_CLOEXEC);
        cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr;
        // Success needs all of these: exactly one byte, the T, and a descriptor with it. An error
        // text gives n > 1, and a holder that died gives n = 0 and the general message below.
        if (n == 1 && text[0] == 'T' && c != nullptr && c->cmsg_type == SCM_RIGHTS) {
            memcpy(&tun, CMSG_DATA(c), sizeof(int));
            (void)fcntl(tun, F_SETFL, fcntl(tun, F_GETFL) | O_NONBLOCK);
            return true;
        }
        *error = n > 1 ? std::string(text + 1) : "the namespace's holder failed";
        return false;
    }

    // Closing chan is what tells the holder to leave, so it must come before the wait. A holder
    // that is still there after three seconds is killed, and in both cases it is reaped.
    // Everything is set back to -1, which makes the destructor's second call harmless after an
    // explicit one.
    void End() {
        if (tun >= 0) close(tun);
        if (chan >= 0) close(chan);
        tun = chan = -1;
        if (pid > 0) {
            int status = 0;
            const double deadline = Now() + 3.0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (Now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                SleepSeconds(0.01);
            }
        }
        pid = -1;
    }
    ~Namespace() { End(); }
};

// ---------------------------------------------------------------------------------------
// The bottleneck: one each way, the same limits

struct LinkLimits {
    // Counted in bytes of whole IP packets, headers included, as the TUN device delivers them.
    double bitsPerSecond;
    double delayMs;  // one way
    // For example 50 ms at 100 Mbit/s is 625000 bytes, or some 416 packets of 1500 bytes. A limit
    // in time needs no byte count of the queue: the relay just compares how long a new packet
    // would have to wait.
    double queueMs;  // what the queue holds, in time at the link's rate
};

// What left one direction's bottleneck, by IP protocol (TCP 6, UDP 17, the rest).
struct DirectionCounts {
    // The index in each array is the slot that ProtocolSlot returns: 0 for TCP, 1 for UDP, 2 for
    // the rest.
    uint64_t bytes[3] = {};  // IP packet bytes delivered
    uint64_t packets[3] = {};
    uint64_t dropped[3] = {};  // found the queue full
    // Times on the clock of Now(). They mean something only where packets of the same slot is
    // above zero.
    double first[3] = {};      // when the first and the last of them left the delay line
    double last[3] = {};
};

// Byte 9 of an IPv4 header is the protocol number. Anything shorter than the smallest header, 20
// bytes, goes to the last slot without being looked into.
int ProtocolSlot(const char* p, size_t n) {
    if (n < 20) return 2;
    return p[9] == 6 ? 0 : p[9] == 17 ? 1 : 2;
}

// One thread carries both directions; the queues and the delay lines are its local variables, so
// only the counts (under m_lock) and the stop flag are shared. The descriptors are borrowed: they
// have to be non-blocking, or a read would stall both directions, and must stay open until Stop
// has returned.
class TunRelay {
public:
    TunRelay(int a, int b, LinkLimits link) : m_fd{a, b}, m_link(link) {}
    ~TunRelay() { Stop(); }
    // Clears the flag so that a relay can be started again after Stop. It must not be called while
    // the thread runs, as assigning to a joinable std::thread ends the program.
    void Start() {
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
    }
    // Does nothing if the thread never ran or was already joined, so the destructor may follow an
    // explicit call. The thread looks at the flag at least about every 50 ms, the longest it
    // sleeps; packets still in the delay lines are dropped with it.
    void Stop() {
        if (!m_thread.joinable()) return;
        m_stop = true;
        m_thread.join();
    }
    // Forward (a to b) and back, since the last Reset.
    void Read(DirectionCounts* forward, DirectionCounts* back) {
        // One lock covers both copies, so the two directions are seen at the same moment.
        std::lock_guard<std::mutex> g(m_lock);
        *forward = m_counts[0];
        *back = m_counts[1];
    }
    // Clears the counts only. Packets already queued or in the delay line stay there and are
    // counted after the reset, when they leave; a caller that wants a clean window has to let the
    // path go quiet first.
    void Reset() {
        std::lock_guard<std::mutex> g(m_lock);
        m_counts[0] = m_counts[1] = DirectionCounts{};
    }

private:
    struct Packet {
        // A copy of its own, since Run reads the next packet into the same buffer.
        std::vector<char> data;
        // When the packet is to be written to the other device, on the clock of Now().
        double due;
    };

    void Run() {
        // For each direction, the moment at which the bottleneck will have sent all it has
        // accepted. This one number stands for the queue: the time from now until then is the wait
        // of a new packet. A value in the past, as 0 is at the start, means an idle link.
        double busyUntil[2] = {0, 0};
        std::deque<Packet> line[2];  // in order of due: the delay is the same for all
        std::vector<char> buf(65536);
        // Seconds the link needs for one byte: 80 ns at 100 Mbit/s, so 120 microseconds for a
        // packet of 1500 bytes.
        const double perByte = 8.0 / m_link.bitsPerSecond;
        while (!m_stop.load()) {
            // Taken once for the delivery round. A packet that falls due during the round is found
            // by the next one, since the wait computed below is then zero.
            const double now = Now();
            for (int d = 0; d < 2; ++d) {
                while (!line[d].empty() && line[d].front().due <= now) {
                    // A reference into the deque, used for the write and for the counts, so
                    // pop_front has to come last.
                    const Packet& p = line[d].front();
                    (void)!write(m_fd[1 - d], p.data.data(), p.data.size());
                    const int slot = ProtocolSlot(p.data.data(), p.data.size());
                    {
                        // Held for the counts alone and not across the write, so that Read and
                        // Reset never wait for the device.
                        std::lock_guard<std::mutex> g(m_lock);
                        DirectionCounts& c = m_counts[d];
                        // The old value 0 marks the first packet of this slot since the last
                        // Reset, whose time opens the span that TunAlone divides by.
                        if (c.packets[slot]++ == 0) c.first[slot] = now;
                        c.last[slot] = now;
                        c.bytes[slot] += p.data.size();
                    }
                    line[d].pop_front();
                }
            }
            // With nothing due sooner the thread still wakes after 50 ms, which bounds how long
            // Stop waits.
            double next = now + 0.05;
            for (int d = 0; d < 2; ++d)
                if (!line[d].empty()) next = std::min(next, line[d].front().due);
            pollfd p[2] = {{m_fd[0], POLLIN, 0}, {m_fd[1], POLLIN, 0}};
            // The clock is read again because the deliveries took time. The lower limit of 0
            // matters, as ppoll rejects a negative time.
            const double wait = std::max(0.0, next - Now());
            // ppoll takes nanoseconds, where the whole milliseconds of poll would be coarse beside
            // the 0.12 ms of one full packet. A wait of 0.0125 s, for example, becomes 0 s and
            // 12500000 ns.
            timespec ts{static_cast<time_t>(wait), static_cast<long>((wait - std::floor(wait)) * 1e9)};
            // A time-out is the normal way back to the deliveries when a packet falls due; an
            // interrupted wait takes the same way.
            if (ppoll(p, 2, &ts, nullptr) <= 0) continue;
            for (int d = 0; d < 2; ++d) {
                if ((p[d].revents & POLLIN) == 0) continue;
                // The limit on one burst lets the other direction and the packets that are due
                // have their turn even when one sender fills its device without pause.
                for (int k = 0; k < 256; ++k) {
                    const ssize_t n = read(m_fd[d], buf.data(), buf.size());
                    // The device is non-blocking, so this is the usual end of a burst: nothing
                    // more to read.
                    if (n <= 0) break;
                    // Read anew for each packet, since a long burst would otherwise be queued as
                    // if it had all come at the start of the round.
                    const double t = Now();
                    // Drop-tail: a packet that would wait longer than the queue holds is lost.
                    const double start = std::max(t, busyUntil[d]);
                    // Example at 100 Mbit/s with a 50 ms queue: of a burst of 1500-byte packets
                    // that reaches an idle link at one instant, the 417th waits 416 x 0.12 = 49.92
                    // ms and is kept, while the 418th would wait 50.04 ms and is dropped. The
                    // packet's own sending time is not part of the wait.
                    if (start - t > m_link.queueMs / 1e3) {
                        std::lock_guard<std::mutex> g(m_lock);
                        ++m_counts[d].dropped[ProtocolSlot(buf.data(), static_cast<size_t>(n))];
                        // busyUntil is left alone, so a dropped packet takes no time on the link.
                        continue;
                    }
                    busyUntil[d] = start + double(n) * perByte;
                    // Sending time first, then the delay: on an idle link a 1500-byte packet is
                    // due 0.12 + 25 = 25.12 ms after it was read. busyUntil only grows and the
                    // delay is constant, which keeps the line sorted, so the delivery loop need
                    // look only at the front.
                    line[d].push_back(
                        Packet{std::vector<char>(buf.data(), buf.data() + n), busyUntil[d] + m_link.delayMs / 1e3});
                }
            }
        }
    }

    // Direction d reads from m_fd[d] and writes to m_fd[1 - d]; the same d indexes m_counts.
    int m_fd[2];
    LinkLimits m_link;
    // Atomic because Run reads it in every round without taking m_lock.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;  // guards m_counts
    DirectionCounts m_counts[2];
};

// ---------------------------------------------------------------------------------------
// The flows: children in a namespace

class Role {
public:
    // Runs args (args[0] the program) in the namespace of holder; its standard output is
    // read as lines.
    bool Start(const Namespace& ns, const std::vector<std::string>& args, std::string* error) {
        int out[2];
        // Close-on-exec on both ends: the program started keeps just the copy that dup2 makes as
        // its standard output. No other child can then hold the pipe open, and its end of file
        // means that the role has ended.
        if (pipe2(out, O_CLOEXEC) != 0) {
            *error = std::string("pipe: ") + strerror(errno);
            return false;
        }
        // The path and the argument array are built before the fork, so the child need not
        // allocate memory. The joined namespace is the holder's, so ns.pid must still be alive
        // here.
        const std::string nsPath = "/proc/" + std::to_string(ns.pid) + "/ns/net";
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        // execv wants pointers to writable characters, hence the copy. They point into its
        // strings, so copy must not change once argv is filled.
        for (std::string& a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid < 0) {
            *error = std::string("fork: ") + strerror(errno);
            close(out[0]);
            close(out[1]);
            return false;
        }
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int nfd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            // Moves just this child; the parent stays in its own network namespace. Membership
            // survives execv, so the program starts inside. The mount namespace is unchanged, so
            // program paths still mean the same.
            if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) {
                // Written in the form "error ...", as the roles themselves do, so that WaitFor
                // passes it on through Error().
                dprintf(out[1], "error setns: %s\n", strerror(errno));
                _exit(126);
            }
            // The duplicate does not inherit the close-on-exec flag, so it is the one descriptor
            // of the pipe that survives execv.
            dup2(out[1], STDOUT_FILENO);
            execv(copy[0].c_str(), argv.data());
            dprintf(STDOUT_FILENO, "error exec %s: %s\n", copy[0].c_str(), strerror(errno));
            _exit(127);
        }
        // If the parent kept this end, WaitFor would never see end of file from a role that died
        // and would sit out its whole time.
        close(out[1]);
        m_out = out[0];
        return true;
    }
    // The next line that starts with prefix, within seconds; empty if none.
    std::string WaitFor(const std::string& prefix, double seconds) {
        // Lines before the one sought are thrown away, so calls must follow the order in which the
        // role prints: "ready" or "pinged" before "result". Lines after the match stay in m_text
        // for the next call. A line starting with "error " ends the wait and fills Error(); after
        // a time-out or a silent exit Error() stays empty.
        const double deadline = Now() + seconds;
        for (;;) {
            size_t nl;
            while ((nl = m_text.find('\n')) != std::string::npos) {
                std::string line = m_text.substr(0, nl);
                m_text.erase(0, nl + 1);
                if (line.compare(0, prefix.size(), prefix) == 0) return line;
                if (line.compare(0, 6, "error ") == 0) {
                    m_error = line.substr(6);
                    return "";
                }
            }
            // Checked only after the text at hand has been searched, so a line that has already
            // been read is found even when the time is up.
            const double left = deadline - Now();
            if (left <= 0 || m_out < 0) return "";
            pollfd p{m_out, POLLIN, 0};
            // Rounded up: a rest below one millisecond would otherwise become 0 and make this loop
            // spin until the deadline.
            if (poll(&p, 1, static_cast<int>(std::ceil(left * 1e3))) <= 0) continue;
            char chunk[512];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            // At end of file the pipe is closed and the loop goes round once more, to return empty
            // at the check of m_out. A last line without its newline is not returned.
            if (n <= 0) {
                close(m_out);
                m_out = -1;
                continue;
            }
            m_text.append(chunk, static_cast<size_t>(n));
        }
    }
    const std::string& Error() const { return m_error; }
    // SIGTERM first, SIGKILL after three seconds, and the child is reaped either way. The row
    // functions rely on the destructor for this: each of their early returns stops the roles it
    // had started. The text of Error() remains readable.
    void Stop() {
        if (m_out >= 0) close(m_out);
        m_out = -1;
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        const double deadline = Now() + 3.0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            SleepSeconds(0.01);
        }
        m_pid = -1;
    }
    ~Role() { Stop(); }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
    std::string m_error;
};

// A number after "key=" in a line of a role, or -1.
double Field(const std::string& line, const char* key) {
    // The space before the key keeps "sent" from matching inside "resent=", and the one put before
    // the line lets a key match at its very start. That extra space shifts positions by one, hence
    // the - 1: in "result sent=9" the key is found at 7, and 7 + 6 - 1 = 12 is where the 9 stands.
    const std::string k = std::string(" ") + key + "=";
    const size_t at = (" " + line).find(k);
    return at == std::string::npos ? -1.0 : atof(line.c_str() + at + k.size() - 1);
}

// Resolved by the kernel when the child calls execv. The child is still a fork of this program
// then, so this names the running binary whatever the working directory or argv[0].
std::string Self() { return "/proc/self/exe"; }

// In percent, and seconds must not be zero. For example 125000000 bytes in 20 s are 50 Mbit/s,
// half of a 100 Mbit/s link.
double Share(uint64_t bytes, double seconds, const LinkLimits& link) {
    return 100.0 * double(bytes) * 8.0 / seconds / link.bitsPerSecond;
}

// What a flow got at the bottleneck: its share of the link, in IP bytes that left it
// (resends included), and the share of its packets the queue dropped.
std::string AtBottleneck(const DirectionCounts& c, int slot, double seconds, const LinkLimits& link) {
    // Packets that reached the bottleneck and have since left or been dropped. Those still queued
    // or in the delay line are in neither count. The drop share is one of packets, not of bytes,
    // and is 0 when nothing came.
    const uint64_t offered = c.packets[slot] + c.dropped[slot];
    return Fmt(
        "%.0f %% of the link at the bottleneck (%.1f Mbit/s of IP packets, %.0f packets, %.2f %% dropped at the queue)",
        Share(c.bytes[slot], seconds, link), double(c.bytes[slot]) * 8.0 / seconds / 1e6, double(c.packets[slot]),
        offered == 0 ? 0.0 : 100.0 * double(c.dropped[slot]) / double(offered));
}

Row TunRow(const std::string& name, size_t size, const std::string& condition) {
    Row r = MakeRow("path", name, size, "not counted", "");
    r.condition = condition;
    // The note starts with the condition, so it is there even in a row that ends with an error.
    // The TCP rows pass size 0 and put in the bytes received later.
    r.note = condition;
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The roles, run as rudp-bench --tun-role NAME ARGS... inside a namespace. Each prints
// "ready" once it listens, then one "result ..." line, and ends within its time.

namespace {

int UdpSink(double seconds) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUdpPort);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        printf("error udp bind: %s\n", strerror(errno));
        return 1;
    }
    // A large receive buffer, so that a burst is not lost at this socket and counted against the
    // path.
    SetBuffers(fd, 8 << 20);
    // The short time-out lets the loop look at the clock when nothing arrives.
    SetRecvTimeout(fd, 0.05);
    printf("ready\n");
    fflush(stdout);
    uint64_t bytes = 0;
    std::vector<char> buf(65536);
    const double t0 = Now();
    while (Now() - t0 < seconds) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // The first byte tells the two kinds apart: pings start with P and go back to their sender
        // unchanged, while the blast is filled with x and only counted.
        if (buf[0] == 'P')
            (void)sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        else
            bytes += static_cast<uint64_t>(n);
    }
    printf("result bytes=%llu\n", static_cast<unsigned long long>(bytes));
    return 0;
}

// Five pings, then datagrams of kFragmentPacket bytes at the rate (bits/s of IP packets)
// for a second.
int UdpBlast(double bitsPerSecond) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kUdpPort);
    inet_pton(AF_INET, kAddrB, &to.sin_addr);
    // Connecting a UDP socket sends nothing; it fixes the address for send and lets recv accept
    // datagrams from that address alone.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        printf("error udp connect: %s\n", strerror(errno));
        return 1;
    }
    SetBuffers(fd, 8 << 20);
    // A lost ping costs two seconds and gives no sample. Five lost ones take 10 s, still within
    // the 20 s that TunAlone waits for "pinged".
    SetRecvTimeout(fd, 2.0);
    std::vector<double> pings;
    for (int i = 0; i < 5; ++i) {
        char ping[kPingSize] = {'P'};
        const double t0 = Now();
        (void)send(fd, ping, sizeof(ping), 0);
        char back[kPingSize];
        if (recv(fd, back, sizeof(back), 0) > 0) pings.push_back(Now() - t0);
    }
    // The parent starts counting the blast alone.
    printf("pinged\n");
    fflush(stdout);
    // Leaves the parent time to read "pinged" and reset the relay's counts before the first
    // datagram of the blast.
    SleepSeconds(0.2);
    std::vector<char> datagram(kFragmentPacket, 'x');
    // 28 bytes are the IPv4 header (20) and the UDP header (8), so the rate is in IP packets, as
    // the relay counts them. With packets of 1500 bytes in all, 200 Mbit/s would be about 16667 a
    // second.
    const double rate = bitsPerSecond / 8.0 / double(kFragmentPacket + 28);
    uint64_t sent = 0;
    const double t0 = Now();
    while (Now() - t0 < 1.0) {
        // Sends until the count has caught up with the time elapsed, so a sleep that lasts too
        // long is made good in the next round and the average rate holds. sent counts the calls,
        // whatever send returned.
        while (double(sent) < (Now() - t0) * rate) {
            (void)send(fd, datagram.data(), datagram.size(), 0);
            ++sent;
        }
        SleepSeconds(0.0005);
    }
    printf("result sent=%llu ping=%.6f pings=%zu\n", static_cast<unsigned long long>(sent),
           pings.empty() ? 0.0 : Percentile(pings, 0.5), pings.size());
    return 0;
}

int TcpReceive(double seconds) {
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    (void)setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTcpPort);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0) {
        printf("error tcp listen: %s\n", strerror(errno));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    pollfd p{lfd, POLLIN, 0};
    // Without this limit a sender that never connects would leave the role blocked in accept.
    if (poll(&p, 1, static_cast<int>(seconds * 1e3)) <= 0) {
        printf("error no TCP connection came\n");
        return 1;
    }
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // Lets the loop below check its time even when the sender falls silent; a receive that times
    // out is simply tried again.
    SetRecvTimeout(fd, 0.2);
    uint64_t bytes = 0;
    std::vector<char> buf(1 << 20);
    // Starts when the connection is there, so the seconds reported are those of the transfer and
    // not of the wait before it.
    const double t0 = Now();
    while (Now() - t0 < seconds) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // The sender has shut down its side and all its data has been read. This is the normal
        // end, as the parent gives the receiver ten seconds more than the sender.
        if (n == 0) break;
        if (n > 0) bytes += static_cast<uint64_t>(n);
    }
    printf("result bytes=%llu seconds=%.3f\n", static_cast<unsigned long long>(bytes), Now() - t0);
    close(fd);
    close(lfd);
    return 0;
}

int TcpSend(double seconds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const char cubic[] = "cubic";
    // Set before connecting, so the whole connection runs under CUBIC and the row does not depend
    // on the system's default. The length leaves out the string's terminator.
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cubic, sizeof(cubic) - 1) != 0) {
        printf("error TCP_CONGESTION cubic: %s\n", strerror(errno));
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, kAddrB, &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        printf("error tcp connect: %s\n", strerror(errno));
        return 1;
    }
    // Once the queue and the socket buffer are full, send would block past the end of the window;
    // with this it returns after 200 ms at most and the loop checks the clock. Set after connect,
    // which the same option would limit too.
    timeval tv{0, 200000};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    printf("ready\n");
    fflush(stdout);
    std::vector<char> buf(1 << 16, 'x');
    // Bytes the socket has taken, some of which may still be in its buffer. The rows use the
    // receiver's count for the payload.
    uint64_t bytes = 0;
    const double t0 = Now();
    while (Now() - t0 < seconds) {
        // MSG_NOSIGNAL turns a broken connection into an error return. SIGPIPE would end the
        // process before it could print its result line.
        const ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n > 0)
            bytes += static_cast<uint64_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    // Read while the connection is still open. The kernel gives tcpi_rtt in microseconds, which
    // the line below turns into seconds.
    tcp_info info{};
    socklen_t len = sizeof(info);
    (void)getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    printf("result bytes=%llu rtt=%.6f retrans=%u\n", static_cast<unsigned long long>(bytes), info.tcpi_rtt / 1e6,
           info.tcpi_total_retrans);
    // Sends what is still buffered and then the end of the stream, on which the receiver's recv
    // returns 0 and its result line follows.
    shutdown(fd, SHUT_WR);
    close(fd);
    return 0;
}

// The library's client: messages of size back to back to rudp-peer --discard until seconds
// have passed (the message on its way then is finished, within the send time-out).
int RudpSend(double seconds, size_t size) {
    CRudpSession s;
    s.SessionTimeout(5);
    s.SessionSendTimeOut(60);
    const auto rc = s.Connect(kAddrB, kRudpPort);
    if (rc != CRudpSession::ESUCCESS) {
        printf("error %s\n", ResultText("Connect", rc).c_str());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::vector<char> msg(size, 'x');
    uint64_t done = 0;
    double inTime = 0;  // messages completed within seconds
    const double t0 = Now();
    while (Now() - t0 < seconds) {
        const auto r = s.SendData(msg.data(), static_cast<unsigned>(size));
        if (r != CRudpSession::ESUCCESS) {
            printf("error %s\n", ResultText("SendData", r).c_str());
            return 1;
        }
        ++done;
        // done counts the last message even if it ends after the window; inTime does not. The gap
        // can be large: 16 MiB need at least 1.34 s at 100 Mbit/s.
        if (Now() - t0 <= seconds) inTime = double(done);
    }
    // Taken before Close, while the session still exists. The rows derive the datagrams per
    // fragment from these counts.
    CRudpSession::_stStats st{};
    (void)s.GetStats(&st, sizeof(st));
    printf("result messages=%llu intime=%.0f seconds=%.3f fragments=%llu resent=%llu srtt=%.6f samples=%u\n",
           static_cast<unsigned long long>(done), inTime, Now() - t0, static_cast<unsigned long long>(st.fragmentsSent),
           static_cast<unsigned long long>(st.fragmentsResent), st.srttUs / 1e6, st.rttSamples);
    s.Close();
    return 0;
}

#ifdef RUDP_BENCH_HAVE_ENET
// ENet's server: each packet answered with 8 bytes, as in the other ENet rows.
int EnetReceive(double seconds) {
    if (enet_initialize() != 0) {
        printf("error enet_initialize failed\n");
        return 1;
    }
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = kEnetPort;
    // Room for two peers, one channel, and no bandwidth limit either way (the two zeros), so that
    // ENet's own throttle by bandwidth does not shape the flow.
    ENetHost* server = enet_host_create(&address, 2, 1, 0, 0);
    if (server == nullptr) {
        printf("error enet_host_create failed\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    const double t0 = Now();
    while (Now() - t0 < seconds) {
        ENetEvent ev;
        while (enet_host_service(server, &ev, 5) > 0) {
            if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
            char answer[8] = {};
            // ENet takes over a packet that was queued for sending, so the answer is not destroyed
            // here; the received packet belongs to this code and is. The answer goes out during
            // the next calls of enet_host_service.
            enet_peer_send(ev.peer, 0, enet_packet_create(answer, sizeof(answer), ENET_PACKET_FLAG_RELIABLE));
            enet_packet_destroy(ev.packet);
        }
    }
    enet_host_destroy(server);
    enet_deinitialize();
    printf("result done=1\n");
    return 0;
}

// ENet's client: reliable packets of size, each until its answer, for seconds (the one on
// its way then is left unfinished).
int EnetSend(double seconds, size_t size) {
    if (enet_initialize() != 0) {
        printf("error enet_initialize failed\n");
        return 1;
    }
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetAddress to{};
    enet_address_set_host(&to, kAddrB);
    to.port = kEnetPort;
    ENetPeer* peer = client == nullptr ? nullptr : enet_host_connect(client, &to, 1, 0);
    bool connected = false;
    const double c0 = Now();
    // The handshake moves only inside enet_host_service, so it is called in short steps until the
    // connect event comes or five seconds are over.
    while (peer != nullptr && !connected && Now() - c0 < 5.0) {
        ENetEvent ev;
        if (enet_host_service(client, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
    }
    if (!connected) {
        printf("error ENet did not connect\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::vector<char> msg(size, 'x');
    uint64_t done = 0;
    double inTime = 0;
    const double t0 = Now();
    while (Now() - t0 < seconds) {
        enet_peer_send(peer, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
        bool answered = false;
        // enet_host_service does all the work here: it sends the fragments, resends lost ones and
        // reads the acknowledgements. The loop must keep calling it until the answer is in.
        while (!answered && Now() - t0 < seconds) {
            ENetEvent ev;
            const int got = enet_host_service(client, &ev, 5);
            if (got < 0) break;
            if (got > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                answered = true;
                enet_packet_destroy(ev.packet);
            }
            // An error or a disconnect leaves answered false, so the check below ends the outer
            // loop as well, just as the end of the window does.
            if (got > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) break;
        }
        if (!answered) break;  // the window is over (the packet on its way is not counted)
        ++done;
        // Counted only once the answer has been seen, so intime and messages are the same number
        // here, unlike in RudpSend, where the last message may finish late.
        inTime = double(done);
    }
    printf("result messages=%llu intime=%.0f seconds=%.3f\n", static_cast<unsigned long long>(done), inTime,
           Now() - t0);
    enet_peer_disconnect_now(peer, 0);
    enet_host_flush(client);
    enet_host_destroy(client);
    enet_deinitialize();
    return 0;
}
#endif

}  // namespace

int RunTunRole(int argc, char** argv) {
    // Standard output is a pipe here and would be fully buffered by default. Line buffering gets
    // each line to the parent's WaitFor as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string role = argc > 2 ? argv[2] : "";
    // The one number of a role: seconds for all of them but udp-blast, where it is the rate in
    // bits per second. The size in argv[4] is used by the two message senders only; arguments left
    // out count as 0.
    const double a = argc > 3 ? atof(argv[3]) : 0;
    const size_t size = argc > 4 ? static_cast<size_t>(atoll(argv[4])) : 0;
    if (role == "udp-sink") return UdpSink(a);
    if (role == "udp-blast") return UdpBlast(a);
    if (role == "tcp-recv") return TcpReceive(a);
    if (role == "tcp-send") return TcpSend(a);
    if (role == "rudp-send") return RudpSend(a, size);
#ifdef RUDP_BENCH_HAVE_ENET
    if (role == "enet-recv") return EnetReceive(a);
    if (role == "enet-send") return EnetSend(a, size);
#endif
    printf("error unknown role %s\n", role.c_str());
    return 2;
}

// ---------------------------------------------------------------------------------------
// The rows

namespace {

// Text that atof in RunTunRole reads back: 2 x 100e6 is passed as "200000000.000".
std::string Arg(double v) { return Fmt("%.3f", v); }

// The emulator alone: pings and UDP at twice the rate for a second.
void TunAlone(const Namespace& a, const Namespace& b, TunRelay& relay, const LinkLimits& link, const std::string& text,
              std::vector<Row>& rows) {
    Row r = TunRow("UDP at 2x the rate, the TUN emulator alone", kFragmentPacket, text);
    Progress(r.name + ", " + text);
    std::string error;
    Role sink, blast;
    // Two sources of an error text: Start fills error when the child could not be made, and the
    // role's own message comes through Error(). The same pair is told apart wherever a role is
    // started and awaited.
    if (!sink.Start(b, {Self(), "--tun-role", "udp-sink", "20"}, &error) || sink.WaitFor("ready", 5).empty()) {
        r.error = "UDP sink: " + (error.empty() ? sink.Error() : error);
        rows.push_back(r);
        return;
    }
    if (!blast.Start(a, {Self(), "--tun-role", "udp-blast", Arg(2 * link.bitsPerSecond)}, &error)) {
        r.error = error;
        rows.push_back(r);
        return;
    }
    // Takes the pings out of the counts, so that slot 1 holds the blast alone.
    if (!blast.WaitFor("pinged", 20).empty()) relay.Reset();
    const std::string sent = blast.WaitFor("result", 20);
    // With a 25 ms delay and a 50 ms queue this is 0.175 s, so the last datagrams have left the
    // delay line before the counts are read.
    SleepSeconds((link.delayMs + link.queueMs) / 1e3 + 0.1);  // the queue drains
    DirectionCounts forward, back;
    relay.Read(&forward, &back);
    if (sent.empty()) {
        r.error = "UDP blast: " + blast.Error();
        rows.push_back(r);
        return;
    }
    r.samples.push_back(Field(sent, "ping"));
    // The blast's second at twice the rate: what left the bottleneck, from its first
    // packet to its last, is the link's rate; the rest the queue dropped.
    const double span = forward.last[1] - forward.first[1];
    const double rate = span > 0 ? double(forward.bytes[1]) * 8.0 / span : 0.0;
    AddNote(r, Fmt("%.0f datagrams sent at twice the rate for 1 s; %.0f left the bottleneck at %.1f Mbit/s of IP "
                   "packets (%.1f %% of the rate set), %.0f dropped at the queue",
                   Field(sent, "sent"), double(forward.packets[1]), rate / 1e6, 100.0 * rate / link.bitsPerSecond,
                   double(forward.dropped[1])));
    AddNote(r, Fmt("ping %.1f ms on the idle path (twice the delay: %.1f ms)", 1e3 * Field(sent, "ping"),
                   2 * link.delayMs));
    rows.push_back(r);
}

// The TCP flow alone for seconds.
void TcpAlone(const Namespace& a, const Namespace& b, TunRelay& relay, const LinkLimits& link, const std::string& text,
              double seconds, std::vector<Row>& rows) {
    Row r = TunRow("TCP (CUBIC) alone", 0, text);
    Progress(r.name + ", " + text);
    std::string error;
    Role recv, send;
    // The receiver's time covers both the wait for a connection and the transfer, hence the ten
    // seconds more than the sender gets.
    if (!recv.Start(b, {Self(), "--tun-role", "tcp-recv", Arg(seconds + 10)}, &error) ||
        recv.WaitFor("ready", 5).empty()) {
        r.error = "TCP receiver: " + (error.empty() ? recv.Error() : error);
        rows.push_back(r);
        return;
    }
    // Reset before the sender starts, so the counts include the handshake.
    relay.Reset();
    const double t0 = Now();
    if (!send.Start(a, {Self(), "--tun-role", "tcp-send", Arg(seconds)}, &error)) {
        r.error = error;
        rows.push_back(r);
        return;
    }
    const std::string sent = send.WaitFor("result", seconds + 10);
    DirectionCounts forward, back;
    relay.Read(&forward, &back);
    // Includes the sender's start and its connection set-up, so the share at the bottleneck is
    // spread over slightly more than seconds. The payload share below uses the receiver's own time
    // instead.
    const double elapsed = Now() - t0;
    // Comes later than the sender's line, as the receiver first has to read what is still queued
    // on the path.
    const std::string got = recv.WaitFor("result", 5);
    if (sent.empty() || got.empty()) {
        r.error = "TCP: " + send.Error() + recv.Error();
        rows.push_back(r);
        return;
    }
    r.samples.push_back(Field(got, "seconds"));
    // The row's size is what was really transferred, as a flow bound by time has none set
    // beforehand.
    r.size = static_cast<size_t>(Field(got, "bytes"));
    AddNote(r, Fmt("%.0f %% of the link as payload received (%.1f MB in %.1f s)",
                   100.0 * Field(got, "bytes") * 8.0 / Field(got, "seconds") / link.bitsPerSecond,
                   Field(got, "bytes") / 1e6, Field(got, "seconds")));
    AddNote(r, AtBottleneck(forward, 0, elapsed, link));
    AddNote(r, Fmt("TCP_INFO: srtt %.1f ms (twice the delay: %.1f ms, the rest is its queue), %.0f segments resent",
                   1e3 * Field(sent, "rtt"), 2 * link.delayMs, Field(sent, "retrans")));
    rows.push_back(r);
}

// One datagram flow (the library or ENet) and one TCP flow through the bottleneck at once
// for seconds: each flow's share.
void AgainstTcp(const Settings& cfg, const Namespace& a, const Namespace& b, TunRelay& relay, const LinkLimits& link,
                const std::string& text, bool enet, size_t size, double seconds, std::vector<Row>& rows) {
    const std::string who = enet ? "ENet reliable + answer" : "rudp";
    Row mine = TunRow(who + " " + SizeText(size) + " messages against one TCP flow", size, text);
    Row tcp = TunRow("TCP (CUBIC) beside " + (enet ? std::string("ENet") : std::string("rudp")), 0, text);
    Progress(mine.name + ", " + text);
    std::string error;
    // Destroyed in reverse order on each return, so the senders stop before the receivers they
    // talk to.
    Role server, tcpRecv, sender, tcpSend;
    bool up;
    if (enet)
        up = server.Start(b, {Self(), "--tun-role", "enet-recv", Arg(seconds + 70)}, &error) &&
             !server.WaitFor("ready", 5).empty();
    else
        up = server.Start(
                 b, {cfg.peerPath, "--bind", "0.0.0.0", "--port", std::to_string(kRudpPort), "--quiet", "--discard"},
                 &error) &&
             !server.WaitFor("rudp-peer listening on", 5).empty();
    if (!up) {
        // The two rows describe one run, so a failure to set it up is put in both and both are
        // always reported.
        mine.error = tcp.error = "server: " + (error.empty() ? server.Error() : error);
        rows.push_back(mine);
        rows.push_back(tcp);
        return;
    }
    if (!tcpRecv.Start(b, {Self(), "--tun-role", "tcp-recv", Arg(seconds + 10)}, &error) ||
        tcpRecv.WaitFor("ready", 5).empty()) {
        mine.error = tcp.error = "TCP receiver: " + (error.empty() ? tcpRecv.Error() : error);
        rows.push_back(mine);
        rows.push_back(tcp);
        return;
    }
    // Both senders connect, then start at once: each prints ready just before its loop.
    const std::string sizeArg = std::to_string(size);
    if (!sender.Start(a, {Self(), "--tun-role", enet ? "enet-send" : "rudp-send", Arg(seconds), sizeArg}, &error) ||
        !tcpSend.Start(a, {Self(), "--tun-role", "tcp-send", Arg(seconds)}, &error)) {
        mine.error = tcp.error = error;
        rows.push_back(mine);
        rows.push_back(tcp);
        return;
    }
    // Each sender begins its loop right after printing "ready", without waiting for the other. The
    // reset that follows leaves the handshakes and the traffic up to that point out of the counts.
    const bool started = !sender.WaitFor("ready", 10).empty() && !tcpSend.WaitFor("ready", 10).empty();
    relay.Reset();
    const double t0 = Now();
    // The window: the senders' seconds; both flows' counts are read at its end.
    SleepSeconds(started ? seconds : 0);
    DirectionCounts forward, back;
    // Read before the results are awaited: the library may still be finishing its last message
    // after the window, with the TCP flow no longer beside it, and that must not enter the shares.
    relay.Read(&forward, &back);
    // Measured rather than taken from seconds, so a sleep that overran does not raise the shares.
    const double window = Now() - t0;
    // The long wait is for a message begun just before the window closed, which RudpSend finishes
    // before it prints its line.
    const std::string mineLine = started ? sender.WaitFor("result", 70) : "";
    const std::string tcpLine = started ? tcpSend.WaitFor("result", 10) : "";
    const std::string gotLine = started ? tcpRecv.WaitFor("result", 10) : "";
    if (mineLine.empty()) mine.error = who + ": " + (sender.Error().empty() ? "no result" : sender.Error());
    if (tcpLine.empty() || gotLine.empty())
        tcp.error = "TCP: " + (tcpSend.Error() + tcpRecv.Error()).substr(0, 200) + (started ? "" : " (did not start)");
    const int slot = 1;  // both datagram flows are UDP
    if (mine.error.empty()) {
        // Seconds per message over the sender's whole run, the late last message included in both
        // numbers. With no message completed there is no sample, which also avoids a division by
        // zero.
        if (Field(mineLine, "messages") > 0)
            mine.samples.push_back(Field(mineLine, "seconds") / Field(mineLine, "messages"));
        AddNote(mine, AtBottleneck(forward, slot, window, link));
        // Only whole messages count here, so the payload share moves in steps: one message of 16
        // MiB in 20 s is 6.7 % of a 100 Mbit/s link. The share at the bottleneck above has no such
        // steps.
        AddNote(mine,
                Fmt("%.0f messages completed within %.0f s (%.0f %% of the link as payload)", Field(mineLine, "intime"),
                    seconds, 100.0 * Field(mineLine, "intime") * double(size) * 8.0 / seconds / link.bitsPerSecond));
        // ENet's result line has no such fields, and Field would return -1 for each. For the
        // library, 1000 fragments with 50 resent give 1.050, and 1.000 means that nothing was
        // resent.
        if (!enet)
            AddNote(mine, Fmt("%.3f datagrams per fragment, srtt %.1f ms from %.0f samples",
                              (Field(mineLine, "fragments") + Field(mineLine, "resent")) /
                                  std::max(1.0, Field(mineLine, "fragments")),
                              1e3 * Field(mineLine, "srtt"), Field(mineLine, "samples")));
    }
    if (tcp.error.empty()) {
        tcp.samples.push_back(Field(gotLine, "seconds"));
        tcp.size = static_cast<size_t>(Field(gotLine, "bytes"));
        AddNote(tcp, AtBottleneck(forward, 0, window, link));
        AddNote(tcp, Fmt("%.0f %% of the link as payload received; TCP_INFO srtt %.1f ms, %.0f segments resent",
                         100.0 * Field(gotLine, "bytes") * 8.0 / Field(gotLine, "seconds") / link.bitsPerSecond,
                         1e3 * Field(tcpLine, "rtt"), Field(tcpLine, "retrans")));
    }
    // Both slots of the forward direction, headers and resends included. It comes from the relay
    // alone, so it is noted even when a flow has failed.
    AddNote(tcp, Fmt("together %.0f %% of the link", Share(forward.bytes[0] + forward.bytes[1], window, link)));
    rows.push_back(mine);
    rows.push_back(tcp);
}

}  // namespace

void RunTunPathRows(const Settings& cfg, std::vector<Row>& rows) {
    // The text below repeats these numbers by hand (the round trip is twice the 25 ms), so the two
    // have to be changed together. The queue holds 625000 bytes, as much as the link carries in
    // one round trip.
    const LinkLimits link{100e6, 25, 50};
    const std::string text = "TUN, 100 Mbit/s, 50 ms round trip, 50 ms queue";
    const double seconds = cfg.quick ? 8.0 : 20.0;
    // Declared before the relay, so that on any exit the relay's destructor joins its thread
    // before these close the descriptors it uses.
    Namespace a, b;
    std::string error;
    // The second call mirrors the addresses of the first. It is not tried when the first fails, so
    // error holds the text of the one that did.
    if (!a.Make(kAddrA, kAddrB, &error) || !b.Make(kAddrB, kAddrA, &error)) {
        Row r = TunRow("TCP beside the library through TUN devices", 0, text);
        r.skipped = true;
        r.note = "no network namespaces with TUN devices here (" + error +
                 "): needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and /dev/net/tun";
        rows.push_back(r);
        return;
    }
    TunRelay relay(a.tun, b.tun, link);
    relay.Start();
    TunAlone(a, b, relay, link, text, rows);
    TcpAlone(a, b, relay, link, text, cfg.quick ? 5.0 : 10.0, rows);
    AgainstTcp(cfg, a, b, relay, link, text, false, 16u << 20, seconds, rows);
#ifdef RUDP_BENCH_HAVE_ENET
    if (!cfg.skipEnet) AgainstTcp(cfg, a, b, relay, link, text, true, 16u << 20, seconds, rows);
#endif
    // The thread has to be joined before End closes the two TUN descriptors, as a closed number
    // could be given to another file while the relay still reads and writes it.
    relay.Stop();
    a.End();
    b.End();
}

}  // namespace rudp_bench
