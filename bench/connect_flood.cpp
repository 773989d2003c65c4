// The connect-flood row: real clients connecting to a CRudpServer with its default
// limits (65,536 sessions, 20,000 new sessions a second) while forged PACK_CONNECTs pour
// in. The server runs in this process; the forged requests leave from the ports of a few
// sockets with random source addresses of 127.0.0.0/8 (IP_PKTINFO chooses the source),
// so each comes from an address and port of its own, as a spoofer's would, and nothing
// answers their accepts. After the flood has run long enough to fill the session table
// the old way, ten library clients connect at once, each sending one message that the
// server echoes; a client counts as in when Connect succeeded and the echo came back.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "library.h"
#include "rudp.h"
#include "rudp_server.h"

namespace rudp_bench {

namespace {

constexpr double kForgedRate = 50000.0;  // forged requests a second asked of the generator
constexpr int kGenerators = 2;           // threads sharing that rate
constexpr int kSocketsPerGenerator = 8;
constexpr unsigned kBatch = 32;           // datagrams per sendmmsg
constexpr int kRealClients = 10;
constexpr size_t kMessage = 64;

int Echo(CRudpServer::_enEventType kind, void* data, int, void* user) {
    if (kind != CRudpServer::EVENT_DATA) return 0;
    auto* d = static_cast<CRudpServer::_stData*>(data);
    static_cast<CRudpServer*>(user)->PostData(d->sessionId, d->data, static_cast<unsigned>(d->len));
    return 0;
}

void Forge(uint16_t port, uint32_t seed, double rate, const std::atomic<bool>& stop, std::atomic<uint64_t>& sent) {
    int socks[kSocketsPerGenerator];
    for (int& s : socks) {
        s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = Loopback(0);
        (void)bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in to = Loopback(port);
    char packets[kBatch][36];
    char controls[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
    iovec parts[kBatch];
    mmsghdr msgs[kBatch];
    uint32_t x = seed * 2654435761u + 1;
    const double start = Now();
    uint64_t n = 0;
    for (unsigned round = 0; !stop.load(); ++round) {
        memset(msgs, 0, sizeof(msgs));
        memset(controls, 0, sizeof(controls));
        for (unsigned i = 0; i < kBatch; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            char* p = packets[i];
            memset(p, 0, 36);
            PutWord(p, 0xFF9A1234u);
            PutWord(p + 4, 0x01000000u);
            PutWord(p + 8, 0xFFFFFFFFu);
            PutWord(p + 24, x);
            PutWord(p + 28, 1);  // PACK_CONNECT
            PutWord(p + 32, x & 0x7FFF);
            in_pktinfo info{};
            // 127.x.y.z, never 127.0.0.1 itself.
            info.ipi_spec_dst.s_addr = htonl(0x7F000002u + x % 0xFFFFFDu);
            parts[i] = iovec{p, 36};
            msghdr& m = msgs[i].msg_hdr;
            m.msg_name = &to;
            m.msg_namelen = sizeof(to);
            m.msg_iov = &parts[i];
            m.msg_iovlen = 1;
            m.msg_control = controls[i];
            m.msg_controllen = sizeof(controls[i]);
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(info));
            memcpy(CMSG_DATA(c), &info, sizeof(info));
        }
        const int got = sendmmsg(socks[round % kSocketsPerGenerator], msgs, kBatch, 0);
        if (got > 0) {
            n += static_cast<uint64_t>(got);
            sent.fetch_add(static_cast<uint64_t>(got));
        }
        // Paced to the rate asked.
        const double due = start + static_cast<double>(n) / rate;
        const double now = Now();
        if (due > now) SleepSeconds(due - now);
    }
    for (int s : socks) close(s);
}

// One real client: Connect, one message and its echo. The seconds it took, or -1.
double RealClient(uint16_t port, std::string* why) {
    const double t0 = Now();
    Inbox inbox;
    CRudpSession s;
    s.SessionTimeout(10);
    s.SetEventProc(CRudpSession::EVENT_DATA, OnData, &inbox);
    const int rc = s.Connect("127.0.0.1", port);
    if (rc != CRudpSession::ESUCCESS) {
        *why = ResultText("Connect", rc);
        return -1;
    }
    char msg[kMessage];
    memset(msg, 'c', sizeof(msg));
    const int sent = s.SendData(msg, sizeof(msg));
    bool echoed = false;
    {
        std::unique_lock<std::mutex> guard(inbox.lock);
        echoed = inbox.arrived.wait_for(guard, std::chrono::seconds(5), [&] { return inbox.count > 0; });
    }
    (void)s.Close();
    if (sent != CRudpSession::ESUCCESS || !echoed) {
        *why = sent != CRudpSession::ESUCCESS ? ResultText("SendData", sent) : "no echo";
        return -1;
    }
    return Now() - t0;
}

}  // namespace

void RunConnectFloodRows(const Settings& cfg, std::vector<Row>& rows) {
    Row row = MakeRow("server", "server, connect flood", kMessage, "process",
                      "10 real clients while forged connects arrive");
    Progress("server connect flood");
    CRudpServer server;
    server.StopTimeout(0);
    server.SetEventProc(CRudpServer::EVENT_DATA, Echo, &server);
    if (server.Listen("127.0.0.1", 0) != CRudpSession::ESUCCESS) {
        row.error = "Listen failed";
        rows.push_back(row);
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> gens;
    const double g0 = Now();
    for (int g = 0; g < kGenerators; ++g)
        gens.emplace_back(Forge, server.Port(), 31u + g, kForgedRate / kGenerators, std::cref(stop), std::ref(sent));
    // Long enough for the table to fill at the default connect rate (65,536 / 20,000 s).
    SleepSeconds(cfg.quick ? 3.5 : 5.0);
    CRudpServer::_stServerStats before{};
    (void)server.GetServerStats(&before, sizeof(before));
    const unsigned heldBefore = server.SessionCount();

    std::vector<double> took(kRealClients, -1);
    std::vector<std::string> why(kRealClients);
    std::vector<std::thread> clients;
    const double cpu0 = CpuSeconds(0);
    for (int i = 0; i < kRealClients; ++i)
        clients.emplace_back([&, i] { took[i] = RealClient(server.Port(), &why[i]); });
    for (std::thread& t : clients) t.join();
    row.cpu = CpuSeconds(0) - cpu0;
    stop = true;
    const double generated = Now() - g0;
    for (std::thread& t : gens) t.join();
    CRudpServer::_stServerStats after{};
    (void)server.GetServerStats(&after, sizeof(after));
    (void)server.Stop();

    int in = 0;
    std::string failures;
    for (int i = 0; i < kRealClients; ++i) {
        if (took[i] >= 0) {
            ++in;
            row.samples.push_back(took[i]);
        } else if (failures.find(why[i]) == std::string::npos) {
            failures += (failures.empty() ? "" : ", ") + why[i];
        }
    }
    char note[512];
    snprintf(note, sizeof(note),
             "%d of %d real clients in (Connect and an echo); forged connects %.0f/s reached; "
             "%u sessions held when they came; during their connects: %llu sessions opened, %llu requests dropped, "
             "%llu answered without a session held",
             in, kRealClients, static_cast<double>(sent.load()) / generated, heldBefore,
             after.sessionsOpened - before.sessionsOpened, after.connectsDropped - before.connectsDropped,
             after.statelessAccepts - before.statelessAccepts);
    row.note = note;
    if (!failures.empty()) row.note += "; failed: " + failures;
    fprintf(stderr, "  %s\n", row.note.c_str());
    rows.push_back(row);
}

}  // namespace rudp_bench
