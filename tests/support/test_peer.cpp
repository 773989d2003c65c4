/*
 * Plays the remote end of a session over a real UDP socket on loopback, partly by itself and
 * partly as a test scripts it. A receiver thread logs each datagram, passes it through the fault
 * rules, offers it to the test's handler and, unless that takes it, answers as the configured
 * behaviour says; between datagrams the same thread runs the timers for resends, keepalives and
 * held datagrams. Automatic answers pass through the outgoing faults, while the explicit Send
 * calls bypass them. Both threads share the state under m_mu: methods ending in Locked expect it
 * held, and the waiting calls sleep on m_cv until the thread notifies it.
 */
#include "support/test_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "support/pack_words.h"

namespace rudp_test {

namespace {

// Longest datagram the peer takes in: anything the library could send and more, so
// that an oversized datagram is recorded at its real length.
constexpr size_t kPeerRecvBuffer = 65536;
// The receiver thread looks at its stop flag and its timers this often.
constexpr int kPollMs = 5;
// Bounds the reassembly table; TakeInDataLocked drops one entry before it adds a message beyond
// this number.
constexpr size_t kMaxKeptInMessages = 256;

// The port is left 0, so the kernel assigns a free one and getsockname reports it. Unlike the
// result, *port is not written on failure.
int BindLoopback(uint16_t* port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

sockaddr_in LoopbackAddr(uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

bool KindMatches(uint32_t want, uint32_t kind) { return want == kAnyKind || want == kind; }

}  // namespace

const char* KindName(uint32_t kind) {
    switch (kind) {
        case kNoHeader:
            return "NOHEADER";
        case PACK_CONNECT:
            return "CONNECT";
        case PACK_ACCEPT:
            return "ACCEPT";
        case PACK_KEEPALIVE:
            return "KEEPALIVE";
        case PACK_DATA:
            return "DATA";
        case PACK_ACK:
            return "ACK";
        case PACK_RESET:
            return "RESET";
        case PACK_CLOSE:
            return "CLOSE";
        case PACK_CLOSEACK:
            return "CLOSEACK";
        case kAnyKind:
            return "ANY";
        default:
            return "KIND?";
    }
}

// Decodes whatever was received, however short or malformed. Without a full header just raw and
// hasHeader are set; beyond that, ReadWord leaves a field at its default when the packet ends
// before it. Decoding does not depend on wellFormed, so a test can inspect broken packets too.
PeerPacket DecodePacket(const char* data, size_t len) {
    PeerPacket p;
    p.raw.assign(data, data + len);
    CPackReader r(p.raw.data(), static_cast<int>(len));
    p.hasHeader = r.HasHeader();
    if (!p.hasHeader) return p;
    const PackHeader h = ReadHeader(r);
    p.kind = h.packType;
    p.version = h.version;
    p.sessionId = h.sessionId;
    p.serial = h.serial;
    p.wellFormed = r.IsWellFormed();
    uint32_t w = 0;
    switch (p.kind) {
        case PACK_CONNECT:
        case PACK_ACCEPT:
            if (ReadWord(r, kOffToken, &w)) p.token = static_cast<int32_t>(w);
            break;
        case PACK_RESET:
            if (ReadWord(r, kOffResetCode, &w)) p.resetCode = static_cast<int32_t>(w);
            break;
        case PACK_DATA:
            if (ReadWord(r, kOffMsgId, &w)) p.msgId = w;
            if (ReadWord(r, kOffSubIndex, &w)) p.index = static_cast<int32_t>(w);
            if (ReadWord(r, kOffSubCount, &w)) p.count = static_cast<int32_t>(w);
            if (ReadWord(r, kOffSubLen, &w)) p.len = w;
            if (len > static_cast<size_t>(kOffSubData)) {
                // The payload is cut to what really arrived. If the packet claims 16 bytes and
                // holds 10, payload gets 10 while len stays 16, and TakeInDataLocked rejects the
                // fragment by that difference.
                size_t have = len - kOffSubData;
                size_t take = have < p.len ? have : p.len;
                p.payload.assign(p.raw.begin() + kOffSubData, p.raw.begin() + kOffSubData + static_cast<long>(take));
            }
            break;
        case PACK_ACK:
            if (ReadWord(r, kOffMsgId, &w)) p.msgId = w;
            for (uint32_t i = 0; i < r.AckCount(); ++i) p.acks.push_back(r.AckEntry(i));
            break;
        default:
            break;
    }
    return p;
}

std::string Describe(const PeerPacket& p) {
    std::ostringstream o;
    o << "#" << p.ordinal << " " << KindName(p.kind) << "(" << p.kind << ") len=" << p.Size();
    if (p.hasHeader) {
        o << " sid=" << p.sessionId << " serial=" << p.serial;
        switch (p.kind) {
            case PACK_CONNECT:
            case PACK_ACCEPT:
                o << " token=" << p.token;
                break;
            case PACK_RESET:
                o << " code=" << p.resetCode;
                break;
            case PACK_DATA:
                o << " msg=" << p.msgId << " idx=" << p.index << "/" << p.count << " sub=" << p.len;
                break;
            case PACK_ACK:
                o << " msg=" << p.msgId << " entries=" << p.acks.size();
                break;
            default:
                break;
        }
    }
    o << " from :" << p.FromPort();
    return o.str();
}

// Lets build write into a zeroed buffer of kLargePackBuffer bytes and trims it to the length build
// returns. A negative length gives an empty packet, and one past the buffer is cut to its size.
// The serial and session id are set before build runs, so build may override them to craft a
// deviating packet.
std::vector<char> CraftPacket(uint32_t serial, int32_t sessionId, const BuildFn& build) {
    std::vector<char> buf(kLargePackBuffer, 0);
    CRudpPackBuilder b(buf.data(), static_cast<int>(buf.size()));
    b.serial = serial;
    b.sessionId = sessionId;
    int len = build(b);
    if (len < 0) len = 0;
    if (static_cast<size_t>(len) > buf.size()) len = static_cast<int>(buf.size());
    buf.resize(static_cast<size_t>(len));
    return buf;
}

std::vector<char> CraftAccept(uint32_t serial, int32_t sessionId, int32_t token) {
    return CraftPacket(serial, sessionId, [&](CRudpPackBuilder& b) {
        // Written word by word: the header, then the token as the single word after it, hence
        // kHeaderLen + 4 bytes.
        b.BuildHeader(PACK_ACCEPT);
        PutI32(b.GetBuffer() + kOffSessionId, b.sessionId);
        PutI32(b.GetBuffer() + kOffToken, token);
        return kHeaderLen + 4;
    });
}

ServerBehaviour ServerBehaviour::WellBehaved(int32_t sessionId) {
    ServerBehaviour b;
    b.autoAccept = true;
    b.sessionId = sessionId;
    b.reassemble = true;
    b.onClose = CloseAnswer::kCloseAck;
    b.resetOnCloseAck = true;
    return b;
}

// True for a message without fragments as well, so an empty message counts as acknowledged from
// the start.
bool TestPeer::OutMessage::Complete() const {
    for (bool a : acked)
        if (!a) return false;
    return true;
}

TestPeer::TestPeer() {
    m_sock = BindLoopback(&m_port);
    m_stranger = BindLoopback(&m_strangerPort);
    // Without both sockets the receiver thread is not started; the test is marked failed, and the
    // destructor copes with a missing thread and with either socket missing.
    if (m_sock < 0 || m_stranger < 0) {
        ADD_FAILURE() << "test peer: cannot bind a UDP socket on 127.0.0.1";
        return;
    }
    m_lastAck = Clock::now();
    m_thread = std::thread([this] { ReceiverLoop(); });
}

TestPeer::~TestPeer() {
    // The thread must be gone before the sockets close, since it polls and sends on them. It sees
    // the flag after its current pass, whose poll lasts at most kPollMs.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    // Prints the seeds when the test has failed, so that the same loss can be requested again
    // through SetRandomLoss. A direction that ClearFaults has switched off is left out.
    if (m_lossUsed && ::testing::Test::HasFailure()) {
        for (int d = 0; d < 2; ++d) {
            if (m_loss[d].on) {
                std::fprintf(stderr, "[test peer] random loss %s: rate %.3f seed %u\n", d == 0 ? "in" : "out",
                             m_loss[d].rate, m_loss[d].seed);
            }
        }
    }
    if (m_sock >= 0) close(m_sock);
    if (m_stranger >= 0) close(m_stranger);
}

// --- receiving ---

void TestPeer::ReceiverLoop() {
    // Each pass takes in at most one datagram and then runs the timers, so heavy traffic cannot
    // starve resends and keepalives.
    while (!m_stop.load()) {
        pollfd pfd{m_sock, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) == 1 && (pfd.revents & POLLIN) != 0) ReceiveOne();
        std::vector<PeerPacket> released;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            released = TickLocked(Clock::now());
        }
        // Handle takes m_mu itself, so the packets that TickLocked releases are handled after the
        // lock is dropped.
        for (const PeerPacket& p : released) Handle(p);
    }
}

// Reads one datagram and records it before the faults are applied. Received() therefore shows what
// the session really sent, including datagrams that the peer then treats as lost.
void TestPeer::ReceiveOne() {
    std::vector<char> buf(kPeerRecvBuffer);
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    socklen_t fromLen = sizeof(from);
    // MSG_DONTWAIT keeps the thread from blocking if poll reported a datagram that is no longer
    // there to read.
    ssize_t n = recvfrom(m_sock, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;
    PeerPacket p = DecodePacket(buf.data(), static_cast<size_t>(n));
    p.from = from;
    p.at = Clock::now();
    std::vector<PeerPacket> toHandle;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // The ordinal is the position in the log, so numbering restarts at 0 after ClearLog.
        p.ordinal = m_log.size();
        m_log.push_back(p);
        m_lastSource = from;
        toHandle = InboundLocked(p);
    }
    // Wakes waiters as soon as the datagram is logged, before the peer reacts to it; Handle
    // notifies again once its own reaction is done.
    m_cv.notify_all();
    for (const PeerPacket& q : toHandle) Handle(q);
}

// Returns what Handle should see now: nothing, or one or more copies of p, followed by held
// datagrams whose count has run out. With holdFor 1, A is held, B arrives, and the order handled
// is B, A.
std::vector<PeerPacket> TestPeer::InboundLocked(const PeerPacket& p) {
    std::vector<PeerPacket> out;
    // Datagrams held earlier count this one as one of the later ones they wait for.
    std::vector<PeerPacket> released;
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (it->dir == Direction::kIn && --it->releaseAfter == 0) {
            released.push_back(it->packet);
            it = m_held.erase(it);
        } else {
            ++it;
        }
    }
    FaultRule rule;
    int copies = FaultCopiesLocked(Direction::kIn, p.kind, &rule);
    if (copies < 0) {
        Held h;
        h.dir = Direction::kIn;
        h.packet = p;
        // The countdown is lowered before it is compared with 0, so a holdFor of 0 is raised to 1.
        // The current datagram does not count towards its own hold, because the loop above has
        // already run.
        h.releaseAfter = rule.holdFor == 0 ? 1 : rule.holdFor;
        h.deadline = Clock::now() + Ms(rule.holdMaxMs);
        m_held.push_back(h);
    }
    for (int i = 0; i < copies; ++i) out.push_back(p);
    out.insert(out.end(), released.begin(), released.end());
    return out;
}

