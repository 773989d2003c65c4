// Paths with a bottleneck: the library and ENet through the relay with a link rate, a
// drop-tail queue and a one-way delay (lossy_relay.h), the cases a real path shows and
// loopback hides: how much of the link a sender gets, how many datagrams it spends per
// fragment, how much its own queue drops, two flows sharing one bottleneck, a long round
// trip, and reordering without loss. The emulator is measured alone first (what it lets
// through at twice its rate, and its round trip), so that no row is read as its limit.
//
// TCP is not among them: the relay carries datagrams between two UDP sockets. The group's
// TCP rows go through an emulator of whole IP packets between two network namespaces
// (path_tcp.cpp).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "library.h"
#include "lossy_relay.h"

namespace rudp_bench {

namespace {

constexpr size_t kMessage = 1u << 20;
constexpr size_t kLarge = 16u << 20;
constexpr size_t kReordered = 20u << 20;

struct Link {
    const char* text;
    RelayDirection dir;  // the same both ways
};

RelayDirection Bottleneck(double mbit, double oneWayMs, double queueMs) {
    RelayDirection d;
    d.rateBitsPerSecond = mbit * 1e6;
    d.delayMs = oneWayMs;
    d.queueMs = queueMs;
    return d;
}

std::string Fmt(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
    char buf[256];
    snprintf(buf, sizeof(buf), fmt, a, b, c, d);
    return buf;
}

void AddNote(Row& r, const std::string& note) { r.note = r.note.empty() ? note : r.note + "; " + note; }

// Share of the link that payload moved at mbps (MB/s, 10^6 B) is, for a link of rate bits/s.
double LinkShare(double mbps, const RelayDirection& d) {
    return d.rateBitsPerSecond > 0 ? 100.0 * mbps * 8e6 / d.rateBitsPerSecond : 0.0;
}

// What the sending end put on the way per fragment sent, and what the queue dropped.
std::string SenderNote(const RelayCounters& before, const RelayCounters& after, uint64_t fragments) {
    const uint64_t sent = after.forwarded[0] + after.dropped[0] - before.forwarded[0] - before.dropped[0];
    const uint64_t queueDrops = after.queueDropped[0] - before.queueDropped[0];
    return Fmt("%.3f datagrams per fragment, %.1f %% of them dropped at the queue",
               fragments == 0 ? 0.0 : double(sent) / double(fragments), sent == 0 ? 0.0 : 100.0 * double(queueDrops) / double(sent));
}

// The emulator alone: a UDP sender at twice the link rate for a second, and a ping.
void PathAlone(const Link& link, std::vector<Row>& rows) {
    Row r = MakeRow("path", "UDP at 2x the rate, the emulator alone", kFragmentPacket, "client thread", link.text);
    r.condition = link.text;
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        r.error = std::string("sink socket: ") + strerror(errno);
        if (sink >= 0) close(sink);
        rows.push_back(r);
        return;
    }
    SetBuffers(sink, 8 << 20);
    SetRecvTimeout(sink, 0.05);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread echo([&] {
        std::vector<char> buf(65536);
        while (!stop.load()) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = recvfrom(sink, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            if (buf[0] == 'P')
                (void)sendto(sink, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            else
                received += static_cast<uint64_t>(n);
        }
    });
    CLossyRelay relay(link.dir, link.dir, kRelaySeed);
    std::string error;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!relay.Start(LocalPort(sink), &error)) {
        r.error = error;
    } else {
        sockaddr_in to = Loopback(relay.Port());
        (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        SetRecvTimeout(fd, 2.0);
        // The round trip of a ping on the idle path: twice the delay and two datagrams' time.
        std::vector<double> pings;
        for (int i = 0; i < 5; ++i) {
            char ping[kPingSize] = {'P'};
            const double t0 = Now();
            (void)send(fd, ping, sizeof(ping), 0);
            char back[kPingSize];
            if (recv(fd, back, sizeof(back), 0) > 0) pings.push_back(Now() - t0);
        }
        // Twice the rate for a second: what arrives is the link's rate, the rest is dropped.
        std::vector<char> datagram(kFragmentPacket, 'x');
        const double rate = 2.0 * link.dir.rateBitsPerSecond / 8.0 / double(kFragmentPacket + kIpUdpHeaderBytes);
        const uint64_t got0 = received.load();
        const double t0 = Now();
        uint64_t sent = 0;
        while (Now() - t0 < 1.0) {
            while (double(sent) < (Now() - t0) * rate) {
                (void)send(fd, datagram.data(), datagram.size(), 0);
                ++sent;
            }
            SleepSeconds(0.0005);
        }
        SleepSeconds(link.dir.delayMs / 1000.0 + link.dir.queueMs / 1000.0 + 0.05);  // the queue drains
        const double seconds = Now() - t0;
        const double goodput = double(received.load() - got0) / seconds;
        const double payloadRate = link.dir.rateBitsPerSecond / 8.0 * double(kFragmentPacket) /
                                   double(kFragmentPacket + kIpUdpHeaderBytes);
        r.samples = pings;
        AddNote(r, Fmt("delivered %.2f MB/s of the %.2f MB/s the link carries of such datagrams (%.0f %%)",
                       goodput / 1e6, payloadRate / 1e6, 100.0 * goodput / payloadRate));
        AddNote(r, Fmt("ping %.1f ms on the idle path (twice the delay: %.1f ms)", 1e3 * Percentile(pings, 0.5),
                       2.0 * link.dir.delayMs));
        relay.Stop();
    }
    close(fd);
    stop = true;
    echo.join();
    close(sink);
    rows.push_back(r);
}

// Library sessions through the emulator against a discarding peer, each sending messages
// of size back to back until count messages or seconds have passed; one row each.
void LibraryFlows(const Settings& cfg, const Link& link, const std::string& name, size_t size, int count,
                  double seconds, int flows, std::vector<Row>& rows) {
    (void)cfg;
    std::vector<Row> mine;
    for (int f = 0; f < flows; ++f) {
        mine.push_back(MakeRow("path", flows > 1 ? name + ", flow " + std::to_string(f + 1) : name, size, "process",
                               link.text));
        mine.back().condition = link.text;
        mine.back().enetPeer = flows > 1 ? "" : "ENet reliable + answer";
    }
    PeerProcess peer;
    std::string error;
    if (!peer.Start(cfg.peerPath, {"--discard"}, &error)) return FailRows(mine, rows, error);
    CLossyRelay relay(link.dir, link.dir, kRelaySeed);
    if (!relay.Start(peer.Port(), &error)) return FailRows(mine, rows, error);
    std::vector<std::unique_ptr<Client>> clients;
    for (int f = 0; f < flows; ++f) {
        clients.emplace_back(new Client(relay.Port(), nullptr, [](CRudpSession& s) { s.SessionSendTimeOut(60); }));
        if (!clients.back()->Ensure(&error)) return FailRows(mine, rows, error);
    }
    Progress(name + ", " + link.text);
    std::vector<char> msg(size, 'x');
    const RelayCounters before = relay.Counters();
    const double cpu0 = CpuSeconds(RUSAGE_SELF) - relay.CpuSeconds();
    std::vector<uint64_t> done(static_cast<size_t>(flows), 0);
    std::vector<double> busy(static_cast<size_t>(flows), 0.0);
    std::vector<std::string> failure(static_cast<size_t>(flows));
    std::vector<std::thread> threads;
    const double t0 = Now();
    for (int f = 0; f < flows; ++f) {
        threads.emplace_back([&, f] {
            while (static_cast<int>(done[f]) < count && Now() - t0 < seconds) {
                const double s0 = Now();
                const auto rc = clients[f]->Session().SendData(msg.data(), static_cast<unsigned>(size));
                if (rc != CRudpSession::ESUCCESS) {
                    failure[f] = ResultText("SendData", rc);
                    break;
                }
                mine[f].samples.push_back(Now() - s0);
                ++done[f];
            }
            busy[f] = Now() - t0;
        });
    }
    for (std::thread& t : threads) t.join();
    const double cpu = CpuSeconds(RUSAGE_SELF) - relay.CpuSeconds() - cpu0;
    const RelayCounters after = relay.Counters();
    uint64_t fragments = 0;
    double total = 0;
    for (int f = 0; f < flows; ++f) {
        Row& r = mine[f];
        r.error = failure[f];
        r.cpu = cpu / flows;  // this process less the relay, shared evenly
        r.cpuScope = "process less relay";
        fragments += done[f] * Fragments(size);
        const double mbps = double(done[f]) * double(size) / 1e6 / std::max(1e-9, busy[f]);
        total += mbps;
        CRudpSession::_stStats st{};
        (void)clients[f]->Session().GetStats(&st, sizeof(st));
        if (link.dir.rateBitsPerSecond > 0) AddNote(r, Fmt("%.0f %% of the link", LinkShare(mbps, link.dir)));
        AddNote(r, Fmt("%.0f messages in %.1f s; srtt %.1f ms from %.0f samples", double(done[f]), busy[f],
                       st.srttUs / 1e3, double(st.rttSamples)));
    }
    AddNote(mine.back(), SenderNote(before, after, fragments));
    if (flows > 1 && link.dir.rateBitsPerSecond > 0)
        AddNote(mine.back(), Fmt("together %.0f %% of the link", LinkShare(total, link.dir)));
    for (auto& c : clients) c->Drop();
    relay.Stop();
    peer.Stop();
    for (Row& r : mine) rows.push_back(r);
}

// ENet through the same emulator: its rows of the size (RunEnetRows), with the share of
// the link added.
void EnetOnPath(const Settings& cfg, const Link& link, size_t size, int count, double seconds, std::vector<Row>& rows) {
    std::vector<Row> enet = {MakeRow("path", "ENet reliable + answer", size, "client thread", link.text)};
    enet.back().condition = link.text;
    const size_t before = rows.size();
    RunEnetRows(cfg, Budget{0.0, count, seconds, count, 0}, &link.dir, enet, rows);
    for (size_t i = before; i < rows.size(); ++i) {
        Row& r = rows[i];
        if (r.samples.empty() || link.dir.rateBitsPerSecond <= 0) continue;
        const double mbps = double(r.size) / 1e6 / Percentile(r.samples, 0.5);
        AddNote(r, Fmt("%.0f %% of the link", LinkShare(mbps, link.dir)));
    }
}

}  // namespace

void RunPathRows(const Settings& cfg, std::vector<Row>& rows) {
    const bool quick = cfg.quick;
    const Link slow{"10 Mbit/s, 20 ms round trip, 50 ms queue", Bottleneck(10, 10, 50)};
    const Link fast{"100 Mbit/s, 50 ms round trip, 50 ms queue", Bottleneck(100, 25, 50)};
    Link longPath{"600 ms round trip, no bottleneck", RelayDirection{}};
    longPath.dir.delayMs = 300;
    Link reordering{"30 % reordered by 1-20 ms, no loss", RelayDirection{}};
    reordering.dir.reorder = 0.30;
    reordering.dir.reorderMinMs = 1;
    reordering.dir.reorderMs = 20;

    PathAlone(slow, rows);
    PathAlone(fast, rows);

    const int messages = quick ? 5 : 20;
    LibraryFlows(cfg, slow, "rudp 1 MB messages back to back", kMessage, messages, quick ? 15.0 : 60.0, 1, rows);
    if (!cfg.skipEnet) EnetOnPath(cfg, slow, kMessage, messages, quick ? 15.0 : 60.0, rows);
    LibraryFlows(cfg, fast, "rudp one 16 MB message", kLarge, quick ? 1 : 3, 60.0, 1, rows);
    if (!cfg.skipEnet) EnetOnPath(cfg, fast, kLarge, quick ? 1 : 3, 60.0, rows);
    LibraryFlows(cfg, slow, "rudp two flows of 1 MB messages", kMessage, 1000, quick ? 8.0 : 20.0, 2, rows);
    LibraryFlows(cfg, longPath, "rudp 1 MB messages back to back", kMessage, quick ? 2 : 5, 60.0, 1, rows);
    LibraryFlows(cfg, reordering, "rudp 20 MB messages", kReordered, quick ? 1 : 3, 60.0, 1, rows);
    if (!cfg.skipEnet) EnetOnPath(cfg, reordering, kReordered, quick ? 1 : 3, 60.0, rows);
}

}  // namespace rudp_bench
