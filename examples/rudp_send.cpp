// rudp-send: sends messages to a peer and checks what comes back.
//
//   rudp-send [options] HOST PORT
//     (no mode)       every line of standard input is one message; echoes are printed as lines
//     --file F        the file F, cut into messages of --size bytes (default 65536)
//     --count N       N messages of --size bytes (default 1024) of a test pattern
//     --size S        message size for --file and --count
//     --no-echo       the peer discards (rudp-peer --discard): wait for no replies
//     --timeout S     give up after S seconds without progress (default 30)
//     --quiet         print nothing but errors
//     --session-timeout S        SessionTimeout: connect and close exchanges (default --timeout)
//     --send-timeout S           SessionSendTimeOut: how often a waiting send reports (default 1)
//     --sub-pack-timeout MS      SessionSubPackTimeout: acknowledgement pacing (default 500)
//     --sub-pack-send-timeout MS SessionSubPackSendTimeout: resend interval (default 500)
//
// Exit status: 0 when every message was sent and every echo came back intact, 1 otherwise,
// 2 for a usage error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common.h"
#include "rudp.h"

using rudp_example::EchoCollector;
using rudp_example::ErrorString;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    const char* host = nullptr;
    unsigned port = 0;
    enum { kLines, kFile, kCount } mode = kLines;
    const char* file = nullptr;
    unsigned long count = 0;
    size_t size = 0;
    bool echo = true;
    unsigned timeout = 30;
    bool quiet = false;
    // The session's four time-outs; 0 for the first leaves it at --timeout, and a
    // negative value for the others leaves the library's default.
    unsigned sessionTimeout = 0;
    unsigned sendTimeout = 1;
    long subPackTimeout = -1;
    long subPackSendTimeout = -1;
};

// A progress line on stderr, only when stderr is a terminal and the transfer has run
// for more than a second.
class Progress {
public:
    explicit Progress(bool enabled) : m_enabled(enabled && isatty(STDERR_FILENO)), m_start(Clock::now()) {}
    void Show(double sentBytes, double totalBytes, unsigned long messages, unsigned long echoes) {
        if (!m_enabled) return;
        double secs = std::chrono::duration<double>(Clock::now() - m_start).count();
        if (secs < 1.0) return;
        char bar[21];
        int filled = totalBytes > 0 ? static_cast<int>(20.0 * sentBytes / totalBytes) : 0;
        if (filled > 20) filled = 20;
        for (int i = 0; i < 20; ++i) bar[i] = i < filled ? '#' : '.';
        bar[20] = '\0';
        if (totalBytes > 0) {
            fprintf(stderr, "\r[%s] %.1f/%.1f MB, %lu messages, %lu echoes, %.2f MB/s ", bar, sentBytes / 1e6,
                    totalBytes / 1e6, messages, echoes, sentBytes / 1e6 / secs);
        } else {
            fprintf(stderr, "\r%.1f MB, %lu messages, %lu echoes, %.2f MB/s ", sentBytes / 1e6, messages, echoes,
                    sentBytes / 1e6 / secs);
        }
        m_shown = true;
    }
    void Clear() {
        if (m_shown) fprintf(stderr, "\r\033[K");
        m_shown = false;
    }

private:
    bool m_enabled;
    bool m_shown = false;
    Clock::time_point m_start;
};

struct Run {
    Options opt;
    CRudpSession session;
    EchoCollector echoes;
    rudp_example::SendWatch watch;
    rudp_example::ClosedFlag closed;
    Progress progress{true};
    double totalBytes = 0;  // 0 when unknown (standard input)
    double sentBytes = 0;
    size_t currentSize = 0;
    unsigned long sent = 0;
    unsigned long replies = 0;
    unsigned long bad = 0;
    bool failed = false;

    explicit Run(const Options& o) : opt(o), progress(!o.quiet) {}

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
        if (opt.quiet && r.intact) return;
        progress.Clear();
        if (r.unexpected) {
            fprintf(stderr, "rudp-send: a reply of %zu bytes that matches no message sent\n", r.bytes.size());
        } else if (opt.mode == Options::kLines) {
            if (r.intact) {
                fwrite(r.bytes.data(), 1, r.bytes.size(), stdout);
                fputc('\n', stdout);
                fflush(stdout);
            } else {
                fprintf(stderr, "rudp-send: echo %lu differs from the line sent\n", replies);
            }
        } else {
            printf("echo %lu: %zu bytes, %s\n", replies, r.bytes.size(), r.intact ? "intact" : "DIFFERENT");
        }
    }

    void DrainReplies() {
        EchoCollector::Reply r;
        while (echoes.Poll(&r)) Report(r);
    }

    // Sends one message; false when the session can take no more.
    bool Send(std::vector<char>& message) {
        if (opt.echo) echoes.Expect(message.data(), message.size());
        currentSize = message.size();
        CRudpSession::_enErrorCode rc = session.SendData(message.data(), static_cast<unsigned>(message.size()));
        if (rc != CRudpSession::ESUCCESS) {
            if (opt.echo) echoes.Unexpect(message.size());
            progress.Clear();
            fprintf(stderr, "rudp-send: message %lu (%zu bytes) failed: %s\n", sent + 1, message.size(),
                    ErrorString(rc).c_str());
            if (rc == CRudpSession::ESTATE && closed.Closed()) fprintf(stderr, "rudp-send: the peer closed the session\n");
            failed = true;
            return false;
        }
        ++sent;
        sentBytes += static_cast<double>(message.size());
        DrainReplies();
        progress.Show(sentBytes, totalBytes, sent, replies);
        return true;
    }
};