// Decides the fate of one datagram: the number of copies to pass on, 0 for a loss, or -1 to hold
// it, with the rule copied to *heldRule. The first matching rule in the order added wins, and
// random loss is consulted when no rule matches.
int TestPeer::FaultCopiesLocked(Direction dir, uint32_t kind, FaultRule* heldRule) {
    const int d = static_cast<int>(dir);
    // Both counters advance for every datagram in this direction, whether or not a rule exists.
    // Ordinals start at 0: a rule for PACK_DATA with ordinal 2 hits the third PACK_DATA since the
    // counts were last cleared, while one for kAnyKind hits the third datagram of whatever kind.
    const size_t ordKind = m_faultCounts[{d, kind}]++;
    const size_t ordAny = m_faultCounts[{d, kAnyKind}]++;
    for (const FaultRule& r : m_rules) {
        if (r.dir != dir) continue;
        bool hit = r.kind == kAnyKind ? r.ordinal == ordAny : (r.kind == kind && r.ordinal == ordKind);
        if (!hit) continue;
        switch (r.action) {
            case FaultAction::kDrop:
                return 0;
            case FaultAction::kRepeat:
                // times counts the extra copies: 2 gives three datagrams, and 0 or a negative
                // number gives one.
                return 1 + (r.times < 0 ? 0 : r.times);
            case FaultAction::kHold:
                *heldRule = r;
                return -1;
        }
    }
    Loss& loss = m_loss[d];
    // A number is drawn just for datagrams of the chosen kind, so other traffic does not shift the
    // sequence that the seed produces.
    if (loss.on && KindMatches(loss.kind, kind)) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (u(loss.gen) < loss.rate) return 0;
    }
    return 1;
}

