// Server rows: N clients against one server process, beside ENet's host with as many
// peers. The server under test is a child process (rudp-peer --echo by default, or the
// one given with --peer), reached only over the wire and through its command line and
// its "listening on ADDR:PORT" line. The clients come from the load generator
// (load_client.*). ENet's server is this program run again as a child
// (rudp-bench --serve-enet PEERS), so both servers are measured the same way from
// outside: CPU of the process from /proc/PID/task/*/schedstat, resident memory from
// /proc/PID/statm. The server runs on one core, the generator's threads on others.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "library.h"
#include "load_client.h"

#ifdef RUDP_BENCH_HAVE_ENET
#include <enet/enet.h>
#endif

namespace rudp_bench {

namespace {

// The payload of each traffic message, given to both generators; FillTraffic also turns message
// rates into MB/s with it.
constexpr size_t kServerMessage = 1024;
constexpr int kEnetPeerLimit = 4095;  // peer ids per ENet host
// The idle rows: as many sessions as one ENet host takes, so both serve the same peers.
constexpr int kIdleClients = kEnetPeerLimit;
constexpr int kMostClients = 10000;  // the largest traffic row (the library's alone)
// ENet's peers ping as often as the library's sessions send keep-alives, so that idle
// peers cost the same work on both sides.
constexpr uint32_t kPingIntervalMs = 10000;
// An upper bound: PlanCores gives out fewer cores when the process may not run on enough of them.
constexpr int kGeneratorThreads = 3;

// A server as a child process on one core, its port read from its listening line.
class ChildServer : public PeerProcess {
public:
    // The first element of args is the program to run. cpu is -1 when PlanCores found fewer than
    // two cores.
    bool Start(const std::vector<std::string>& args, int cpu, std::string* error) {
        return StartCommand(args, cpu, error);
    }
};

// Which cores the rows use: the server the last one this process may run on, the
// generator's threads the ones before it.
struct CorePlan {
    // Stays -1 when nothing is pinned.
    int server = -1;
    // Empty when nothing is pinned; both generators then run a single thread, and EnetLoad leaves
    // its thread's affinity alone.
    std::vector<int> generator;
    std::string text;
};

// Takes cores from the top of the affinity mask. With cores 0 to 7 allowed, the server gets 7 and
// the generator 4, 5 and 6, and the text reads "server on core 7, clients on cores 4,5,6". With
// only 0 and 1, the server gets 1 and the generator just 0.
CorePlan PlanCores() {
    CorePlan plan;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> allowed;
    // Asking for the mask respects a restriction such as taskset. If the call fails, the list
    // stays empty and the plan falls back to no pinning.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) allowed.push_back(c);
    if (allowed.size() < 2) {
        plan.text = "not pinned (one core)";
        return plan;
    }
    plan.server = allowed.back();
    allowed.pop_back();
    const size_t n = std::min<size_t>(kGeneratorThreads, allowed.size());
    plan.generator.assign(allowed.end() - static_cast<long>(n), allowed.end());
    plan.text = "server on core " + std::to_string(plan.server) + ", clients on core";
    plan.text += plan.generator.size() > 1 ? "s " : " ";
    for (size_t i = 0; i < plan.generator.size(); ++i)
        plan.text += (i == 0 ? "" : ",") + std::to_string(plan.generator[i]);
    return plan;
}

// All four doubles are always passed, and printf ignores those the format does not use. So fmt may
// hold only floating-point conversions, at most four, and callers cast counts and sizes to double.
// Text beyond 255 characters is cut off.
std::string Format(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
    char buf[256];
    snprintf(buf, sizeof(buf), fmt, a, b, c, d);
    return buf;
}

// What one traffic row found, for its note and the ratios.
struct Traffic {
    double rate = 0;        // rounds per second
    double cpuPerMsg = 0;   // server CPU seconds per round
    double core = 0;        // server CPU share of one core
    // Stays false when the row failed early or finished no round; RunServerRows then leaves out
    // the ratios, which divide by these numbers.
    bool ok = false;
};

// What one idle row found: the share of one core as a fraction, and the growth of the server's
// resident memory divided by the number of clients.
struct Idle {
    double core = 0;
    double bytesPer = 0;
    bool ok = false;
};

// Puts "; " between pieces but not before the first. An empty piece changes nothing, so callers
// can pass notes that may be empty without checking.
void Join(std::string& note, const std::string& more) {
    if (more.empty()) return;
    note += note.empty() ? more : "; " + more;
}

void FillTraffic(Row& r, const std::vector<double>& samples, double serverCpu, double seconds, double clientCpu,
                 int threads, Traffic* t) {
    r.samples = samples;
    r.cpu = serverCpu;
    t->rate = static_cast<double>(samples.size()) / seconds;
    t->cpuPerMsg = samples.empty() ? 0 : serverCpu / static_cast<double>(samples.size());
    t->core = serverCpu / seconds;
    t->ok = !samples.empty();
    Join(r.note, Format("%.0f msgs/s, %.1f MB/s in, server %.0f%% core, clients %.0f%% of their cores", t->rate,
                        t->rate * static_cast<double>(kServerMessage) / 1e6, 100.0 * t->core,
                        100.0 * clientCpu / seconds / std::max(1, threads)));
}

// ---------------------------------------------------------------------------------------
// The server under test

struct RowPlan {
    // Borrowed from the caller of RunServerRows, so a plan must not outlive that call.
    const Settings* cfg;
    CorePlan cores;
    double exchangeTime;
    // Seconds of traffic before the measured window, whose samples are dropped.
    double warmTime;
    double idleTime;
};

// Port 0 lets the kernel pick a free port, so callers must take the real one from server.Port()
// after a successful start.
bool StartServer(const RowPlan& p, int sessions, ChildServer& server, std::string* error) {
    std::vector<std::string> args = {p.cfg->peerPath, "--bind", "127.0.0.1", "--port", "0", "--quiet", "--echo"};
    // The reference peer holds 4096 sessions unless told otherwise.
    if (sessions > 4000) {
        args.push_back("--max-sessions");
        // Leaves 100 sessions to spare: 4095 clients ask for 4195, 10,000 for 10,100. Rows of 1000
        // clients or fewer pass no option.
        args.push_back(std::to_string(sessions + 100));
    }
    return server.Start(args, p.cores.server, error);
}

CLoadClients::Options GeneratorOptions(const RowPlan& p, uint16_t port, int clients) {
    CLoadClients::Options o;
    o.port = port;
    o.clients = clients;
    // Never more threads than clients, and at least one when no cores were planned: one client
    // runs on one thread even with three generator cores.
    o.threads = std::min<int>(clients, std::max<size_t>(1, p.cores.generator.size()));
    o.cpus = p.cores.generator;
    o.messageSize = kServerMessage;
    return o;
}

// Names only the counters that are not zero, so an undisturbed run gives an empty string and Join
// adds nothing to the note.
std::string CounterNote(const LoadCounters& c) {
    std::string n;
    if (c.resent != 0) Join(n, std::to_string(c.resent) + " fragments resent");
    if (c.connectRetries != 0) Join(n, std::to_string(c.connectRetries) + " connects retried");
    if (c.resets != 0) Join(n, std::to_string(c.resets) + " reset");
    if (c.closesByServer != 0) Join(n, std::to_string(c.closesByServer) + " closed by the server");
    if (c.wrongEchoes != 0) Join(n, std::to_string(c.wrongEchoes) + " echoes of a wrong length");
    return n;
}

// Starts a fresh server for each row, connects all clients, warms up, then measures one window.
// The server is declared before the generator, so on every return path the generator is destroyed
// first, while the child server object still exists.
void RudpTraffic(const RowPlan& p, int n, Row& r, Traffic* t) {
    ChildServer server;
    if (!StartServer(p, n, server, &r.error)) return;
    CLoadClients gen(GeneratorOptions(p, server.Port(), n));
    if (!gen.Open(&r.error)) return;
    const int up = gen.Connect(30.0);
    // A partial connect fails the row, since its numbers would stand for a smaller load than its
    // name says.
    if (up < n) {
        r.error = std::to_string(up) + " of " + std::to_string(n) + " clients connected within 30 s";
        Join(r.note, gen.LimitNote());
        return;
    }
    gen.Exchange(p.warmTime, nullptr);
    std::vector<double> samples;
    // CPU and clock are read in the same order at both ends of the window, so each difference
    // covers nearly the same stretch of time. The connects and the warm-up lie before it.
    const double c0 = server.CpuSeconds(), g0 = CpuSeconds(RUSAGE_SELF), w0 = Now();
    gen.Exchange(p.exchangeTime, &samples);
    const double c1 = server.CpuSeconds(), g1 = CpuSeconds(RUSAGE_SELF), w1 = Now();
    FillTraffic(r, samples, c1 - c0, w1 - w0, g1 - g0, static_cast<int>(std::max<size_t>(1, p.cores.generator.size())), t);
    // Closing comes after the second readings, so that tearing down sessions is not charged to the
    // messages.
    gen.Close(5.0);
    Join(r.note, CounterNote(gen.Counters()));
    Join(r.note, gen.LimitNote());
}

// Measures two things in turn: memory, as the growth from before the first connect to after the
// last, and CPU, over a later window in which the clients exchange no messages.
void RudpIdle(const RowPlan& p, int n, Row& r, Idle* idle) {
    ChildServer server;
    if (!StartServer(p, n, server, &r.error)) return;
    CLoadClients gen(GeneratorOptions(p, server.Port(), n));
    if (!gen.Open(&r.error)) return;
    SleepSeconds(0.2);
    // Must be read before Connect: it is the base that the sessions' memory is counted from.
    const double before = server.Rss();
    const int up = gen.Connect(30.0);
    if (up < n) {
        r.error = std::to_string(up) + " of " + std::to_string(n) + " clients connected within 30 s";
        Join(r.note, gen.LimitNote());
        return;
    }
    // Half a second for the work of connecting to die down before memory is read and the CPU
    // window opens.
    gen.Idle(0.5);
    const double after = server.Rss();
    // The counters are taken at both ends of the window and subtracted, so keep-alives from the
    // connect phase stay out of the note.
    const LoadCounters k0 = gen.Counters();
    const double c0 = server.CpuSeconds(), w0 = Now();
    gen.Idle(p.idleTime);
    const double c1 = server.CpuSeconds(), w1 = Now();
    const LoadCounters k1 = gen.Counters();
    idle->core = (c1 - c0) / (w1 - w0);
    // For example, 40.95 MB of growth over 4095 sessions gives 10,000 bytes each.
    idle->bytesPer = (after - before) / n;
    idle->ok = true;
    r.corePercent = 100.0 * idle->core;
    Join(r.note, Format("%.1f s; RSS +%.1f MB = %.0f B per session", w1 - w0, (after - before) / 1e6, idle->bytesPer));
    Join(r.note, Format("keep-alives %.0f out, %.0f in", static_cast<double>(k1.keepAlivesOut - k0.keepAlivesOut),
                        static_cast<double>(k1.keepAlivesIn - k0.keepAlivesIn)));
    if (gen.Established() != n) Join(r.note, std::to_string(n - gen.Established()) + " sessions lost meanwhile");
    gen.Close(5.0);
    Join(r.note, gen.LimitNote());
}

// ---------------------------------------------------------------------------------------
// ENet

#ifdef RUDP_BENCH_HAVE_ENET

volatile sig_atomic_t g_enetStop = 0;
// Only sets a flag, which is all a signal handler can do here without risk; the loops in ServeEnet
// test it between service calls.
void OnEnetStop(int) { g_enetStop = 1; }

// ENet peers spread over client hosts (at most 4095 peers each), a few threads.
class EnetLoad {
public:
    // Splits the peers evenly over the hosts and deals the hosts out to the threads. 100 peers on
    // three cores become three hosts of 34, 33 and 33, one per thread; a single peer gets one host
    // and one thread.
    EnetLoad(uint16_t port, int peers, const std::vector<int>& cpus) : m_cpus(cpus) {
        const int threads = std::max(1, std::min<int>(peers, std::max<size_t>(1, cpus.size())));
        // At least one host per thread, and more if the peer limit demands it; the division rounds
        // up, so 5000 peers need at least two hosts.
        const int hosts = std::max(threads, (peers + kEnetPeerLimit - 1) / kEnetPeerLimit);
        m_groups.resize(static_cast<size_t>(threads));
        for (int h = 0; h < hosts; ++h) {
            const int count = peers / hosts + (h < peers % hosts ? 1 : 0);
            if (count == 0) continue;
            Host host;
            // No address makes this a client host that accepts no connections. It has one channel
            // and no bandwidth limit. A failed creation is stored as null, for Ok() to find.
            host.host = enet_host_create(nullptr, static_cast<size_t>(count), 1, 0, 0);
            host.wanted = count;
            m_groups[static_cast<size_t>(h % threads)].hosts.push_back(host);
        }
        enet_address_set_host(&m_to, "127.0.0.1");
        m_to.port = port;
        m_message.assign(kServerMessage, 'x');
    }
    ~EnetLoad() {
        for (Group& g : m_groups)
            for (Host& h : g.hosts)
                if (h.host != nullptr) enet_host_destroy(h.host);
    }
    // Has to be checked before any phase runs, because RunGroup and Disconnect use the host
    // pointers without testing them.
    bool Ok() const {
        for (const Group& g : m_groups)
            for (const Host& h : g.hosts)
                if (h.host == nullptr) return false;
        return true;
    }
    // Returns as soon as all peers are up, or at the time limit with the number connected by then,
    // which the caller compares with what it asked for.
    int Connect(double seconds) {
        Run(PHASE_CONNECT, seconds, nullptr);
        return Connected();
    }
    void Exchange(double seconds, std::vector<double>* samples) { Run(PHASE_EXCHANGE, seconds, samples); }
    // The hosts are still serviced in this phase: ENet sends pings and acknowledgements only from
    // within its service calls, and peers would otherwise time out.
    void Idle(double seconds) { Run(PHASE_IDLE, seconds, nullptr); }
    // Sends each disconnect at once without waiting for an answer. The up flags stay set, so
    // Connected() has to be read before this.
    void Disconnect() {
        for (Group& g : m_groups)
            for (Host& h : g.hosts) {
                for (Peer& p : h.peers)
                    if (p.peer != nullptr && p.up) enet_peer_disconnect_now(p.peer, 0);
                enet_host_flush(h.host);
            }
    }
    // Reads the peers without a lock, which works because Run joins its threads before it returns.
    // The same holds for Lost().
    int Connected() const {
        int n = 0;
        for (const Group& g : m_groups)
            for (const Host& h : g.hosts)
                for (const Peer& p : h.peers) n += p.up ? 1 : 0;
        return n;
    }
    // Adds up over all phases since construction, unlike the samples, which each Run clears.
    uint64_t Lost() const {
        uint64_t n = 0;
        for (const Group& g : m_groups) n += g.lost;
        return n;
    }

private:
    enum Phase { PHASE_CONNECT, PHASE_EXCHANGE, PHASE_IDLE };
    // busy means one message is in flight, and start is when it was sent. At most one is
    // outstanding per peer, so a single time stamp is enough.
    struct Peer {
        ENetPeer* peer = nullptr;
        bool up = false;
        bool busy = false;
        double start = 0;
    };
    struct Host {
        ENetHost* host = nullptr;
        int wanted = 0;
        std::vector<Peer> peers;  // ENetPeer::data points at its Peer: reserved once, never moved
    };
    // Everything one thread touches during a phase. Groups share no hosts, samples or counters, so
    // the threads need no locks.
    struct Group {
        std::vector<Host> hosts;
        std::vector<double> samples;
        uint64_t lost = 0;
    };

