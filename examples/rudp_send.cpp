// rudp-send: sends messages to a peer and checks what comes back. `rudp-send --help`
// lists the options and the exit codes; the statistics of the session follow at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "rudp.h"

using rudp_example::EchoCollector;
using rudp_example::ErrorString;

namespace {

using Clock = std::chrono::steady_clock;

// Exit codes, as --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitTransfer = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnect = 3;
constexpr int kExitInput = 4;

// Used when --size is not given. ParseArgs picks one of the two once it knows the mode.
constexpr size_t kFileSizeDefault = 65536;
constexpr size_t kCountSizeDefault = 1024;
constexpr unsigned kTimeoutDefault = 30;

// The command line as ParseArgs leaves it. Values that need an "unset" state use one outside their
// useful range: a size of 0 is replaced by the default for the mode, and the negative time-outs
// below are never passed to the session.
struct Options {
    const char* host = nullptr;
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
    // The session's four time-outs; 0 for the first leaves it at --timeout, and a
    // negative value for the others leaves the library's default.
    unsigned sessionTimeout = 0;
    unsigned sendTimeout = 1;
    long subPackTimeout = -1;
    long subPackSendTimeout = -1;
};

// Prints the defaults from the constants, so the text follows them when they change. The three
// arguments must keep the order of the %zu, %zu and %u in the text.
void Usage(FILE* out) {
    fprintf(out,
            "usage: rudp-send [options] HOST PORT\n"
            "Sends messages to a peer over a rudp session and checks that each comes back\n"
            "intact (rudp-peer --echo). Without --file or --count every line of standard\n"
            "input is one message and each echoed line is printed.\n"
            "\n"
            "  --file F       send the file F in messages of --size bytes\n"
            "  --count N      send N messages of --size bytes of a test pattern\n"
            "  --size BYTES   message size for --file (default %zu) and --count (default %zu)\n"
            "  --no-echo      the peer discards (rudp-peer --discard): expect no replies\n"
            "  --timeout S    seconds to wait for the connect and without any progress\n"
            "                 before giving up (default %u)\n"
            "  --session-timeout S         SessionTimeout: connect and close exchanges, in\n"
            "                              seconds (default: the --timeout value)\n"
            "  --send-timeout S            SessionSendTimeOut: how often a waiting send\n"
            "                              reports, in seconds (default 1)\n"
            "  --sub-pack-timeout MS       SessionSubPackTimeout: acknowledgement pacing, in\n"
            "                              milliseconds (default: the library's, 500)\n"
            "  --sub-pack-send-timeout MS  SessionSubPackSendTimeout: resend interval, in\n"
            "                              milliseconds (default: the library's, 500)\n"
            "                 (see the README's section on lossy links)\n"
            "  --stats        a line of session statistics each second (stderr)\n"
            "  --verbose      a line for every echo that comes back\n"
            "  --quiet        nothing but errors: no progress line, summary or statistics\n"
            "  --version      print the version and exit\n"
            "  --help         print this help and exit\n"
            "\n"
            "Progress (on a terminal), the summary and the statistics go to stderr.\n"
            "Exit codes: 0 every message sent and every echo back intact; 1 a message failed,\n"
            "an echo was missing or different, or the peer closed the session before the end;\n"
            "2 a wrong option or value; 3 no connection; 4 the --file could not be read.\n",
            kFileSizeDefault, kCountSizeDefault, kTimeoutDefault);
}

// Serialises what the threads write to stderr.
std::mutex g_errLock;

// A progress line on stderr, only when stderr is a terminal and the transfer has run
// for more than a second.
class Progress {
public:
    // The clock starts at construction, which in main is before Connect, so the rates and the
    // one-second delay in Show include the time the connect took.
    explicit Progress(bool enabled) : m_enabled(enabled && isatty(STDERR_FILENO)), m_start(Clock::now()) {}
    // Takes the totals so far and redraws the line in place. A totalBytes of 0 means the length is
    // unknown and selects the form without a bar, which also keeps the divisions by it out of
    // reach.
    void Show(double sentBytes, double totalBytes, unsigned long messages, unsigned long echoes) {
        if (!m_enabled) return;
        double secs = std::chrono::duration<double>(Clock::now() - m_start).count();
        if (secs < 1.0) return;
        const double rate = sentBytes / secs;
        std::lock_guard<std::mutex> g(g_errLock);
        if (totalBytes > 0) {
            char bar[21];
            // Each of the 20 cells stands for 5 percent, rounded down: 3 of 8 MB gives 7.5, so 7
            // marks. The cap below keeps the bar in its buffer's bounds when more is sent than the
            // total announced, as with a file that grows while it is read.
            int filled = static_cast<int>(20.0 * sentBytes / totalBytes);
            if (filled > 20) filled = 20;
            for (int i = 0; i < 20; ++i) bar[i] = i < filled ? '#' : '.';
            bar[20] = '\0';
            char left[32] = "?";
            // Remaining bytes over the average rate since the start: with 2 of 10 MB sent in 4 s
            // the rate is 0.5 MB/s, leaving 16 s. While nothing has been sent the rate is 0 and
            // the "?" stays.
            if (rate > 0) snprintf(left, sizeof(left), "%.0f s", (totalBytes - sentBytes) / rate);
            // "\r" goes back to the start of the line and "\033[K" erases what a longer earlier
            // line left behind. No newline is written, so the next call overwrites this one.
            fprintf(stderr, "\r[%s] %.1f/%.1f MB, %lu messages, %lu echoes, %.2f MB/s, %s left \033[K", bar,
                    sentBytes / 1e6, totalBytes / 1e6, messages, echoes, rate / 1e6, left);
        } else {
            fprintf(stderr, "\r%.1f MB, %lu messages, %lu echoes, %.2f MB/s \033[K", sentBytes / 1e6, messages, echoes,
                    rate / 1e6);
        }
        m_shown = true;
    }
    // Call this before writing any other line, or the text lands behind the progress line. It
    // takes g_errLock, which is not recursive, so the caller must not hold it.
    void Clear() {
        std::lock_guard<std::mutex> g(g_errLock);
        if (m_shown) fprintf(stderr, "\r\033[K");
        m_shown = false;
    }

private:
    bool m_enabled;
    // Guarded by g_errLock; true while a progress line stands on the terminal, so Clear writes
    // nothing when there is none.
    bool m_shown = false;
    Clock::time_point m_start;
};

// With --stats: a line of statistics each second from a thread of its own.
class StatsTicker {
public:
    // Keeps only a reference, so the session must outlive the ticker. The thread starts in the
    // constructor's body, when the lock, the condition and the stop flag it uses already exist.
    StatsTicker(const CRudpSession& session, bool enabled) : m_session(session) {
        if (enabled) m_thread = std::thread([this] { Loop(); });
    }
    // Joins on every way out of main's scope; destroying a std::thread that is still joinable
    // would end the program.
    ~StatsTicker() { Stop(); }
    // May be called more than once: main stops the ticker early and the destructor calls this
    // again, when the thread is no longer joinable. The same test covers a ticker that was never
    // enabled.
    void Stop() {
        {
            // Setting the flag under the lock keeps Loop from missing it between its test and its
            // sleep. The block ends before the join because Loop needs m_lock again to return from
            // its wait.
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> g(m_lock);
        // Returns false when a second has passed without a stop, which gives one line, and true as
        // soon as the stop flag is set, so Stop does not have to sit out the rest of the second.
        while (!m_wake.wait_for(g, std::chrono::seconds(1), [this] { return m_stop; })) {
            CRudpSession::_stStats s;
            if (m_session.GetStats(&s, sizeof(s)) != CRudpSession::ESUCCESS) continue;
            // Taken while m_lock is held. Keep that order: code that holds g_errLock must not go
            // on to take m_lock.
            std::lock_guard<std::mutex> e(g_errLock);
            // Erases a progress line that may be standing there; the next Show draws it again
            // below.
            fprintf(stderr, "\r\033[Krudp-send: %s\n", rudp_example::StatsLine(s).c_str());
        }
    }
    const CRudpSession& m_session;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// The state of one transfer. The session's event procedures and the watch hold pointers to members
// of this object, so it must stay in place until the session is closed.
struct Run {
    Options opt;
    CRudpSession session;
    EchoCollector echoes;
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

    // The initialiser for progress replaces the default given at the member, so --quiet switches
    // the line off from the start.
    explicit Run(const Options& o) : opt(o), progress(!o.quiet) {}

    // SendWatch calls this on each send time-out report. It scales the message size by the
    // acknowledged share: 25 of 50 with a message of 65536 bytes adds 32768. A total of 0 counts
    // as no progress instead of dividing by it.
    static void OnProgress(unsigned acked, unsigned total, void* user) {
        auto* self = static_cast<Run*>(user);
        double part = total == 0 ? 0.0 : static_cast<double>(acked) / total * static_cast<double>(self->currentSize);
        self->progress.Show(self->sentBytes + part, self->totalBytes, self->sent, self->replies);
    }

    // Counts one reply and prints what the mode asks for. An unexpected reply also has intact
    // false, so it counts as bad, and it is tested first to get its own message rather than
    // "differs". An intact echo in line mode takes the second branch, so --verbose adds nothing
    // there.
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
            // Written by length because a message may contain zero bytes. The newline that getline
            // removed is put back, and the flush lets a reader at the other end of a pipe see each
            // echo at once.
            fwrite(r.bytes.data(), 1, r.bytes.size(), stdout);
            fputc('\n', stdout);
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
        // Checked before anything is expected or sent, so a message that never left is not counted
        // as a missing echo.
        if (PeerClosed()) {
            failed = true;
            return false;
        }
        // The expectation has to be in place before SendData, since the echo can reach the worker
        // before the call returns.
        if (opt.echo) echoes.Expect(message.data(), message.size());
        currentSize = message.size();
        CRudpSession::_enErrorCode rc = session.SendData(message.data(), static_cast<unsigned>(message.size()));
        if (rc != CRudpSession::ESUCCESS) {
            // Messages go out one at a time from this one caller, so the last expectation is the
            // one just added. Left in, it would count as a missing echo.
            if (opt.echo) echoes.Unexpect(message.size());
            failed = true;
            // When the session ended under the send, the line about the peer's close takes the
            // place of the general failure message.
            if (PeerClosed()) return false;
            progress.Clear();
            // Messages are numbered from 1 and sent has not been raised for this one, hence the +
            // 1.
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

// Parses the command line; on a mistake says which and returns false.
bool ParseArgs(int argc, char** argv, Options* o) {
    // Whatever is not an option is collected here, so HOST and PORT may stand before, between or
    // after the options.
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again. It is taken even if it looks like an option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "rudp-send: %s needs a value\n", a.c_str());
                return nullptr;
            }
            return argv[++i];
        };
        // Reads the option's value as a decimal number within [min, max]. It prints the mistake
        // itself, so callers just return false.
        auto number = [&](unsigned long long min, unsigned long long max, unsigned long long* out) {
            const char* text = value();
            if (text == nullptr) return false;
            char* end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so an old error
            // would otherwise look like a bad number.
            errno = 0;
            unsigned long long v = strtoull(text, &end, 10);
            // Refuses text without digits, trailing characters as in "10x", and overflow. The
            // leading minus needs its own test because strtoull accepts "-1" and wraps it to the
            // largest value.
            if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || v < min || v > max) {
                fprintf(stderr, "rudp-send: %s needs a number from %llu to %llu, not '%s'\n", a.c_str(), min, max,
                        text);
                return false;
            }
            *out = v;
            return true;
        };
        unsigned long long v = 0;
        if (a == "--file") {
            o->file = value();
            if (o->file == nullptr) return false;
            // --file and --count each set the mode, so the later of the two on the command line
            // wins.
            o->mode = Options::kFile;
        } else if (a == "--count") {
            if (!number(0, ~0ul, &v)) return false;
            o->mode = Options::kCount;
            o->count = static_cast<unsigned long>(v);
        } else if (a == "--size") {
            // The limit matches the 32-bit length that Send passes to SendData, so the cast there
            // loses nothing.
            if (!number(0, 0xFFFFFFFFull, &v)) return false;
            o->size = static_cast<size_t>(v);
        } else if (a == "--timeout") {
            if (!number(1, 86400, &v)) return false;
            o->timeout = static_cast<unsigned>(v);
        } else if (a == "--session-timeout") {
            if (!number(1, 86400, &v)) return false;
            o->sessionTimeout = static_cast<unsigned>(v);
        } else if (a == "--send-timeout") {
            if (!number(1, 86400, &v)) return false;
            o->sendTimeout = static_cast<unsigned>(v);
        } else if (a == "--sub-pack-timeout") {
            // Zero is a valid value here, which is why "not given" is marked by a negative number.
            if (!number(0, 3600000, &v)) return false;
            o->subPackTimeout = static_cast<long>(v);
        } else if (a == "--sub-pack-send-timeout") {
            if (!number(0, 3600000, &v)) return false;
            o->subPackSendTimeout = static_cast<long>(v);
        } else if (a == "--no-echo") {
            o->echo = false;
        } else if (a == "--stats") {
            o->stats = true;
        } else if (a == "--verbose") {
            o->verbose = true;
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--help" || a == "-h") {
            // Acts as soon as it is reached: a mistake earlier on the line is still reported
            // first, while later arguments are not looked at.
            Usage(stdout);
            exit(kExitOk);
        } else if (a == "--version") {
            printf("rudp-send %s\n", RUDP_VERSION_STRING);
            exit(kExitOk);
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not come here; it counts as a positional argument.
            fprintf(stderr, "rudp-send: unknown option %s\n", a.c_str());
            return false;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) {
        fprintf(stderr, "rudp-send: expected HOST and PORT, got %zu argument(s)\n", positional.size());
        return false;
    }
    o->host = positional[0];
    char* end = nullptr;
    unsigned long port = strtoul(positional[1], &end, 10);
    // A PORT that starts with a minus has already been refused as an unknown option. Zero is
    // excluded because it names no port to connect to.
    if (end == positional[1] || *end != '\0' || port == 0 || port > 65535) {
        fprintf(stderr, "rudp-send: PORT must be a number from 1 to 65535, not '%s'\n", positional[1]);
        return false;
    }
    o->port = static_cast<unsigned>(port);
    // Done after the loop because --size may come before the option that sets the mode. An
    // explicit --size 0 picks the default as well.
    if (o->size == 0) o->size = o->mode == Options::kFile ? kFileSizeDefault : kCountSizeDefault;
    return true;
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
    FILE* file = nullptr;
    double fileSize = 0;
    if (opt.mode == Options::kFile) {
        // Opened before the session exists, so a wrong path costs no connect and gives its own
        // exit code.
        file = OpenInput(opt.file, &fileSize);
        if (file == nullptr) return kExitInput;
    }

