// The peer's socket loop: taking datagrams in, checking them, the connect and close
// exchanges, the session table and its timers.
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "peer_internal.h"
#include "platform/platform.h"
#include "wire/segmented.h"

namespace {

// Datagrams longer than this are dropped, as every receive buffer of the library is this size.
constexpr int kMaxDatagram = kRecvBufferSize;
constexpr int kPrefixLen = 8;
// The timers of every session are looked at this often.
constexpr int kTimerScanMs = 10;
// Datagrams taken in one after the other before the timers get a look.
constexpr int kBurst = 512;
// Socket buffers: a whole burst of the library's fragments fits.
constexpr int kSocketBuffer = 4 << 20;

uint64_t AddressKey(const sockaddr_in& a) {
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

std::string AddressText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

} // namespace

void CRudpPeer::State::Log(const PeerSession& s, const char* fmt, ...) {
    if (options.verbosity <= 0) return;
    FILE* out = options.log != nullptr ? options.log : stdout;
    char line[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    fprintf(out, "session %d %s: %s\n", s.id, AddressText(s.addr).c_str(), line);
    fflush(out);
}

void CRudpPeer::State::Send(PeerSession& s, const char* packet, int len, uint32_t now) {
    s.lastSent = now;
    if (options.lossOut > 0.0 && unit(rng) < options.lossOut) {
        ++counters.lostOut;
        return;
    }
    Transmit(s, packet, len);
}

void CRudpPeer::State::Transmit(PeerSession& s, const char* packet, int len) {
    char prefix[kPrefixLen];
    iovec parts[2];
    int n = 0;
    if (options.prefix) {
        PutU32(prefix, options.prefixMagic);
        PutU32(prefix + 4, static_cast<uint32_t>(len));
        parts[n++] = iovec{prefix, kPrefixLen};
    }
    parts[n++] = iovec{const_cast<char*>(packet), static_cast<size_t>(len)};
    msghdr msg{};
    msg.msg_name = &s.addr;
    msg.msg_namelen = sizeof(s.addr);
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<size_t>(n);
    // A full socket buffer loses the datagram like the network would; resending repairs it.
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0) return;
    ++counters.datagramsOut;
    if (pcap.IsOpen()) pcap.WriteDatagram(local, s.addr, parts, n, 0, CPcapWriter::Now());
}

void CRudpPeer::State::SendRun(PeerSession& s, const std::vector<const std::vector<char>*>& packets, uint32_t now) {
    s.lastSent = now;
    std::vector<const std::vector<char>*> kept;
    kept.reserve(packets.size());
    for (const std::vector<char>* p : packets) {
        if (options.lossOut > 0.0 && unit(rng) < options.lossOut) {
            ++counters.lostOut;
            continue;
        }
        kept.push_back(p);
    }
    const size_t extra = options.prefix ? kPrefixLen : 0;
    const auto len = [&kept, extra](size_t i) { return kept[i]->size() + extra; };
    size_t at = 0;
    while (at < kept.size()) {
        size_t segment = 0;
        const size_t count = SegmentRun(at, kept.size(), len, &segment);
        if (count == 1 || !TransmitSegmented(s, kept.data() + at, count, segment)) {
            for (size_t i = 0; i < count; ++i) {
                Transmit(s, kept[at + i]->data(), static_cast<int>(kept[at + i]->size()));
            }
        }
        at += count;
    }
}

bool CRudpPeer::State::TransmitSegmented(PeerSession& s, const std::vector<char>* const* packets, size_t n,
                                         size_t segment) {
    if (segmentation < 0) return false;
    char prefixes[kMaxSegments][kPrefixLen];
    iovec parts[2 * kMaxSegments];
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (options.prefix) {
            PutU32(prefixes[i], options.prefixMagic);
            PutU32(prefixes[i] + 4, static_cast<uint32_t>(packets[i]->size()));
            parts[k++] = iovec{prefixes[i], kPrefixLen};
        }
        parts[k++] = iovec{const_cast<char*>(packets[i]->data()), packets[i]->size()};
    }
    alignas(cmsghdr) char control[kSegmentControlLen];
    msghdr msg{};
    msg.msg_name = &s.addr;
    msg.msg_namelen = sizeof(s.addr);
    msg.msg_iov = parts;
    msg.msg_iovlen = k;
    SetSegmentSize(&msg, control, segment);
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0) {
        if (!SegmentationRefused(errno)) return true;  // lost, as a full socket buffer loses a datagram
        segmentation = -1;  // not offered here: one datagram per call from now on
        return false;
    }
    segmentation = 1;
    counters.datagramsOut += n;
    if (pcap.IsOpen()) {
        const size_t per = options.prefix ? 2 : 1;
        for (size_t i = 0; i < n; ++i) {
            pcap.WriteDatagram(local, s.addr, parts + i * per, static_cast<int>(per), 0, CPcapWriter::Now());
        }
    }
    return true;
}