    void Send(Peer& p, double now) {
        ENetPacket* packet = enet_packet_create(m_message.data(), m_message.size(), ENET_PACKET_FLAG_RELIABLE);
        // ENet owns the packet once enet_peer_send succeeds; after a failure it still belongs to
        // the caller and must be destroyed here. The peer is marked busy only when the packet was
        // accepted.
        if (packet == nullptr || enet_peer_send(p.peer, 0, packet) != 0) {
            if (packet != nullptr) enet_packet_destroy(packet);
            return;
        }
        p.busy = true;
        p.start = now;
    }

    // The loop of one thread for one phase: start what the phase needs, take in all waiting
    // events, then sleep briefly in poll. Every host of the group gets its turn in each pass, and
    // the deadline is checked between passes.
    void RunGroup(Group& g, Phase phase, double deadline, int cpu) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        }
        // Done in the first phase only. The connect loop never adds more than wanted peers, so the
        // vector does not grow past this and the pointers kept in ENetPeer::data stay valid in
        // later phases.
        for (Host& h : g.hosts)
            if (h.peers.capacity() == 0) h.peers.reserve(static_cast<size_t>(h.wanted));
        // Gives each idle peer its first message; after that, every answer triggers the next. A
        // peer still busy from the warm-up is left out, as the answer it awaits will keep it
        // going.
        if (phase == PHASE_EXCHANGE)
            for (Host& h : g.hosts)
                for (Peer& p : h.peers)
                    if (p.up && !p.busy) Send(p, Now());
        std::vector<pollfd> fds;
        for (Host& h : g.hosts) fds.push_back(pollfd{h.host->socket, POLLIN, 0});
        // Connect requests outstanding at once per host, so the server's socket keeps up.
        const int window = std::max(1, 256 / static_cast<int>(std::max<size_t>(1, m_groups.size())));
        while (Now() < deadline) {
            bool pending = false;
            for (Host& h : g.hosts) {
                if (phase == PHASE_CONNECT) {
                    int waiting = 0;
                    // Requests not answered yet. As peers come up, this count falls and the loop
                    // below opens new requests in their place.
                    for (const Peer& p : h.peers) waiting += p.up ? 0 : 1;
                    while (static_cast<int>(h.peers.size()) < h.wanted && waiting < window) {
                        h.peers.emplace_back();
                        Peer& p = h.peers.back();
                        p.peer = enet_host_connect(h.host, &m_to, 1, 0);
                        if (p.peer == nullptr) {
                            h.peers.pop_back();
                            break;
                        }
                        // Set before the host is serviced again, so the connect event already
                        // finds its Peer.
                        p.peer->data = &p;
                        ++waiting;
                    }
                    // Keeps the phase going while any request is unanswered or any peer still has
                    // to be asked for.
                    if (waiting > 0 || static_cast<int>(h.peers.size()) < h.wanted) pending = true;
                }
                ENetEvent ev;
                // A time-out of 0 takes in all that is ready without blocking, so one quiet host
                // does not hold up the others of the group; the waiting is left to poll.
                while (enet_host_service(h.host, &ev, 0) > 0) {
                    Peer* p = static_cast<Peer*>(ev.peer->data);
                    if (ev.type == ENET_EVENT_TYPE_CONNECT && p != nullptr) {
                        p->up = true;
                        enet_peer_ping_interval(ev.peer, kPingIntervalMs);
                    } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                        enet_packet_destroy(ev.packet);
                        // An answer is timed in any phase, but only the exchange phase sends
                        // again, so the chain of messages ends when that phase does.
                        if (p != nullptr && p->busy) {
                            // One clock reading ends this round and starts the next, leaving no
                            // gap between them.
                            const double now = Now();
                            p->busy = false;
                            g.samples.push_back(now - p->start);
                            if (phase == PHASE_EXCHANGE) Send(*p, now);
                        }
                    } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT && p != nullptr) {
                        p->up = false;
                        p->busy = false;
                        ++g.lost;
                    }
                }
            }
            if (phase == PHASE_CONNECT && !pending) break;
            // Wakes on the first packet, or after 1 ms at the latest so that ENet can handle its
            // resends and pings and the deadline is seen.
            for (pollfd& f : fds) f.revents = 0;
            (void)poll(fds.data(), fds.size(), 1);
        }
    }

    // Runs one thread per group up to a common deadline. Samples are merged only after all threads
    // are joined, so no lock is needed.
    void Run(Phase phase, double seconds, std::vector<double>* samples) {
        const double deadline = Now() + seconds;
        std::vector<std::thread> threads;
        for (size_t i = 0; i < m_groups.size(); ++i) {
            // Drops what the previous phase recorded, so warm-up rounds do not reach the measured
            // samples.
            m_groups[i].samples.clear();
            const int cpu = m_cpus.empty() ? -1 : m_cpus[i % m_cpus.size()];
            threads.emplace_back([this, i, phase, deadline, cpu] { RunGroup(m_groups[i], phase, deadline, cpu); });
        }
        for (std::thread& t : threads) t.join();
        if (samples != nullptr)
            for (Group& g : m_groups) samples->insert(samples->end(), g.samples.begin(), g.samples.end());
    }

    std::vector<int> m_cpus;
    std::vector<Group> m_groups;
    ENetAddress m_to{};
    std::vector<char> m_message;
};

