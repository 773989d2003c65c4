// CRudpPeer: the server end of the protocol, for trying the library out, for its tests
// and for benchmarks. It listens on one UDP socket, accepts connect requests, keeps many
// sessions apart, reassembles and acknowledges their messages the way the library does,
// echoes or discards each complete message, keeps idle sessions alive, drops silent ones
// and takes part in the close exchange from either side.
//
// A CRudpPeer is a thin program over CRudpServer: the echo, the close after N messages
// and the logging are its event procedures, the framing, the simulated loss and the
// capture its filters. Everything of it may be called from any thread.
#ifndef RUDP_TOOLS_PEER_H
#define RUDP_TOOLS_PEER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "rudp.h"

struct PeerOptions {
    std::string bindAddress = "127.0.0.1";  // dotted IPv4, an IPv6 literal, or "::" (both families)
    uint16_t port = 0;                      // 0: an ephemeral port, see CRudpPeer::Port
    bool echo = true;                       // false: discard every message
    double lossIn = 0.0;                    // share of arriving datagrams thrown away, 0..1
    double lossOut = 0.0;                   // share of outgoing datagrams thrown away, 0..1
    uint32_t seed = 1;                      // seeds the loss pattern and the identifiers
    int verbosity = 0;                      // 0: nothing; 1: one line per session event
    FILE* log = nullptr;                    // where the lines go (null: stdout)
    // Every complete message of every session is written here as it arrives, in the
    // order the messages complete (null: none). Flushed after each message.
    FILE* output = nullptr;
    // Close a session after this many messages (0: never): later ones are neither taken
    // in nor acknowledged, and the close begins when the echoes are done.
    uint32_t closeAfter = 0;
    // Framing of the event_procs example: every datagram carries 8 bytes in front of
    // the packet, the word prefixMagic and the packet's length, both little-endian.
    bool prefix = false;
    uint32_t prefixMagic = 0;
    // Every datagram sent and received goes into this capture file (empty: none).
    // Simulated loss: a datagram lost on the way in is recorded, one lost on the way
    // out is not, as a capture beside the peer's socket would see it. Bound to
    // 0.0.0.0, the peer appears in the records with that address.
    std::string pcapPath;
    // The extensions offered to clients that ask (CRudpServer::Extensions): all, as the
    // library's default.
    unsigned int extensions = CRudpSession::EXT_ALL;

    // Intervals in milliseconds; the defaults are those of the protocol. Tests shorten them.
    uint32_t ackPaceMs = 500;        // paced PACK_ACK of arriving fragments
    uint32_t resendMs = 500;         // resend of an unacknowledged echo fragment
    uint32_t keepAliveMs = 10000;    // PACK_KEEPALIVE after this long without sending
    uint32_t silenceMs = 30000;      // a session that says nothing for this long is dropped
    uint32_t closeRepeatMs = 3000;   // PACK_CLOSE repeated while the library does not answer
    uint32_t closeGiveUpMs = 30000;  // a close of ours that is never answered ends anyway
    uint32_t lingerMs = 10000;       // a closed session still answers a repeated close this long after the last one
    // An echo not acknowledged in full this long ends its session (the server's
    // SessionSendTimeOut, whole seconds, rounded up).
    uint32_t sendTimeoutMs = 10000;

    // Echo fragments sent ahead of their acknowledgement. The library takes in up to 32
    // datagrams per receive and asks for a 4 MB socket buffer, which the system may cap
    // (net.core.rmem_max) far below a large message: a burst of all of it could mostly
    // be thrown away by the receiving kernel.
    // 0: the whole message at once, as the library itself sends.
    uint32_t sendWindow = 0;
    // Bounds against a client that sends without end: sessions at once, fragment bytes
    // held for one incoming message, and message bytes waiting to be echoed per session.
    size_t maxSessions = 4096;
    size_t maxHeldBytes = size_t(1) << 30;
    size_t maxQueuedBytes = size_t(256) << 20;
};

// What the peer has done so far. Every field only grows.
struct PeerCounters {
    uint64_t datagramsIn = 0;    // taken from the socket (before simulated loss)
    uint64_t datagramsOut = 0;   // handed to the socket
    uint64_t lostIn = 0;         // thrown away by --loss-in
    uint64_t lostOut = 0;        // thrown away by --loss-out
    uint64_t ignored = 0;        // malformed, of no session, of another session's id, or refused
    uint64_t sessionsOpened = 0;
    uint64_t sessionsEnded = 0;  // closed either way, reset, replaced or gone silent
    uint64_t messagesIn = 0;     // complete messages delivered
    uint64_t bytesIn = 0;        // their bytes
    uint64_t messagesEchoed = 0; // echoes that the library acknowledged completely
    uint64_t echoesDropped = 0;  // messages not echoed because the session's queue was full
    uint64_t fragmentsResent = 0;
    uint64_t closesAnswered = 0; // PACK_CLOSE of the library answered with PACK_CLOSEACK
    uint64_t closesCompleted = 0;// closes of our own confirmed by the library
    uint64_t outputErrors = 0;   // messages that could not be written to the output
};

class CRudpPeer {
public:
    explicit CRudpPeer(const PeerOptions& options);
    // Stops the server if it runs.
    ~CRudpPeer();
    CRudpPeer(const CRudpPeer&) = delete;
    CRudpPeer& operator=(const CRudpPeer&) = delete;

    // Creates the capture file if one is asked for and starts listening. False with a
    // reason in *error when the address is not dotted IPv4, the socket cannot be bound,
    // the file cannot be written, or it runs.
    bool Start(std::string* error);
    // Ends the server and closes the capture file; returns when all are done. Sessions
    // are dropped without a packet. Start may be called again afterwards.
    void Stop();
    // Asks the peer to close every established session with PACK_CLOSE; returns at once.
    void CloseAll();
    // The bound port in host order (the ephemeral one for port 0); 0 before Start.
    uint16_t Port() const;
    // Sessions established or closing, not counting closed ones that still linger.
    size_t SessionCount() const;
    PeerCounters Counters() const;

    struct State;  // what the server's procedures share

private:
    PeerOptions m_options;
    std::unique_ptr<State> m_state;
};

#endif // RUDP_TOOLS_PEER_H