// Must be called without m_mu. The handler is copied out and run unlocked because it is given the
// peer and may call its public methods, which lock m_mu. If it returns true, the automatic answer
// is skipped.
void TestPeer::Handle(const PeerPacket& p) {
    std::function<bool(TestPeer&, const PeerPacket&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        handler = m_handler;
    }
    if (handler && handler(*this, p)) return;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        RespondLocked(p);
    }
    m_cv.notify_all();
}

// The automatic server. Malformed packets get no reaction, and except for PACK_CONNECT a packet
// must carry the current session id. Replies go to the packet's own source address, not to a
// target set by the test.
void TestPeer::RespondLocked(const PeerPacket& p) {
    if (!p.wellFormed) return;
    const ServerBehaviour& b = m_behaviour;
    const bool ours = p.sessionId == m_sessionId;
    switch (p.kind) {
        case PACK_CONNECT:
            if (b.autoAccept) {
                // A repeated PACK_CONNECT is accepted again with the same session id and its own
                // token. Restarting m_lastKeepAlive puts the first keepalive a full interval after
                // the accept.
                m_sessionId = b.sessionId;
                m_lastKeepAlive = Clock::now();
                EmitAutoLocked(CraftAccept(NextSerialLocked(), b.sessionId, p.token), p.from);
            }
            break;
        case PACK_DATA:
            if (b.reassemble && ours) TakeInDataLocked(p);
            break;
        case PACK_ACK:
            if (ours) MarkOwnAckedLocked(p);
            break;
        case PACK_CLOSE:
            if (!ours) break;
            if (b.onClose == ServerBehaviour::CloseAnswer::kCloseAck) {
                EmitAutoLocked(
                    CraftPacket(NextSerialLocked(), m_sessionId, [](CRudpPackBuilder& x) { return x.BuildCloseAck(); }),
                    p.from);
            } else if (b.onClose == ServerBehaviour::CloseAnswer::kReset) {
                const int32_t code = b.closeResetCode;
                EmitAutoLocked(CraftPacket(NextSerialLocked(), m_sessionId,
                                           [&](CRudpPackBuilder& x) { return x.BuildReset(code); }),
                               p.from);
            }
            break;
        case PACK_CLOSEACK:
            if (ours && b.resetOnCloseAck) {
                EmitAutoLocked(
                    CraftPacket(NextSerialLocked(), m_sessionId, [](CRudpPackBuilder& x) { return x.BuildReset(1); }),
                    p.from);
            }
            break;
        default:
            break;
    }
}