void CRudpPeer::State::SendControl(PeerSession& s, uint32_t kind, int32_t code, uint32_t now) {
    char buf[kSmallPackBuffer] = {};
    CRudpPackBuilder b(buf, sizeof(buf));
    b.serial = NextSerial(s);
    b.sessionId = s.id;
    int len = 0;
    switch (kind) {
    case PACK_KEEPALIVE: len = b.BuildKeepAlive(); break;
    case PACK_RESET: len = b.BuildReset(code); break;
    case PACK_CLOSE: len = b.BuildClose(); break;
    case PACK_CLOSEACK: len = b.BuildCloseAck(); break;
    case PACK_ACCEPT:
        // The library builds no accept; its header comes from the same builder.
        b.BuildHeader(PACK_ACCEPT);
        PutI32(buf + kOffSessionId, s.id);
        PutI32(buf + kOffToken, s.token);
        len = kHeaderLen + 4;
        break;
    default: return;
    }
    Send(s, buf, len, now);
}

void CRudpPeer::State::SendAck(PeerSession& s, uint32_t msgId, uint32_t count, const uint32_t* list, uint32_t now) {
    char buf[kLargePackBuffer] = {};
    CRudpPackBuilder b(buf, sizeof(buf));
    b.serial = NextSerial(s);
    b.sessionId = s.id;
    Send(s, buf, b.BuildAck(msgId, count < kMaxAckEntries ? count : kMaxAckEntries, list), now);
}

void CRudpPeer::State::Forget(uint64_t key, const char* why) {
    auto it = sessions.find(key);
    if (it == sessions.end()) return;
    PeerSession& s = *it->second;
    if (s.state != PEER_LINGER) {
        --live;
        ++counters.sessionsEnded;
        Log(s, "ended (%s)", why);
    }
    sessions.erase(it);
}

void CRudpPeer::State::Linger(PeerSession& s, uint32_t now) {
    if (s.state != PEER_LINGER) {
        --live;
        ++counters.sessionsEnded;
    }
    s.state = PEER_LINGER;
    s.stateSince = now;
    s.in.reset();
    s.current.reset();
    s.queue.clear();
    s.queuedBytes = 0;
}

void CRudpPeer::State::BeginClose(PeerSession& s, uint32_t now, const char* why) {
    if (s.state != PEER_ESTABLISHED) return;
    Log(s, "closing (%s)", why);
    s.state = PEER_CLOSING;
    s.stateSince = now;
    s.lastCloseSent = now;
    s.current.reset();
    s.queue.clear();
    s.queuedBytes = 0;
    SendControl(s, PACK_CLOSE, 0, now);
}

CRudpPeer::CRudpPeer(const PeerOptions& options) : m_options(options) {}

CRudpPeer::~CRudpPeer() { Stop(); }

bool CRudpPeer::Start(std::string* error) {
    if (m_thread.joinable()) {
        *error = "the peer already runs";
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(m_options.port);
    if (inet_pton(AF_INET, m_options.bindAddress.c_str(), &local.sin_addr) != 1) {
        *error = "not a dotted IPv4 address: " + m_options.bindAddress;
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    int size = kSocketBuffer;
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        *error = "bind " + m_options.bindAddress + ":" + std::to_string(m_options.port) + ": " + strerror(errno);
        close(s);
        return false;
    }
    socklen_t len = sizeof(local);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);

    m_state.reset(new State);
    if (!m_options.pcapPath.empty() && !m_state->pcap.Open(m_options.pcapPath, error)) {
        close(s);
        return false;
    }
    m_state->sock = s;
    m_state->local = local;
    m_state->options = m_options;
    m_state->rng.seed(m_options.seed);
    m_state->nextId = 1 + static_cast<int32_t>(m_state->rng() % 0x10000u);
    m_stop = false;
    m_closeAll = false;
    m_liveSessions = 0;
    m_boundPort = ntohs(local.sin_port);
    m_thread = std::thread(&CRudpPeer::Run, this);
    return true;
}

void CRudpPeer::Stop() {
    if (!m_thread.joinable()) return;
    m_stop = true;
    m_thread.join();
    close(m_state->sock);
    m_state->sock = -1;
    m_state->pcap.Close();
    m_boundPort = 0;
}

void CRudpPeer::CloseAll() { m_closeAll = true; }

