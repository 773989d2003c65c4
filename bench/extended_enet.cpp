// The ENet counterparts of the extended group: ENet as its users run it for the same
// work, both hosts in this process (the server host serviced on a thread with a 5 ms
// time-out, the client host by the calling thread with 1 ms), and the faults aimed at
// ENet's datagrams. Built in only with RUDP_BENCH_HAVE_ENET; otherwise the rows are
// skipped.
#include "extended.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#ifdef RUDP_BENCH_HAVE_ENET
#include <enet/enet.h>
#endif

namespace rudp_bench {

#ifndef RUDP_BENCH_HAVE_ENET

// Without ENet, nothing matches, so a drop rule built on these two lets each datagram through and
// stays armed.
bool EnetConnectRequest(const char*, size_t) { return false; }
bool EnetSecondFragment(const char*, size_t) { return false; }

namespace {
// Sets the note but leaves error and samples alone, so the row reads as not run rather than
// failed.
void Skip(Row& r) {
    r.skipped = true;
    r.note = "ENet not built in (apt-get install libenet-dev, then reconfigure)";
}
}  // namespace

void RunEnetBatch(const RelayDirection*, int, size_t, int, Row& r) { Skip(r); }
void RunEnetLostFragment(const RelayDirection&, size_t, int, Row& r) { Skip(r); }
void RunEnetLostConnect(int, Row& r) { Skip(r); }
// The caller gets two rows from this one call, so both have to be marked.
void RunEnetTwoFlows(const RelayDirection&, double, Row& a, Row& b) {
    Skip(a);
    Skip(b);
}

#else

namespace {

// Calls visit(command, body, size of body) for each command of an ENet datagram as it
// leaves a host of this benchmark (no checksum, no compression); stops where a command
// would run past the datagram.
template <typename Visit>
void EachEnetCommand(const char* p, size_t n, Visit visit) {
    // The peer field takes the first two bytes of the datagram; anything shorter has no command to
    // look at.
    if (n < 2) return;
    uint16_t peer;
    memcpy(&peer, p, sizeof(peer));
    // A flag in the high bits of the peer field tells whether a two-byte sent time follows it, so
    // the first command starts at 4 with the flag and at 2 without.
    size_t at = (ntohs(peer) & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader) : 2;
    while (at + sizeof(ENetProtocolCommandHeader) <= n) {
        // The upper bits of the command byte are flags such as the request for an acknowledgement;
        // they must be masked off before the value is compared or used to look up a size.
        const uint8_t command = static_cast<uint8_t>(p[at]) & ENET_PROTOCOL_COMMAND_MASK;
        const size_t size = enet_protocol_command_size(command);
        // ENet gives size 0 for a command it does not know. Leaving here keeps the loop from
        // standing still on it, and the second test means a visitor may read any field of the
        // fixed part without checking the length itself.
        if (size == 0 || at + size > n) return;
        visit(command, p + at, size);
        at += size;
        // The data of the send commands follows their fixed part.
        if (command == ENET_PROTOCOL_COMMAND_SEND_RELIABLE || command == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE ||
            command == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED || command == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT ||
            command == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT) {
            // Both fragment commands share this layout, so it is the default and the three other
            // send commands override it.
            size_t lengthAt = offsetof(ENetProtocolSendFragment, dataLength);
            if (command == ENET_PROTOCOL_COMMAND_SEND_RELIABLE) lengthAt = offsetof(ENetProtocolSendReliable, dataLength);
            if (command == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE) lengthAt = offsetof(ENetProtocolSendUnreliable, dataLength);
            if (command == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) lengthAt = offsetof(ENetProtocolSendUnsequenced, dataLength);
            uint16_t length;
            // at already stands past the fixed part, hence the step back by size. memcpy is used
            // because a command can start at an odd address.
            memcpy(&length, p + at - size + lengthAt, sizeof(length));
            // Example: a 64-byte reliable message behind a 4-byte header has its command at 4 and
            // a fixed part of 6 bytes, so at goes to 10 and then to 74, the end of the datagram. A
            // length that points past the end just ends the loop.
            at += ntohs(length);
        }
    }
}

// The server host serviced on a thread: counts what it receives and answers each with 8
// bytes when asked to.
struct EnetServer {
    // Owned here. Once the thread runs, servicing and sending on the host belong to that thread,
    // as an ENet host is not made for use from two threads at once.
    ENetHost* host = nullptr;
    // Set it before Start; it is a plain bool that the thread reads without a lock.
    bool answer = false;
    // Counts whole packets, not fragments, since ENet reports a receive event when a packet is
    // complete. It runs on over all runs, so callers compare against a value read beforehand.
    std::atomic<uint64_t> received{0};
    // Bytes received on the first peers of the host, in the order they connected.
    static constexpr size_t kCounted = 2;
    std::atomic<uint64_t> bytes[kCounted] = {{0}, {0}};
    std::atomic<bool> stop{false};
    std::thread thread;

