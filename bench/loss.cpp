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

#ifdef RUDP_BENCH_HAVE_ENET
#include <enet/enet.h>
#endif

namespace rudp_bench {

namespace {

constexpr double kLosses[] = {0.0, 0.01, 0.10};
constexpr size_t kLossSizes[] = {64 * 1024, 1024 * 1024};
constexpr uint32_t kRelaySeed = 7;
// Shorter intervals, set on the library and on the peer alike.
constexpr unsigned kShortResendMs = 10;
constexpr unsigned kShortAckPaceMs = 2;

std::string LossText(double loss) {
    char b[32];
    snprintf(b, sizeof(b), "%g %% loss each way", loss * 100.0);
    return b;
}

Budget LossBudget(const Settings& cfg) {
    return cfg.quick ? Budget{0.3, 3, 3.0, 10000, 1} : Budget{1.5, 10, 10.0, 10000, 1};
}

std::string RelayNote(const CLossyRelay& relay) {
    const RelayCounters c = relay.Counters();
    char b[128];
    snprintf(b, sizeof(b), "relay dropped %llu/%llu out, %llu/%llu back",
             static_cast<unsigned long long>(c.dropped[0]),
             static_cast<unsigned long long>(c.dropped[0] + c.forwarded[0]),
             static_cast<unsigned long long>(c.dropped[1]),
             static_cast<unsigned long long>(c.dropped[1] + c.forwarded[1]));
    return b;
}

void AddNote(Row& r, const std::string& note) { r.note = r.note.empty() ? note : r.note + "; " + note; }

// The library through the relay against a discarding peer.
void LibraryLossRows(const Settings& cfg, double loss, bool shortIntervals, std::vector<Row>& rows) {
    const std::string name = shortIntervals ? "rudp SendData, short intervals" : "rudp SendData, default intervals";
    std::vector<Row> mine;
    for (size_t size : kLossSizes) mine.push_back(MakeRow("loss", name, size, "process", LossText(loss)));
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
        if (client.Ensure(&r.error)) {
            Measure(r, LossBudget(cfg), RUSAGE_SELF, [&](double* sample, std::string* err) {
                const double t0 = Now();
                const auto rc = client.Session().SendData(msg.data(), static_cast<unsigned>(r.size));
                *sample = Now() - t0;
                if (rc != CRudpSession::ESUCCESS) {
                    *err = ResultText("SendData", rc) + " after " + TimeText(*sample);
                    return false;
                }
                return true;
            });
        }
        if (!r.error.empty()) client.Drop();
        rows.push_back(r);
    }
    client.Drop();
    AddNote(rows.back(), RelayNote(relay));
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
        if (echo >= 0) close(echo);
        rows.push_back(r);
        return;
    }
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
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            r.error = std::string("UDP client socket: ") + strerror(errno);
        } else {
            SetRecvTimeout(fd, 0.02);
            uint32_t next = 1;
            Progress("UDP ping-pong, " + LossText(loss));
            Measure(r, cfg.limit, RUSAGE_THREAD, [&](double* sample, std::string* err) {
                const uint32_t id = next++;
                char msg[kPingSize] = {};
                PutWord(msg, id);
                const double t0 = Now();
                for (int attempt = 0; attempt < 50; ++attempt) {
                    if (attempt > 0) ++r.lost;
                    (void)send(fd, msg, sizeof(msg), 0);
                    char back[kPingSize];
                    for (;;) {
                        const ssize_t n = recv(fd, back, sizeof(back), 0);
                        if (n < 0) break;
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
    AddNote(r, RelayNote(relay));
    relay.Stop();
    if (fd >= 0) close(fd);
    stop = true;
    echoThread.join();
    close(echo);
    rows.push_back(r);
}

#ifdef RUDP_BENCH_HAVE_ENET
// One reliable packet of the size through the relay, answered by an 8-byte reliable one;
// both hosts run their service loops as in the loss-free ENet rows.
void EnetLossRows(const Settings& cfg, double loss, std::vector<Row>& rows) {
    std::vector<Row> mine;
    for (size_t size : kLossSizes)
        mine.push_back(MakeRow("loss", "ENet reliable + answer", size, "client thread", LossText(loss)));
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    ENetHost* server = enet_host_create(&address, 4, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (server == nullptr || client == nullptr) {
        if (server != nullptr) enet_host_destroy(server);
        if (client != nullptr) enet_host_destroy(client);
        FailRows(mine, rows, "enet_host_create failed");
        return;
    }
    ENetAddress bound{};
    enet_socket_get_address(server->socket, &bound);
    const RelayDirection dir{loss, 0.0, 0.0, 1.0};
    CLossyRelay relay(dir, dir, kRelaySeed);
    std::string error;
    std::atomic<bool> stop{false};
    std::thread serverThread;
    if (relay.Start(bound.port, &error)) {
        serverThread = std::thread([&] {
            while (!stop.load()) {
                ENetEvent ev;
                while (enet_host_service(server, &ev, 5) > 0 && !stop.load()) {
                    if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
                    char answer[8] = {};
                    PutWord(answer, static_cast<uint32_t>(ev.packet->dataLength));
                    enet_peer_send(ev.peer, 0, enet_packet_create(answer, sizeof(answer), ENET_PACKET_FLAG_RELIABLE));
                    enet_packet_destroy(ev.packet);
                }
            }
        });
        ENetAddress to{};
        enet_address_set_host(&to, "127.0.0.1");
        to.port = relay.Port();
        ENetPeer* peer = enet_host_connect(client, &to, 1, 0);
        bool connected = false;
        const double deadline = Now() + 10.0;
        while (peer != nullptr && !connected && Now() < deadline) {
            ENetEvent ev;
            if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
        }
        std::vector<char> msg(kLossSizes[1], 'x');
        for (Row& r : mine) {
            if (!connected) {
                r.error = "ENet connect did not complete within 10 s";
                continue;
            }
            Progress("ENet reliable + answer, " + SizeText(r.size) + ", " + LossText(loss));
            Measure(r, LossBudget(cfg), RUSAGE_THREAD, [&](double* sample, std::string* err) {
                const double t0 = Now();
                ENetPacket* packet = enet_packet_create(msg.data(), r.size, ENET_PACKET_FLAG_RELIABLE);
                if (packet == nullptr || enet_peer_send(peer, 0, packet) != 0) {
                    if (packet != nullptr) enet_packet_destroy(packet);
                    *err = "enet_peer_send failed";
                    return false;
                }
                while (Now() < t0 + 30.0) {
                    ENetEvent ev;
                    const int got = enet_host_service(client, &ev, 1);
                    if (got < 0) break;
                    if (got > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                        enet_packet_destroy(ev.packet);
                        *sample = Now() - t0;
                        return true;
                    }
                    if (got > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) break;
                }
                *err = "no ENet answer within 30 s";
                connected = false;
                return false;
            });
        }
        if (peer != nullptr) enet_peer_reset(peer);
    } else {
        for (Row& r : mine) r.error = error;
    }
    stop = true;
    if (serverThread.joinable()) serverThread.join();
    if (!mine.empty()) AddNote(mine.back(), RelayNote(relay));
    relay.Stop();
    enet_host_destroy(client);
    enet_host_destroy(server);
    rows.insert(rows.end(), mine.begin(), mine.end());
}
#endif

}  // namespace

void RunLossRows(const Settings& cfg, std::vector<Row>& rows) {
#ifdef RUDP_BENCH_HAVE_ENET
    const bool enet = !cfg.skipEnet && enet_initialize() == 0;
#endif
    for (double loss : kLosses) {
        UdpLossRow(cfg, loss, rows);
        LibraryLossRows(cfg, loss, false, rows);
        LibraryLossRows(cfg, loss, true, rows);
#ifdef RUDP_BENCH_HAVE_ENET
        if (enet) EnetLossRows(cfg, loss, rows);
#endif
    }
#ifdef RUDP_BENCH_HAVE_ENET
    if (enet) enet_deinitialize();
#endif
}

}  // namespace rudp_bench