void FillPattern(std::vector<char>& m, unsigned long k) {
    for (size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>((k * 131u + j * 7u + (j >> 8)) & 0xFF);
}

void Usage(FILE* out) {
    fprintf(out,
            "usage: rudp-send [--file F | --count N] [--size S] [--no-echo] [--timeout S] [--quiet]\n"
            "                 [--session-timeout S] [--send-timeout S] [--sub-pack-timeout MS]\n"
            "                 [--sub-pack-send-timeout MS] HOST PORT\n"
            "  without --file or --count every line of standard input is one message\n"
            "  the last four set the session's time-outs (see the README on lossy links)\n");
}

bool ParseArgs(int argc, char** argv, Options* o) {
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&](unsigned long long max, unsigned long long* out) {
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            unsigned long long v = strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || v > max) return false;
            *out = v;
            return true;
        };
        unsigned long long v = 0;
        if (a == "--file" && i + 1 < argc) {
            o->mode = Options::kFile;
            o->file = argv[++i];
        } else if (a == "--count") {
            if (!number(~0ul, &v)) return false;
            o->mode = Options::kCount;
            o->count = static_cast<unsigned long>(v);
        } else if (a == "--size") {
            if (!number(0xFFFFFFFFull, &v)) return false;
            o->size = static_cast<size_t>(v);
        } else if (a == "--timeout") {
            if (!number(86400, &v) || v == 0) return false;
            o->timeout = static_cast<unsigned>(v);
        } else if (a == "--session-timeout") {
            if (!number(86400, &v) || v == 0) return false;
            o->sessionTimeout = static_cast<unsigned>(v);
        } else if (a == "--send-timeout") {
            if (!number(86400, &v) || v == 0) return false;
            o->sendTimeout = static_cast<unsigned>(v);
        } else if (a == "--sub-pack-timeout") {
            if (!number(3600000, &v)) return false;
            o->subPackTimeout = static_cast<long>(v);
        } else if (a == "--sub-pack-send-timeout") {
            if (!number(3600000, &v)) return false;
            o->subPackSendTimeout = static_cast<long>(v);
        } else if (a == "--no-echo") {
            o->echo = false;
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            exit(0);
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) return false;
    o->host = positional[0];
    char* end = nullptr;
    unsigned long port = strtoul(positional[1], &end, 10);
    if (end == positional[1] || *end != '\0' || port == 0 || port > 65535) return false;
    o->port = static_cast<unsigned>(port);
    if (o->size == 0) o->size = o->mode == Options::kFile ? 65536 : 1024;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseArgs(argc, argv, &opt)) {
        Usage(stderr);
        return 2;
    }
    std::ifstream file;
    if (opt.mode == Options::kFile) {
        file.open(opt.file, std::ios::binary);
        if (!file) {
            fprintf(stderr, "rudp-send: cannot open %s: %s\n", opt.file, strerror(errno));
            return 1;
        }
    }

    Run run(opt);
    if (opt.mode == Options::kFile) {
        file.seekg(0, std::ios::end);
        run.totalBytes = static_cast<double>(file.tellg());
        file.seekg(0, std::ios::beg);
    } else if (opt.mode == Options::kCount) {
        run.totalBytes = static_cast<double>(opt.count) * static_cast<double>(opt.size);
    }

    // Procedures first, then connect: they are in place before the worker raises anything.
    run.watch.limitSeconds = opt.timeout;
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
        return 1;
    }

    if (opt.mode == Options::kLines) {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::vector<char> m(line.begin(), line.end());
            if (!run.Send(m)) break;
        }
    } else if (opt.mode == Options::kFile) {
        std::vector<char> m(opt.size);
        while (file) {
            file.read(m.data(), static_cast<std::streamsize>(m.size()));
            std::streamsize got = file.gcount();
            if (got <= 0) break;
            std::vector<char> part(m.begin(), m.begin() + got);
            if (!run.Send(part)) break;
        }
    } else {
        std::vector<char> m(opt.size);
        for (unsigned long k = 0; k < opt.count; ++k) {
            FillPattern(m, k);
            if (!run.Send(m)) break;
        }
    }

    // The last echoes may still be on their way.
    if (opt.echo) {
        // Until all are back, the session has ended, or none came for --timeout seconds.
        EchoCollector::Reply r;
        unsigned idleMs = 0;
        while (run.echoes.Outstanding() > 0 && !run.closed.Closed() && idleMs < opt.timeout * 1000) {
            if (run.echoes.Next(&r, 200)) {
                run.Report(r);
                idleMs = 0;
            } else {
                idleMs += 200;
            }
        }
        run.DrainReplies();
        size_t missing = run.echoes.Outstanding();
        if (missing > 0 && !run.failed) {
            run.progress.Clear();
            if (run.closed.Closed()) {
                fprintf(stderr, "rudp-send: the session ended with %zu echo(es) outstanding\n", missing);
            } else {
                fprintf(stderr, "rudp-send: %zu echo(es) never came back within %u s\n", missing, opt.timeout);
            }
            run.failed = true;
        }
    }
    run.progress.Clear();
    run.session.Close();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!opt.quiet) {
        fprintf(stderr, "rudp-send: %lu messages, %.0f bytes sent in %.2f s", run.sent, run.sentBytes, secs);
        if (opt.echo) fprintf(stderr, "; %lu echoes, %lu not intact", run.replies, run.bad);
        fprintf(stderr, "\n");
    }
    return run.failed ? 1 : 0;
}
