// Scale rows: 16 MB messages back to back, N sessions sending at once, and the CPU and
// wake-ups of 100 idle sessions. The peer discards what it gets.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "library.h"

namespace rudp_bench {

namespace {

// Puts three loads on one peer, one after another, and turns each into result rows. CPU time is
// read for the whole process, so loads that overlapped would be charged to each other; the clients
// of each load therefore live in a scope that ends before the next load begins. RunScaleRows
// prepares its rows before it starts the peer, so a failed start can still be reported for each
// case.
constexpr size_t kLargeMessage = 16u << 20;
constexpr size_t kManyMessage = 64u << 10;
constexpr int kIdleSessions = 100;

// Context switches of every thread of this process so far: each one a wake-up (or a
// preemption) of a thread.
uint64_t ContextSwitches() {
    // Only threads alive at the call are summed, so the difference of two calls is meaningful only
    // while the same threads live.
    uint64_t total = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
        FILE* f = fopen(path.c_str(), "r");
        // A thread can exit between readdir and fopen, which takes its file away.
        if (f == nullptr) continue;
        char line[256];
        while (fgets(line, sizeof(line), f) != nullptr) {
            // The literal has to match from the start of the line, so a nonvoluntary line fails
            // the first pattern and is added once, by the second.
            unsigned long long v = 0;
            if (sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
                sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
                total += v;
        }
        fclose(f);
    }
    closedir(d);
    return total;
}

// Connects n sessions to the peer; false with the first failure in *error. With
// sockets, each session gets one of them through Attach instead of a socket of its own.
bool ConnectAll(uint16_t port, int n, std::vector<std::unique_ptr<Client>>& out, std::string* error,
                const std::vector<int>* sockets = nullptr) {
    for (int i = 0; i < n; ++i) {
        std::function<void(CRudpSession&)> attach;
        if (sockets != nullptr) {
            const int fd = (*sockets)[static_cast<size_t>(i)];
            attach = [fd](CRudpSession& s) { (void)s.Attach(static_cast<unsigned>(fd), -1); };
        }
        out.emplace_back(new Client(port, nullptr, attach));
        if (!out.back()->Ensure(error)) return false;
    }
    return true;
}

// Non-blocking UDP sockets bound to a loopback port each, for Attach; closed by the caller.
std::vector<int> NonBlockingSockets(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        if (fd < 0) break;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            break;
        }
        v.push_back(fd);
    }
    return v;
}

// The sessions idle for one keep-alive period (10 s), so that each session's keep-alive
// and the peer's are in the window once whatever its start: the process CPU as a share
// of one core, and the context switches of all threads.
void IdleWindow(Row& idle, const std::string& what) {
    SleepSeconds(0.5);
    const double window = 10.0;
    const uint64_t s0 = ContextSwitches();
    const double c0 = CpuSeconds(RUSAGE_SELF), w0 = Now();
    SleepSeconds(window);
    const double c1 = CpuSeconds(RUSAGE_SELF), w1 = Now();
    const uint64_t s1 = ContextSwitches();
    idle.corePercent = 100.0 * (c1 - c0) / (w1 - w0);
    char note[200];
    snprintf(note, sizeof(note), "%s, keep-alives only, %.1f s; %.0f context switches/s (all threads)", what.c_str(),
             w1 - w0, static_cast<double>(s1 - s0) / (w1 - w0));
    idle.note = note;
}

// n sessions, each on a thread of its own, send 64 KB messages back to back for the
// window. CPU: this process and the peer's, as the ENet rows count both hosts.
void ManySessions(const Settings& cfg, const PeerProcess& peer, int n, Row& r) {
    std::vector<std::unique_ptr<Client>> clients;
    if (!ConnectAll(peer.Port(), n, clients, &r.error)) return;
    std::vector<char> msg(kManyMessage, 'x');
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> messages{0};
    std::mutex lock;
    std::string failure;
    std::vector<double> times;
    const double c0 = CpuSeconds(RUSAGE_SELF) + peer.CpuSeconds(), w0 = Now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            std::vector<double> mine;
            while (!stop.load()) {
                const double t0 = Now();
                const auto rc = clients[i]->Session().SendData(msg.data(), static_cast<unsigned>(msg.size()));
                if (rc != CRudpSession::ESUCCESS) {
                    std::lock_guard<std::mutex> guard(lock);
                    if (failure.empty()) failure = ResultText("SendData", rc);
                    break;
                }
                mine.push_back(Now() - t0);
                ++messages;
            }
            std::lock_guard<std::mutex> guard(lock);
            times.insert(times.end(), mine.begin(), mine.end());
        });
    }
    SleepSeconds(cfg.quick ? 1.0 : 3.0);
    stop = true;
    for (std::thread& t : threads) t.join();
    const double c1 = CpuSeconds(RUSAGE_SELF) + peer.CpuSeconds(), w1 = Now();
    r.error = failure;
    r.samples = times;
    r.cpu = (c1 - c0) * static_cast<double>(times.size()) / std::max<double>(1.0, static_cast<double>(messages));
    const double mb = static_cast<double>(messages.load()) * static_cast<double>(kManyMessage) / 1e6;
    r.aggregateMBps = mb / (w1 - w0);
    char note[160];
    snprintf(note, sizeof(note), "%d sessions: aggregate %.1f MB/s, CPU %.2f ms per MB (both ends), %.1f s", n,
             mb / (w1 - w0), mb > 0 ? 1e3 * (c1 - c0) / mb : 0.0, w1 - w0);
    r.note = note;
}

}  // namespace