// Reassembles messages from fragments that may arrive in any order or more than once. A message is
// delivered when the number of distinct indexes held equals its count. Acknowledgements are paced
// by time and by number of fragments, but are considered just here, so without new data none is
// sent.
void TestPeer::TakeInDataLocked(const PeerPacket& p) {
    if (p.index < 0 || p.count < 0 || p.payload.size() != p.len) return;
    auto found = m_inMessages.find(p.msgId);
    if (found == m_inMessages.end()) {
        if (m_inMessages.size() >= kMaxKeptInMessages) m_inMessages.erase(m_inMessages.begin());
        found = m_inMessages.emplace(p.msgId, InMessage()).first;
        // The first fragment seen fixes the count; later fragments of the message are measured
        // against it.
        found->second.count = p.count;
    }
    InMessage& m = found->second;
    // Duplicates are counted too. A session that repeats a fragment because an ACK was lost thus
    // still brings the next ACK closer, even after delivery.
    ++m_sinceAck;
    if (p.index < m.count && m.fragments.find(p.index) == m.fragments.end()) m.fragments[p.index] = p.payload;
    if (!m.delivered && m.fragments.size() == static_cast<size_t>(m.count)) {
        std::vector<char> message;
        // Concatenating in the order of iteration gives the message because fragments is keyed by
        // index.
        for (const auto& f : m.fragments) message.insert(message.end(), f.second.begin(), f.second.end());
        SendAcksLocked(p.msgId, m, p.from);
        // The entry stays in the table with this flag, so that late duplicates are acknowledged
        // but not delivered a second time.
        m.delivered = true;
        m_delivered.push_back(std::move(message));
        ++m_deliveredTotal;
    }
    const Clock::time_point now = Clock::now();
    bool due = false;
    // Either condition makes an ACK due, and both restart the interval and the count. With
    // ackPaceMs 100, a fragment arriving 101 ms after the last paced ACK is answered even if
    // ackEvery is far off.
    if (now - m_lastAck > Ms(m_behaviour.ackPaceMs)) {
        due = true;
        m_lastAck = now;
        m_sinceAck = 0;
    }
    if (m_sinceAck >= m_behaviour.ackEvery) {
        due = true;
        m_lastAck = now;
        m_sinceAck = 0;
    }
    if (due) SendAcksLocked(p.msgId, m, p.from);
}