// /proc/self/exe is the running program itself, so the child is the same build and enters
// ServeEnet through its option.
bool StartEnetServer(const RowPlan& p, int peers, ChildServer& server, std::string* error) {
    return server.Start({"/proc/self/exe", "--serve-enet", std::to_string(peers)}, p.cores.server, error);
}

// Follows the steps of RudpTraffic with the same times and message size, so that the two rows can
// be compared. ENet must already be initialized, which RunServerRows does once for all rows.
void EnetTraffic(const RowPlan& p, int n, Row& r, Traffic* t) {
    ChildServer server;
    if (!StartEnetServer(p, n, server, &r.error)) return;
    EnetLoad load(server.Port(), n, p.cores.generator);
    if (!load.Ok()) {
        r.error = "enet_host_create failed";
        return;
    }
    const int up = load.Connect(30.0);
    if (up < n) {
        r.error = std::to_string(up) + " of " + std::to_string(n) + " peers connected within 30 s";
        return;
    }
    load.Exchange(p.warmTime, nullptr);
    std::vector<double> samples;
    const double c0 = server.CpuSeconds(), g0 = CpuSeconds(RUSAGE_SELF), w0 = Now();
    load.Exchange(p.exchangeTime, &samples);
    const double c1 = server.CpuSeconds(), g1 = CpuSeconds(RUSAGE_SELF), w1 = Now();
    FillTraffic(r, samples, c1 - c0, w1 - w0, g1 - g0, static_cast<int>(std::max<size_t>(1, p.cores.generator.size())), t);
    // Counts disconnects from connecting through the measured window; it is read before the rows'
    // own disconnect below.
    if (load.Lost() != 0) Join(r.note, std::to_string(load.Lost()) + " peers disconnected");
    load.Disconnect();
}

