// The peer's own state: its sessions, their reassembly and echo, and the socket.
// Owned and touched by the peer's thread only.
#ifndef RUDP_TOOLS_PEER_INTERNAL_H
#define RUDP_TOOLS_PEER_INTERNAL_H

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "pcap_writer.h"
#include "peer.h"
#include "platform/platform.h"
#include "transfer/frame_container.h"
#include "transfer/reassembly.h"
#include "wire/packet.h"

// A limit has passed when more than it has gone by, in wrapping 32-bit ticks.
inline bool Elapsed(uint32_t now, uint32_t since, uint32_t limit) { return TickElapsed(now, since) > limit; }

enum PeerSessionState {
    PEER_ESTABLISHED,  // accepted; data flows both ways
    PEER_CLOSING,      // our PACK_CLOSE is out, waiting for PACK_CLOSEACK
    PEER_LINGER,       // closed; only answers a repeated close so a lost answer costs nothing
};

// One outgoing (echoed) message: its fragments, built once and resent unchanged.
struct EchoFragment {
    std::vector<char> packet;
    uint32_t lastSent = 0;
    bool sent = false;
    bool acked = false;
};

struct EchoMessage {
    uint32_t msgId = 0;
    uint64_t number = 0;  // of the message echoed, counted from 1 as PeerSession::delivered
    std::vector<EchoFragment> fragments;  // one PACK_DATA with count 0 for an empty message
    bool empty = false;
    uint32_t acked = 0;
    uint32_t outstanding = 0;  // sent at least once and not yet acknowledged
};

struct PeerSession {
    sockaddr_in addr{};
    int32_t id = -1;
    int32_t token = -1;
    PeerSessionState state = PEER_ESTABLISHED;
    uint32_t lastHeard = 0;     // last valid packet of the session
    uint32_t lastSent = 0;      // last datagram we sent it
    uint32_t stateSince = 0;    // entry into the current state
    uint32_t lastCloseSent = 0; // PEER_CLOSING: last PACK_CLOSE
    uint32_t nextSerial = 0;
    uint32_t nextMsgId = 0;
    uint64_t delivered = 0;     // complete messages taken in
    uint32_t lastAllowedAt = 0; // arrival of the last message that closeAfter allows

    // Reassembly of the incoming message, as the library does it.
    std::unique_ptr<CFrameContainer> store;
    uint32_t curMsgId = 0xFFFFFFFFu;
    uint32_t lastSerial = 0;
    bool anyDataTakenIn = false;
    uint32_t ackTime = 0;
    int32_t sinceAck = 0;
    std::vector<uint32_t> recent;  // indices taken in since the last paced acknowledgement
    CLateDrops late;               // messages dropped as late since the last take-in

    // Echo: one message in flight, the rest queued behind it.
    std::unique_ptr<EchoMessage> current;
    // Each queued echo keeps the number of the message it answers (see delivered).
    struct QueuedEcho {
        uint64_t number;
        std::vector<char> bytes;
    };
    std::deque<QueuedEcho> queue;
    size_t queuedBytes = 0;
};

struct CRudpPeer::State {
    int sock = -1;
    sockaddr_in local{};  // the bound address, the other end of every recorded datagram
    CPcapWriter pcap;     // open with --pcap
    PeerOptions options;
    std::mt19937 rng;
    std::uniform_real_distribution<double> unit{0.0, 1.0};
    int32_t nextId = 1;
    int segmentation = 0;  // UDP_SEGMENT: 1 works, -1 refused, 0 not yet tried
    std::unordered_map<uint64_t, std::unique_ptr<PeerSession>> sessions;  // by client address
    size_t live = 0;
    PeerCounters counters;
    std::mutex countersLock;  // guards published; the thread copies counters into it
    PeerCounters published;

    // --- peer.cpp ---
    void Log(const PeerSession& s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Sends one packet to the session (through the simulated loss and the framing).
    void Send(PeerSession& s, const char* packet, int len, uint32_t now);
    // The same for packets in order, each through the simulated loss on its own; runs of
    // equal length (the last may be shorter) leave in one segmented send where the kernel
    // offers it, the same datagrams on the wire.
    void SendRun(PeerSession& s, const std::vector<const std::vector<char>*>& packets, uint32_t now);
    // One datagram through the framing to the socket, after the simulated loss.
    void Transmit(PeerSession& s, const char* packet, int len);
    // n packets of segment bytes each with the framing (the last may be shorter) in one
    // call; false when segmentation is not offered (nothing sent).
    bool TransmitSegmented(PeerSession& s, const std::vector<char>* const* packets, size_t n, size_t segment);
    void SendControl(PeerSession& s, uint32_t kind, int32_t code, uint32_t now);
    void SendAck(PeerSession& s, uint32_t msgId, uint32_t count, const uint32_t* list, uint32_t now);
    void Forget(uint64_t key, const char* why);
    void BeginClose(PeerSession& s, uint32_t now, const char* why);
    void Linger(PeerSession& s, uint32_t now);
    uint32_t NextSerial(PeerSession& s) { return s.nextSerial++; }

    // --- peer_session.cpp ---
    // Takes in one PACK_DATA of an established session; data/len are the packet.
    void TakeInData(PeerSession& s, const CPackReader& pack, uint32_t now);
    // Counts a complete message of bytes bytes and queues its echo; message holds the
    // bytes when echoing and is empty when discarding.
    void Deliver(PeerSession& s, std::vector<char>&& message, size_t bytes, uint32_t now);
    void MarkAcked(PeerSession& s, const CPackReader& pack, uint32_t now);
    // Sends what the echo may send now: resends past their interval, new fragments
    // within the window; starts the next queued message when one is done.
    void PumpEcho(PeerSession& s, uint32_t now);
    bool EchoIdle(const PeerSession& s) const { return s.current == nullptr && s.queue.empty(); }
};

// The two steps of the peer's loop (peer.cpp), open to the fuzz target: one datagram
// as received from a client, with the framing prefix if there is one; and one look at
// the timers of every session, starting the close of each with closeAll.
void TakeInDatagram(CRudpPeer::State& st, char* buf, int len, const sockaddr_in& from, uint32_t now);
void ScanTimers(CRudpPeer::State& st, bool closeAll, uint32_t now);

#endif // RUDP_TOOLS_PEER_INTERNAL_H