// Acknowledges all fragments held of one message, split over several packets if needed:
// kMaxAckEntries + 1 indexes make a full packet and one with a single entry. Since the loop tests
// at its end, an empty set still sends one ACK without entries.
void TestPeer::SendAcksLocked(uint32_t msgId, const InMessage& m, const sockaddr_in& to) {
    std::vector<uint32_t> held;
    for (const auto& f : m.fragments) held.push_back(static_cast<uint32_t>(f.first));
    size_t at = 0;
    do {
        size_t n = held.size() - at;
        if (n > kMaxAckEntries) n = kMaxAckEntries;
        const uint32_t* list = held.empty() ? nullptr : held.data() + at;
        EmitAutoLocked(
            CraftPacket(NextSerialLocked(), m_sessionId,
                        [&](CRudpPackBuilder& b) { return b.BuildAck(msgId, static_cast<uint32_t>(n), list); }),
            to);
        at += n;
    } while (at < held.size());
}

// Marks fragments of the peer's own messages as received, which stops TickLocked from resending
// them. The entries are fragment indexes; reading the list stops at the first one outside the
// message.
void TestPeer::MarkOwnAckedLocked(const PeerPacket& p) {
    for (OutMessage& m : m_outMessages) {
        if (m.msgId != p.msgId) continue;
        for (uint32_t e : p.acks) {
            if (e >= m.acked.size()) break;
            m.acked[e] = true;
        }
    }
}

// Runs the timers: first sends and resends of the peer's messages, keepalives, and holds that have
// expired. Outgoing datagrams are sent here, whereas incoming ones are returned, because they must
// go through Handle without the lock.
std::vector<PeerPacket> TestPeer::TickLocked(Clock::time_point now) {
    std::vector<PeerPacket> released;
    // A target set by the test takes precedence over the last sender. With neither, messages and
    // keepalives wait until there is an address.
    std::optional<sockaddr_in> to = m_target ? m_target : m_lastSource;
    if (to) {
        for (OutMessage& m : m_outMessages) {
            // A message past its deadline is given up silently but stays in the list, so
            // WaitMessageAcked can still look it up.
            if (m.Complete() || now > m.deadline) continue;
            for (size_t i = 0; i < m.packets.size(); ++i) {
                if (m.acked[i]) continue;
                // everSent lets the first transmission go out at once. After that, with resendMs
                // 100, an unacknowledged fragment is repeated on the first tick more than 100 ms
                // after its last sending. There is no window: whatever is due goes out in the same
                // tick.
                if (m.everSent[i] && now - m.lastSent[i] <= Ms(m_behaviour.resendMs)) continue;
                m.everSent[i] = true;
                m.lastSent[i] = now;
                EmitAutoLocked(m.packets[i], *to);
            }
        }
        // A keepAliveMs of 0 turns keepalives off, and a session id of -1 means that there is no
        // session to keep alive yet.
        if (m_behaviour.keepAliveMs != 0 && m_sessionId != -1 && now - m_lastKeepAlive > Ms(m_behaviour.keepAliveMs)) {
            m_lastKeepAlive = now;
            EmitAutoLocked(
                CraftPacket(NextSerialLocked(), m_sessionId, [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); }),
                *to);
        }
    }
    for (auto it = m_held.begin(); it != m_held.end();) {
        // The deadline ends a hold even if too few later datagrams follow, so the last datagram of
        // an exchange is not kept back for good. It is passed on without being judged by the fault
        // rules again.
        if (now < it->deadline) {
            ++it;
            continue;
        }
        if (it->dir == Direction::kIn) {
            released.push_back(it->packet);
        } else {
            SendToLocked(m_sock, it->bytes, it->to);
        }
        it = m_held.erase(it);
    }
    return released;
}

// --- sending ---

void TestPeer::EmitAutoLocked(const std::vector<char>& bytes, const sockaddr_in& to) {
    std::vector<Held> releasedOut;
    for (auto it = m_held.begin(); it != m_held.end();) {
        // Mirrors InboundLocked: datagrams held earlier count this one, and those whose count
        // reaches 0 leave after it. Explicit sends do not come through here, so they neither count
        // nor advance a hold.
        if (it->dir == Direction::kOut && --it->releaseAfter == 0) {
            releasedOut.push_back(*it);
            it = m_held.erase(it);
        } else {
            ++it;
        }
    }
    // Decoded for its kind alone, by which the fault rules choose.
    const PeerPacket decoded = DecodePacket(bytes.data(), bytes.size());
    FaultRule rule;
    int copies = FaultCopiesLocked(Direction::kOut, decoded.kind, &rule);
    if (copies < 0) {
        Held h;
        h.dir = Direction::kOut;
        h.bytes = bytes;
        h.to = to;
        h.releaseAfter = rule.holdFor == 0 ? 1 : rule.holdFor;
        h.deadline = Clock::now() + Ms(rule.holdMaxMs);
        m_held.push_back(h);
    }
    for (int i = 0; i < copies; ++i) SendToLocked(m_sock, bytes, to);
    for (const Held& h : releasedOut) SendToLocked(m_sock, h.bytes, h.to);
}

