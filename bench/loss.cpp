// Lossy links: every pair of ends through the lossy relay, at 0 %, 1 % and 10 % loss
// each way. The library with its default intervals and with shorter ones set on both
// ends, ENet as its users run it, and a plain UDP ping-pong for the relay's own cost.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "library.h"
#include "lossy_relay.h"


namespace rudp_bench {

namespace {

constexpr double kLosses[] = {0.0, 0.01, 0.10};
constexpr size_t kLossSizes[] = {1024 * 1024, 20 * 1024 * 1024};
// Shorter intervals, set on the library and on the peer alike.
constexpr unsigned kShortResendMs = 10;
// Set on the session in this process and passed to the peer as options, because each end paces its
// own acknowledgements and resends.
constexpr unsigned kShortAckPaceMs = 2;

// Takes the share as a fraction and prints it as a percentage: 0.01 gives "1 % loss each way". The
// %g keeps whole percentages free of trailing zeros.
std::string LossText(double loss) {
    char b[32];
    snprintf(b, sizeof(b), "%g %% loss each way", loss * 100.0);
    return b;
}

// Shared by the library and ENet rows so that both are sampled under the same limits. The UDP
// ping-pong uses cfg.limit instead.
Budget LossBudget(const Settings& cfg) {
    return cfg.quick ? Budget{0.3, 3, 3.0, 10000, 1} : Budget{1.5, 10, 10.0, 10000, 1};
}

// Datagrams the client end sent towards the server (forwarded or dropped by the relay)
// since `before`, per fragment of the messages sent meanwhile.
std::string PerFragmentNote(const CLossyRelay& relay, const RelayCounters& before, uint64_t messages,
                            uint64_t fragments) {
    const RelayCounters now = relay.Counters();
    const uint64_t sent = now.forwarded[0] + now.dropped[0] - before.forwarded[0] - before.dropped[0];
    char b[64];
    snprintf(b, sizeof(b), "%.3f datagrams per fragment", messages * fragments == 0 ? 0.0
                                                                                : double(sent) / double(messages * fragments));
    return b;
}


// Keeps what the note already says: "1 % loss each way" becomes "1 % loss each way; 3 pings resent
// after 20 ms".
void AddNote(Row& r, const std::string& note) { r.note = r.note.empty() ? note : r.note + "; " + note; }

// The library through the relay against a discarding peer.
void LibraryLossRows(const Settings& cfg, double loss, bool shortIntervals, std::vector<Row>& rows) {
    const std::string name = shortIntervals ? "rudp SendData, short intervals" : "rudp SendData, default intervals";
    std::vector<Row> mine;
    for (size_t size : kLossSizes) {
        mine.push_back(MakeRow("loss", name, size, "process less relay", LossText(loss)));
        mine.back().condition = LossText(loss);
        mine.back().enetPeer = "ENet reliable + answer";
    }
    std::vector<std::string> options = {"--discard"};
    if (shortIntervals) {
        options.insert(options.end(), {"--resend-ms", std::to_string(kShortResendMs), "--ack-pace-ms",
                                       std::to_string(kShortAckPaceMs)});
    }
    PeerProcess peer;
    std::string error;
    if (!peer.Start(cfg.peerPath, options, &error)) {
        FailRows(mine, rows, error);
        return;
    }
    const RelayDirection dir{loss, 0.0, 0.0, 1.0};
    CLossyRelay relay(dir, dir, kRelaySeed);
    if (!relay.Start(peer.Port(), &error)) {
        FailRows(mine, rows, error);
        return;
    }
    Client client(relay.Port(), nullptr, [&](CRudpSession& s) {
        if (!shortIntervals) return;
        s.SessionSubPackSendTimeout(kShortResendMs);
        s.SessionSubPackTimeout(kShortAckPaceMs);
    });
    std::vector<char> msg(kLossSizes[1], 'x');
    for (Row& r : mine) {
        Progress(name + ", " + SizeText(r.size) + ", " + LossText(loss));
        const RelayCounters before = relay.Counters();
        uint64_t calls = 0;
        if (client.Ensure(&r.error)) {
            Measure(r, LossBudget(cfg), RUSAGE_SELF, [&](double* sample, std::string* err) {
                const double t0 = Now();
                ++calls;
                const auto rc = client.Session().SendData(msg.data(), static_cast<unsigned>(r.size));
                *sample = Now() - t0;
                if (rc != CRudpSession::ESUCCESS) {
                    *err = ResultText("SendData", rc) + " after " + TimeText(*sample);
                    return false;
                }
                return true;
            }, [&] { return relay.CpuSeconds(); });  // the relay is a thread of this process
            AddNote(r, PerFragmentNote(relay, before, calls, Fragments(r.size)));
        }
        if (!r.error.empty()) client.Drop();
        rows.push_back(r);
    }
    client.Drop();
    AddRelayNote(rows.back(), relay);
    relay.Stop();
    peer.Stop();
}

// A 64-byte ping-pong through the relay; a ping not answered within 20 ms is sent again
// (and the row counts it).
void UdpLossRow(const Settings& cfg, double loss, std::vector<Row>& rows) {
    Row r = MakeRow("loss", "UDP ping-pong", kPingSize, "client thread", LossText(loss));
    int echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (echo < 0 || bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        r.error = std::string("UDP echo socket: ") + strerror(errno);
        // The error text is built before this close, which could overwrite errno.
        if (echo >= 0) close(echo);
        rows.push_back(r);
        return;
    }
    // Bounds each recvfrom of the echo thread to 50 ms. Without it the thread would stay blocked
    // after the last ping, never see stop, and the join below would hang.
    SetRecvTimeout(echo, 0.05);
    std::atomic<bool> stop{false};
    std::thread echoThread([&] {
        char buf[256];
        while (!stop.load()) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n > 0) (void)sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    });
    const RelayDirection dir{loss, 0.0, 0.0, 1.0};
    CLossyRelay relay(dir, dir, kRelaySeed);
    std::string error;
    int fd = -1;
    if (!relay.Start(LocalPort(echo), &error)) {
        r.error = error;
    } else {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = Loopback(relay.Port());
        // Connecting lets send go without an address and makes the kernel pass on only datagrams
        // that come from the relay.
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            r.error = std::string("UDP client socket: ") + strerror(errno);
        } else {
            // This timeout is the resend interval: a recv that runs out returns -1, which ends the
            // inner loop and starts the next attempt.
            SetRecvTimeout(fd, 0.02);
            uint32_t next = 1;
            Progress("UDP ping-pong, " + LossText(loss));
            // RUSAGE_THREAD, since the echo thread and the relay share this process and would
            // otherwise be charged to the client.
            Measure(r, cfg.limit, RUSAGE_THREAD, [&](double* sample, std::string* err) {
                const uint32_t id = next++;
                char msg[kPingSize] = {};
                PutWord(msg, id);
                // Taken once, before the first attempt, so a lost ping puts its waits of 20 ms
                // into the sample: an answer to the second try reads as a little over 20 ms.
                const double t0 = Now();
                for (int attempt = 0; attempt < 50; ++attempt) {
                    // Counts resends, not pings: one ping answered on its third attempt adds 2.
                    // Measure runs this for warm-up pings too, so theirs are included.
                    if (attempt > 0) ++r.lost;
                    (void)send(fd, msg, sizeof(msg), 0);
                    char back[kPingSize];
                    for (;;) {
                        const ssize_t n = recv(fd, back, sizeof(back), 0);
                        if (n < 0) break;
                        // After a resend the answer to an earlier copy may still arrive. One with
                        // this id is accepted whichever copy it answers; one of an older ping is
                        // skipped and the wait begins anew.
                        if (n >= 4 && GetWord(back) == id) {
                            *sample = Now() - t0;
                            return true;
                        }
                    }
                }
                *err = "50 pings in a row unanswered";
                return false;
            });
            if (r.lost > 0) AddNote(r, std::to_string(r.lost) + " pings resent after 20 ms");
        }
    }
    AddRelayNote(r, relay);
    relay.Stop();
    if (fd >= 0) close(fd);
    // The echo thread has to be joined before its socket is closed, or it could call recvfrom on a
    // descriptor number already given to something else.
    stop = true;
    echoThread.join();
    close(echo);
    rows.push_back(r);
}


}  // namespace

void RunLossRows(const Settings& cfg, std::vector<Row>& rows) {
    // First what the relay carries alone, so that no row below is read as the relay's limit.
    // (A raw burst of 20 MB has no flow control and overflows any queue, so 1 MB.)
    RunRelayLimit(cfg, {kLossSizes[0]}, rows);
    for (double loss : kLosses) {
        const RelayDirection dir{loss, 0.0, 0.0, 1.0};
        UdpLossRow(cfg, loss, rows);
        LibraryLossRows(cfg, loss, false, rows);
        LibraryLossRows(cfg, loss, true, rows);
        if (cfg.skipEnet) continue;
        std::vector<Row> enet;
        for (size_t size : kLossSizes) {
            enet.push_back(MakeRow("loss", "ENet reliable + answer", size, "client thread", LossText(loss)));
            enet.back().condition = LossText(loss);
        }
        RunEnetRows(cfg, LossBudget(cfg), &dir, enet, rows);
    }
}

}  // namespace rudp_bench
