// The reference peer on CRudpServer: its procedures (echo or discard, close after N
// messages, one line per session event) and its filters (the 8-byte prefix framing,
// simulated loss, the capture).
#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "pcap_writer.h"
#include "rudp.h"
#include "extensions_option.h"
#include "rudp_server.h"

namespace {

// The prefix is two little-endian words: the magic from the options, then the length of the packet
// behind it. A 40-byte packet travels as 48 bytes with 40 in the second word.
constexpr int kPrefixLen = 8;
constexpr unsigned kOffPackType = 28;  // where a packet says its kind
constexpr uint32_t kPackData = 4;

// The bytes go through unsigned char because a plain char of 0x80 or more may be negative, and its
// sign bits would spill over the higher bytes of the result.
uint32_t GetLe32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

void PutLe32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An address of either family as the server's records give it: "127.0.0.1:4000" or
// "[::1]:4000" (with "%zone" where it has one). It names one client, so it is the key too.
std::string AddressText(const sockaddr_storage& a) {
    // INET6_ADDRSTRLEN also has room for a dotted IPv4 address, so one buffer serves both
    // families.
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof(text));
        // The scope id is part of the text because the same link-local address can exist on two
        // interfaces. Without it, two such clients with equal ports would share one key in byAddr.
        const std::string zone = in.sin6_scope_id != 0 ? "%" + std::to_string(in.sin6_scope_id) : "";
        return "[" + std::string(text) + zone + "]:" + std::to_string(ntohs(in.sin6_port));
    }
    return "?";
}

std::string AddressKey(const sockaddr_storage& a) { return AddressText(a); }

// A sender as the receive filter names it (sockaddr_in or sockaddr_in6, by fromLen).
sockaddr_storage Sender(const sockaddr* from, int fromLen) {
    // Starting from zeros leaves the family unspecified when no sender is given. AddressText then
    // yields "?", and the capture writer skips the datagram. The copy is capped at the size of the
    // storage, whatever length is passed in.
    sockaddr_storage a{};
    if (from != nullptr && fromLen > 0) memcpy(&a, from, std::min(static_cast<size_t>(fromLen), sizeof(a)));
    return a;
}

const char* EndText(int reason) {
    switch (reason) {
    case CRudpServer::END_PEER_CLOSED: return "closed by the client";
    case CRudpServer::END_CLOSED: return "closed by us, confirmed";
    case CRudpServer::END_UNCONFIRMED: return "close never confirmed";
    case CRudpServer::END_RESET: return "reset by the client";
    case CRudpServer::END_SILENT: return "silent";
    case CRudpServer::END_REPLACED: return "replaced by a new connect";
    case CRudpServer::END_UNDELIVERED: return "a message never acknowledged";
    default: return "ended";
    }
}

}  // namespace

// What the peer's procedures share. The server calls them all on its one loop thread;
// CloseAll and Counters come from other threads, so the session table has a lock.
struct CRudpPeer::State {
    PeerOptions options;
    CRudpServer server;
    CPcapWriter pcap;
    // Our side of each captured datagram: the bind address with the port the server reports after
    // Listen.
    sockaddr_storage local{};
    // Both loss filters draw from this one generator, so the datagrams lost for a given seed
    // depend on the order in which incoming and outgoing ones reach the filters.
    std::mt19937 rng;
    std::uniform_real_distribution<double> unit{0.0, 1.0};

    struct Session {
        sockaddr_storage addr{};
        uint64_t delivered = 0;  // complete messages taken in
        uint64_t echoed = 0;     // echoes acknowledged
        uint64_t posted = 0;     // echoes posted
        // Set by CloseTurnLocked when it grants the close, so that a later message or
        // acknowledgement does not ask for it again.
        bool closing = false;
    };
    std::mutex lock;  // guards sessions and byAddr
    std::unordered_map<int, Session> sessions;
    // Leads from an address to its session id. The receive filter is given a sender and no session
    // id, so PastCloseAfter has to start here.
    std::unordered_map<std::string, int> byAddr;