PeerCounters CRudpPeer::Counters() const {
    if (m_state == nullptr) return PeerCounters();
    std::lock_guard<std::mutex> guard(m_state->countersLock);
    return m_state->published;
}

namespace {

// One checked datagram from a client, dispatched by the state of its session.
void HandlePacket(CRudpPeer::State& st, const sockaddr_in& from, const CPackReader& pack, uint32_t now) {
    const uint64_t key = AddressKey(from);
    auto it = st.sessions.find(key);
    PeerSession* s = it == st.sessions.end() ? nullptr : it->second.get();
    const uint32_t kind = pack.PackType();

    if (kind == PACK_CONNECT) {
        const int32_t token = pack.Token();
        if (s != nullptr && s->state != PEER_LINGER && s->token == token) {
            // The accept was lost: the same identifier again.
            s->lastHeard = now;
            st.SendControl(*s, PACK_ACCEPT, 0, now);
            return;
        }
        if (s != nullptr) st.Forget(key, s->state == PEER_LINGER ? "reconnected" : "replaced by a new connect");
        if (st.sessions.size() >= st.options.maxSessions) {  // lingering ones count too
            ++st.counters.ignored;
            return;
        }
        std::unique_ptr<PeerSession> fresh(new PeerSession);
        fresh->addr = from;
        fresh->token = token;
        // A fresh identifier, never -1 and not one in use.
        for (;;) {
            int32_t id = st.nextId;
            st.nextId = st.nextId == INT32_MAX ? 1 : st.nextId + 1;
            bool used = false;
            for (const auto& entry : st.sessions) used = used || entry.second->id == id;
            if (!used) {
                fresh->id = id;
                break;
            }
        }
        fresh->lastHeard = fresh->lastSent = fresh->stateSince = now;
        fresh->in.reset(new CReassembly(now, static_cast<uint32_t>(std::min<size_t>(st.options.maxHeldBytes, kMaxHeldBytes))));
        fresh->nextSerial = 1 + st.rng() % 32768u;
        fresh->nextMsgId = st.rng();
        PeerSession& ns = *fresh;
        st.sessions[key] = std::move(fresh);
        ++st.live;
        ++st.counters.sessionsOpened;
        st.Log(ns, "opened, token %d", token);
        st.SendControl(ns, PACK_ACCEPT, 0, now);
        return;
    }

    // Everything else must come from the address of its session, with its identifier.
    if (s == nullptr || pack.SessionId() != s->id) {
        ++st.counters.ignored;
        return;
    }

    if (s->state == PEER_LINGER) {
        // Only a lost answer is repaired; the session itself is gone. A client that asks
        // again has not had an answer yet and may ask for as long as its session
        // time-out, so every answer starts the linger time again.
        if (kind == PACK_CLOSE || kind == PACK_CLOSEACK) {
            st.SendControl(*s, kind == PACK_CLOSE ? PACK_CLOSEACK : PACK_RESET, 1, now);
            s->stateSince = now;
        }
        return;
    }
    s->lastHeard = now;

    if (s->state == PEER_CLOSING) {
        switch (kind) {
        case PACK_CLOSEACK:
            st.SendControl(*s, PACK_RESET, 1, now);
            ++st.counters.closesCompleted;
            st.Log(*s, "closed by us, confirmed");
            st.Linger(*s, now);
            break;
        case PACK_CLOSE:  // both ends closed at once
            st.SendControl(*s, PACK_CLOSEACK, 0, now);
            ++st.counters.closesAnswered;
            st.Log(*s, "closed by both ends");
            st.Linger(*s, now);
            break;
        case PACK_RESET:
            if (pack.ResetCode() == 1) {
                ++st.counters.closesCompleted;
                st.Log(*s, "closed by us, reset");
                st.Linger(*s, now);
            }
            break;
        default:  // data, acknowledgements, keep-alives: the close goes on
            break;
        }
        return;
    }

    switch (kind) {
    case PACK_DATA: st.TakeInData(*s, pack, now); break;
    case PACK_ACK: st.MarkAcked(*s, pack, now); break;
    case PACK_RESET:
        if (pack.ResetCode() == 1) {
            // Kept lingering, as after a close: the client resets a session in answer to
            // data that reaches its close wait, and its PACK_CLOSE may still be resent.
            st.Log(*s, "reset by the client");
            st.Linger(*s, now);
        }
        break;
    case PACK_CLOSE:
        st.SendControl(*s, PACK_CLOSEACK, 0, now);
        ++st.counters.closesAnswered;
        st.Log(*s, "closed by the client");
        st.Linger(*s, now);
        break;
    default:  // keep-alives need nothing more; accepts and close acks are not expected
        break;
    }
}

} // namespace