void RunScaleRows(const Settings& cfg, std::vector<Row>& rows) {
    Row large = LibRow("rudp SendData, back to back", kLargeMessage, "discard peer");
    const std::vector<int> counts = {1, 10, 100, 1000};
    std::vector<Row> many;
    for (int n : counts) {
        many.push_back(LibRow("rudp " + std::to_string(n) + " sessions at once", kManyMessage, ""));
        many.back().enetPeer = "ENet " + std::to_string(n) + " peers, one host";
        many.back().cpuScope = "both ends";
    }
    large.enetPeer = "ENet reliable + answer";
    Row idle = LibRow("rudp 100 idle sessions", 0, "");
    Row idleAttached = LibRow("rudp 100 idle sessions, attached", 0, "");

    PeerProcess peer;
    std::string error;
    if (!peer.Start(cfg.peerPath, {"--discard"}, &error)) {
        std::vector<Row> all = many;
        all.push_back(large);
        all.push_back(idle);
        all.push_back(idleAttached);
        FailRows(all, rows, error);
        return;
    }

    Progress("library SendData back to back, 16 MB");
    {
        Client client(peer.Port(), nullptr);
        std::vector<char> msg(kLargeMessage, 'x');
        const Budget b = cfg.quick ? Budget{1.0, 3, 8.0, 1000, 1} : Budget{3.0, 5, 30.0, 1000, 1};
        if (client.Ensure(&large.error)) {
            // Each end's CPU over the SendData calls alone (warm-ups included), per MB sent.
            BothEnds ends;
            Measure(large, b, RUSAGE_SELF, [&](double* sample, std::string* err) {
                const double c0 = CpuSeconds(RUSAGE_SELF), p0 = peer.CpuSeconds();
                const double t0 = Now();
                const auto rc = client.Session().SendData(msg.data(), static_cast<unsigned>(msg.size()));
                *sample = Now() - t0;
                ends.self += CpuSeconds(RUSAGE_SELF) - c0;
                ends.peer += peer.CpuSeconds() - p0;
                ends.bytes += static_cast<double>(msg.size());
                if (rc != CRudpSession::ESUCCESS) {
                    *err = ResultText("SendData", rc);
                    return false;
                }
                return true;
            });
            const std::string note = ends.Note("sending", "receiving");
            large.note = large.note.empty() ? note : large.note + "; " + note;
        }
    }
    rows.push_back(large);

    for (size_t i = 0; i < many.size(); ++i) {
        Progress("library, " + many[i].name);
        ManySessions(cfg, peer, counts[i], many[i]);
        rows.push_back(many[i]);
    }

    Progress("library, 100 idle sessions");
    {
        std::vector<std::unique_ptr<Client>> clients;
        if (ConnectAll(peer.Port(), kIdleSessions, clients, &idle.error)) IdleWindow(idle, "own sockets");
    }
    rows.push_back(idle);

    Progress("library, 100 idle sessions on attached non-blocking sockets");
    {
        const std::vector<int> sockets = NonBlockingSockets(kIdleSessions);
        if (static_cast<int>(sockets.size()) != kIdleSessions) {
            idleAttached.error = "could not open the sockets";
        } else {
            std::vector<std::unique_ptr<Client>> clients;
            if (ConnectAll(peer.Port(), kIdleSessions, clients, &idleAttached.error, &sockets))
                IdleWindow(idleAttached, "non-blocking sockets given with Attach");
            for (auto& c : clients) c->Drop();
        }
        for (int fd : sockets) close(fd);
    }
    rows.push_back(idleAttached);
    peer.Stop();

    if (cfg.skipEnet) return;
    std::vector<Row> enetLarge = {MakeRow("scale", "ENet reliable + answer", kLargeMessage, "client thread", "")};
    RunEnetRows(cfg, cfg.quick ? Budget{1.0, 3, 8.0, 1000, 1} : Budget{3.0, 5, 30.0, 1000, 1}, nullptr, enetLarge, rows);
    std::vector<Row> enetMany, enetManyLarge;
    for (int n : counts) {
        enetMany.push_back(
            MakeRow("scale", "ENet " + std::to_string(n) + " peers, one host", kManyMessage, "both ends", ""));
        enetManyLarge.push_back(
            MakeRow("scale", "ENet " + std::to_string(n) + " peers, large buffers", kManyMessage, "both ends", ""));
    }
    RunEnetScale(cfg, counts, kManyMessage, enetMany, rows, false);
    RunEnetScale(cfg, counts, kManyMessage, enetManyLarge, rows, true);
}

}  // namespace rudp_bench