    std::atomic<bool> stopping{false};
    // Atomic because the event procedures raise them while Counters may read them from another
    // thread, without taking the lock.
    std::atomic<uint64_t> lostIn{0}, lostOut{0}, bytesIn{0}, echoesDropped{0}, outputErrors{0};

    // The format positions count the implicit this as argument 1, which makes fmt the 4th and the
    // first variable argument the 5th.
    void Log(int id, const sockaddr_storage& addr, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    // One datagram between the client at peer and the peer's socket, into the capture.
    void Record(const sockaddr_storage& peer, bool in, const char* data, size_t len, size_t origLen);
    // The session of an address has had its last message: later data is not taken in.
    bool PastCloseAfter(const sockaddr_storage& from);
    // With lock held: whether the session has had its last message and every echo of it
    // is acknowledged, so that it closes now (true once per session).
    bool CloseTurnLocked(Session& s);
    void CloseAfterDone(int id, const sockaddr_storage& addr);

    static int OnEvent(CRudpServer::_enEventType kind, void* data, int len, void* user);
};

// The message is formatted into a fixed buffer first, so one longer than 511 characters is cut.
// AddressText runs after the verbosity check, which spares quiet runs that work.
void CRudpPeer::State::Log(int id, const sockaddr_storage& addr, const char* fmt, ...) {
    if (options.verbosity <= 0) return;
    FILE* out = options.log != nullptr ? options.log : stdout;
    char line[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    fprintf(out, "session %d %s: %s\n", id, AddressText(addr).c_str(), line);
    fflush(out);
}

void CRudpPeer::State::Record(const sockaddr_storage& peer, bool in, const char* data, size_t len, size_t origLen) {
    if (!pcap.IsOpen()) return;
    const iovec part{const_cast<char*>(data), len};
    // A dual-stack socket ("::") records its IPv4 clients with "0.0.0.0" as its side.
    sockaddr_storage self = local;
    // The writer produces an IPv6 record as soon as one side is IPv6. Giving our side an IPv4 form
    // here makes it an IPv4 record, with the client's address as it is and not in mapped form. The
    // port is copied without conversion, since both structures hold it in network order.
    if (peer.ss_family == AF_INET && self.ss_family == AF_INET6) {
        const uint16_t port = reinterpret_cast<const sockaddr_in6&>(local).sin6_port;
        self = sockaddr_storage{};
        auto& four = reinterpret_cast<sockaddr_in&>(self);
        four.sin_family = AF_INET;
        four.sin_port = port;
    }
    const sockaddr* a = reinterpret_cast<const sockaddr*>(&peer);
    const sockaddr* b = reinterpret_cast<const sockaddr*>(&self);
    pcap.WriteDatagram(in ? a : b, in ? b : a, &part, 1, origLen, CPcapWriter::Now());
    pcap.Flush();
}

// Goes from address to id to session under the lock. An unknown address gives false, so data from
// a sender without a session still reaches the server, which decides what to do with it.
bool CRudpPeer::State::PastCloseAfter(const sockaddr_storage& from) {
    if (options.closeAfter == 0) return false;
    std::lock_guard<std::mutex> guard(lock);
    auto a = byAddr.find(AddressKey(from));
    if (a == byAddr.end()) return false;
    auto s = sessions.find(a->second);
    return s != sessions.end() && s->second.delivered >= options.closeAfter;
}

// With closeAfter 2 and echoing on, the second message leaves delivered 2, posted 2 and echoed 0,
// so nothing closes yet. The first acknowledgement makes echoed 1, the second makes it 2, and that
// call returns true. Without echoing, posted and echoed both stay 0 and the second message itself
// brings the close.
bool CRudpPeer::State::CloseTurnLocked(Session& s) {
    if (options.closeAfter == 0 || s.closing || s.delivered < options.closeAfter || s.echoed != s.posted) return false;
    s.closing = true;
    return true;
}

// Called after the lock is released: the event procedures take the same mutex, which is not
// recursive, so the server is not called while it is held.
void CRudpPeer::State::CloseAfterDone(int id, const sockaddr_storage& addr) {
    Log(id, addr, "closing (close-after)");
    server.CloseSession(id);
}

// One procedure serves the registered event kinds; kind decides which structure data points to,
// and user is the State that Start registered. For the send filter a result of 1 withholds the
// datagram, while the receive filter returns 0 and reports its verdict through f->drop.
int CRudpPeer::State::OnEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
    State& st = *static_cast<State*>(user);
    switch (kind) {
    case CRudpServer::EVENT_RECVFILTER: {
        auto* f = static_cast<CRudpSession::_stRecvFilter*>(data);
        // f->len can exceed the buffer when a datagram was cut. With 1500 bytes of buffer and a
        // 2000-byte datagram, 1500 bytes are stored and the record still states the full length.
        const sockaddr_storage from = Sender(f->from, f->fromLen);
        // What a capture beside the socket sees: every datagram, also one lost after it.
        st.Record(from, true, f->buf, static_cast<size_t>(std::min(f->len, f->bufSize)), static_cast<size_t>(f->len));
        // The draw lies in [0, 1), so a rate of 1.0 loses everything. At rate 0 no number is
        // drawn, which leaves the sequence to the other direction.
        if (st.options.lossIn > 0.0 && st.unit(st.rng) < st.options.lossIn) {
            ++st.lostIn;
            f->drop = true;
            return 0;
        }
        if (st.options.prefix) {
            // The length test comes first so that the two reads stay inside the datagram. The
            // second word must equal what follows the prefix exactly: 48 bytes received need a 40
            // there, and a datagram with bytes missing or added is dropped.
            if (f->len < kPrefixLen || GetLe32(f->data) != st.options.prefixMagic ||
                GetLe32(f->data + 4) != static_cast<uint32_t>(f->len - kPrefixLen)) {
                f->drop = true;
                return 0;
            }
            // Moving data and len past the prefix hands the server the bare packet. The kind check
            // below depends on this too, as its offset counts from the start of the packet.
            f->data += kPrefixLen;
            f->len -= kPrefixLen;
        }
        // After the last message that closeAfter allows, data is neither taken in nor
        // acknowledged: the session only finishes its echoes and closes.
        if (f->len > static_cast<int>(kOffPackType + 4) && GetLe32(f->data + kOffPackType) == kPackData &&
            st.PastCloseAfter(from)) {
            f->drop = true;
        }
        return 0;
    }
    case CRudpServer::EVENT_SENDFILTER: {
        auto* f = static_cast<CRudpSession::_stSendFilter*>(data);
        if (st.stopping.load()) return 1;  // Stop sends nothing
        // Decided before the capture, so an outgoing datagram lost here is missing from the file,
        // whereas an incoming one was recorded before its loss.
        if (st.options.lossOut > 0.0 && st.unit(st.rng) < st.options.lossOut) {
            ++st.lostOut;
            return 1;
        }
        if (st.options.prefix) {
            // The length word is written before f->len grows, so it counts the packet without the
            // prefix. The capture below then takes the enlarged length and shows the datagram as
            // it goes out.
            PutLe32(f->base, st.options.prefixMagic);
            PutLe32(f->base + 4, static_cast<uint32_t>(f->len));
            f->len += kPrefixLen;
        }
        // An original length of 0 is enough here: the writer raises it to the number of bytes it
        // is given, so the record is not marked as cut.
        st.Record(f->address, false, f->base, static_cast<size_t>(f->len), 0);
        return 0;
    }
    case CRudpServer::EVENT_SESSION: {
        auto* s = static_cast<CRudpServer::_stSession*>(data);
        {
            std::lock_guard<std::mutex> guard(st.lock);
            Session& fresh = st.sessions[s->sessionId];
            // The entry is reset in case the id is already in the table; leftover counts would
            // bring the close after N messages too early.
            fresh = Session();
            fresh.addr = s->address;
            // A newer session from the same address takes over the entry, so the receive filter
            // then judges that address by the new session's count.
            st.byAddr[AddressKey(s->address)] = s->sessionId;
        }
        st.Log(s->sessionId, s->address, "opened, token %d, extensions %s", s->token,
               rudp_example::ExtensionsText(s->extensions).c_str());
        return 0;
    }
    case CRudpServer::EVENT_DATA: {
        auto* d = static_cast<CRudpServer::_stData*>(data);
        st.bytesIn += static_cast<uint64_t>(d->len);
        if (st.options.output != nullptr) {
            const size_t n = static_cast<size_t>(d->len);
            // An empty message skips fwrite but is still flushed. A failed write or flush adds one
            // to outputErrors for the message, and the echo goes ahead regardless.
            if ((n != 0 && fwrite(d->data, 1, n, st.options.output) != n) || fflush(st.options.output) != 0) {
                ++st.outputErrors;
            }
        }
        // Start registers EVENT_SENT under the opposite condition, so on this path
        // acknowledgements are not counted either and the session's three counts stay at 0
        // together.
        if (st.options.closeAfter == 0 && st.options.verbosity <= 0) {
            // Nothing to count per session: the echo alone.
            if (st.options.echo && st.server.PostData(d->sessionId, d->data, static_cast<unsigned>(d->len)) !=
                                       CRudpSession::ESUCCESS) {
                ++st.echoesDropped;
            }
            return 0;
        }
        sockaddr_storage addr{};
        uint64_t number = 0;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            Session& s = st.sessions[d->sessionId];
            number = ++s.delivered;
            addr = s.addr;
        }
        st.Log(d->sessionId, addr, "message %llu received, %d bytes", static_cast<unsigned long long>(number), d->len);
        if (st.options.echo) {
            if (st.server.PostData(d->sessionId, d->data, static_cast<unsigned>(d->len)) == CRudpSession::ESUCCESS) {
                std::lock_guard<std::mutex> guard(st.lock);
                // Only an accepted echo counts as posted. A refused one will get no
                // acknowledgement, and counting it would keep echoed below posted and hold back
                // the close for good.
                ++st.sessions[d->sessionId].posted;
            } else {
                ++st.echoesDropped;
                st.Log(d->sessionId, addr, "echo queue full, message %llu not echoed", static_cast<unsigned long long>(number));
            }
        }
        bool closeNow = false;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            // Checked after posted has been raised. Asked earlier, the last message could find
            // echoed equal to posted and close the session with its own echo still outstanding.
            closeNow = st.CloseTurnLocked(st.sessions[d->sessionId]);
        }
        if (closeNow) st.CloseAfterDone(d->sessionId, addr);
        return 0;
    }
    case CRudpServer::EVENT_SENT: {
        auto* r = static_cast<CRudpServer::_stSent*>(data);
        if (r->result != CRudpSession::ESUCCESS) return 0;
        bool closeNow = false;
        sockaddr_storage addr{};
        uint64_t number = 0;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            Session& s = st.sessions[r->sessionId];
            number = ++s.echoed;
            addr = s.addr;
            // Count and check share one hold of the lock, and this is where a session that echoes
            // normally gets its close, on the acknowledgement of its last echo.
            closeNow = st.CloseTurnLocked(s);
        }
        st.Log(r->sessionId, addr, "echo of message %llu acknowledged", static_cast<unsigned long long>(number));
        if (closeNow) st.CloseAfterDone(r->sessionId, addr);
        return 0;
    }
    case CRudpServer::EVENT_CLOSED: {
        auto* c = static_cast<CRudpServer::_stClosed*>(data);
        {
            std::lock_guard<std::mutex> guard(st.lock);
            st.sessions.erase(c->sessionId);
            auto a = st.byAddr.find(AddressKey(c->address));
            // The address may already belong to a successor. If session 6 replaced session 5 at
            // the same address and 5 is reported closed afterwards, the entry holds 6 and must
            // stay.
            if (a != st.byAddr.end() && a->second == c->sessionId) st.byAddr.erase(a);
        }
        st.Log(c->sessionId, c->address, "ended (%s)", EndText(c->reason));
        return 0;
    }
    case CRudpServer::EVENT_CONNECT:
        return 0;
    }
    return 0;
}

