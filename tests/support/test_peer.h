// The scripted test peer: the server end of the protocol on 127.0.0.1, so that a
// session test reads like the exchange it checks.
//
//   rudp_test::TestPeer peer;                       // bound to 127.0.0.1:<Port()>
//   CSession s;                                     // declared after the peer
//   auto done = std::async(std::launch::async, [&] { return s.Connect("127.0.0.1", peer.Port()); });
//   auto req = peer.WaitFor(PACK_CONNECT, 2s);      // the library's request, decoded
//   peer.Accept(req->token, 77);                    // to the sender of the last datagram
//
// A background thread receives every datagram and records it with its arrival time
// and source (Received(), WaitFor(), Count()). Explicit sends (Accept, Reset, Send...)
// go to the last client address. Configure() turns on the auto-responder, which acts
// on the receiver thread: accept connect requests, reassemble and acknowledge the
// library's messages, send messages of its own with resending, answer PACK_CLOSE,
// send keep-alives. Fault rules drop, repeat or hold back chosen datagrams in either
// direction. Every member is thread-safe; declare the peer before the session so
// that the session's closing exchange still has its peer.
#ifndef RUDP_TESTS_SUPPORT_TEST_PEER_H
#define RUDP_TESTS_SUPPORT_TEST_PEER_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packet/packet.h"

namespace rudp_test {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Matches every kind in WaitFor, Count, fault rules.
constexpr uint32_t kAnyKind = 0xFFFFFFFFu;
// The kind recorded for a datagram without a complete header and PACK_MAGIC.
constexpr uint32_t kNoHeader = 0;

// One datagram, decoded with the wire code. Body fields are filled only where the
// kind has them and the datagram holds them; raw always holds every byte received.
struct PeerPacket {
    std::vector<char> raw;
    sockaddr_in from{};
    Clock::time_point at{};
    size_t ordinal = 0;       // position among the datagrams logged since ClearLog
    bool hasHeader = false;   // 32 bytes or more and PACK_MAGIC first
    bool wellFormed = false;  // hasHeader and long enough for the fixed fields of its kind
    uint32_t kind = kNoHeader;
    uint32_t version = 0;
    int32_t sessionId = 0;
    uint32_t serial = 0;
    int32_t token = 0;           // PACK_CONNECT, PACK_ACCEPT
    int32_t resetCode = 0;       // PACK_RESET
    uint32_t msgId = 0;          // PACK_DATA, PACK_ACK
    int32_t index = 0;           // PACK_DATA subPackIndex
    int32_t count = 0;           // PACK_DATA subPackCount
    uint32_t len = 0;            // PACK_DATA subPackLen as carried
    std::vector<char> payload;   // PACK_DATA fragment bytes actually present
    std::vector<uint32_t> acks;  // PACK_ACK entries

    size_t Size() const { return raw.size(); }
    uint16_t FromPort() const { return ntohs(from.sin_port); }
};

// Decodes bytes as the library's receive loops would see them.
PeerPacket DecodePacket(const char* data, size_t len);
// One line for failure messages: kind, length, session id, serial, body fields.
std::string Describe(const PeerPacket& p);
const char* KindName(uint32_t kind);

// Crafting packets, also malformed ones. The builder is set up over a zero-filled
// 2048-byte buffer with serial and sessionId preset; the lambda builds (and may edit
// b.GetBuffer() afterwards) and returns the number of bytes to keep.
using BuildFn = std::function<int(CRudpPackBuilder& b)>;
std::vector<char> CraftPacket(uint32_t serial, int32_t sessionId, const BuildFn& build);
// PACK_ACCEPT, which the library has no builder for.
std::vector<char> CraftAccept(uint32_t serial, int32_t sessionId, int32_t token);

// Direction of a fault rule: kIn acts on what the library sent, before the
// auto-responder or handler sees it (the log always records the datagram as it
// arrived); kOut acts on what the auto-responder sends. Packets that the test sends
// itself (Accept, Reset, Send..., SendRaw) always go out as asked.
enum class Direction { kIn, kOut };
enum class FaultAction {
    kDrop,    // the datagram is lost
    kRepeat,  // handled or sent `times` more times right after the first
    kHold     // handled or sent after `holdFor` later datagrams of the direction, or after holdMaxMs
};
struct FaultRule {
    Direction dir = Direction::kIn;
    uint32_t kind = kAnyKind;
    size_t ordinal = 0;  // 0-based among datagrams of `kind` in `dir` since ClearFaults
    FaultAction action = FaultAction::kDrop;
    int times = 1;
    size_t holdFor = 1;
    uint32_t holdMaxMs = 1000;
};

// What the auto-responder does. Everything is off by default: a fresh peer only
// records what it receives.
struct ServerBehaviour {
    // Answer every PACK_CONNECT with PACK_ACCEPT (its token echoed, sessionId assigned).
    bool autoAccept = false;
    int32_t sessionId = 0x5E55;
    // Take in PACK_DATA of the session: paced acknowledgement of every held fragment
    // (more than ackPaceMs since the last one, or ackEvery fragments), a completion
    // acknowledgement in packets of at most 503 entries, repeats acknowledged by
    // pacing; each complete message goes to the queue of WaitMessage once.
    bool reassemble = false;
    uint32_t ackPaceMs = 500;
    uint32_t ackEvery = 20;
    // Answer to the library's PACK_CLOSE.
    enum class CloseAnswer { kSilent, kCloseAck, kReset };
    CloseAnswer onClose = CloseAnswer::kSilent;
    int32_t closeResetCode = 1;
    // After the test's own SendClose: end the library's answering side with
    // PACK_RESET code 1 when its first PACK_CLOSEACK arrives.
    bool resetOnCloseAck = false;
    // Send PACK_KEEPALIVE this often once a session id is known; 0 for never.
    uint32_t keepAliveMs = 0;
    // Messages of the peer's own (SendMessage): resend interval of unacknowledged
    // fragments, and how long to keep trying.
    uint32_t resendMs = 500;
    uint32_t sendDeadlineMs = 30000;