    // The port in address stays 0, so the system picks a free one and Port() has to be asked for
    // it. On failure no thread is started and the destructor has nothing to do.
    bool Start(size_t peers) {
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        host = enet_host_create(&address, peers, 1, 0, 0);
        if (host == nullptr) return false;
        thread = std::thread([this] {
            while (!stop.load()) {
                ENetEvent ev;
                // Returns above 0 for an event and 0 after 5 ms without one, so an idle thread
                // looks at stop about every 5 ms.
                while (enet_host_service(host, &ev, 5) > 0) {
                    if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                        ++received;
                        // The position of the peer in the host's array serves as its number; peers
                        // from the third slot on are counted in received but not in bytes.
                        const size_t slot = static_cast<size_t>(ev.peer - host->peers);
                        if (slot < kCounted) bytes[slot] += ev.packet->dataLength;
                        if (answer) {
                            const char back[8] = {};
                            // This only queues the answer; the next enet_host_service call of this
                            // loop sends it.
                            enet_peer_send(ev.peer, 0, enet_packet_create(back, sizeof(back), ENET_PACKET_FLAG_RELIABLE));
                        }
                        // The packet of a receive event belongs to whoever took the event and has
                        // to be freed here.
                        enet_packet_destroy(ev.packet);
                    }
                    // While events keep coming the inner loop does not end by itself, so stop is
                    // tested here too and the destructor does not wait for the traffic to cease.
                    if (stop.load()) break;
                }
            }
        });
        return true;
    }
    uint64_t BytesFrom(size_t slot) const { return slot < kCounted ? bytes[slot].load() : 0; }
    uint16_t Port() const {
        ENetAddress bound{};
        enet_socket_get_address(host->socket, &bound);
        return bound.port;
    }
    // The order matters: the thread must be joined before the host it services is destroyed.
    ~EnetServer() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (host != nullptr) enet_host_destroy(host);
    }
};

// A client host with one connected peer per entry of peers; null entries on failure.
ENetHost* ConnectedClient(uint16_t port, size_t count, std::vector<ENetPeer*>* peers, std::string* error) {
    // No address means a host that only connects out; count is its peer limit, so there is a slot
    // for each connect below.
    ENetHost* client = enet_host_create(nullptr, count, 1, 0, 0);
    if (client == nullptr) {
        *error = "enet_host_create failed";
        return nullptr;
    }
    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = port;
    // This only starts the handshakes. They go on side by side in the loop below, under one 10 s
    // deadline for all of them.
    for (size_t i = 0; i < count; ++i) peers->push_back(enet_host_connect(client, &to, 1, 0));
    size_t up = 0;
    for (const double deadline = Now() + 10.0; up < count && Now() < deadline;) {
        ENetEvent ev{};
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) ++up;
    }
    if (up < count) {
        *error = "ENet connect did not complete within 10 s";
        // Destroying the host frees its peers too, so the pointers already in peers are dead.
        // Callers must test the returned host before using them.
        enet_host_destroy(client);
        return nullptr;
    }
    return client;
}

// Ends the connections without waiting for an acknowledgement and discards what is still queued.
// The client and its peers must not be used afterwards.
void Disconnect(ENetHost* client, const std::vector<ENetPeer*>& peers) {
    for (ENetPeer* p : peers)
        if (p != nullptr) enet_peer_disconnect_now(p, 0);
    enet_host_flush(client);
    enet_host_destroy(client);
}

