// ENet reliable packets: one reliable packet of the size on channel 0, answered by an
// 8-byte reliable packet; both hosts in this process, the server on a thread. Built in
// only when CMake found libenet (RUDP_BENCH_HAVE_ENET); otherwise the rows are skipped.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "lossy_relay.h"

#ifdef RUDP_BENCH_HAVE_ENET
#include <enet/enet.h>
#endif

namespace rudp_bench {

void RunEnet(const Settings& cfg, std::vector<Row>& rows) {
    std::vector<Row> mine = RowsPerSize("enet", "ENet reliable + answer", "channel 0, 8 B reliable back");
    mine.front().pingRatio = true;  // 64 B: one round trip, beside the raw one
    RunEnetRows(cfg, cfg.message, nullptr, mine, rows);
}

void RunEnetRows(const Settings& cfg, const Budget& budget, const RelayDirection* relayed, std::vector<Row>& mine,
                 std::vector<Row>& rows) {
    (void)cfg;  // the rows take their sizes and budget from the caller
#ifndef RUDP_BENCH_HAVE_ENET
    (void)budget;
    (void)relayed;
    for (Row& r : mine) {
        r.skipped = true;
        r.note = "ENet not built in (apt-get install libenet-dev, then reconfigure)";
        rows.push_back(r);
    }
#else
    auto failAll = [&](const std::string& why) { FailRows(mine, rows, why); };
    if (enet_initialize() != 0) {
        failAll("enet_initialize failed");
        return;
    }
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    ENetHost* server = enet_host_create(&address, 4, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (server == nullptr || client == nullptr) {
        failAll("enet_host_create failed");
        if (server != nullptr) enet_host_destroy(server);
        if (client != nullptr) enet_host_destroy(client);
        enet_deinitialize();
        return;
    }
    ENetAddress bound{};
    enet_socket_get_address(server->socket, &bound);
    // Relayed: the client speaks to the relay, which forwards to the server.
    std::unique_ptr<CLossyRelay> relay;
    if (relayed != nullptr) {
        relay.reset(new CLossyRelay(*relayed, *relayed, kRelaySeed));
        std::string error;
        if (!relay->Start(bound.port, &error)) {
            failAll(error);
            enet_host_destroy(client);
            enet_host_destroy(server);
            enet_deinitialize();
            return;
        }
    }

    // The server, as its users run it: a service loop with a 5 ms time-out that answers
    // every packet with a small reliable one.
    std::atomic<bool> stop{false};
    std::thread serverThread([&] {
        while (!stop.load()) {
            ENetEvent ev;
            while (enet_host_service(server, &ev, 5) > 0) {
                if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    char answer[8] = {};
                    PutWord(answer, static_cast<uint32_t>(ev.packet->dataLength));
                    enet_peer_send(ev.peer, 0, enet_packet_create(answer, sizeof(answer), ENET_PACKET_FLAG_RELIABLE));
                    enet_packet_destroy(ev.packet);
                }
                if (stop.load()) break;
            }
        }
    });

    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = relay != nullptr ? relay->Port() : bound.port;
    ENetPeer* peer = enet_host_connect(client, &to, 1, 0);
    bool connected = false;
    const double deadline = Now() + 5.0;
    while (peer != nullptr && !connected && Now() < deadline) {
        ENetEvent ev;
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
    }
    if (!connected) {
        failAll("ENet connect did not complete within 5 s");
    } else {
        bool broken = false;
        MeasureOnOneConnection(mine, rows, broken, [&](Row& r) {
            Progress("ENet reliable + answer, " + SizeText(r.size) + (relayed != nullptr ? ", " + r.note : ""));
            std::vector<char> msg(r.size, 'x');
            const RelayCounters before = relay != nullptr ? relay->Counters() : RelayCounters{};
            uint64_t calls = 0;
            Measure(r, budget, RUSAGE_THREAD, [&](double* sample, std::string* err) {
                const double t0 = Now();
                ++calls;
                ENetPacket* packet = enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE);
                if (packet == nullptr || enet_peer_send(peer, 0, packet) != 0) {
                    if (packet != nullptr) enet_packet_destroy(packet);
                    *err = "enet_peer_send failed";
                    broken = true;
                    return false;
                }
                // The client, as its users run it: a service loop with a 1 ms time-out; a
                // message may take the case's whole time cap on a slow path.
                const double limit = t0 + std::max(10.0, budget.maxTime);
                while (Now() < limit) {
                    ENetEvent ev;
                    const int got = enet_host_service(client, &ev, 1);
                    if (got < 0) break;
                    if (got == 0) continue;
                    if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                        enet_packet_destroy(ev.packet);
                        *sample = Now() - t0;
                        return true;
                    }
                    if (ev.type == ENET_EVENT_TYPE_DISCONNECT) break;
                }
                *err = "no ENet answer within " + TimeText(limit - t0);
                broken = true;
                return false;
            });
            if (relay != nullptr && calls != 0) {
                // ENet's own fragments: what one datagram of the peer's MTU carries of a packet.
                const size_t carried = peer->mtu - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
                const size_t fragments = r.size <= carried ? 1 : (r.size + carried - 1) / carried;
                const RelayCounters now = relay->Counters();
                const uint64_t sent = now.forwarded[0] + now.dropped[0] - before.forwarded[0] - before.dropped[0];
                char b[96];
                snprintf(b, sizeof(b), "%.3f datagrams per fragment (%zu B each)",
                         double(sent) / double(calls * fragments), carried);
                r.note = r.note.empty() ? b : r.note + "; " + b;
            }
        });
        enet_peer_disconnect_now(peer, 0);
        enet_host_flush(client);
    }
    stop = true;
    serverThread.join();
    if (relay != nullptr) {
        if (!rows.empty()) AddRelayNote(rows.back(), *relay);
        relay->Stop();
    }
    enet_host_destroy(client);
    enet_host_destroy(server);
    enet_deinitialize();
