// rudp-send: sends messages to a peer and checks what comes back. `rudp-send --help`
// and its manual page (man/rudp-send.1) list the options and the exit codes; the
// statistics of the session follow at the end.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "extensions_option.h"
#include "rudp.h"

using rudp_example::EchoCollector;
using rudp_example::ErrorString;

namespace {

using Clock = std::chrono::steady_clock;

// Exit codes, as --help and the manual page list them.
constexpr int kExitOk = 0;
constexpr int kExitTransfer = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnect = 3;
constexpr int kExitInput = 4;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as a shell reports a Ctrl-C

// Used when --size is not given. ParseArgs picks one of the two once it knows the mode.
constexpr size_t kFileSizeDefault = 65536;
constexpr size_t kCountSizeDefault = 1024;
constexpr unsigned kTimeoutDefault = 30;

// Ctrl-C: set by the signal thread, read by everything that waits.
std::atomic<bool> g_interrupted{false};

struct Options {
    const char* host = nullptr;
    std::string address;  // host resolved to an address literal, IPv4 or IPv6
    int family = AF_UNSPEC;  // -4, -6: only that family's addresses of host
    unsigned port = 0;
    enum { kLines, kFile, kCount } mode = kLines;
    const char* file = nullptr;
    unsigned long count = 0;
    size_t size = 0;
    bool echo = true;
    unsigned timeout = kTimeoutDefault;
    bool stats = false;
    bool verbose = false;
    bool quiet = false;
    unsigned int extensions = 0;  // SessionExtensions: none, as the library's default
    // The session's four time-outs; 0 for the first leaves it at --timeout, and a
    // negative value for the others leaves the library's default.
    unsigned sessionTimeout = 0;
    unsigned sendTimeout = 1;
    long subPackTimeout = -1;
    long subPackSendTimeout = -1;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: rudp-send [options] HOST PORT\n"
            "Sends messages to a peer over a rudp session and checks that each comes back\n"
            "intact (rudp-peer --echo). HOST is a name, a dotted IPv4 address or an IPv6\n"
            "address (also in brackets, [::1]); a name goes to its first address. Without\n"
            "--file or --count every line of standard input, with its newline, is one\n"
            "message (an empty line too) and each echo is written to standard output.\n"
            "Options take their value as --opt VALUE or --opt=VALUE.\n"
            "\n"
            "  -4, -6         resolve HOST to its IPv4 or its IPv6 address only\n"
            "  --file F       send the file F in messages of --size bytes\n"
            "  --count N      send N messages of --size bytes of a test pattern (not with\n"
            "                 --file)\n"
            "  --size BYTES   message size, at least 1, for --file (default %zu) and\n"
            "                 --count (default %zu)\n"
            "  --no-echo      the peer discards (rudp-peer --discard): expect no replies\n"
            "  --timeout S    seconds to wait for the connect, for a send without any\n"
            "                 progress and for the last echoes (default %u)\n"
            "  --session-timeout S         SessionTimeout: connect and close exchanges, in\n"
            "                              seconds (default: the --timeout value)\n"
            "  --send-timeout S            SessionSendTimeOut: how often a waiting send\n"
            "                              reports, in seconds (default 1)\n"
            "  --sub-pack-timeout MS       SessionSubPackTimeout: acknowledgement pacing, in\n"
            "                              milliseconds (default: the library's, 500)\n"
            "  --sub-pack-send-timeout MS  SessionSubPackSendTimeout: resend interval, in\n"
            "                              milliseconds (default: the library's, 500)\n"
            "  --extensions LIST           SessionExtensions: what to ask a peer that is\n"
            "                              this library too for: all, none (default), a\n"
            "                              list of window,packing,timers, or their sum\n"
            "                              (window 1, packing 2, timers 4)\n"
            "  --stats        a line of session statistics each second (stderr)\n"
            "  -v, --verbose  a line for every echo that comes back, and the extensions\n"
            "                 agreed at connect (stderr)\n"
            "  -q, --quiet    nothing but errors: no progress line, summary or statistics\n"
            "                 (not with --verbose)\n"
            "  -V, --version  print the version and exit\n"
            "  -h, --help     print this help and exit\n"
            "\n"
            "To copy a file: rudp-peer --output COPY on the other end, and here\n"
            "rudp-send --no-echo --file FILE HOST PORT.\n"
            "\n"
            "Progress, the summary (with the throughput from the accept to the last\n"
            "acknowledgement) and the statistics go to stderr: on a terminal the\n"
            "progress line is redrawn at most 10 times a second, elsewhere it is a plain line\n"
            "each second. Ctrl-C stops sending, closes the session with the close exchange and\n"
            "prints the summary; a second Ctrl-C quits at once.\n"
            "\n"
            "Exit codes:\n"
            "  0    every message sent and every echo back intact\n"
            "  1    a message failed, an echo was missing or different, or the peer closed\n"
            "       the session before the end (also while standard input stays open)\n"
            "  2    a wrong option or value, or options that exclude each other\n"
            "  3    no connection: HOST unknown, nothing listens on the port, or no answer\n"
            "       within --timeout\n"
            "  4    the --file could not be read\n"
            "  130  interrupted by Ctrl-C\n",
            kFileSizeDefault, kCountSizeDefault, kTimeoutDefault);
}