    Run run(opt);
    if (opt.mode == Options::kFile) {
        run.totalBytes = fileSize;
    } else if (opt.mode == Options::kCount) {
        // Both factors are converted first, so a large count times a large size does not overflow
        // an integer.
        run.totalBytes = static_cast<double>(opt.count) * static_cast<double>(opt.size);
    }

    // Procedures first, then connect: they are in place before the worker raises anything.
    run.watch.limitSeconds = opt.timeout;
    // Lets OnSendTimeout give up at its next report once the session has ended, instead of waiting
    // out the stall limit.
    run.watch.closed = &run.closed;
    run.watch.progress = &Run::OnProgress;
    run.watch.progressUser = &run;
    run.session.SetEventProc(CRudpSession::EVENT_DATA, &EchoCollector::OnData, &run.echoes);
    run.session.SetEventProc(CRudpSession::EVENT_SENDTIMEOUT, &rudp_example::SendWatch::OnSendTimeout, &run.watch);
    run.session.SetEventProc(CRudpSession::EVENT_CLOSED, &rudp_example::ClosedFlag::OnClosed, &run.closed);
    run.session.SessionSendTimeOut(opt.sendTimeout);  // EVENT_SENDTIMEOUT: progress and the stall limit
    run.session.SessionTimeout(opt.sessionTimeout != 0 ? opt.sessionTimeout : opt.timeout);
    if (opt.subPackTimeout >= 0) run.session.SessionSubPackTimeout(static_cast<unsigned long>(opt.subPackTimeout));
    if (opt.subPackSendTimeout >= 0) {
        run.session.SessionSubPackSendTimeout(static_cast<unsigned long>(opt.subPackSendTimeout));
    }