CRudpPeer::CRudpPeer(const PeerOptions& options) : m_options(options) {}

CRudpPeer::~CRudpPeer() { Stop(); }

bool CRudpPeer::Start(std::string* error) {
    // A state whose server has no port is a stopped one, kept for its counters. It is discarded
    // below, so a new start begins with fresh counts.
    if (m_state != nullptr && m_state->server.Port() != 0) {
        *error = "the peer already runs";
        return false;
    }
    m_state.reset();
    sockaddr_storage local{};
    auto& four = reinterpret_cast<sockaddr_in&>(local);
    auto& six = reinterpret_cast<sockaddr_in6&>(local);
    // Both views overlay the same storage. inet_pton writes nothing when the text does not parse,
    // so the failed IPv4 attempt leaves the bytes zero for the IPv6 one.
    if (inet_pton(AF_INET, m_options.bindAddress.c_str(), &four.sin_addr) == 1) {
        four.sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, m_options.bindAddress.c_str(), &six.sin6_addr) == 1) {
        six.sin6_family = AF_INET6;
    } else {
        *error = "not a dotted IPv4 address or an IPv6 literal: " + m_options.bindAddress;
        return false;
    }
    // The new state stays local until Listen succeeds. An earlier return destroys it and leaves
    // m_state empty, so Port and SessionCount report 0.
    std::unique_ptr<State> st(new State);
    st->options = m_options;
    st->rng.seed(m_options.seed);
    if (!m_options.pcapPath.empty() && !st->pcap.Open(m_options.pcapPath, error)) return false;

    CRudpServer& server = st->server;
    const PeerOptions& o = m_options;
    server.SessionSubPackTimeout(o.ackPaceMs);
    server.SessionSubPackSendTimeout(o.resendMs);
    server.SessionKeepAlive(o.keepAliveMs);
    server.SessionLiveness(o.silenceMs);
    server.SessionCloseWait(o.closeRepeatMs);
    // This setter gets whole seconds, so milliseconds are rounded up: 1500 becomes 2 and 1 becomes
    // 1, where plain division would turn the latter into 0. The send timeout below is converted
    // the same way.
    server.SessionTimeout((o.closeGiveUpMs + 999) / 1000);
    server.SessionLinger(o.lingerMs);
    server.SessionSendTimeOut((static_cast<unsigned long>(o.sendTimeoutMs) + 999) / 1000);
    server.SessionSendWindow(o.sendWindow);
    server.Extensions(o.extensions);
    server.MaxSessions(static_cast<unsigned long>(o.maxSessions));
    server.MaxMessageBytes(static_cast<unsigned long>(o.maxHeldBytes));
    server.MaxQueuedBytes(static_cast<unsigned long>(o.maxQueuedBytes));
    server.ConnectRate(0);
    // Stop drops the sessions without an exchange (the send filter sends nothing then).
    server.StopTimeout(0);
    // The send filter writes 8 bytes at f->base and lengthens the datagram by as much, so that
    // room has to be reserved in front of the packet.
    if (o.prefix) server.SendHeadroom(kPrefixLen);
    const CRudpServer::_enEventType kinds[] = {CRudpServer::EVENT_SESSION, CRudpServer::EVENT_DATA,
                                               CRudpServer::EVENT_CLOSED};
    // The server keeps the raw State pointer. Moving the unique_ptr into m_state later does not
    // move the object, so the pointer stays valid.
    for (CRudpServer::_enEventType k : kinds) server.SetEventProc(k, &State::OnEvent, st.get());
    // An echo's acknowledgement matters to the close after N messages and to the log.
    if (o.closeAfter != 0 || o.verbosity > 0) server.SetEventProc(CRudpServer::EVENT_SENT, &State::OnEvent, st.get());
    // The filters only where they have something to do, so plain runs cost nothing.
    if (o.prefix || o.lossIn > 0.0 || o.closeAfter != 0 || !o.pcapPath.empty()) {
        server.SetEventProc(CRudpServer::EVENT_RECVFILTER, &State::OnEvent, st.get());
    }
    // The send filter also keeps Stop from sending anything.
    server.SetEventProc(CRudpServer::EVENT_SENDFILTER, &State::OnEvent, st.get());
    const CRudpSession::_enErrorCode rc = server.Listen(o.bindAddress.c_str(), o.port);
    if (rc != CRudpSession::ESUCCESS) {
        *error = "bind " + o.bindAddress + ":" + std::to_string(o.port) + ": " +
                 (rc == CRudpSession::EBINDSOCKET ? "the address cannot be bound (in use?)" : CRudpSession::ResultText(rc));
        st->pcap.Close();
        return false;
    }
    if (local.ss_family == AF_INET) {
        four.sin_port = htons(server.Port());
    } else {
        six.sin6_port = htons(server.Port());
    }
    st->local = local;
    m_state = std::move(st);
    return true;
}