// Serialises what the threads write to stderr.
std::mutex g_errLock;

// Standard error is a terminal: lines are redrawn in place with escape codes. Elsewhere
// (a pipe, a file) every line is a plain one.
bool g_errTerminal = false;

// The progress line on stderr once the transfer has run for more than a second: redrawn
// in place at most 10 times a second on a terminal, else a plain line each second.
class Progress {
public:
    explicit Progress(bool enabled) : m_enabled(enabled), m_start(Clock::now()), m_last(m_start) {}
    void Show(double sentBytes, double totalBytes, unsigned long messages, unsigned long echoes) {
        if (!m_enabled) return;
        const auto now = Clock::now();
        std::lock_guard<std::mutex> g(g_errLock);
        const double secs = std::chrono::duration<double>(now - m_start).count();
        if (secs < 1.0) return;
        const auto spacing = g_errTerminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        if (m_drawn && now - m_last < spacing) return;
        m_drawn = true;
        m_last = now;
        const double rate = sentBytes / secs;
        char text[256];
        if (totalBytes > 0) {
            char bar[21];
            int filled = static_cast<int>(20.0 * sentBytes / totalBytes);
            if (filled > 20) filled = 20;
            for (int i = 0; i < 20; ++i) bar[i] = i < filled ? '#' : '.';
            bar[20] = '\0';
            char left[32] = "?";
            if (rate > 0) snprintf(left, sizeof(left), "%.0f s", (totalBytes - sentBytes) / rate);
            snprintf(text, sizeof(text), "[%s] %.1f/%.1f MB, %lu messages, %lu echoes, %.2f MB/s, %s left", bar,
                     sentBytes / 1e6, totalBytes / 1e6, messages, echoes, rate / 1e6, left);
        } else {
            snprintf(text, sizeof(text), "%.1f MB, %lu messages, %lu echoes, %.2f MB/s", sentBytes / 1e6, messages,
                     echoes, rate / 1e6);
        }
        if (g_errTerminal) {
            fprintf(stderr, "\r%s \033[K", text);
            m_shown = true;
        } else {
            fprintf(stderr, "rudp-send: %s\n", text);
        }
    }
    // Takes the line off the terminal before other output.
    void Clear() {
        std::lock_guard<std::mutex> g(g_errLock);
        ClearLocked();
    }
    // The same with g_errLock held.
    void ClearLocked() {
        if (m_shown) fprintf(stderr, "\r\033[K");
        m_shown = false;
    }

private:
    const bool m_enabled;
    const Clock::time_point m_start;
    // Guarded by g_errLock: Show runs on the main thread and in the session's procedures.
    Clock::time_point m_last;
    bool m_drawn = false;
    bool m_shown = false;
};