void TakeInDatagram(CRudpPeer::State& st, char* buf, int len, const sockaddr_in& from, uint32_t now) {
    ++st.counters.datagramsIn;
    if (st.options.lossIn > 0.0 && st.unit(st.rng) < st.options.lossIn) {
        ++st.counters.lostIn;
        return;
    }
    const char* data = buf;
    if (st.options.prefix) {
        if (len < kPrefixLen || GetU32(buf) != st.options.prefixMagic ||
            GetU32(buf + 4) != static_cast<uint32_t>(len - kPrefixLen)) {
            ++st.counters.ignored;
            return;
        }
        data += kPrefixLen;
        len -= kPrefixLen;
    }
    CPackReader pack(data, len);
    if (!pack.IsWellFormed()) {
        ++st.counters.ignored;
        return;
    }
    HandlePacket(st, from, pack, now);
}

void ScanTimers(CRudpPeer::State& st, bool closeAll, uint32_t now) {
    std::vector<std::pair<uint64_t, const char*>> gone;
    for (auto& entry : st.sessions) {
        PeerSession& s = *entry.second;
        if (s.state == PEER_LINGER) {
            if (Elapsed(now, s.stateSince, st.options.lingerMs)) gone.emplace_back(entry.first, nullptr);
            continue;
        }
        if (Elapsed(now, s.lastHeard, st.options.silenceMs)) {
            gone.emplace_back(entry.first, "silent");
            continue;
        }
        if (s.state == PEER_CLOSING) {
            if (Elapsed(now, s.stateSince, st.options.closeGiveUpMs)) {
                gone.emplace_back(entry.first, "close never confirmed");
            } else if (Elapsed(now, s.lastCloseSent, st.options.closeRepeatMs)) {
                s.lastCloseSent = now;
                st.SendControl(s, PACK_CLOSE, 0, now);
            }
            continue;
        }
        if (closeAll) {
            st.BeginClose(s, now, "peer shutting down");
            continue;
        }
        st.PumpEcho(s, now);
        // Closed once the echoes are done, or after closeGiveUpMs of a client that does
        // not acknowledge them.
        if (st.options.closeAfter != 0 && s.delivered >= st.options.closeAfter &&
            (st.EchoIdle(s) || Elapsed(now, s.lastAllowedAt, st.options.closeGiveUpMs))) {
            st.BeginClose(s, now, "close-after");
            continue;
        }
        if (Elapsed(now, s.lastSent, st.options.keepAliveMs)) st.SendControl(s, PACK_KEEPALIVE, 0, now);
    }
    for (const auto& g : gone) st.Forget(g.first, g.second != nullptr ? g.second : "lingered");
}

void CRudpPeer::Run() {
    State& st = *m_state;
    // One byte more than a datagram may have, so an oversized one shows by its length.
    char buf[kMaxDatagram + kPrefixLen + 1];
    uint32_t lastScan = TickCount();
    while (!m_stop.load()) {
        uint32_t now = TickCount();
        int wait = kTimerScanMs - static_cast<int>(TickElapsed(now, lastScan));
        pollfd p{st.sock, POLLIN, 0};
        if (poll(&p, 1, wait < 0 ? 0 : wait) > 0) {
            for (int i = 0; i < kBurst; ++i) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof(from);
                ssize_t n = recvfrom(st.sock, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0) break;  // nothing more for now (or an error the next poll shows again)
                if (st.pcap.IsOpen()) {
                    const iovec got{buf, std::min(sizeof(buf), static_cast<size_t>(n))};
                    st.pcap.WriteDatagram(from, st.local, &got, 1, static_cast<size_t>(n), CPcapWriter::Now());
                }
                if (n == 0) continue;
                const int limit = kMaxDatagram + (st.options.prefix ? kPrefixLen : 0);
                if (n > limit || fromLen != sizeof(from) || from.sin_family != AF_INET) {
                    ++st.counters.datagramsIn;
                    ++st.counters.ignored;
                    continue;
                }
                TakeInDatagram(st, buf, static_cast<int>(n), from, TickCount());
            }
        }
        now = TickCount();
        if (TickElapsed(now, lastScan) >= static_cast<uint32_t>(kTimerScanMs)) {
            lastScan = now;
            ScanTimers(st, m_closeAll.exchange(false), now);
        }
        m_liveSessions = st.live;
        if (st.pcap.IsOpen()) st.pcap.Flush();
        std::lock_guard<std::mutex> guard(st.countersLock);
        st.published = st.counters;
    }
}
