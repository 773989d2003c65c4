// rudp-send and rudp-peer as a user runs them: options in both spellings, host names,
// refused sizes, empty lines, time-outs to the second, an absent peer, Ctrl-C, the
// progress and statistics lines on a terminal and off it, and the exit codes. Each
// test starts the built programs as child processes on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "peer.h"
#include "packet/packet.h"

namespace {

using Clock = std::chrono::steady_clock;

// The path is compiled in through RUDP_SEND_BIN and goes first in a Command's argument list.
// Command hands it to execve, which does no PATH search, so it has to be a real path. When the
// program cannot be started the child exits with 127, a code no test here expects, so a wrong path
// shows up as an exit code mismatch rather than as a hang.
const std::string kSend = RUDP_SEND_BIN;
const std::string kPeer = RUDP_PEER_BIN;

// Polls a condition about this process, such as a peer's counters, every 5 ms. Unlike
// Command::WaitUntil it reads nothing from a child, so a child that prints a lot meanwhile could
// fill its pipe and stall; use it for short waits. The condition is tested before the deadline, so
// it is tried at least once even with ms at 0, and once more after the last sleep.
bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes behind the match, so matches do not overlap: "aa" is counted twice in
    // "aaaa", not three times. The text looked for must not be empty, because the position would
    // then stop advancing and the loop would not end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// An echoing reference peer in the test's own process, so its counters can be read.
class EchoPeer {
public:
    // With closeAfter at 0 the tests count on sessions staying open until the client closes them;
    // with 1 or 2 they count on the peer closing after that many messages. The peer runs inside
    // the test process, so it must outlive the Command that talks to it, which is why the tests
    // declare it first.
    explicit EchoPeer(uint32_t closeAfter = 0) {
        PeerOptions o;
        o.ackPaceMs = 100;
        o.resendMs = 100;
        o.closeRepeatMs = 200;
        o.lingerMs = 1000;
        o.closeAfter = closeAfter;
        peer.reset(new CRudpPeer(o));
        std::string error;
        // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot
        // be used in a constructor. A failed start is therefore recorded, and the test carries on
        // until its own checks fail.
        EXPECT_TRUE(peer->Start(&error)) << error;
    }
    std::string Port() const { return std::to_string(peer->Port()); }
    std::unique_ptr<CRudpPeer> peer;
};

// A loopback UDP socket of the test's: silent, or answering connect requests only.
class RawPeer {
public:
    RawPeer() {
        m_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still zero here, so the kernel picks a free one; getsockname
        // then reads back which, and the number is kept in host byte order for Port().
        bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // A receive gives up after 50 ms, which lets the thread of AcceptOnly look at m_stop
        // regularly. Without this limit Stop() would wait in join until another datagram happened
        // to arrive.
        timeval tv{0, 50 * 1000};
        setsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawPeer() {
        // The thread has to be gone before the socket is closed, since it still receives on that
        // descriptor. Joining is also needed for m_thread itself: destroying a joinable
        // std::thread terminates the process.
        Stop();
        close(m_sock);
    }
    std::string Port() const { return std::to_string(m_port); }
    // Answers every PACK_CONNECT with a PACK_ACCEPT and never anything else; counts the
    // PACK_CLOSE packets that arrive.
    void AcceptOnly() {
        // Call this at most once for an object, because assigning to a thread that is still
        // joinable terminates the process. The thread uses the members through this, so the object
        // must stay in place until Stop() has joined it. A RawPeer on which it is not called stays
        // silent, yet its port is bound.
        m_thread = std::thread([this] {
            char buf[2048];
            while (!m_stop) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(m_sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Both a timeout and an error give -1, and an empty datagram gives 0; each leads
                // back to the m_stop test.
                if (n <= 0) continue;
                CPackReader pack(buf, static_cast<int>(n));
                if (!pack.IsWellFormed()) continue;
                // A close is counted but gets no reply, since what follows answers connect
                // requests alone. That leaves the sender waiting in its close exchange, the state
                // SecondCtrlCExitsAtOnce needs.
                if (pack.PackType() == PACK_CLOSE) ++closes;
                if (pack.PackType() != PACK_CONNECT) continue;
                char out[kSmallPackBuffer] = {};
                CRudpPackBuilder b(out, sizeof(out));
                b.serial = 1;
                b.sessionId = 77;
                b.BuildHeader(PACK_ACCEPT);
                PutI32(out + kOffSessionId, 77);
                PutI32(out + kOffToken, pack.Token());
                // The datagram is the header plus the four bytes of the token; the rest of the
                // buffer stays unsent. The token is copied from the request, so the answer can be
                // matched to it. The counter rises after the send, so a test that sees accepts at
                // 1 knows the answer has been handed to the kernel.
                sendto(m_sock, out, kHeaderLen + 4, 0, reinterpret_cast<sockaddr*>(&from), len);
                ++accepts;
            }
        });
    }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing further. It is also harmless when AcceptOnly was not used.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::atomic<int> accepts{0};
    std::atomic<int> closes{0};

private:
    int m_sock = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A loopback port with nothing bound to it (bound and released at once).
std::string FreePort() {
    // Nothing reserves the number once the socket is closed, so call this right before the port is
    // used, as the tests do within the argument list of the command.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return std::to_string(ntohs(a.sin_port));
}

// Feeds lines to a running rudp-send over about ms milliseconds, then closes its input.
void FeedLines(Command& c, int lines, int ms) {
    const auto start = Clock::now();
    for (int k = 0; k < lines; ++k) {
        c.Write("line " + std::to_string(k) + "\n");
        // Each due time is counted from the common start, not from the previous line, so delays do
        // not add up. With 300 lines over 2500 ms the first pause ends at 2500 * 1 / 300 = 8 ms
        // and the last at 2500 ms. A pause can overrun by the 20 ms poll of Command, after which
        // the overdue lines follow without a pause.
        const auto due = start + std::chrono::milliseconds(static_cast<long>(ms) * (k + 1) / lines);
        // WaitUntil instead of a sleep keeps reading the child's echoes and progress lines, so the
        // child does not block on a full pipe. If the child has ended, it returns at once and the
        // remaining lines are written without pauses; SIGPIPE is ignored, so those writes just
        // fail.
        c.WaitUntil([&] { return Clock::now() >= due; }, ms);
    }
    c.CloseInput();
}

// ---------------------------------------------------------------------------------
// rudp-send

TEST(RudpSendOptions, ValuesTakeBothSpellings) {
    EchoPeer p;
    const std::vector<std::vector<std::string>> rows = {
        {"--count=3", "--size=100"},
        {"--count", "3", "--size", "100"},
        {"--count=3", "--size", "100", "--timeout=5"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> argv = {kSend};
        argv.insert(argv.end(), row.begin(), row.end());
        argv.push_back("127.0.0.1");
        argv.push_back(p.Port());
        Command c(argv);
        ASSERT_TRUE(c.Started());
        c.CloseInput();
        // The wait also collects the output, so c.err is complete once it returns true. If the
        // time runs out, ASSERT leaves the test and the destructor of Command kills the child.
        ASSERT_TRUE(c.Wait(20000));
        EXPECT_EQ(0, c.ExitCode()) << row[0] << "\n" << c.err;
        // 3 messages of 100 bytes make the 300, so this one line shows that both values were
        // taken, whichever spelling carried them.
        EXPECT_NE(std::string::npos, c.err.find("3 messages, 300 bytes")) << c.err;
    }
}

TEST(RudpSendOptions, HostNamesAreResolved) {
    EchoPeer p;
    Command c({kSend, "--count", "2", "--size", "10", "localhost", p.Port()});
    c.CloseInput();
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(0, c.ExitCode()) << c.err;
    // The peer's own counter shows that the two messages reached this peer through the resolved
    // name, which the exit code alone would not tell.
    EXPECT_EQ(2u, p.peer->Counters().messagesIn);

    // The top-level name "invalid" is reserved, so the lookup fails on each machine. The port is
    // that of a running peer, which leaves the name as the sole cause of exit code 3.
    Command bad({kSend, "--count", "1", "no-such-host.invalid", p.Port()});
    bad.CloseInput();
    ASSERT_TRUE(bad.Wait(20000));
    EXPECT_EQ(3, bad.ExitCode()) << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("no-such-host.invalid")) << bad.err;
}

TEST(RudpSendOptions, SizeOfZeroOrBelowIsRefused) {
    EchoPeer p;
    for (const char* size : {"--size=0", "--size=-1", "--size=-4096"}) {
        Command c({kSend, "--count", "2", size, "127.0.0.1", p.Port()});
        c.CloseInput();
        ASSERT_TRUE(c.Wait(10000));
        EXPECT_EQ(2, c.ExitCode()) << size << "\n" << c.err;
        EXPECT_NE(std::string::npos, c.err.find("--size")) << c.err;
        EXPECT_NE(std::string::npos, c.err.find("at least 1")) << c.err;
    }
    // No session was opened for the three runs, so the size is refused before the program contacts
    // the peer.
    EXPECT_EQ(0u, p.peer->Counters().sessionsOpened);
}

TEST(RudpSendLines, EmptyLinesAreMessagesToo) {
    EchoPeer p;
    Command c({kSend, "127.0.0.1", p.Port()});
    // Six messages: "first\n", "\n", "third\n", "\n", "\n" and "last". Three consist of the
    // newline alone, and the last has no newline because the input ends there; the echoed output
    // must not gain one.
    const std::string input = "first\n\nthird\n\n\nlast";
    c.Write(input);
    c.CloseInput();
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(0, c.ExitCode()) << c.err;
    EXPECT_EQ(input, c.out);  // each echo as it came, its newline included
    EXPECT_EQ(6u, p.peer->Counters().messagesIn);
}

TEST(RudpSendTimeouts, ConnectTimeoutIsHonouredToTheSecond) {
    // The library alone gives up only at the end of a 3 s accept window: 3 s for 1, 6 s for 4.
    for (int seconds : {1, 4}) {
        // The socket is bound but unanswered, so the requests vanish without an error from the
        // kernel. An unbound port would not do here, since it is reported early and the time-out
        // would not be reached.
        RawPeer silent;
        Command c({kSend, "--timeout", std::to_string(seconds), "127.0.0.1", silent.Port()});
        c.CloseInput();
        ASSERT_TRUE(c.Wait(20000));
        EXPECT_EQ(3, c.ExitCode()) << c.err;
        EXPECT_GE(c.Seconds(), seconds - 0.05) << "--timeout " << seconds;
        // The window is narrow enough to tell the option from the library's own rhythm. For 1 the
        // run must last from 0.95 to 2.5 s, below the library's 3 s; for 4 from 3.95 to 5.5 s,
        // below its 6 s.
        EXPECT_LT(c.Seconds(), seconds + 1.5) << "--timeout " << seconds;
    }
}

TEST(RudpSendTimeouts, AbsentPeerIsToldWellWithinTheConnectTimeout) {
    // For a datagram to an unbound loopback port the kernel reports the port as unreachable. That
    // separates this case from the silent RawPeer, whose port is bound and where just the time-out
    // can end the attempt.
    Command c({kSend, "--count", "1", "127.0.0.1", FreePort()});
    c.CloseInput();
    ASSERT_TRUE(c.Wait(10000)) << "still waiting after 10 s of the default 30";
    EXPECT_EQ(3, c.ExitCode()) << c.err;
    EXPECT_LT(c.Seconds(), 5.0);
    EXPECT_NE(std::string::npos, c.err.find("nothing listens")) << c.err;
}

TEST(RudpSendInterrupt, CtrlCPrintsTheSummaryAndCloses) {
    EchoPeer p;
    Command c({kSend, "127.0.0.1", p.Port()});
    c.Write("hello\n");
    // The echo proves that the session is open and the message counted before the signal goes out;
    // a signal during the connect would test something else. The input stays open, so it is the
    // signal that ends the program.
    ASSERT_TRUE(c.WaitUntil([&] { return c.out == "hello\n"; }, 10000)) << c.err;
    c.Signal(SIGINT);
    ASSERT_TRUE(c.Wait(10000));
    // 130 is 128 + SIGINT (2), but Command reports the same number for a child killed by the
    // signal. The summary and the statistics in the next two checks are what show that the program
    // handled it and left by itself.
    EXPECT_EQ(130, c.ExitCode()) << c.err;
    EXPECT_NE(std::string::npos, c.err.find("1 messages, 6 bytes")) << c.err;
    EXPECT_NE(std::string::npos, c.err.find("session statistics")) << c.err;
    // The peer counts in its own time and may still be busy when the child's end is noticed, so
    // the counter is polled. Once it reads 1, the session must be gone from the peer too.
    EXPECT_TRUE(WaitFor([&] { return p.peer->Counters().closesAnswered == 1; }, 2000));
    EXPECT_EQ(0u, p.peer->SessionCount());
}

TEST(RudpSendInterrupt, SecondCtrlCExitsAtOnce) {
    RawPeer peer;  // accepts, then never answers the close
    peer.AcceptOnly();
    Command c({kSend, "127.0.0.1", peer.Port()});
    ASSERT_TRUE(WaitFor([&] { return peer.accepts.load() >= 1; }, 10000));
    // The counter rises when the accept is sent, not when rudp-send has taken it. The pause gives
    // the program time to get from connecting into its open session, so that the signal starts a
    // close exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.Signal(SIGINT);
    ASSERT_TRUE(WaitFor([&] { return peer.closes.load() >= 1; }, 5000)) << "no close exchange";
    // Here a wait that fails is the expected result: the close goes unanswered, so the program
    // must still be running half a second later. If it had ended, the second signal would have
    // nothing to cut short.
    EXPECT_FALSE(c.Wait(500)) << "ended before the close exchange did: " << c.ExitCode() << "\n" << c.err;
    const auto second = Clock::now();
    c.Signal(SIGINT);
    ASSERT_TRUE(c.Wait(5000));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - second).count(), 2.0);
    EXPECT_EQ(130, c.ExitCode()) << c.err;
}

TEST(RudpSendProgress, PlainLinesWhenStandardErrorIsNotATerminal) {
    EchoPeer p;
    Command c({kSend, "--stats", "127.0.0.1", p.Port()});
    // 300 lines over 2.5 s keep the program running long enough for a statistics line to appear
    // while it works; a short input could be over before one is due.
    FeedLines(c, 300, 2500);
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(0, c.ExitCode()) << c.err;
    // An escape sequence or a carriage return is what redraws a line in place. In a log file
    // either would be litter, so neither may occur when standard error is a pipe.
    EXPECT_EQ(std::string::npos, c.err.find('\033')) << c.err;
    EXPECT_EQ(std::string::npos, c.err.find('\r')) << c.err;
    EXPECT_GE(CountOf(c.err, "rudp-send: datagrams "), 1u) << c.err;
}

TEST(RudpSendProgress, RedrawnAtMostTenTimesASecondOnATerminal) {
    EchoPeer p;
    // The second argument puts the child's standard error on a pseudo-terminal, while its input
    // and output remain pipes.
    Command c({kSend, "127.0.0.1", p.Port()}, true);
    FeedLines(c, 1500, 3000);
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(0, c.ExitCode()) << c.err;
    const size_t redraws = CountOf(c.err, "MB/s");
    EXPECT_GE(redraws, 1u) << "no progress line on a terminal";
    // The limit grows with the measured run, so a slow machine does not fail it: 3.2 s allow 32 +
    // 2 = 34 redraws. Some 1500 messages go through in that time, so redrawing once for each
    // message would exceed it by far. The 2 leaves room at both ends of the run.
    EXPECT_LE(redraws, static_cast<size_t>(10 * c.Seconds()) + 2) << redraws << " in " << c.Seconds() << " s";
}

TEST(RudpSendExitCodes, EachOutcomeHasItsCode) {
    EchoPeer p;
    EchoPeer closing(2);
    struct Row {
        std::vector<std::string> args;
        int code;
    };
    // The codes in the rows: 0 for a finished run or the help text, 1 when the peer closes before
    // the five messages are through, 2 for wrong usage (unknown option, missing port, port above
    // 65535, unknown extension), 3 when no connection comes about, 4 when the file cannot be read.
    // A directory given as the file counts as the last case.
    const std::vector<Row> rows = {
        {{"--help"}, 0},
        {{"--count", "2", "--size", "10", "127.0.0.1", p.Port()}, 0},
        {{"--count", "5", "--size", "10", "127.0.0.1", closing.Port()}, 1},
        {{"--no-such-option", "127.0.0.1", p.Port()}, 2},
        {{"--count", "1", "127.0.0.1"}, 2},
        {{"--count", "1", "127.0.0.1", "70000"}, 2},
        {{"--count", "1", "--timeout", "1", "127.0.0.1", FreePort()}, 3},
        {{"--file", "/nonexistent/file", "127.0.0.1", p.Port()}, 4},
        {{"--file", "/", "127.0.0.1", p.Port()}, 4},
        {{"--extensions", "bogus", "127.0.0.1", p.Port()}, 2},
        {{"--extensions=8", "127.0.0.1", p.Port()}, 2},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {kSend};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Command c(argv);
        c.CloseInput();
        ASSERT_TRUE(c.Wait(20000)) << row.args[0];
        EXPECT_EQ(row.code, c.ExitCode()) << row.args[0] << " " << row.args[1] << "\n" << c.err;
    }
    Command help({kSend, "--help"});
    ASSERT_TRUE(help.Wait(5000));
    for (const char* code : {"0 ", "1 ", "2 ", "3 ", "4 ", "130 "}) {
        EXPECT_NE(std::string::npos, help.out.find(code)) << "--help does not list exit code " << code;
    }
}

TEST(RudpSendOptions, OptionsThatExcludeEachOtherAreRefused) {
    EchoPeer p;
    struct Row {
        std::vector<std::string> args;
        const char* named;  // what the message names
    };
    // Each pair is given in both orders, and the short spellings once, yet the message is expected
    // to name the long options in one fixed order.
    const std::vector<Row> rows = {
        {{"--count", "2", "--file", "/etc/hostname"}, "--file and --count"},
        {{"--file=/etc/hostname", "--count=2"}, "--file and --count"},
        {{"--count", "2", "-v", "-q"}, "--verbose and --quiet"},
        {{"--count", "2", "--quiet", "--verbose"}, "--verbose and --quiet"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {kSend};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        argv.push_back("127.0.0.1");
        argv.push_back(p.Port());
        Command c(argv);
        c.CloseInput();
        ASSERT_TRUE(c.Wait(10000)) << row.named;
        EXPECT_EQ(2, c.ExitCode()) << row.named << "\n" << c.err;
        EXPECT_NE(std::string::npos, c.err.find(row.named)) << c.err;
    }
    EXPECT_EQ(0u, p.peer->Counters().sessionsOpened);
}

// The peer's close is noticed while standard input stays open and says nothing more.
TEST(RudpSendLines, PeerCloseIsNoticedWhileTheInputStaysOpen) {
    // The peer closes after the first message, while the test neither writes more nor closes the
    // input. A program that waited on standard input alone would sit there until the 10 s are
    // over.
    EchoPeer closing(1);
    Command c({kSend, "127.0.0.1", closing.Port()});
    c.Write("only\n");
    ASSERT_TRUE(c.WaitUntil([&] { return c.out == "only\n"; }, 10000)) << c.err;
    ASSERT_TRUE(c.Wait(10000)) << "still waiting on the open input after the peer closed:\n" << c.err;
    EXPECT_EQ(1, c.ExitCode()) << c.err;
    EXPECT_NE(std::string::npos, c.err.find("closed the session after 1 message")) << c.err;
    c.CloseInput();
}

// ---------------------------------------------------------------------------------
// the two tools together

namespace {

std::string TempPath(const std::string& name) {
    // An empty TMPDIR counts as unset, otherwise the files would land in the root directory. The
    // process id in the name keeps test processes that run at the same time apart.
    const char* dir = getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/rudp-" + std::to_string(getpid()) + "-" + name;
}

std::vector<char> ReadAll(const std::string& path) {
    // A file that cannot be opened gives an empty vector rather than an error, so a missing copy
    // shows as a size of 0 in the comparison.
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The port of a rudp-peer from its listening line, once it is there.
std::string ListeningPort(Command& peer, const std::string& text) {
    // The text must be a reference to the out or err of the same Command: WaitUntil appends to
    // that string, and a copy would not grow. An empty result stands for a time-out, a child that
    // ended first, or a line that starts differently.
    const std::string prefix = "rudp-peer listening on 127.0.0.1:";
    // Waiting for the newline matters because a read from the pipe may deliver part of the line,
    // and a port cut after two digits would still look like a number.
    if (!peer.WaitUntil([&] { return text.find('\n') != std::string::npos; }, 10000)) return "";
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + prefix.size();
    return text.substr(from, text.find(' ', from) - from);
}

}  // namespace

// A file copied as with nc: rudp-send --no-echo --file to rudp-peer --output.
TEST(RudpFileCopy, TwentyMegabytesArriveIntact) {
    const std::string source = TempPath("source.bin");
    const std::string copy = TempPath("copy.bin");
    // 20 * 1048576 = 20971520 bytes. The fixed seed gives the same content on each run, and random
    // bytes make a lost, doubled or displaced piece visible in the comparison.
    std::vector<char> bytes(20u << 20);
    std::mt19937 rng(32);
    for (char& b : bytes) b = static_cast<char>(rng());
    {
        std::ofstream out(source, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    Command peer({kPeer, "--output", copy, "--quiet"});
    const std::string port = ListeningPort(peer, peer.out);
    ASSERT_FALSE(port.empty()) << peer.out << peer.err;
    EXPECT_NE(std::string::npos, peer.out.find("discard, output to")) << peer.out;

    Command send({kSend, "--no-echo", "--file", source, "127.0.0.1", port});
    send.CloseInput();
    ASSERT_TRUE(send.Wait(120000)) << send.err;
    EXPECT_EQ(0, send.ExitCode()) << send.err;
    EXPECT_NE(std::string::npos, send.err.find("bytes sent in")) << send.err;
    EXPECT_NE(std::string::npos, send.err.find(" MB/s)")) << "no throughput in the summary:\n" << send.err;

    // The peer has to end before the copy is read, so that what it still buffers is in the file.
    // For the peer Ctrl-C is the normal way to stop, hence exit code 0, unlike the 130 of
    // rudp-send.
    peer.Signal(SIGINT);
    ASSERT_TRUE(peer.Wait(10000));
    EXPECT_EQ(0, peer.ExitCode()) << peer.err;
    const std::vector<char> got = ReadAll(copy);
    EXPECT_EQ(bytes.size(), got.size());
    // Compared inside EXPECT_TRUE so that a difference is reported in one sentence instead of by
    // listing bytes; the size check above already tells a short copy from an altered one.
    EXPECT_TRUE(bytes == got) << "the copy differs from the file sent";
    std::remove(source.c_str());
    std::remove(copy.c_str());
}

// --output - puts the messages alone on standard output, the peer's lines on stderr;
// with --echo as well, the sender still gets its echoes.
TEST(RudpFileCopy, OutputToStandardOutputAndEchoTogether) {
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "--echo" : "no echo");
        std::vector<std::string> argv = {kPeer, "--output", "-"};
        if (echo) argv.push_back("--echo");
        Command peer(argv);
        // The listening line is looked for in peer.err, because with the output on standard output
        // the messages must have that stream to themselves.
        const std::string port = ListeningPort(peer, peer.err);
        ASSERT_FALSE(port.empty()) << peer.out << peer.err;
        std::vector<std::string> send = {kSend};
        if (!echo) send.push_back("--no-echo");
        send.push_back("127.0.0.1");
        send.push_back(port);
        Command c(send);
        c.Write("one\ntwo\n\nthree");
        c.CloseInput();
        ASSERT_TRUE(c.Wait(20000));
        EXPECT_EQ(0, c.ExitCode()) << c.err;
        EXPECT_EQ(echo ? "one\ntwo\n\nthree" : "", c.out);
        // "one\n", "two\n", "\n" and "three" are 4 + 4 + 1 + 5 = 14 bytes. The peer is stopped
        // only once they are there; the exact comparison after its end would also show anything
        // written in addition.
        EXPECT_TRUE(peer.WaitUntil([&] { return peer.out.size() >= 14; }, 5000));
        peer.Signal(SIGINT);
        ASSERT_TRUE(peer.Wait(10000));
        EXPECT_EQ("one\ntwo\n\nthree", peer.out);
    }
}

// ---------------------------------------------------------------------------------
// rudp-peer

TEST(RudpPeerCommand, OptionsTakeBothSpellingsAndHostNames) {
    // Port 0 lets the system choose, so the number has to come from the listening line. Binding to
    // the name must print the numeric address, which the prefix check relies on.
    Command peer({kPeer, "--bind=localhost", "--port=0", "--close-after=2", "--quiet"});
    ASSERT_TRUE(peer.WaitUntil([&] { return peer.out.find('\n') != std::string::npos; }, 10000)) << peer.err;
    const std::string prefix = "rudp-peer listening on 127.0.0.1:";
    ASSERT_EQ(0u, peer.out.find(prefix)) << peer.out << peer.err;
    const std::string port = peer.out.substr(prefix.size(), peer.out.find(' ', prefix.size()) - prefix.size());

    // A client that would send five: closed after the second.
    Command send({kSend, "--count", "5", "--size", "100", "127.0.0.1", port});
    send.CloseInput();
    ASSERT_TRUE(send.Wait(20000));
    EXPECT_EQ(1, send.ExitCode()) << send.err;
    EXPECT_NE(std::string::npos, send.err.find("closed the session after 2 message")) << send.err;

    peer.Signal(SIGINT);
    ASSERT_TRUE(peer.Wait(10000));
    EXPECT_EQ(0, peer.ExitCode()) << peer.err;
}

TEST(RudpPeerCommand, WrongValuesAreUsageErrors) {
    const std::vector<std::vector<std::string>> rows = {
        {"--port=70000"}, {"--loss-in", "2"}, {"--close-after"}, {"--no-such-option"}, {"--bind=no-such-host.invalid"},
        {"--echo", "--discard"}, {"--discard", "--output=-", "--echo"}, {"-q", "-v"}, {"--verbose", "--quiet"},
        {"--output="}, {"--output=/nonexistent/dir/file"}, {"--extensions=bogus"}, {"--extensions", "8"},
        {"--extensions=window,,timers"}, {"--extensions="},
    };
    for (const auto& row : rows) {
        std::vector<std::string> argv = {kPeer};
        argv.insert(argv.end(), row.begin(), row.end());
        Command c(argv);
        // The wait doubles as a check: a peer that accepted the wrong value would start listening
        // and run on, and the time-out would then fail the row.
        ASSERT_TRUE(c.Wait(10000)) << row[0];
        // A name that does not resolve and a file that cannot be written are no usage errors.
        const bool cannotStart = row[0].find("--bind") == 0 || row[0].find("--output=/") == 0;
        // The test looks at the first argument alone. "--output=/nonexistent/dir/file" starts with
        // "--output=/" and gives 1, while the empty "--output=" does not match and stays a usage
        // error with 2.
        EXPECT_EQ(cannotStart ? 1 : 2, c.ExitCode()) << row[0] << "\n" << c.err;
        EXPECT_EQ(std::string::npos, c.out.find("listening")) << row[0];
    }
}

// --extensions at both ends, and what --verbose says each session agreed.
TEST(RudpCommandsExtensions, VerboseNamesWhatWasAgreed) {
    struct Row {
        std::vector<std::string> peer;  // rudp-peer's --extensions, none for its default
        std::vector<std::string> send;  // rudp-send's
        const char* sendLine;           // in rudp-send's standard error
        const char* peerLine;           // in rudp-peer's verbose log
    };
    // What is agreed is what both ends allow: window,timers against timers leaves timers. As
    // numbers 3 stands for window and packing and 7 for all three. Without the option rudp-send
    // asks for none, while rudp-peer grants whatever is asked. The names come out in a fixed
    // order, so packing,window is printed as window,packing.
    const Row rows[] = {
        {{}, {"--extensions", "all"}, "extensions asked window,packing,timers, agreed window,packing,timers",
         "extensions window,packing,timers"},
        {{"--extensions", "timers"}, {"--extensions=window,timers"}, "asked window,timers, agreed timers",
         "extensions timers"},
        {{"--extensions=none"}, {"--extensions", "7"}, "agreed none", "extensions none"},
        {{}, {}, "extensions asked none, agreed none", "extensions none"},
        {{"--extensions=3"}, {"--extensions=packing,window"}, "agreed window,packing", "extensions window,packing"},
    };
    for (const Row& r : rows) {
        std::vector<std::string> peerArgs = {kPeer, "--port=0", "--verbose"};
        peerArgs.insert(peerArgs.end(), r.peer.begin(), r.peer.end());
        Command peer(peerArgs);
        const std::string port = ListeningPort(peer, peer.out);
        ASSERT_FALSE(port.empty()) << peer.out << peer.err;
        std::vector<std::string> sendArgs = {kSend, "--verbose", "--count", "2", "--size", "50"};
        sendArgs.insert(sendArgs.end(), r.send.begin(), r.send.end());
        sendArgs.push_back("127.0.0.1");
        sendArgs.push_back(port);
        Command send(sendArgs);
        send.CloseInput();
        ASSERT_TRUE(send.Wait(20000));
        EXPECT_EQ(0, send.ExitCode()) << send.err;
        EXPECT_NE(std::string::npos, send.err.find(r.sendLine)) << send.err;
        EXPECT_NE(std::string::npos, send.err.find("2 echoes, 0 not intact")) << send.err;
        // The log line may arrive after rudp-send has ended, so the peer's output is read until it
        // shows up rather than checked once.
        EXPECT_TRUE(peer.WaitUntil([&] { return peer.out.find(r.peerLine) != std::string::npos; }, 5000)) << peer.out;
        peer.Signal(SIGINT);
        ASSERT_TRUE(peer.Wait(10000));
        EXPECT_EQ(0, peer.ExitCode()) << peer.err;
    }
    for (const std::string& tool : {kSend, kPeer}) {
        Command help({tool, "--help"});
        ASSERT_TRUE(help.Wait(5000));
        EXPECT_NE(std::string::npos, help.out.find("--extensions LIST")) << tool;
    }
}

TEST(RudpCommandsFamilies, BothToolsSpeakEitherFamilyAndMinus4Or6KeepsToOne) {
    // The peer in each family (and both on "::"), the client by literal, in brackets, and
    // with -4/-6; a family the address does not have is a failure to resolve.
    struct Row {
        std::vector<std::string> peer;  // options of rudp-peer
        const char* listening;          // the start of its line
        std::vector<std::string> send;  // options and HOST of rudp-send
        int code;                       // rudp-send's exit code
    };
    // A peer on "::" must serve both families, so it appears once with an IPv4 client and once
    // with an IPv6 one. The last row reaches a peer that is running, yet -4 rules out the address
    // given, so the failure is the lookup's, with code 3.
    const Row rows[] = {
        {{"-6", "--bind", "::1"}, "rudp-peer listening on [::1]:", {"::1"}, 0},
        {{"--bind", "::1"}, "rudp-peer listening on [::1]:", {"-6", "[::1]"}, 0},
        {{"-4", "--bind", "127.0.0.1"}, "rudp-peer listening on 127.0.0.1:", {"-4", "localhost"}, 0},
        {{"--bind", "::"}, "rudp-peer listening on [::]:", {"127.0.0.1"}, 0},
        {{"--bind", "::"}, "rudp-peer listening on [::]:", {"::1"}, 0},
        {{"--bind", "::1"}, "rudp-peer listening on [::1]:", {"-4", "::1"}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.listening + row.send.back());
        std::vector<std::string> pargv = {kPeer, "--quiet"};
        pargv.insert(pargv.end(), row.peer.begin(), row.peer.end());
        Command peer(pargv);
        ASSERT_TRUE(peer.WaitUntil([&] { return peer.out.find('\n') != std::string::npos; }, 10000)) << peer.err;
        const std::string prefix = row.listening;
        ASSERT_EQ(0u, peer.out.find(prefix)) << peer.out << peer.err;
        const std::string port = peer.out.substr(prefix.size(), peer.out.find(' ', prefix.size()) - prefix.size());
        // 3000 bytes do not fit one fragment, so the echo check covers splitting and joining in
        // both families as well. HOST comes last in the row's list, with the port appended behind
        // it.
        std::vector<std::string> sargv = {kSend, "--count", "3", "--size", "3000", "--timeout", "5"};
        sargv.insert(sargv.end(), row.send.begin(), row.send.end());
        sargv.push_back(port);
        Command send(sargv);
        send.CloseInput();
        ASSERT_TRUE(send.Wait(20000));
        EXPECT_EQ(row.code, send.ExitCode()) << send.err;
        if (row.code == 0) {
            EXPECT_NE(std::string::npos, send.err.find("3 echoes, 0 not intact")) << send.err;
        }
        peer.Signal(SIGINT);
        ASSERT_TRUE(peer.Wait(10000));
        EXPECT_EQ(0, peer.ExitCode()) << peer.err;
    }
    // A peer told to keep to a family its address does not have cannot start.
    Command wrong({kPeer, "-4", "--bind", "::1"});
    ASSERT_TRUE(wrong.Wait(10000));
    // The peer gives 1 here, as for a name that does not resolve, while rudp-send reports the same
    // kind of failure as 3.
    EXPECT_EQ(1, wrong.ExitCode()) << wrong.err;
}

} // namespace