// Covers commands waiting to go out and reliable ones sent but not yet acknowledged; both lists
// must be empty for the peer to count as idle.
bool Outstanding(const ENetPeer* peer) {
    return !enet_list_empty(&peer->outgoingCommands) || !enet_list_empty(&peer->sentReliableCommands);
}

}  // namespace

bool EnetConnectRequest(const char* p, size_t n) {
    bool found = false;
    // ENet may pack several commands into one datagram, so hits are gathered with |= and a later
    // command cannot undo an earlier match.
    EachEnetCommand(p, n, [&](uint8_t command, const char*, size_t) { found |= command == ENET_PROTOCOL_COMMAND_CONNECT; });
    return found;
}

bool EnetSecondFragment(const char* p, size_t n) {
    bool found = false;
    EachEnetCommand(p, n, [&](uint8_t command, const char* c, size_t) {
        if (command != ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) return;
        uint32_t number;
        memcpy(&number, c + offsetof(ENetProtocolSendFragment, fragmentNumber), sizeof(number));
        // Fragments are numbered from 0 in network byte order, so 1 is the second. A packet that
        // fits one datagram is sent without fragment commands and does not match.
        found |= ntohl(number) == 1;
    });
    return found;
}

void RunEnetBatch(const RelayDirection* relayed, int count, size_t size, int runs, Row& r) {
    if (enet_initialize() != 0) {
        r.error = "enet_initialize failed";
        return;
    }
    {
        EnetServer server;
        std::unique_ptr<CLossyRelay> relay;
        std::vector<ENetPeer*> peers;
        ENetHost* client = nullptr;
        if (!server.Start(4)) r.error = "enet_host_create failed";
        if (r.error.empty() && relayed != nullptr) {
            relay.reset(new CLossyRelay(*relayed, *relayed, kRelaySeed));
            // Dropping the relay on failure lets the later null tests treat it as not there.
            if (!relay->Start(server.Port(), &r.error)) relay.reset();
        }
        if (r.error.empty()) client = ConnectedClient(relay != nullptr ? relay->Port() : server.Port(), 1, &peers, &r.error);
        std::vector<char> msg(size, 'x');
        for (int run = 0; run < runs && client != nullptr && r.error.empty(); ++run) {
            // The server's count goes on from run to run: with count 100, the second run starts at
            // 100 and waits for 200.
            const uint64_t target = server.received.load() + static_cast<uint64_t>(count);
            // The relay runs in this process, so its share is taken off at both ends. If the
            // process goes from 1.0 to 1.5 s and the relay from 0.2 to 0.3 s, the run is charged
            // 1.2 - 0.8 = 0.4 s.
            const double cpu0 = CpuSeconds(RUSAGE_SELF) - (relay != nullptr ? relay->CpuSeconds() : 0.0);
            const double t0 = Now();
            for (int i = 0; i < count && r.error.empty(); ++i) {
                msg[0] = static_cast<char>(i);
                ENetPacket* packet = enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE);
                if (packet == nullptr || enet_peer_send(peers[0], 0, packet) != 0) {
                    // ENet takes over a packet only when the send succeeds; a refused one is still
                    // ours to free.
                    if (packet != nullptr) enet_packet_destroy(packet);
                    r.error = "enet_peer_send failed";
                }
            }
            enet_host_flush(client);
            const double limit = t0 + 60.0;
            // Waiting for the acknowledgements as well keeps leftovers of this run out of the time
            // of the next one.
            while (r.error.empty() && (server.received.load() < target || Outstanding(peers[0]))) {
                ENetEvent ev{};
                const int got = enet_host_service(client, &ev, 1);
                if (got < 0 || Now() > limit) r.error = "ENet did not deliver within 60 s";
                if (got > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) r.error = "ENet peer disconnected";
                if (got > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
            }
            if (!r.error.empty()) break;
            r.samples.push_back(Now() - t0);
            r.cpu += CpuSeconds(RUSAGE_SELF) - (relay != nullptr ? relay->CpuSeconds() : 0.0) - cpu0;
        }
        if (client != nullptr) Disconnect(client, peers);
        if (relay != nullptr) {
            AddRelayNote(r, *relay);
            relay->Stop();
        }
    }
    enet_deinitialize();
}