bool TestPeer::SendToLocked(int sock, const std::vector<char>& bytes, const sockaddr_in& to) {
    ssize_t n =
        sendto(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n < 0) return false;
    // Recording happens after a successful send, so the sent log holds what went out: datagrams
    // dropped by a fault are absent and repeated ones appear once per copy.
    if (!m_keepSent) return true;
    PeerPacket p = DecodePacket(bytes.data(), bytes.size());
    p.from = LoopbackAddr(sock == m_sock ? m_port : m_strangerPort);
    p.at = Clock::now();
    p.ordinal = m_sent.size();
    m_sent.push_back(std::move(p));
    return true;
}

// Sends what a test asked for, past the fault rules. A missing address or a failed sendto fails
// the test here, so a script that ignores the result does not go on unnoticed.
bool TestPeer::SendExplicitLocked(int sock, const std::vector<char>& bytes) {
    std::optional<sockaddr_in> to = m_target ? m_target : m_lastSource;
    if (!to) {
        ADD_FAILURE() << "test peer: nothing to answer yet (no datagram received, no target set)";
        return false;
    }
    if (!SendToLocked(sock, bytes, *to)) {
        ADD_FAILURE() << "test peer: sendto failed: " << strerror(errno);
        return false;
    }
    return true;
}

void TestPeer::SetTarget(const sockaddr_in& addr) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_target = addr;
}

std::optional<sockaddr_in> TestPeer::Target() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_target ? m_target : m_lastSource;
}

int32_t TestPeer::SessionId() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_sessionId;
}

void TestPeer::SetSessionId(int32_t sessionId) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_sessionId = sessionId;
}

uint32_t TestPeer::NextSerial() {
    std::lock_guard<std::mutex> lock(m_mu);
    return NextSerialLocked();
}

bool TestPeer::Accept(int32_t token, int32_t sessionId) {
    std::lock_guard<std::mutex> lock(m_mu);
    // Adopts the id before sending, so that packets the session sends in reply are already
    // recognised as belonging to it.
    m_sessionId = sessionId;
    m_lastKeepAlive = Clock::now();
    return SendExplicitLocked(m_sock, CraftAccept(NextSerialLocked(), sessionId, token));
}

// Takes the session id as a parameter and leaves the peer's own unchanged, so a reset for a
// different session can be sent.
bool TestPeer::Reset(int32_t code, int32_t sessionId) {
    std::lock_guard<std::mutex> lock(m_mu);
    return SendExplicitLocked(
        m_sock, CraftPacket(NextSerialLocked(), sessionId, [&](CRudpPackBuilder& b) { return b.BuildReset(code); }));
}

bool TestPeer::SendKeepAlive() {
    return Send([](CRudpPackBuilder& b) { return b.BuildKeepAlive(); });
}

bool TestPeer::SendClose() {
    return Send([](CRudpPackBuilder& b) { return b.BuildClose(); });
}

bool TestPeer::SendCloseAck() {
    return Send([](CRudpPackBuilder& b) { return b.BuildCloseAck(); });
}

bool TestPeer::SendAck(uint32_t msgId, const std::vector<uint32_t>& entries) {
    return Send([&](CRudpPackBuilder& b) {
        return b.BuildAck(msgId, static_cast<uint32_t>(entries.size()), entries.empty() ? nullptr : entries.data());
    });
}

// Passes index, count and size on unchecked, so a test can send a fragment out of order, twice or
// with odd numbers. It is sent once; the resending of SendMessage does not cover it.
bool TestPeer::SendDataFragment(uint32_t msgId, int32_t index, int32_t count, const std::vector<char>& bytes) {
    return Send([&](CRudpPackBuilder& b) {
        return b.BuildData(msgId, index, count, static_cast<uint32_t>(bytes.size()), bytes.data());
    });
}

// Serial, session id and target are taken under one lock, so an automatic answer cannot come
// between the choice of the serial and the send.
bool TestPeer::Send(const BuildFn& build) {
    std::lock_guard<std::mutex> lock(m_mu);
    return SendExplicitLocked(m_sock, CraftPacket(NextSerialLocked(), m_sessionId, build));
}

bool TestPeer::SendRaw(const std::vector<char>& bytes) {
    std::lock_guard<std::mutex> lock(m_mu);
    return SendExplicitLocked(m_sock, bytes);
}