// Takes the same readings in the same order as RudpIdle. The server's host exists before the first
// memory reading, so bytesPer holds only what connecting added, and the note names the table's
// share separately.
void EnetIdle(const RowPlan& p, int n, Row& r, Idle* idle) {
    ChildServer server;
    if (!StartEnetServer(p, n, server, &r.error)) return;
    EnetLoad load(server.Port(), n, p.cores.generator);
    if (!load.Ok()) {
        r.error = "enet_host_create failed";
        return;
    }
    SleepSeconds(0.2);
    const double before = server.Rss();
    const int up = load.Connect(30.0);
    if (up < n) {
        r.error = std::to_string(up) + " of " + std::to_string(n) + " peers connected within 30 s";
        return;
    }
    load.Idle(0.5);
    const double after = server.Rss();
    const double c0 = server.CpuSeconds(), w0 = Now();
    load.Idle(p.idleTime);
    const double c1 = server.CpuSeconds(), w1 = Now();
    idle->core = (c1 - c0) / (w1 - w0);
    idle->bytesPer = (after - before) / n;
    idle->ok = true;
    r.corePercent = 100.0 * idle->core;
    Join(r.note, Format("%.1f s; RSS +%.1f MB = %.0f B per peer after connecting, beside the %.0f B per peer", w1 - w0,
                        (after - before) / 1e6, idle->bytesPer, static_cast<double>(sizeof(ENetPeer))) +
                     " of the host's peer table, allocated at creation");
    if (load.Lost() != 0) Join(r.note, std::to_string(load.Lost()) + " peers disconnected");
    load.Disconnect();
}