#endif
}

void RunEnetScale(const Settings& cfg, const std::vector<int>& counts, size_t messageSize, std::vector<Row>& mine,
                  std::vector<Row>& rows, bool largeBuffers) {
#ifndef RUDP_BENCH_HAVE_ENET
    (void)cfg;
    (void)counts;
    (void)messageSize;
    (void)largeBuffers;
    for (Row& r : mine) {
        r.skipped = true;
        r.note = "ENet not built in";
        rows.push_back(r);
    }
#else
    if (enet_initialize() != 0) {
        FailRows(mine, rows, "enet_initialize failed");
        return;
    }
    for (size_t k = 0; k < mine.size(); ++k) {
        Row& r = mine[k];
        const int n = counts[k];
        Progress(r.name + (largeBuffers ? ", 4 MB socket buffers" : ""));
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = 0;
        ENetHost* server = enet_host_create(&address, static_cast<size_t>(n), 1, 0, 0);
        if (server == nullptr) {
            r.error = "enet_host_create failed";
            rows.push_back(r);
            continue;
        }
        if (largeBuffers) {
            enet_socket_set_option(server->socket, ENET_SOCKOPT_RCVBUF, 4 << 20);
            enet_socket_set_option(server->socket, ENET_SOCKOPT_SNDBUF, 4 << 20);
        }
        ENetAddress bound{};
        enet_socket_get_address(server->socket, &bound);
        std::atomic<bool> serverStop{false};  // the clients have ended
        // The server as its users run it: one service loop for every peer.
        std::thread serverThread([&] {
            while (!serverStop.load()) {
                ENetEvent ev;
                while (enet_host_service(server, &ev, 5) > 0) {
                    if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                        char answer[8] = {};
                        enet_peer_send(ev.peer, 0, enet_packet_create(answer, sizeof(answer), ENET_PACKET_FLAG_RELIABLE));
                        enet_packet_destroy(ev.packet);
                    }
                    if (serverStop.load()) break;
                }
            }
        });
        // ENet in its best form for many peers: one client host with all n peers, serviced
        // by one thread, each peer sending its next message when the answer to the last
        // came (a host per thread, each serviced with a time-out, starves the server).
        ENetHost* host = enet_host_create(nullptr, static_cast<size_t>(n), 1, 0, 0);
        std::string failure;
        std::vector<double> times;
        uint64_t messages = 0;
        const double window = cfg.quick ? 1.0 : 3.0;
        double c0 = 0, w0 = 0, c1 = 0, w1 = 0;
        if (host == nullptr) {
            failure = "enet_host_create failed for the clients";
        } else {
            if (largeBuffers) {
                enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, 4 << 20);
                enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, 4 << 20);
            }
            std::vector<ENetPeer*> peers;
            for (int i = 0; i < n; ++i) peers.push_back(enet_host_connect(host, &bound, 1, 0));
            int up = 0;
            for (const double deadline = Now() + 10.0; up < n && Now() < deadline;) {
                ENetEvent ev{};
                if (enet_host_service(host, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) ++up;
            }
            if (up < n) failure = std::to_string(n - up) + " ENet connects did not complete within 10 s";
            std::vector<char> msg(messageSize, 'x');
            std::vector<double> sentAt(static_cast<size_t>(n), 0.0);
            auto sendOne = [&](size_t i) {
                sentAt[i] = Now();
                enet_peer_send(peers[i], 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
            };
            c0 = CpuSeconds(RUSAGE_SELF);
            w0 = Now();
            if (failure.empty())
                for (size_t i = 0; i < peers.size(); ++i) sendOne(i);
            while (failure.empty() && Now() < w0 + window) {
                ENetEvent ev{};
                const int got = enet_host_service(host, &ev, 1);
                if (got < 0) failure = "enet_host_service failed";
                if (got <= 0) continue;
                if (ev.type == ENET_EVENT_TYPE_DISCONNECT) failure = "an ENet peer disconnected";
                if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
                enet_packet_destroy(ev.packet);
                const size_t i = static_cast<size_t>(ev.peer - host->peers);
                times.push_back(Now() - sentAt[i]);
                ++messages;
                sendOne(i);
            }
            c1 = CpuSeconds(RUSAGE_SELF);
            w1 = Now();
            for (ENetPeer* peer : peers) enet_peer_disconnect_now(peer, 0);
            enet_host_flush(host);
            enet_host_destroy(host);
        }
        serverStop = true;
        serverThread.join();
        enet_host_destroy(server);
        r.error = failure;
        r.samples = times;
        const double mb = static_cast<double>(messages) * static_cast<double>(messageSize) / 1e6;
        if (w1 <= w0) w1 = w0 + 1e-9;
        r.aggregateMBps = mb / (w1 - w0);
        r.cpu = (c1 - c0) * static_cast<double>(times.size()) / std::max<double>(1.0, static_cast<double>(messages));
        char note[200];
        snprintf(note, sizeof(note), "one host with %d peers: aggregate %.1f MB/s, CPU %.2f ms per MB (both ends), %.1f s%s", n,
                 mb / (w1 - w0), mb > 0 ? 1e3 * (c1 - c0) / mb : 0.0, w1 - w0,
                 largeBuffers ? "; 4 MB server socket buffers" : "");
        r.note = note;
        rows.push_back(r);
    }
    enet_deinitialize();
