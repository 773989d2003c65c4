// The 64-byte exchange beside its floor in the same run: rounds that alternate a raw UDP
// ping-pong (an echo thread with blocking receives) with a 64-byte SendData against the
// discarding peer, so that both rows see the same load and the same cores. Time and CPU
// per exchange of each row are the sums over all rounds.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "library.h"

namespace rudp_bench {

namespace {

// Divides the configured minimum time, minimum count and maximum time between the rounds, so that
// all of them together come to about one ordinary budget per row.
constexpr int kRounds = 10;

// Adds one round's measurement to the row of all rounds.
void Merge(Row& all, const Row& round) {
    all.samples.insert(all.samples.end(), round.samples.begin(), round.samples.end());
    all.cpu += round.cpu;
    // The first error wins. Once it is set on either total row, the loop in RunExchangeRows starts
    // no further round.
    if (all.error.empty()) all.error = round.error;
}

}  // namespace

void RunExchangeRows(const Settings& cfg, std::vector<Row>& rows) {
    Row ping = MakeRow("exchange", "UDP ping-pong, interleaved", kPingSize, "client thread",
                       "one round trip, rounds alternating with the row below");
    Row lib = MakeRow("exchange", "rudp SendData 64 B, interleaved", kPingSize, "process",
                      "discard peer; CPU: the calling thread and the worker");

    // The echo thread.
    const int echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (echo < 0 || bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // Both rows are still reported, carrying the same error. Its text is built before close(),
        // which could overwrite errno.
        std::vector<Row> mine = {ping, lib};
        FailRows(mine, rows, std::string("UDP echo socket: ") + strerror(errno));
        if (echo >= 0) close(echo);
        return;
    }
    SetRecvTimeout(echo, 0.2);  // only so that the thread sees the stop flag
    std::atomic<bool> stop{false};
    std::thread echoThread([&] {
        char buf[256];
        while (!stop.load()) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // A receive timeout gives n = -1: nothing is echoed and the loop returns to the stop
            // flag.
            if (n > 0) (void)sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    });
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The echo socket was bound to port 0, so its real port has to be asked for. Connecting fd
    // lets the timed code use plain send and recv, and keeps out datagrams from other senders.
    sockaddr_in to = Loopback(LocalPort(echo));
    std::string error;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
        error = std::string("UDP client socket: ") + strerror(errno);
    else
        SetRecvTimeout(fd, 1.0);

    // From here each step runs only while error is empty, so the first failure is the one both
    // rows report. The client takes the peer's port, hence its place after Start.
    PeerProcess peer;
    if (error.empty()) (void)peer.Start(cfg.peerPath, {"--discard"}, &error);
    Client client(peer.Port(), nullptr);
    if (error.empty()) (void)client.Ensure(&error);

    if (!error.empty()) {
        ping.error = lib.error = error;
    } else {
        // With a minTime of 1 s, each round gets 0.1 s. maxCount is not divided and applies to
        // each round in full.
        const Budget round{cfg.limit.minTime / kRounds, cfg.limit.minCount / kRounds, cfg.limit.maxTime / kRounds,
                           cfg.limit.maxCount, 5};
        uint32_t next = 1;
        std::vector<char> msg(kPingSize, 'x');
        for (int i = 0; i < kRounds && ping.error.empty() && lib.error.empty(); ++i) {
            Progress("64 B exchange, interleaved, round " + std::to_string(i + 1));
            Row p = ping;
            // The copy is wanted for its labels. With old samples left in, Merge would append them
            // again: 100 from round one would count twice after round two.
            p.samples.clear();
            Measure(p, round, RUSAGE_THREAD, [&](double* sample, std::string* err) {
                char out[kPingSize] = {};
                // Numbers run on across rounds, so a late echo of an earlier ping can't match the
                // current one.
                const uint32_t id = next++;
                PutWord(out, id);
                const double t0 = Now();
                if (send(fd, out, sizeof(out), 0) != static_cast<ssize_t>(sizeof(out))) {
                    *err = "ping not sent";
                    return false;
                }
                char back[kPingSize];
                for (;;) {
                    const ssize_t n = recv(fd, back, sizeof(back), 0);
                    if (n < 0) {
                        *err = "ping lost";
                        return false;
                    }
                    // Short or stale datagrams are skipped and the wait goes on. The length test
                    // comes first so that GetWord reads only received bytes.
                    if (n >= 4 && GetWord(back) == id) break;
                }
                *sample = Now() - t0;
                return true;
            });
            Merge(ping, p);
            Row l = lib;
            l.samples.clear();
            // RUSAGE_SELF takes in the library's worker thread too. The echo thread is also
            // counted, but is idle now apart from its timeout wakeups.
            Measure(l, round, RUSAGE_SELF, [&](double* sample, std::string* err) {
                const double t0 = Now();
                const auto rc = client.Session().SendData(msg.data(), static_cast<unsigned>(msg.size()));
                *sample = Now() - t0;
                if (rc != CRudpSession::ESUCCESS) {
                    *err = ResultText("SendData", rc);
                    return false;
                }
                return true;
            });
            Merge(lib, l);
        }
    }
    client.Drop();
    peer.Stop();
    // The flag must precede the join, which may then take up to the 0.2 s receive timeout. The
    // echo socket is closed only after the thread that uses it has ended.
    stop = true;
    echoThread.join();
    close(echo);
    if (fd >= 0) close(fd);
    // Reached after a failed setup as well, so both rows appear either way, in the order the ping
    // row's note relies on.
    rows.push_back(ping);
    rows.push_back(lib);
}

}  // namespace rudp_bench