    const auto start = Clock::now();
    CRudpSession::_enErrorCode rc = run.session.Connect(opt.host, static_cast<unsigned short>(opt.port));
    if (rc != CRudpSession::ESUCCESS) {
        fprintf(stderr, "rudp-send: cannot connect to %s:%u: %s\n", opt.host, opt.port, ErrorString(rc).c_str());
        if (file != nullptr) fclose(file);
        return kExitConnect;
    }
    // Started only once connected. Declared after run, so it is destroyed first and its reference
    // to run.session stays valid.
    StatsTicker ticker(run.session, opt.stats);

    int exitCode = kExitOk;
    if (opt.mode == Options::kLines) {
        std::string line;
        // A last line without a newline still counts as a message. An empty line becomes an empty
        // message, which is sent but has no echo to wait for, so nothing is printed for it.
        while (std::getline(std::cin, line)) {
            std::vector<char> m(line.begin(), line.end());
            if (!run.Send(m)) break;
        }
    } else if (opt.mode == Options::kFile) {
        std::vector<char> m(opt.size);
        for (;;) {
            const size_t got = fread(m.data(), 1, m.size(), file);
            if (got > 0) {
                // Copies just the bytes read, so the last message is shorter: a file of 150000
                // bytes at the default size goes out as 65536, 65536 and 18928.
                std::vector<char> part(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(got));
                if (!run.Send(part)) break;
            }
            // A short read means the end or an error, and ferror tells which. A file that is an
            // exact multiple of the size ends with a read of 0 bytes, for which the test above
            // sends no message.
            if (got < m.size()) {
                if (ferror(file)) {
                    run.progress.Clear();
                    fprintf(stderr, "rudp-send: cannot read %s: %s\n", opt.file, strerror(errno));
                    // What was read before the error has been sent, and the echoes are still
                    // collected below; the code is returned at the end.
                    exitCode = kExitInput;
                }
                break;
            }
        }
        fclose(file);
    } else {
        std::vector<char> m(opt.size);
        for (unsigned long k = 0; k < opt.count; ++k) {
            FillPattern(m, k);
            if (!run.Send(m)) break;
        }
    }