// With --stats: a line of statistics each second from a thread of its own.
class StatsTicker {
public:
    StatsTicker(const CRudpSession& session, Progress& progress, bool enabled)
        : m_session(session), m_progress(progress) {
        if (enabled) m_thread = std::thread([this] { Loop(); });
    }
    ~StatsTicker() { Stop(); }
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> g(m_lock);
        while (!m_wake.wait_for(g, std::chrono::seconds(1), [this] { return m_stop; })) {
            CRudpSession::_stStats s;
            if (m_session.GetStats(&s, sizeof(s)) != CRudpSession::ESUCCESS) continue;
            std::lock_guard<std::mutex> e(g_errLock);
            m_progress.ClearLocked();
            fprintf(stderr, "rudp-send: %s\n", rudp_example::StatsLine(s).c_str());
        }
    }
    const CRudpSession& m_session;
    Progress& m_progress;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

struct Run {
    Options opt;
    CRudpSession session;
    EchoCollector echoes{session};
    rudp_example::SendWatch watch;
    rudp_example::ClosedFlag closed;
    Progress progress{true};
    double totalBytes = 0;  // 0 when unknown (standard input, a pipe)
    // Counts only messages whose SendData succeeded. The part already acknowledged of the message
    // under way is added just for display, in OnProgress.
    double sentBytes = 0;
    // Set before each SendData so that OnProgress can turn a share of fragments into bytes.
    size_t currentSize = 0;
    unsigned long sent = 0;
    unsigned long replies = 0;
    unsigned long bad = 0;
    // Decides between exit codes 0 and 1 at the end; once set it stays set.
    bool failed = false;
    bool peerClosed = false;  // the session ended before we closed it

    // The echoes come through the session's receive queue, turned on only when wanted.
    explicit Run(const Options& o) : opt(o), echoes(session, o.echo ? 64ul << 20 : 0), progress(!o.quiet) {}

    // SendWatch calls this on each send time-out report. It scales the message size by the
    // acknowledged share: 25 of 50 with a message of 65536 bytes adds 32768. A total of 0 counts
    // as no progress instead of dividing by it.
    static void OnProgress(unsigned acked, unsigned total, void* user) {
        auto* self = static_cast<Run*>(user);
        double part = total == 0 ? 0.0 : static_cast<double>(acked) / total * static_cast<double>(self->currentSize);
        self->progress.Show(self->sentBytes + part, self->totalBytes, self->sent, self->replies);
    }

    void Report(const EchoCollector::Reply& r) {
        ++replies;
        if (!r.intact) {
            ++bad;
            failed = true;
        }
        if (r.unexpected) {
            progress.Clear();
            fprintf(stderr, "rudp-send: a reply of %zu bytes that matches no message sent\n", r.bytes.size());
        } else if (opt.mode == Options::kLines && r.intact) {
            progress.Clear();
            fwrite(r.bytes.data(), 1, r.bytes.size(), stdout);  // the line with its newline
            fflush(stdout);
        } else if (!r.intact) {
            progress.Clear();
            fprintf(stderr, "rudp-send: echo %lu differs from the message sent\n", replies);
        } else if (opt.verbose) {
            progress.Clear();
            printf("echo %lu: %zu bytes, intact\n", replies, r.bytes.size());
        }
    }

    // Takes what has arrived without waiting, so replies are reported during the transfer and do
    // not pile up until its end.
    void DrainReplies() {
        EchoCollector::Reply r;
        while (echoes.Poll(&r)) Report(r);
    }

    // The peer has closed the session: said once, and nothing more is sent.
    bool PeerClosed() {
        // EVENT_CLOSED comes whoever ends the session, so this tells the peer's close from ours
        // only while session.Close() has not been called. The peerClosed flag limits the message
        // to one.
        if (!peerClosed && closed.Closed()) {
            peerClosed = true;
            progress.Clear();
            fprintf(stderr, "rudp-send: the peer closed the session after %lu message(s)\n", sent);
        }
        return peerClosed;
    }