void RunEnetLostFragment(const RelayDirection& dir, size_t size, int runs, Row& r) {
    if (enet_initialize() != 0) {
        r.error = "enet_initialize failed";
        return;
    }
    {
        EnetServer server;
        // Must come before Start, which launches the thread that reads it.
        server.answer = true;
        std::atomic<bool> armed{false};
        CLossyRelay relay(dir, dir, kRelaySeed);
        relay.DropIf(DropOnceWhenArmed(&armed, EnetSecondFragment));
        CRelayPinger pinger(dir);
        std::vector<ENetPeer*> peers;
        ENetHost* client = nullptr;
        if (!server.Start(4)) r.error = "enet_host_create failed";
        if (r.error.empty() && relay.Start(server.Port(), &r.error) && pinger.Start(&r.error))
            client = ConnectedClient(relay.Port(), 1, &peers, &r.error);
        std::vector<char> msg(size, 'x');
        int dropped = 0;
        for (int run = 0; run < runs && client != nullptr && r.error.empty(); ++run) {
            // Taken before arming and before the clock starts; the pinger has its own relay, so
            // the two do not share a queue.
            const double ping = pinger.Ping();
            if (ping < 0) {
                r.error = "no raw round trip through the relay";
                break;
            }
            r.pingSamples.push_back(ping);
            // Armed anew for each packet, since the rule disarms itself after one drop; the repeat
            // of the fragment then passes.
            armed = true;
            const double cpu0 = CpuSeconds(RUSAGE_SELF) - relay.CpuSeconds();
            const double t0 = Now();
            enet_peer_send(peers[0], 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
            bool answered = false;
            while (!answered && Now() < t0 + 10.0) {
                ENetEvent ev{};
                const int got = enet_host_service(client, &ev, 1);
                if (got < 0) break;
                if (got > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    enet_packet_destroy(ev.packet);
                    answered = true;
                }
            }
            if (!answered) {
                r.error = "no ENet answer within 10 s";
                break;
            }
            r.samples.push_back(Now() - t0);
            r.cpu += CpuSeconds(RUSAGE_SELF) - relay.CpuSeconds() - cpu0;
            // Still armed means nothing matched, for instance because the packet was too small to
            // be split, so this run is not counted as a drop.
            dropped += armed.load() ? 0 : 1;
            armed = false;
            SleepSeconds(0.05);  // the last acknowledgements settle before the next packet
        }
        r.pingRatio = true;
        char note[160];
        snprintf(note, sizeof(note), "fragment 1 of %d packets dropped once by the relay; x ping: round trips through it",
                 dropped);
        r.note = note;
        if (client != nullptr) Disconnect(client, peers);
        relay.Stop();
    }
    enet_deinitialize();
}

void RunEnetLostConnect(int runs, Row& r) {
    if (enet_initialize() != 0) {
        r.error = "enet_initialize failed";
        return;
    }
    {
        EnetServer server;
        std::atomic<bool> armed{false};
        CLossyRelay relay(RelayDirection{}, RelayDirection{}, kRelaySeed);
        relay.DropIf(DropOnceWhenArmed(&armed, EnetConnectRequest));
        // A slot for each run and four to spare: a disconnect is not acknowledged, so the slot of
        // an earlier client may still be taken when the next one connects. 20 runs give 24 slots.
        if (!server.Start(static_cast<size_t>(runs) + 4)) r.error = "enet_host_create failed";
        // The result can be ignored because a failure sets r.error, which the loop tests before
        // its first run.
        if (r.error.empty()) (void)relay.Start(server.Port(), &r.error);
        int dropped = 0;
        for (int run = 0; run < runs && r.error.empty(); ++run) {
            // Must precede ConnectedClient, which sends the first connect datagram. ENet's own
            // repeat completes the handshake, so the sample includes its wait for the retry.
            armed = true;
            const double cpu0 = CpuSeconds(RUSAGE_SELF) - relay.CpuSeconds();
            const double t0 = Now();
            std::vector<ENetPeer*> peers;
            ENetHost* client = ConnectedClient(relay.Port(), 1, &peers, &r.error);
            if (client == nullptr) break;
            r.samples.push_back(Now() - t0);
            r.cpu += CpuSeconds(RUSAGE_SELF) - relay.CpuSeconds() - cpu0;
            dropped += armed.load() ? 0 : 1;
            armed = false;
            Disconnect(client, peers);
        }
        char note[128];
        snprintf(note, sizeof(note), "a fresh client host each time; the first connect datagram dropped (%d of %zu)",
                 dropped, r.samples.size());
        r.note = note;
        relay.Stop();
    }
    enet_deinitialize();
}

void RunEnetTwoFlows(const RelayDirection& dir, double seconds, Row& a, Row& b) {
    Row* rows[2] = {&a, &b};
    if (enet_initialize() != 0) {
        a.error = b.error = "enet_initialize failed";
        return;
    }
    {
        EnetServer server;
        CLossyRelay relay(dir, dir, kRelaySeed);
        std::vector<ENetPeer*> peers;
        ENetHost* client = nullptr;
        // Kept apart from the rows because a failure concerns both; the loop at the end copies it
        // to each.
        std::string error;
        if (!server.Start(4)) error = "enet_host_create failed";
        if (error.empty() && relay.Start(server.Port(), &error)) client = ConnectedClient(relay.Port(), 2, &peers, &error);
        // The server host tells the two apart by the peer it received on, in the order they connected.
        const double t0 = Now();
        // Taken after connecting, so the window counts from here whatever the counters hold.
        const uint64_t bytes0[2] = {server.BytesFrom(0), server.BytesFrom(1)};
        const double cpu0 = CpuSeconds(RUSAGE_SELF) - relay.CpuSeconds();
        if (client != nullptr) {
            // Twice the link's capacity, so neither sender runs dry. At 100 Mbit/s for 10 s that
            // is 250,000,000 bytes, or 953.7 messages, cut to 953 and raised to 954 by the + 1.
            // Each packet holds a copy of msg, so memory grows with rate and window.
            const int messages = static_cast<int>(2.0 * dir.rateBitsPerSecond / 8.0 * seconds / double(kFlowMessage)) + 1;
            std::vector<char> msg(kFlowMessage, 'x');
            for (int i = 0; i < messages; ++i)
                for (ENetPeer* p : peers)
                    enet_peer_send(p, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
        }
        while (client != nullptr && error.empty() && Now() < t0 + seconds) {
            ENetEvent ev{};
            const int got = enet_host_service(client, &ev, 1);
            if (got < 0) error = "enet_host_service failed";
            if (got > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) error = "an ENet peer disconnected";
            if (got > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        }
        // The measured time, which can run slightly past seconds, is the divisor for the rates.
        const double wall = Now() - t0;
        const double cpu = CpuSeconds(RUSAGE_SELF) - relay.CpuSeconds() - cpu0;
        double rate[2];
        for (size_t i = 0; i < 2; ++i) {
            Row& r = *rows[i];
            // Bytes are added when a whole message has arrived, so this moves in steps of
            // kFlowMessage and leaves out one still in transit. 200 messages are 52,428,800 bytes,
            // which over 10 s gives 5.24 MB/s.
            const uint64_t bytes = server.BytesFrom(i) - bytes0[i];
            rate[i] = double(bytes) / 1e6 / wall;
            r.error = error;
            r.size = static_cast<size_t>(bytes);
            // A flow that got nothing through has no sample.
            if (bytes > 0) r.samples.push_back(wall);
            // One thread services both peers and the server host is shared, so the cost cannot be
            // told apart and is split evenly.
            r.cpu = cpu / 2;
            char note[128];
            snprintf(note, sizeof(note), "%.2f MB/s received by the server host over %.1f s", rate[i], wall);
            r.note = note;
        }
        // Has to follow the loop, which sets both rates and overwrites the notes; the comparison
        // goes into the second row alone.
        b.note += "; " + FlowShareText(rate[0], rate[1], dir);
        // The backlog is thrown away here rather than delivered, as the window is over.
        if (client != nullptr) Disconnect(client, peers);
        AddRelayNote(b, relay);
        relay.Stop();
    }
    enet_deinitialize();
}

#endif

}  // namespace rudp_bench