    // The last echoes may still be on their way: wait until all are back, the session
    // has ended, or none came for --timeout seconds.
    if (opt.echo) {
        EchoCollector::Reply r;
        // Counts silence, not total time: each reply sets it back to 0. With the default of 30 s
        // the loop ends after 150 empty waits of 200 ms in a row.
        unsigned idleMs = 0;
        while (run.echoes.Outstanding() > 0 && !run.closed.Closed() && idleMs < opt.timeout * 1000) {
            // Waits in short slices so that the loop notices a closed session within about 200 ms.
            if (run.echoes.Next(&r, 200)) {
                run.Report(r);
                idleMs = 0;
            } else {
                idleMs += 200;
            }
        }
        // OnData removes an expectation when the echo arrives, before Report has seen it.
        // Outstanding can therefore be 0 with replies still queued, and these are reported here.
        run.DrainReplies();
        size_t missing = run.echoes.Outstanding();
        // After an earlier failure the cause has already been printed, so missing echoes add no
        // second message.
        if (missing > 0 && !run.failed) {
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
    // Stopped before the summary, so that no statistics line falls in the middle of it.
    ticker.Stop();
    run.progress.Clear();
    run.session.Close();
    // Runs from before Connect to after Close, so it includes both exchanges and the wait for the
    // last echoes.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!opt.quiet) {
        fprintf(stderr, "rudp-send: %lu messages, %.0f bytes sent in %.2f s", run.sent, run.sentBytes, secs);
        if (opt.echo) fprintf(stderr, "; %lu echoes, %lu not intact", run.replies, run.bad);
        fprintf(stderr, "\n");
        CRudpSession::_stStats stats;
        if (run.session.GetStats(&stats, sizeof(stats)) == CRudpSession::ESUCCESS) {
            fprintf(stderr, "rudp-send: session statistics\n%s", rudp_example::StatsText(stats).c_str());
        }
    }
    // An input that could not be read to its end takes precedence over a failed transfer.
    if (exitCode != kExitOk) return exitCode;
    return run.failed ? kExitTransfer : kExitOk;
}