#endif
}

void RunEnetPosted(const Settings& cfg, std::vector<Row>& rows) {
    Row r = MakeRow("enet", kEnetPostedRow, kPostedMessages * kPingSize, "both ends",
                    "one peer, channel 0; timed: first enet_peer_send until the last is acknowledged");
#ifndef RUDP_BENCH_HAVE_ENET
    (void)cfg;
    r.skipped = true;
    r.note = "ENet not built in";
    rows.push_back(r);
#else
    Progress(r.name);
    if (enet_initialize() != 0) {
        r.error = "enet_initialize failed";
        rows.push_back(r);
        return;
    }
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    ENetHost* server = enet_host_create(&address, 1, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetAddress bound{};
    if (server != nullptr) enet_socket_get_address(server->socket, &bound);
    // The server discards what it gets, as rudp-peer --discard does.
    std::atomic<bool> stop{false};
    std::thread serverThread([&] {
        while (server != nullptr && !stop.load()) {
            ENetEvent ev;
            while (enet_host_service(server, &ev, 5) > 0) {
                if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
                if (stop.load()) break;
            }
        }
    });
    ENetPeer* peer = client != nullptr && server != nullptr ? enet_host_connect(client, &bound, 1, 0) : nullptr;
    bool connected = false;
    for (const double deadline = Now() + 5.0; peer != nullptr && !connected && Now() < deadline;) {
        ENetEvent ev;
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
    }
    if (!connected) r.error = "ENet connect did not complete within 5 s";
    const int runs = cfg.quick ? 1 : 3;
    char msg[kPingSize] = {};
    for (int run = 0; run < runs && r.error.empty(); ++run) {
        const double cpu0 = CpuSeconds(RUSAGE_SELF);
        const double t0 = Now();
        for (int i = 0; i < kPostedMessages && r.error.empty(); ++i) {
            msg[0] = static_cast<char>(i);
            ENetPacket* packet = enet_packet_create(msg, sizeof(msg), ENET_PACKET_FLAG_RELIABLE);
            if (packet == nullptr || enet_peer_send(peer, 0, packet) != 0) {
                if (packet != nullptr) enet_packet_destroy(packet);
                r.error = "enet_peer_send failed";
            }
        }
        // Serviced as its users do, with a 1 ms time-out, until nothing is queued or unacknowledged.
        const double limit = t0 + 60.0;
        while (r.error.empty() &&
               !(enet_list_empty(&peer->outgoingCommands) && enet_list_empty(&peer->sentReliableCommands))) {
            ENetEvent ev{};
            const int got = enet_host_service(client, &ev, 1);
            if (got < 0 || Now() > limit) r.error = "ENet did not deliver within 60 s";
            if (got > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) r.error = "ENet peer disconnected";
            if (got > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        }
        if (!r.error.empty()) break;
        r.samples.push_back(Now() - t0);
        r.cpu += CpuSeconds(RUSAGE_SELF) - cpu0;
    }
    if (peer != nullptr) enet_peer_disconnect_now(peer, 0);
    stop = true;
    serverThread.join();
    if (client != nullptr) enet_host_destroy(client);
    if (server != nullptr) enet_host_destroy(server);
    enet_deinitialize();
    rows.push_back(r);
#endif
}

std::string EnetVersion() {
#ifdef RUDP_BENCH_HAVE_ENET
    // These macros come from the ENet header, so the text names the version compiled against, not
    // one looked up at run time.
    return std::to_string(ENET_VERSION_MAJOR) + "." + std::to_string(ENET_VERSION_MINOR) + "." +
           std::to_string(ENET_VERSION_PATCH);
#else
    return "not built in";
#endif
}

}  // namespace rudp_bench
