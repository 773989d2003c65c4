// rudp-demo: the measuring half of tools/demo.sh. Against each echoing peer given, it
// connects, sends messages of 0 B, 1 KB, 64 KB and 4 MB one after the other, waits for
// each echo and compares it, closes, and prints one table of everything.
//
//   rudp-demo HOST LABEL=PORT [LABEL=PORT ...]
//
// Exit status 0 when every message went out and every echo came back intact.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "rudp.h"

using rudp_example::EchoCollector;
using Clock = std::chrono::steady_clock;

namespace {

// A row stays not ok until a step proves otherwise. The values -1 and -2 cast to size_t stand in
// size for the connect and close rows, so the table code must test for them before treating size
// as a byte count.
struct Row {
    std::string run;
    size_t size = 0;
    unsigned fragments = 0;
    std::string result;
    double ms = 0;
    std::string echo;
    bool ok = false;
    // From the session's statistics: fragments resent for this row, the smoothed round
    // trip after it (negative: no figure).
    long long resent = -1;
    double rttMs = -1;
};

CRudpSession::_stStats Stats(const CRudpSession& session) {
    CRudpSession::_stStats s;
    // The result of GetStats is dropped, so the struct is zeroed first: if nothing is filled in,
    // rttSamples is 0 and the caller leaves the round trip without a figure.
    memset(&s, 0, sizeof(s));
    (void)session.GetStats(&s, sizeof(s));
    return s;
}

// Shortens exact multiples and leaves the rest in bytes: 4194304 gives "4 MB", 65536 gives "64
// KB", 1536 stays "1536 B".
std::string SizeText(size_t n) {
    if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MB";
    if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KB";
    return std::to_string(n) + " B";
}

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// One connect, the four messages, one close.
bool RunAgainst(const char* host, const std::string& label, unsigned short port, std::vector<Row>* rows) {
    const size_t kSizes[] = {0, 1024, 64 * 1024, 4 * 1024 * 1024};
    const int kEchoWaitMs = 60000;
    CRudpSession session;
    EchoCollector echoes(session);
    rudp_example::SendWatch watch;
    rudp_example::ClosedFlag closed;
    watch.limitSeconds = 30;
    // The procedures are set before Connect, so that no event can be raised ahead of them.
    session.SetEventProc(CRudpSession::EVENT_SENDTIMEOUT, &rudp_example::SendWatch::OnSendTimeout, &watch);
    session.SetEventProc(CRudpSession::EVENT_CLOSED, &rudp_example::ClosedFlag::OnClosed, &closed);
    session.SessionSendTimeOut(1);

    bool allOk = true;
    Row connect;
    connect.run = label;
    connect.echo = "-";
    const auto c0 = Clock::now();
    CRudpSession::_enErrorCode rc = session.Connect(host, port);
    connect.ms = Ms(c0);
    connect.result = rudp_example::Describe(rc).name;
    connect.ok = rc == CRudpSession::ESUCCESS;
    connect.size = static_cast<size_t>(-1);  // marks the connect row
    // The row goes in before the check, so a failed connect still shows in the table, without
    // message or close rows after it.
    rows->push_back(connect);
    if (!connect.ok) return false;

    for (size_t k = 0; k < sizeof(kSizes) / sizeof(kSizes[0]); ++k) {
        Row row;
        row.run = label;
        row.size = kSizes[k];
        // Rounds up to whole fragments of 1320 bytes: 0 bytes give 0, 1024 give 1, 65536 give 50
        // and 4194304 give 3178.
        row.fragments = static_cast<unsigned>((row.size + 1319) / 1320);
        std::vector<char> message(row.size);
        // j * 7 alone repeats every 256 bytes, so the j >> 9 term moves the pattern on by one
        // every 512 bytes and exchanged blocks show up as a difference. With k = 1, byte 0 is 31
        // and byte 512 is 32. The k * 31 term makes each message start differently.
        for (size_t j = 0; j < message.size(); ++j) message[j] = static_cast<char>((j * 7 + k * 31 + (j >> 9)) & 0xFF);
        // The expectation is registered before the send, because the echo may arrive before
        // SendData returns.
        echoes.Expect(message.data(), message.size());
        // The counter runs over the whole session, so this row's share is the difference: 12
        // before and 15 after give 3.
        const unsigned long long resentBefore = Stats(session).fragmentsResent;
        const auto t0 = Clock::now();
        rc = session.SendData(message.data(), static_cast<unsigned>(message.size()));
        row.result = rudp_example::Describe(rc).name;
        if (rc != CRudpSession::ESUCCESS) {
            row.ms = Ms(t0);
            row.echo = "-";
        } else if (row.size == 0) {
            // Nothing goes on the wire for an empty message, so nothing can come back;
            // a short wait shows that no stray reply arrives instead.
            EchoCollector::Reply r;
            bool stray = echoes.Next(&r, 300);
            // A wait that ends without a reply has used up its 300 ms, which are taken off again:
            // 300.2 measured gives 0.2. After a stray reply the measured time stands.
            row.ms = Ms(t0) - (stray ? 0 : 300);
            row.echo = stray ? "UNEXPECTED REPLY" : "none (nothing sent)";
            row.ok = !stray;
        } else {
            EchoCollector::Reply r;
            if (!echoes.Next(&r, kEchoWaitMs)) {
                row.echo = "NO ECHO";
            } else {
                row.echo = r.intact ? "yes" : "NO: DIFFERENT";
                row.ok = r.intact;
            }
            // Covers the send, the wait for the echo and its comparison, or the full wait when
            // none came.
            row.ms = Ms(t0);
        }
        // Read after the echo wait, so fragments resent during that wait count for this row too.
        const CRudpSession::_stStats after = Stats(session);
        row.resent = static_cast<long long>(after.fragmentsResent - resentBefore);
        // Microseconds to milliseconds: 850 becomes 0.85. Without a sample rttMs stays negative
        // and prints as a dash.
        if (after.rttSamples > 0) row.rttMs = after.srttUs / 1000.0;
        allOk = allOk && row.ok;
        rows->push_back(row);
        // A failed send skips the remaining sizes, but its row is kept and the session is still
        // closed and reported below.
        if (rc != CRudpSession::ESUCCESS) {
            allOk = false;
            break;
        }
    }

    Row close;
    close.run = label;
    close.size = static_cast<size_t>(-2);  // marks the close row
    const auto t0 = Clock::now();
    rc = session.Close();
    close.ms = Ms(t0);
    // Both are required: Close reports success and the EVENT_CLOSED procedure has run by the time
    // the flag is read here.
    close.ok = rc == CRudpSession::ESUCCESS && closed.Closed();
    close.result = rudp_example::Describe(rc).name;
    close.echo = closed.Closed() ? "EVENT_CLOSED seen" : "NO EVENT_CLOSED";
    rows->push_back(close);
    return allOk && close.ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: rudp-demo HOST LABEL=PORT [LABEL=PORT ...]\n");
        return 2;
    }
    const char* host = argv[1];
    std::vector<Row> rows;
    bool ok = true;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // The last '=' separates the port, so a label may contain one itself: "a=b=9000" gives
        // label "a=b" and port 9000.
        size_t eq = arg.rfind('=');
        // A missing '=' and a port text without leading digits both end up as 0, which the range
        // check below refuses.
        unsigned long port = eq == std::string::npos ? 0 : strtoul(arg.c_str() + eq + 1, nullptr, 10);
        if (port == 0 || port > 65535) {
            fprintf(stderr, "rudp-demo: expected LABEL=PORT, got %s\n", arg.c_str());
            return 2;
        }
        // RunAgainst stands to the left of &&, so the remaining peers are still run after one has
        // failed.
        ok = RunAgainst(host, arg.substr(0, eq), static_cast<unsigned short>(port), &rows) && ok;
    }

    printf("%-22s %-8s %9s %7s  %-14s %10s %9s  %s\n", "run", "size", "fragments", "resent", "result", "time",
           "rtt", "echo intact");
    printf("%-22s %-8s %9s %7s  %-14s %10s %9s  %s\n", "----------------------", "--------", "---------", "-------",
           "--------------", "----------", "---------", "-----------");
    for (const Row& r : rows) {
        char ms[32];
        snprintf(ms, sizeof(ms), "%.1f ms", r.ms);
        // The dash remains when the row has no figure, which is what a negative value means.
        char resent[32] = "-";
        if (r.resent >= 0) snprintf(resent, sizeof(resent), "%lld", r.resent);
        char rtt[32] = "-";
        if (r.rttMs >= 0) snprintf(rtt, sizeof(rtt), "%.3f ms", r.rttMs);
        if (r.size == static_cast<size_t>(-1)) {
            printf("%-22s %-8s %9s %7s  %-14s %10s %9s  %s\n", r.run.c_str(), "connect", "-", "-", r.result.c_str(), ms,
                   "-", "-");
        } else if (r.size == static_cast<size_t>(-2)) {
            printf("%-22s %-8s %9s %7s  %-14s %10s %9s  %s\n", r.run.c_str(), "close", "-", "-", r.result.c_str(), ms, "-",
                   r.echo.c_str());
        } else {
            printf("%-22s %-8s %9u %7s  %-14s %10s %9s  %s\n", r.run.c_str(), SizeText(r.size).c_str(), r.fragments,
                   resent, r.result.c_str(), ms, rtt, r.echo.c_str());
        }
    }
    printf("resent: fragments sent again for that message; rtt: the session's smoothed round trip after it\n");
    printf("(fragment sent to acknowledged, so it includes the peer's acknowledgement pacing:\n"
           " see docs/05-lossy-links-and-tuning.md)\n");
    printf("%s\n", ok ? "demo: all exchanges completed, every echo intact" : "demo: FAILED");
    return ok ? 0 : 1;
}