    // Sends one message; false when the session can take no more.
    bool Send(std::vector<char>& message) {
        if (PeerClosed()) {
            failed = true;
            return false;
        }
        if (opt.echo) echoes.Expect(message.data(), message.size());
        currentSize = message.size();
        CRudpSession::_enErrorCode rc = session.SendData(message.data(), static_cast<unsigned>(message.size()));
        if (rc != CRudpSession::ESUCCESS) {
            if (opt.echo) echoes.Unexpect(message.size());
            failed = true;
            if (PeerClosed() || g_interrupted.load()) return false;
            progress.Clear();
            fprintf(stderr, "rudp-send: message %lu (%zu bytes) failed: %s\n", sent + 1, message.size(),
                    ErrorString(rc).c_str());
            return false;
        }
        ++sent;
        sentBytes += static_cast<double>(message.size());
        DrainReplies();
        progress.Show(sentBytes, totalBytes, sent, replies);
        return true;
    }
};

// A different pattern for each message number, so an echo of the wrong message is noticed: byte 0
// is 0, 131 and 6 for k = 0, 1 and 2, and repeats only after 256 messages. j >> 8 keeps the
// 256-byte cycle of j * 7 from repeating exactly.
void FillPattern(std::vector<char>& m, unsigned long k) {
    for (size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>((k * 131u + j * 7u + (j >> 8)) & 0xFF);
}

// Reads a whole number from text into *out; on a mistake says which and returns false.
bool Number(const char* option, const char* text, unsigned long long min, unsigned long long max,
            unsigned long long* out) {
    char* end = nullptr;
    errno = 0;
    const bool negative = text[0] == '-';
    unsigned long long v = negative ? 0 : strtoull(text, &end, 10);
    if (negative || end == text || *end != '\0' || errno != 0 || v < min || v > max) {
        fprintf(stderr, "rudp-send: --%s needs a whole number from %llu to %llu, not '%s'\n", option, min, max, text);
        return false;
    }
    *out = v;
    return true;
}

// Parses the command line; on a mistake says which and returns false.
bool ParseArgs(int argc, char** argv, Options* o) {
    enum {
        kOptFile = 256, kOptCount, kOptSize, kOptNoEcho, kOptTimeout, kOptSessionTimeout, kOptSendTimeout,
        kOptSubPackTimeout, kOptSubPackSendTimeout, kOptStats, kOptExtensions,
    };
    static const option kLong[] = {
        {"file", required_argument, nullptr, kOptFile},
        {"count", required_argument, nullptr, kOptCount},
        {"size", required_argument, nullptr, kOptSize},
        {"no-echo", no_argument, nullptr, kOptNoEcho},
        {"timeout", required_argument, nullptr, kOptTimeout},
        {"session-timeout", required_argument, nullptr, kOptSessionTimeout},
        {"send-timeout", required_argument, nullptr, kOptSendTimeout},
        {"sub-pack-timeout", required_argument, nullptr, kOptSubPackTimeout},
        {"sub-pack-send-timeout", required_argument, nullptr, kOptSubPackSendTimeout},
        {"stats", no_argument, nullptr, kOptStats},
        {"extensions", required_argument, nullptr, kOptExtensions},
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below name the option
    int c = 0;
    int at = 0;
    // Options that exclude each other are refused, whichever comes last.
    bool sawFile = false;
    bool sawCount = false;
    while ((c = getopt_long(argc, argv, "+vqVh46", kLong, &at)) != -1) {
        unsigned long long v = 0;
        const char* name = c >= kOptFile ? kLong[at].name : "";
        switch (c) {
        case kOptFile:
            sawFile = true;
            o->file = optarg;
            o->mode = Options::kFile;
            break;
        case kOptCount:
            if (!Number(name, optarg, 0, ~0ul, &v)) return false;
            sawCount = true;
            o->mode = Options::kCount;
            o->count = static_cast<unsigned long>(v);
            break;
        case kOptSize:
            if (optarg[0] == '-' || strcmp(optarg, "0") == 0) {
                fprintf(stderr, "rudp-send: --size must be at least 1 byte, not '%s'\n", optarg);
                return false;
            }
            if (!Number(name, optarg, 1, 0xFFFFFFFFull, &v)) return false;
            o->size = static_cast<size_t>(v);
            break;
        case kOptTimeout:
            if (!Number(name, optarg, 1, 86400, &v)) return false;
            o->timeout = static_cast<unsigned>(v);
            break;
        case kOptSessionTimeout:
            if (!Number(name, optarg, 1, 86400, &v)) return false;
            o->sessionTimeout = static_cast<unsigned>(v);
            break;
        case kOptSendTimeout:
            if (!Number(name, optarg, 1, 86400, &v)) return false;
            o->sendTimeout = static_cast<unsigned>(v);
            break;
        case kOptSubPackTimeout:
            if (!Number(name, optarg, 0, 3600000, &v)) return false;
            o->subPackTimeout = static_cast<long>(v);
            break;
        case kOptSubPackSendTimeout:
            if (!Number(name, optarg, 0, 3600000, &v)) return false;
            o->subPackSendTimeout = static_cast<long>(v);
            break;
        case kOptExtensions:
            if (!rudp_example::ParseExtensions(optarg, &o->extensions)) {
                fprintf(stderr,
                        "rudp-send: --extensions needs all, none, a list of window,packing,timers or a number "
                        "from 0 to 7, not '%s'\n",
                        optarg);
                return false;
            }
            break;
        case kOptNoEcho: o->echo = false; break;
        case kOptStats: o->stats = true; break;
        case 'v': o->verbose = true; break;
        case 'q': o->quiet = true; break;
        case '4': o->family = AF_INET; break;
        case '6': o->family = AF_INET6; break;
        case 'h':
            Usage(stdout);
            exit(kExitOk);
        case 'V':
            printf("rudp-send %s\n", RUDP_VERSION_STRING);
            exit(kExitOk);
        default:  // '?': unknown, ambiguous, or a value missing or not wanted
            if (optopt != 0 && optopt < 256 && strchr("vqVh46", optopt) == nullptr) {
                fprintf(stderr, "rudp-send: unknown option -%c\n", optopt);
            } else if (optopt >= kOptFile) {
                const bool wantsValue = kLong[optopt - kOptFile].has_arg == required_argument;
                fprintf(stderr, "rudp-send: %s %s\n", argv[optind - 1], wantsValue ? "needs a value" : "takes no value");
            } else {
                fprintf(stderr, "rudp-send: unknown option, or a value where none belongs: %s\n", argv[optind - 1]);
            }
            return false;
        }
    }
    if (sawFile && sawCount) {
        fprintf(stderr, "rudp-send: --file and --count exclude each other (the file's bytes or a test pattern)\n");
        return false;
    }
    if (o->verbose && o->quiet) {
        fprintf(stderr, "rudp-send: --verbose and --quiet exclude each other\n");
        return false;
    }
    const int positional = argc - optind;
    if (positional != 2) {
        fprintf(stderr, "rudp-send: expected HOST and PORT, got %d argument(s)\n", positional);
        return false;
    }
    o->host = argv[optind];
    const char* portText = argv[optind + 1];
    char* end = nullptr;
    unsigned long port = strtoul(portText, &end, 10);
    if (end == portText || *end != '\0' || portText[0] == '-' || port == 0 || port > 65535) {
        fprintf(stderr, "rudp-send: PORT must be a number from 1 to 65535, not '%s'\n", portText);
        return false;
    }
    o->port = static_cast<unsigned>(port);
    if (o->size == 0) o->size = o->mode == Options::kFile ? kFileSizeDefault : kCountSizeDefault;
    return true;
}

// The address of host as a literal for Connect, of family (AF_UNSPEC: the first the
// resolver gives, either family); false with the resolver's reason. An IPv6 address may
// come in brackets.
bool Resolve(const char* host, int family, std::string* address, std::string* error) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        return false;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (found->ai_family == AF_INET6) {
        const sockaddr_in6* in = reinterpret_cast<sockaddr_in6*>(found->ai_addr);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
        // A link-local address needs its zone, which the literal carries after '%'.
        if (in->sin6_scope_id != 0) snprintf(text + strlen(text), sizeof(text) - strlen(text), "%%%u", in->sin6_scope_id);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
    }
    freeaddrinfo(found);
    *address = text;
    return true;
}

// Connect on a thread of its own, so that the wait ends to the second with --timeout
// or on Ctrl-C: the session's Close from here makes the running Connect return. A port
// where nothing listens ends the Connect itself (ECONNECTREFUSED, where the network
// passes the kernel's port unreachable on: always on loopback).
CRudpSession::_enErrorCode ConnectWithin(CRudpSession& session, const Options& opt) {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    CRudpSession::_enErrorCode rc = CRudpSession::ETIMEOUT;
    std::thread connector([&] {
        const CRudpSession::_enErrorCode r = session.Connect(opt.address.c_str(), static_cast<unsigned short>(opt.port));
        std::lock_guard<std::mutex> g(lock);
        rc = r;
        done = true;
        changed.notify_all();
    });
    const auto deadline = Clock::now() + std::chrono::seconds(opt.timeout);
    bool gaveUp = false;
    {
        std::unique_lock<std::mutex> g(lock);
        while (!done) {
            if (changed.wait_for(g, std::chrono::milliseconds(50), [&] { return done; })) break;
            if (g_interrupted.load() || Clock::now() >= deadline) {
                gaveUp = true;
                break;
            }
        }
    }
    if (gaveUp) session.Close();
    connector.join();
    if (gaveUp && rc == CRudpSession::ESUCCESS) {
        // Connected just as the wait ended: Close has ended that session again.
        rc = CRudpSession::ETIMEOUT;
    }
    return gaveUp ? CRudpSession::ETIMEOUT : rc;
}

// Lines of standard input, each with its newline (the last may have none), read so
// that Ctrl-C ends the wait for one, and so that echoes are shown while it waits.
class LineReader {
public:
    // 1: a line in *line; 0: the end of the input; -1: interrupted or a read error;
    // -2: idle asked to stop. While it waits for input, idle runs every 20 ms and
    // returns false to end the wait.
    int Next(std::string* line, const std::function<bool()>& idle) {
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line->assign(m_buffer, 0, nl + 1);
                m_buffer.erase(0, nl + 1);
                return 1;
            }
            if (m_eof) {
                if (m_buffer.empty()) return 0;
                line->swap(m_buffer);
                m_buffer.clear();
                return 1;
            }
            if (g_interrupted.load()) return -1;
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                if (!idle()) return -2;
                continue;
            }
            char buf[65536];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
            if (n > 0) {
                m_buffer.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                m_eof = true;
            } else if (errno != EINTR && errno != EAGAIN) {
                fprintf(stderr, "rudp-send: cannot read standard input: %s\n", strerror(errno));
                return -1;
            }
        }
    }