void CRudpPeer::Stop() {
    if (m_state == nullptr) return;
    // Set before the server stops, since the send filter reads it to hold back what stopping would
    // send. The capture is closed after that, because the filters write to it while the server
    // runs.
    m_state->stopping = true;
    m_state->server.Stop();
    m_state->pcap.Close();
    // The counters stay readable until the next Start.
}

void CRudpPeer::CloseAll() {
    if (m_state == nullptr) return;
    std::vector<int> ids;
    {
        // The ids are copied under the lock and the sessions closed after it is released, so the
        // event procedures can take the lock meanwhile. A session may therefore end between the
        // copy and its CloseSession call.
        std::lock_guard<std::mutex> guard(m_state->lock);
        for (auto& entry : m_state->sessions) ids.push_back(entry.first);
    }
    for (int id : ids) m_state->server.CloseSession(id);
}

uint16_t CRudpPeer::Port() const { return m_state == nullptr ? 0 : m_state->server.Port(); }

size_t CRudpPeer::SessionCount() const { return m_state == nullptr ? 0 : m_state->server.SessionCount(); }

PeerCounters CRudpPeer::Counters() const {
    PeerCounters c;
    if (m_state == nullptr) return c;
    CRudpServer::_stServerStats t;
    memset(&t, 0, sizeof(t));
    m_state->server.GetServerStats(&t, sizeof(t));
    c.datagramsIn = t.datagramsReceived;
    c.datagramsOut = t.datagramsSent;
    c.lostIn = m_state->lostIn.load();
    c.lostOut = m_state->lostOut.load();
    // Everything dropped but the simulated loss, which the filters did.
    c.ignored = t.droppedMalformed + t.droppedUnknown + t.droppedOtherSession + t.droppedOversized +
                t.droppedFiltered + t.connectsDropped - c.lostIn;
    c.sessionsOpened = t.sessionsOpened;
    c.sessionsEnded = t.sessionsEnded;
    c.messagesIn = t.messagesDelivered;
    c.bytesIn = m_state->bytesIn.load();
    c.messagesEchoed = t.messagesSent;  // the peer sends nothing but echoes
    c.echoesDropped = m_state->echoesDropped.load();
    c.fragmentsResent = t.fragmentsResent;
    c.closesAnswered = t.closesAnswered;
    c.closesCompleted = t.closesConfirmed;
    c.outputErrors = m_state->outputErrors.load();
    return c;
}