#endif  // RUDP_BENCH_HAVE_ENET

void SkipEnet(Row& r, const Settings& cfg) {
    r.skipped = true;
#ifdef RUDP_BENCH_HAVE_ENET
    (void)cfg;
    r.note = "--skip enet";
#else
    r.note = cfg.skipEnet ? "--skip enet" : "ENet not built in (apt-get install libenet-dev, then reconfigure)";
#endif
}

}  // namespace

// The child's side of the ENet rows: binds a free port, announces it on stdout, then echoes until
// SIGTERM or SIGINT. Returns 1 when ENet or its host cannot be set up, before any listening line
// is printed.
int ServeEnet(int peers) {
#ifndef RUDP_BENCH_HAVE_ENET
    (void)peers;
    fprintf(stderr, "rudp-bench: ENet not built in\n");
    return 1;
#else
    if (enet_initialize() != 0) return 1;
    signal(SIGTERM, OnEnetStop);
    signal(SIGINT, OnEnetStop);
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    // Clamps the request to between 1 and 4095 peers.
    ENetHost* host = enet_host_create(&address, static_cast<size_t>(std::max(1, std::min(peers, kEnetPeerLimit))), 1, 0, 0);
    if (host == nullptr) return 1;
    // The port was given as 0, so the one the kernel chose has to be asked from the socket.
    ENetAddress bound{};
    enet_socket_get_address(host->socket, &bound);
    printf("rudp-bench ENet server listening on 127.0.0.1:%u\n", bound.port);
    // Stdout is block-buffered on a pipe; without the flush the line would stay in the buffer and
    // the parent would wait for it.
    fflush(stdout);
    // As the ENet rows run it: a service loop with a 5 ms time-out; every packet goes
    // back to its sender, reliable, on its channel. Peers ping every 10 s, as the
    // library's sessions send keep-alives.
    while (!g_enetStop) {
        ENetEvent ev;
        while (!g_enetStop && enet_host_service(host, &ev, 5) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) enet_peer_ping_interval(ev.peer, kPingIntervalMs);
            if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
            // Copies the data into a new packet, so the received one can be destroyed whatever
            // becomes of the answer.
            ENetPacket* back = enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
            if (back != nullptr && enet_peer_send(ev.peer, ev.channelID, back) != 0) enet_packet_destroy(back);
            enet_packet_destroy(ev.packet);
        }
    }
    enet_host_destroy(host);
    enet_deinitialize();
    return 0;