    // A server that accepts, reassembles, acknowledges and confirms a close.
    static ServerBehaviour WellBehaved(int32_t sessionId = 0x5E55);
};

class TestPeer {
public:
    TestPeer();
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    uint16_t Port() const { return m_port; }
    uint16_t StrangerPort() const { return m_strangerPort; }

    // --- the log of received datagrams ---
    std::vector<PeerPacket> Received() const;
    // Datagrams of `kind` (kAnyKind for all) logged since ClearLog.
    size_t Count(uint32_t kind) const;
    void ClearLog();
    // The nth (0-based) datagram of `kind` since ClearLog, waiting up to timeout.
    // WaitFor adds a test failure listing what did arrive; Poll stays quiet.
    std::optional<PeerPacket> WaitFor(uint32_t kind, Ms timeout, size_t nth = 0);
    std::optional<PeerPacket> Poll(uint32_t kind, Ms timeout, size_t nth = 0);
    // At least n datagrams of `kind`; adds a failure and returns false on time-out.
    bool WaitCount(uint32_t kind, size_t n, Ms timeout);
    // Waits `during`; adds a failure and returns false if a datagram of `kind`
    // arrives meanwhile (counted from the call).
    bool ExpectNone(uint32_t kind, Ms during);
    // Waits until pred(log) holds; quiet, returns whether it did. pred runs under the
    // peer's lock and must not call the peer.
    bool WaitUntil(const std::function<bool(const std::vector<PeerPacket>&)>& pred, Ms timeout);
    std::string DescribeLog() const;

    // --- answering ---
    // Explicit sends go to SetTarget's address, else to the source of the last datagram.
    void SetTarget(const sockaddr_in& addr);
    std::optional<sockaddr_in> Target() const;
    // The session id put into the peer's packets; Accept and auto-accept set it.
    int32_t SessionId() const;
    void SetSessionId(int32_t sessionId);
    // Each returns false (with a test failure) when there is no target or sendto fails.
    bool Accept(int32_t token, int32_t sessionId);
    bool Reset(int32_t code, int32_t sessionId);
    bool SendKeepAlive();
    bool SendClose();
    bool SendCloseAck();
    bool SendAck(uint32_t msgId, const std::vector<uint32_t>& entries);
    bool SendDataFragment(uint32_t msgId, int32_t index, int32_t count, const std::vector<char>& bytes);
    bool Send(const BuildFn& build);
    bool SendRaw(const std::vector<char>& bytes);
    // From a second socket of its own: a stranger to the session.
    bool SendRawFrom(const std::vector<char>& bytes);
    // Serial for the next packet the peer builds (increasing, starting at 1).
    uint32_t NextSerial();

    // --- auto-responder ---
    void Configure(const ServerBehaviour& behaviour);
    ServerBehaviour Behaviour() const;
    // Called on the receiver thread for every datagram that passed the inbound faults,
    // before the auto-responder; returning true skips the auto-responder for it. It may
    // call any member of the peer. Set it before the session starts sending.
    void SetHandler(std::function<bool(TestPeer& peer, const PeerPacket& p)> handler);

    // Messages of the library, reassembled (needs behaviour.reassemble).
    std::optional<std::vector<char>> WaitMessage(Ms timeout);
    size_t MessagesDelivered() const;
    // Sends a message of the peer's own in fragments of 1320 bytes, resent until the
    // library acknowledges them or sendDeadlineMs passes. Returns its msgId.
    uint32_t SendMessage(const std::vector<char>& bytes);
    bool WaitMessageAcked(uint32_t msgId, Ms timeout);