// Uses the second socket, so the session receives the bytes from a port other than the one it
// talks to. The peer does not read replies sent to that port.
bool TestPeer::SendRawFrom(const std::vector<char>& bytes) {
    std::lock_guard<std::mutex> lock(m_mu);
    return SendExplicitLocked(m_stranger, bytes);
}

// --- the log ---

std::vector<PeerPacket> TestPeer::Received() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_log;
}

size_t TestPeer::CountLocked(uint32_t kind) const {
    size_t n = 0;
    for (const PeerPacket& p : m_log)
        if (KindMatches(kind, p.kind)) ++n;
    return n;
}

size_t TestPeer::Count(uint32_t kind) const {
    std::lock_guard<std::mutex> lock(m_mu);
    return CountLocked(kind);
}

void TestPeer::ClearLog() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_log.clear();
}

// nth counts from 0 among the matching entries. The packet is returned as a copy because the log
// may grow or be cleared once the lock is released.
std::optional<PeerPacket> TestPeer::FindLocked(uint32_t kind, size_t nth) const {
    size_t seen = 0;
    for (const PeerPacket& p : m_log) {
        if (!KindMatches(kind, p.kind)) continue;
        if (seen++ == nth) return p;
    }
    return std::nullopt;
}

// Searches the whole log, so a datagram that came before the call satisfies it at once. To wait
// for a new one, pass a higher nth or call ClearLog first. A time-out gives nullopt and does not
// fail the test.
std::optional<PeerPacket> TestPeer::Poll(uint32_t kind, Ms timeout, size_t nth) {
    std::unique_lock<std::mutex> lock(m_mu);
    std::optional<PeerPacket> found;
    m_cv.wait_for(lock, timeout, [&] {
        found = FindLocked(kind, nth);
        return found.has_value();
    });
    return found;
}

std::optional<PeerPacket> TestPeer::WaitFor(uint32_t kind, Ms timeout, size_t nth) {
    // Poll has released m_mu when it returns, which is why the failure text may use DescribeLog,
    // the variant that locks.
    std::optional<PeerPacket> found = Poll(kind, timeout, nth);
    if (!found) {
        ADD_FAILURE() << "test peer: no " << KindName(kind) << " #" << nth << " within " << timeout.count()
                      << " ms; received:\n"
                      << DescribeLog();
    }
    return found;
}

bool TestPeer::WaitCount(uint32_t kind, size_t n, Ms timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    if (m_cv.wait_for(lock, timeout, [&] { return CountLocked(kind) >= n; })) return true;
    // The lock is held again after wait_for, so the Locked variants are needed; locking a second
    // time here would deadlock.
    ADD_FAILURE() << "test peer: " << CountLocked(kind) << " " << KindName(kind) << " within " << timeout.count()
                  << " ms, wanted " << n << "; received:\n"
                  << DescribeLogLocked();
    return false;
}

bool TestPeer::ExpectNone(uint32_t kind, Ms during) {
    std::unique_lock<std::mutex> lock(m_mu);
    // Datagrams already logged are tolerated; one more than this fails the test. Success takes the
    // whole period, since nothing can end the wait early.
    const size_t before = CountLocked(kind);
    if (!m_cv.wait_for(lock, during, [&] { return CountLocked(kind) > before; })) return true;
    ADD_FAILURE() << "test peer: unexpected " << KindName(kind) << "; received:\n" << DescribeLogLocked();
    return false;
}

// pred runs with m_mu held and must not call the peer's locking methods. It is tested again when
// the receiver thread notifies, and a time-out returns false without failing the test.
bool TestPeer::WaitUntil(const std::function<bool(const std::vector<PeerPacket>&)>& pred, Ms timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, timeout, [&] { return pred(m_log); });
}

std::string TestPeer::DescribeLogLocked() const {
    std::ostringstream o;
    for (const PeerPacket& p : m_log) o << "  " << Describe(p) << "\n";
    if (m_log.empty()) o << "  (nothing)\n";
    return o.str();
}

std::string TestPeer::DescribeLog() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return DescribeLogLocked();
}

// --- auto-responder ---

void TestPeer::Configure(const ServerBehaviour& behaviour) {
    std::lock_guard<std::mutex> lock(m_mu);
    // Takes effect from the next packet or tick. The current session id is kept until a
    // PACK_CONNECT is accepted, and the pacing of ACKs starts afresh.
    m_behaviour = behaviour;
    m_lastAck = Clock::now();
    m_sinceAck = 0;
}

ServerBehaviour TestPeer::Behaviour() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_behaviour;
}