private:
    std::string m_buffer;
    bool m_eof = false;
};

// Takes SIGINT on a thread of its own (it is blocked everywhere else): the first asks
// for the close, the second ends the program at once.
void StartSignalThread() {
    std::thread([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (g_interrupted.exchange(true)) _exit(kExitInterrupted);
            static const char kText[] =
                "\nrudp-send: interrupted: closing the session (Ctrl-C again quits at once)\n";
            ssize_t ignored = write(STDERR_FILENO, kText, sizeof(kText) - 1);
            (void)ignored;
        }
    }).detach();
}

// Opens the --file for reading; a directory or an unreadable file is refused here,
// before anything is sent. *size is its length, or 0 when it has none (a pipe).
FILE* OpenInput(const char* path, double* size) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "rudp-send: cannot open %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    // Opening a directory for reading can succeed and fail only at the first read, so the type is
    // checked here. fstat works on the open descriptor and so describes the same file that is read
    // later.
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        fprintf(stderr, "rudp-send: cannot read %s: %s\n", path, S_ISDIR(st.st_mode) ? "it is a directory" : strerror(errno));
        fclose(f);
        return nullptr;
    }
    *size = S_ISREG(st.st_mode) ? static_cast<double>(st.st_size) : 0.0;
    return f;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseArgs(argc, argv, &opt)) {
        fprintf(stderr, "rudp-send --help lists the options\n");
        return kExitUsage;
    }
    std::string error;
    if (!Resolve(opt.host, opt.family, &opt.address, &error)) {
        fprintf(stderr, "rudp-send: cannot resolve %s: %s\n", opt.host, error.c_str());
        return kExitConnect;
    }
    FILE* file = nullptr;
    double fileSize = 0;
    if (opt.mode == Options::kFile) {
        file = OpenInput(opt.file, &fileSize);
        if (file == nullptr) return kExitInput;
    }
    g_errTerminal = isatty(STDERR_FILENO) != 0;

    // SIGINT is blocked before any thread starts, so that every thread, the session's
    // worker included, leaves it to the signal thread.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    StartSignalThread();

    Run run(opt);
    if (opt.mode == Options::kFile) {
        run.totalBytes = fileSize;
    } else if (opt.mode == Options::kCount) {
        run.totalBytes = static_cast<double>(opt.count) * static_cast<double>(opt.size);
    }

    // Procedures first, then connect: they are in place before the worker raises anything.
    run.watch.limitSeconds = opt.timeout;
    run.watch.closed = &run.closed;
    run.watch.stop = &g_interrupted;
    run.watch.progress = &Run::OnProgress;
    run.watch.progressUser = &run;
    run.session.SetEventProc(CRudpSession::EVENT_SENDTIMEOUT, &rudp_example::SendWatch::OnSendTimeout, &run.watch);
    run.session.SetEventProc(CRudpSession::EVENT_CLOSED, &rudp_example::ClosedFlag::OnClosed, &run.closed);
    run.session.SessionSendTimeOut(opt.sendTimeout);  // EVENT_SENDTIMEOUT: progress and the stall limit
    run.session.SessionTimeout(opt.sessionTimeout != 0 ? opt.sessionTimeout : opt.timeout);
    if (opt.subPackTimeout >= 0) run.session.SessionSubPackTimeout(static_cast<unsigned long>(opt.subPackTimeout));
    if (opt.subPackSendTimeout >= 0) {
        run.session.SessionSubPackSendTimeout(static_cast<unsigned long>(opt.subPackSendTimeout));
    }
    run.session.SessionExtensions(opt.extensions);

    const auto start = Clock::now();
    const std::string peerName = std::string(opt.host) + (opt.address != opt.host ? " (" + opt.address + ")" : "");
    CRudpSession::_enErrorCode rc = ConnectWithin(run.session, opt);
    if (rc != CRudpSession::ESUCCESS) {
        if (file != nullptr) fclose(file);
        if (g_interrupted.load()) {
            fprintf(stderr, "rudp-send: interrupted while connecting to %s:%u\n", peerName.c_str(), opt.port);
            return kExitInterrupted;
        }
        if (rc == CRudpSession::ECONNECTREFUSED) {
            fprintf(stderr, "rudp-send: nothing listens on %s:%u (the port is unreachable)\n", peerName.c_str(),
                    opt.port);
        } else if (rc == CRudpSession::ETIMEOUT) {
            fprintf(stderr, "rudp-send: no answer from %s:%u within %u s\n", peerName.c_str(), opt.port,
                    opt.timeout);
        } else {
            fprintf(stderr, "rudp-send: cannot connect to %s:%u: %s\n", peerName.c_str(), opt.port,
                    ErrorString(rc).c_str());
        }
        return kExitConnect;
    }
    if (opt.verbose) {
        fprintf(stderr, "rudp-send: connected to %s:%u, extensions asked %s, agreed %s\n", peerName.c_str(), opt.port,
                rudp_example::ExtensionsText(opt.extensions).c_str(),
                rudp_example::ExtensionsText(run.session.Extensions()).c_str());
    }
    StatsTicker ticker(run.session, run.progress, opt.stats && !opt.quiet);
    const auto connected = Clock::now();

    int exitCode = kExitOk;
    if (opt.mode == Options::kLines) {
        LineReader reader;
        std::string line;
        int got = 0;
        // The peer's close is noticed while the input stays open and silent.
        const auto idle = [&run] {
            run.DrainReplies();
            return !run.PeerClosed();
        };
        while ((got = reader.Next(&line, idle)) > 0) {
            std::vector<char> m(line.begin(), line.end());
            if (!run.Send(m)) break;
        }
        if (got == -2) {
            run.failed = true;
        } else if (got < 0 && !g_interrupted.load()) {
            exitCode = kExitInput;
        }
    } else if (opt.mode == Options::kFile) {
        std::vector<char> m(opt.size);
        while (!g_interrupted.load()) {
            const size_t got = fread(m.data(), 1, m.size(), file);
            if (got > 0) {
                std::vector<char> part(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(got));
                if (!run.Send(part)) break;
            }
            if (got < m.size()) {
                if (ferror(file)) {
                    run.progress.Clear();
                    fprintf(stderr, "rudp-send: cannot read %s: %s\n", opt.file, strerror(errno));
                    exitCode = kExitInput;
                }
                break;
            }
        }
        fclose(file);
    } else {
        std::vector<char> m(opt.size);
        for (unsigned long k = 0; k < opt.count && !g_interrupted.load(); ++k) {
            FillPattern(m, k);
            if (!run.Send(m)) break;
        }
    }

    // The last echoes may still be on their way: wait until all are back, the session
    // has ended, none came for --timeout seconds, or Ctrl-C.
    if (opt.echo) {
        EchoCollector::Reply r;
        auto lastEcho = Clock::now();
        while (run.echoes.Outstanding() > 0 && !run.closed.Closed() && !g_interrupted.load() &&
               Clock::now() - lastEcho < std::chrono::seconds(opt.timeout)) {
            if (run.echoes.Next(&r, 100)) {
                run.Report(r);
                lastEcho = Clock::now();
            }
        }
        run.DrainReplies();
        size_t missing = run.echoes.Outstanding();
        if (missing > 0 && !run.failed && !g_interrupted.load()) {
            run.progress.Clear();
            if (run.closed.Closed()) {
                fprintf(stderr, "rudp-send: the peer closed the session with %zu echo(es) outstanding\n", missing);
            } else {
                fprintf(stderr, "rudp-send: %zu echo(es) never came back within %u s\n", missing, opt.timeout);
            }
            run.failed = true;
        }
    }
    (void)run.PeerClosed();
    ticker.Stop();
    run.progress.Clear();
    // Throughput over the transfer: from the accept to the last acknowledgement (and
    // the last echo), neither the connect nor the close exchange.
    const double transferSecs = std::chrono::duration<double>(Clock::now() - connected).count();
    run.session.Close();  // the close exchange, also after Ctrl-C
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!opt.quiet) {
        fprintf(stderr, "rudp-send: %lu messages, %.0f bytes sent in %.2f s (%.2f MB/s)", run.sent, run.sentBytes,
                secs, transferSecs > 0 ? run.sentBytes / transferSecs / 1e6 : 0.0);
        if (opt.echo) fprintf(stderr, "; %lu echoes, %lu not intact", run.replies, run.bad);
        if (g_interrupted.load()) fprintf(stderr, "; interrupted");
        fprintf(stderr, "\n");
        CRudpSession::_stStats stats;
        if (run.session.GetStats(&stats, sizeof(stats)) == CRudpSession::ESUCCESS) {
            fprintf(stderr, "rudp-send: session statistics\n%s", rudp_example::StatsText(stats).c_str());
        }
    }
    if (g_interrupted.load()) return kExitInterrupted;
    if (exitCode != kExitOk) return exitCode;
    return run.failed ? kExitTransfer : kExitOk;
}