    // --- fault injection ---
    void AddFault(const FaultRule& rule);
    // Loses datagrams of `kind` in `dir` with probability rate. Seed 0 draws one; the
    // seed in use is printed when the test fails. Returns the seed.
    uint32_t SetRandomLoss(Direction dir, double rate, uint32_t seed = 0, uint32_t kind = kAnyKind);
    void ClearFaults();
    // What the peer put on the wire, after the outbound faults.
    std::vector<PeerPacket> SentLog() const;
    size_t SentCount(uint32_t kind) const;
    // Whether SentLog() records what the peer sends (on by default). A test that sends
    // very many datagrams turns it off, so the peer's own memory does not hide the session's.
    void KeepSentLog(bool keep);

private:
    struct Held {
        Direction dir;
        std::vector<char> bytes;  // kOut: the datagram; kIn: unused
        PeerPacket packet;        // kIn: the datagram; kOut: unused
        sockaddr_in to{};         // kOut destination
        size_t releaseAfter;      // datagrams of the direction still to pass
        Clock::time_point deadline;
    };
    struct InMessage {
        int32_t count = 0;
        std::map<int32_t, std::vector<char>> fragments;
        bool delivered = false;
    };
    struct OutMessage {
        uint32_t msgId = 0;
        std::vector<std::vector<char>> packets;
        std::vector<bool> acked;
        std::vector<Clock::time_point> lastSent;
        std::vector<bool> everSent;
        Clock::time_point deadline{};
        bool Complete() const;
    };
    struct Loss {
        bool on = false;
        double rate = 0;
        uint32_t seed = 0;
        uint32_t kind = kAnyKind;
        std::mt19937 gen;
    };

    void ReceiverLoop();
    void ReceiveOne();
    void Handle(const PeerPacket& p);
    void RespondLocked(const PeerPacket& p);
    void TakeInDataLocked(const PeerPacket& p);
    void SendAcksLocked(uint32_t msgId, const InMessage& m, const sockaddr_in& to);
    void MarkOwnAckedLocked(const PeerPacket& p);
    // Resends, keep-alives and held datagrams that are due; returns the held inbound
    // datagrams to hand to Handle now.
    std::vector<PeerPacket> TickLocked(Clock::time_point now);
    // The fault decision for one datagram: how many copies to pass now (0, 1 or
    // more), or -1 when it is held back (the rule in *heldRule).
    int FaultCopiesLocked(Direction dir, uint32_t kind, FaultRule* heldRule);
    std::vector<PeerPacket> InboundLocked(const PeerPacket& p);
    void EmitAutoLocked(const std::vector<char>& bytes, const sockaddr_in& to);
    bool SendToLocked(int sock, const std::vector<char>& bytes, const sockaddr_in& to);
    bool SendExplicitLocked(int sock, const std::vector<char>& bytes);
    void RecordSentLocked(const std::vector<char>& bytes, const sockaddr_in& to);
    std::optional<PeerPacket> FindLocked(uint32_t kind, size_t nth) const;
    size_t CountLocked(uint32_t kind) const;
    std::string DescribeLogLocked() const;
    uint32_t NextSerialLocked() { return m_serial++; }

    int m_sock = -1;
    int m_stranger = -1;
    uint16_t m_port = 0;
    uint16_t m_strangerPort = 0;
    std::atomic<bool> m_stop{false};

    // Guards everything below; m_cv is notified on every change of the log, the
    // message queue and the acknowledgement of the peer's own messages. Never held
    // while the handler runs.
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<PeerPacket> m_log;
    std::vector<PeerPacket> m_sent;
    bool m_keepSent = true;
    std::optional<sockaddr_in> m_target;
    std::optional<sockaddr_in> m_lastSource;
    int32_t m_sessionId = -1;
    uint32_t m_serial = 1;
    uint32_t m_msgSerial = 0x4D00;
    ServerBehaviour m_behaviour;
    std::function<bool(TestPeer&, const PeerPacket&)> m_handler;
    std::map<uint32_t, InMessage> m_inMessages;
    std::deque<std::vector<char>> m_delivered;
    size_t m_deliveredTotal = 0;
    std::vector<OutMessage> m_outMessages;
    Clock::time_point m_lastKeepAlive{};
    // Pacing of the acknowledgements of the library's fragments, as the library paces its own.
    Clock::time_point m_lastAck{};
    uint32_t m_sinceAck = 0;
    std::vector<FaultRule> m_rules;
    std::map<std::pair<int, uint32_t>, size_t> m_faultCounts;  // (direction, kind) -> seen
    Loss m_loss[2];
    bool m_lossUsed = false;
    std::vector<Held> m_held;

    std::thread m_thread;
};

}  // namespace rudp_test

#endif  // RUDP_TESTS_SUPPORT_TEST_PEER_H