// The handler runs on the receiver thread, so while it blocks, the peer neither receives nor
// resends. It sees packets after the incoming faults: not the dropped ones, and repeated ones once
// per copy.
void TestPeer::SetHandler(std::function<bool(TestPeer&, const PeerPacket&)> handler) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_handler = std::move(handler);
}

// Hands out each reassembled message once, oldest first. MessagesDelivered keeps counting those
// already taken.
std::optional<std::vector<char>> TestPeer::WaitMessage(Ms timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    if (!m_cv.wait_for(lock, timeout, [&] { return !m_delivered.empty(); })) return std::nullopt;
    std::vector<char> m = std::move(m_delivered.front());
    m_delivered.pop_front();
    return m;
}

size_t TestPeer::MessagesDelivered() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_deliveredTotal;
}

// Queues a message and returns its id without sending; the receiver thread transmits it on its
// next tick and repeats fragments until they are acknowledged or the deadline passes. The packets
// are built here once, so they carry the session id of this moment and each resend has the same
// serial. Call it after the session is established.
uint32_t TestPeer::SendMessage(const std::vector<char>& bytes) {
    std::lock_guard<std::mutex> lock(m_mu);
    OutMessage m;
    m.msgId = m_msgSerial++;
    // Rounds up: 2 * kMaxFragment + 1 bytes make three fragments, the last with one byte. An empty
    // message makes none, so nothing is sent.
    const size_t n = (bytes.size() + kMaxFragment - 1) / kMaxFragment;
    for (size_t i = 0; i < n; ++i) {
        const size_t off = i * kMaxFragment;
        const size_t len = bytes.size() - off < static_cast<size_t>(kMaxFragment) ? bytes.size() - off : kMaxFragment;
        m.packets.push_back(CraftPacket(NextSerialLocked(), m_sessionId, [&](CRudpPackBuilder& b) {
            return b.BuildData(m.msgId, static_cast<int32_t>(i), static_cast<int32_t>(n), static_cast<uint32_t>(len),
                               bytes.data() + off);
        }));
    }
    m.acked.assign(n, false);
    m.everSent.assign(n, false);
    m.lastSent.assign(n, Clock::time_point{});
    m.deadline = Clock::now() + Ms(m_behaviour.sendDeadlineMs);
    const uint32_t id = m.msgId;
    m_outMessages.push_back(std::move(m));
    return id;
}

// An id that SendMessage did not return is not found and makes the call wait out the timeout. The
// wait ends through the notification in Handle, after the ACK has been marked.
bool TestPeer::WaitMessageAcked(uint32_t msgId, Ms timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, timeout, [&] {
        for (const OutMessage& m : m_outMessages)
            if (m.msgId == msgId) return m.Complete();
        return false;
    });
}

// --- faults ---

void TestPeer::AddFault(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_rules.push_back(rule);
}

uint32_t TestPeer::SetRandomLoss(Direction dir, double rate, uint32_t seed, uint32_t kind) {
    // Seed 0 asks for a random one; setting the lowest bit keeps the result from being 0, which
    // would ask for another random seed when passed back in. The seed in use is returned.
    if (seed == 0) seed = std::random_device{}() | 1u;
    std::lock_guard<std::mutex> lock(m_mu);
    Loss& l = m_loss[static_cast<int>(dir)];
    l.on = true;
    l.rate = rate;
    l.seed = seed;
    l.kind = kind;
    l.gen.seed(seed);
    m_lossUsed = true;
    ::testing::Test::RecordProperty(dir == Direction::kIn ? "peer_loss_seed_in" : "peer_loss_seed_out",
                                    static_cast<int>(seed & 0x7FFFFFFF));
    return seed;
}

// Resets the ordinals with the rules, so rules added afterwards count from 0 again. Datagrams
// already held stay held until their count or deadline releases them.
void TestPeer::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_rules.clear();
    m_faultCounts.clear();
    m_loss[0].on = false;
    m_loss[1].on = false;
}

std::vector<PeerPacket> TestPeer::SentLog() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_sent;
}

size_t TestPeer::SentCount(uint32_t kind) const {
    std::lock_guard<std::mutex> lock(m_mu);
    size_t n = 0;
    for (const PeerPacket& p : m_sent)
        if (KindMatches(kind, p.kind)) ++n;
    return n;
}

// Switching recording off keeps the entries made so far, and sending itself is unaffected. It
// saves decoding and storing each datagram in tests that send a great deal.
void TestPeer::KeepSentLog(bool keep) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_keepSent = keep;
}

}  // namespace rudp_test