#endif
}

// Runs the traffic rows by rising client count, then the idle pair, and appends the library's row
// and ENet's row next to each other each time. ENet is initialized once before all of them and
// shut down at the end.
void RunServerRows(const Settings& cfg, std::vector<Row>& rows) {
    RowPlan p{&cfg, PlanCores(), cfg.quick ? 0.7 : 3.0, cfg.quick ? 0.2 : 0.5, cfg.quick ? 3.0 : 10.5};
    const bool enet = !cfg.skipEnet;
#ifdef RUDP_BENCH_HAVE_ENET
    const bool enetInit = enet && enet_initialize() == 0;
#else
    const bool enetInit = false;
#endif
    // Asks for 200 files beyond the largest row. A lower limit does not stop the rows; it is only
    // mentioned in the progress text and the first note.
    const long limit = RaiseFileLimit(kMostClients + 200);
    const std::string how = p.cores.text + (limit < kMostClients + 200 ? "; open files limited to " +
                                                                           std::to_string(limit)
                                                                     : "");
    // 4095: as many peers as one ENet host takes, the same work on both sides; 10,000:
    // the library alone (no counterpart, ENet's host stops at 4095).
    const int counts[] = {1, 100, 1000, kEnetPeerLimit, kMostClients};
    for (int n : counts) {
        const std::string clients = std::to_string(n) + (n == 1 ? " client" : " clients");
        Row mine = MakeRow("server", "server, " + clients, kServerMessage, "server process",
                           "echo, one message in flight per client");
        Row theirs = MakeRow("server", "ENet host, " + std::to_string(n) + (n == 1 ? " peer" : " peers"),
                             kServerMessage, "server process",
                             "echo, one message in flight per peer");
        Progress("server rows, " + clients + " (" + how + ")");
        // Fresh for each count, so a row that fails cannot pass on the numbers of the one before.
        Traffic a, b;
        RudpTraffic(p, n, mine, &a);
        if (n > kEnetPeerLimit) {
            theirs.skipped = true;
            theirs.note = "no counterpart: one ENet host takes at most 4095 peers";
        } else if (enet && enetInit) {
#ifdef RUDP_BENCH_HAVE_ENET
            Progress("server rows, ENet host, " + std::to_string(n) + " peers");
            EnetTraffic(p, n, theirs, &b);
#endif
        } else {
            SkipEnet(theirs, cfg);
        }
        // Library over ENet: 20,000 against 10,000 msgs/s prints 2.00, and 30 against 60
        // microseconds of CPU per message prints 0.50. Higher is better for the first, lower for
        // the second.
        if (a.ok && b.ok)
            Join(mine.note, Format("x ENet: msgs/s %.2f, server CPU/msg %.2f", a.rate / b.rate, a.cpuPerMsg / b.cpuPerMsg));
        if (n == counts[0]) Join(mine.note, how);
        rows.push_back(mine);
        rows.push_back(theirs);
    }

    Row mine = MakeRow("server", "server, " + std::to_string(kIdleClients) + " idle clients", 0, "server process",
                       "keep-alives only, every 10 s");
    Row theirs = MakeRow("server", "ENet host, " + std::to_string(kIdleClients) + " idle peers", 0, "server process",
                         "pings only, every 10 s (enet_peer_ping_interval on both ends)");
    if (cfg.quick) Join(mine.note, "--quick: window shorter than the 10 s keep-alive period");
    Progress("server rows, " + std::to_string(kIdleClients) + " idle clients");
    Idle a, b;
    RudpIdle(p, kIdleClients, mine, &a);
    if (enet && enetInit) {
#ifdef RUDP_BENCH_HAVE_ENET
        Progress("server rows, ENet host, " + std::to_string(kIdleClients) + " idle peers");
        EnetIdle(p, kIdleClients, theirs, &b);
#endif
    } else {
        SkipEnet(theirs, cfg);
    }
#ifdef RUDP_BENCH_HAVE_ENET
    // ENet's peer table is allocated with the host, before the peers connect: it is
    // counted in with what connecting them added.
    const double enetTable = static_cast<double>(sizeof(ENetPeer));
#else
    const double enetTable = 0;
#endif
    // ENet's idle CPU may come out as zero in a short window; the ratio is left out then, as it
    // would divide by it.
    if (a.ok && b.ok && b.core > 0) {
        Join(mine.note, Format("x ENet: core %.2f, bytes per session %.2f (ENet with its peer table)",
                               a.core / b.core, a.bytesPer / (b.bytesPer + enetTable)));
    }
    rows.push_back(mine);
    rows.push_back(theirs);
#ifdef RUDP_BENCH_HAVE_ENET
    if (enetInit) enet_deinitialize();
#endif
}

}  // namespace rudp_bench
