// A server loop: its sessions, the connect exchange, the dispatch of every datagram to
// the session's core, the timers and the send batch.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include "packet/packed.h"
#include "server/server.h"

namespace {

// Receives in a row before the timers and the inbox get a look.
constexpr int kReceivesPerWake = 16;

// Tags of the loop's wait: what became ready.
constexpr uint64_t kTagWakeup = 0;
constexpr uint64_t kTagListen = 1;
constexpr uint64_t kTagSession = 2;  // + the session's identifier
uint64_t SessionTag(int32_t id) { return kTagSession + static_cast<uint32_t>(id); }

CAddressKey AddressKey(const CEndpoint& a) { return a.MakeKey(); }

uint32_t RandomWord() {
    uint32_t v = 0;
    if (!FillSecureRandom(&v, sizeof(v))) v = PerfSeed() * 2654435761u;
    return v;
}

}  // namespace

// --- the session as the driver of its core's outbox ---

CLoopSession::~CLoopSession() {
    // The core's task, when it has one, is current.task (or one of window's).
    (void)core.ReleaseTask();
    loop.FlushBefore(current.task);
    delete current.task;
    if (window.empty()) return;
    core.End();
    loop.Flush();
    for (COutgoing& o : window) delete o.task;
}

void CLoopSession::SendControl(_enPackType kind, int32_t resetCode) { EmitControl(kind, resetCode, false, 0); }

void CLoopSession::SendControlWithBase(_enPackType kind, uint32_t base) { EmitControl(kind, 0, true, base); }

void CLoopSession::EmitControl(_enPackType kind, int32_t resetCode, bool withBase, uint32_t base) {
    const int32_t sid = wireId;
    const uint32_t serial = nextSerial++;
    loop.Emit(this, addr, 0, [&](char* p) {
        CRudpPackBuilder b(p, kHeaderLen + 4);
        b.serial = serial;
        b.sessionId = sid;
        const int len = b.BuildControl(kind, resetCode);
        if (withBase && len >= kOffReserved + 4) PutU32(p + kOffReserved, base);
        return len;
    });
}

void CLoopSession::SendAck(uint32_t msgId, uint32_t n, const uint32_t* list) {
    if (n > kMaxAckEntries) n = kMaxAckEntries;
    const int32_t sid = wireId;
    const uint32_t serial = nextSerial++;
    loop.Emit(this, addr, 0, [&](char* p) {
        CRudpPackBuilder b(p, kLargePackBuffer);
        b.serial = serial;
        b.sessionId = sid;
        return b.BuildAck(msgId, n, list);
    });
    Count(CStatCounters::kAcksSent, 1);
}

void CLoopSession::SendFragments(const OutPack* packs, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const OutPack& pk = packs[i];
        if (pk.len <= 0 || pk.len > kLargePackBuffer) continue;
        loop.Emit(
            this, addr, 0,
            [&](char* p) {
                CopyPacket(pk, p);
                return static_cast<int>(pk.len);
            },
            &pk);
    }
}

void CLoopSession::SendPacked(uint32_t kind, const char* datagram, int len) {
    if (len < kHeaderLen || len > kLargePackBuffer) return;
    const int32_t sid = wireId;
    const uint32_t serial = nextSerial++;
    loop.Emit(this, addr, 0, [&](char* p) {
        memcpy(p, datagram, static_cast<size_t>(len));
        PutU32(p + kOffSerial, serial);
        PutI32(p + kOffSessionId, sid);
        return len;
    });
    if (kind == PACK_PACKED_ACK) Count(CStatCounters::kAcksSent, 1);
}

bool CLoopSession::DeliverBlock(char* block, int32_t len) {
    loop.Deliver(*this, block, len);
    return false;
}

void CLoopSession::Count(CStatCounters::Counter counter, uint64_t n) {
    shared->counters[counter].fetch_add(n, std::memory_order_relaxed);
    if (counter == CStatCounters::kFragmentsResent) loop.m_server.Total(T_FRAGMENTS_RESENT, n);
    if (counter == CStatCounters::kDroppedMalformed) loop.m_server.Total(T_DROPPED_MALFORMED, n);
    if (counter == CStatCounters::kMessagesDelivered) loop.m_server.Total(T_MESSAGES_DELIVERED, n);
    if (counter == CStatCounters::kDroppedLate) loop.m_server.Total(T_DROPPED_LATE, n);
    if (counter == CStatCounters::kPackedMessagesSent) loop.m_server.Total(T_PACKED_SENT, n);
    if (counter == CStatCounters::kPackedMessagesReceived) loop.m_server.Total(T_PACKED_RECEIVED, n);
    if (counter == CStatCounters::kDroppedAhead) loop.m_server.Total(T_DROPPED_AHEAD, n);
}

void CLoopSession::RttUpdated(const RttEstimate& e) {
    CSessionShared& sh = *shared;
    sh.rttSamples.store(e.samples, std::memory_order_relaxed);
    sh.srttUs.store(e.srttUs, std::memory_order_relaxed);
    sh.rttVarUs.store(e.rttVarUs, std::memory_order_relaxed);
    sh.lastRttUs.store(e.lastUs, std::memory_order_relaxed);
}

// --- the loop ---

CServerLoop::CServerLoop(CServer& server, unsigned index)
    : m_server(server), m_index(index), m_in(new CListenBatch), m_out(new COutBatch) {
    m_wakeup.Open();
    m_waitOnSet = m_sockets.Open() && m_sockets.Add(m_wakeup.Fd(), kTagWakeup);
}

CServerLoop::~CServerLoop() {
    for (auto& entry : m_byId) {
        if (entry.second->shared != nullptr) m_server.Unregister(entry.first);
    }
    // The sessions go while the send batch they may flush is still there.
    m_byId.clear();
    m_wakeup.Close();
}

void CServerLoop::MarkDirtyLocked(const std::shared_ptr<CSessionShared>& shared) {
    if (shared->dirty) return;
    shared->dirty = true;
    m_dirty.push_back(shared);
}

template <class Build>
bool CServerLoop::Emit(CLoopSession* s, const CEndpoint& to, int limit, Build build, const OutPack* gathered) {
    // A session of a socket of its own sends from it; one batch leaves from one socket.
    CListenSocket& socket = s != nullptr && s->socket != nullptr ? *s->socket : m_socket;
    CListenSocket* const from = &socket == &m_socket ? nullptr : &socket;
    if (m_out->Full() || (m_out->count != 0 && m_outSocket != from)) Flush();
    m_outSocket = from;
    COutBatch& out = *m_out;
    const unsigned i = out.count;
    char* base = out.buffers[i];
    const uint32_t headroom = m_server.run.headroom;
    const bool filtered = m_server.HasProc(CRudpServer::EVENT_SENDFILTER);
    // Without a send filter a gathered fragment leaves as its header and its slice of the
    // message, copied nowhere; a filter gets it whole in the slot, behind its headroom.
    const bool gather = !filtered && s != nullptr && gathered != nullptr && gathered->body != nullptr;
    char* pack = base + headroom;
    int len = 0;
    if (gather) {
        len = gathered->len;
    } else {
        memset(base, 0, headroom + kDataHeaderLen);
        len = build(pack);
    }
    if (len <= 0) return false;
    const bool bounded = s != nullptr && !s->validated;
    if (bounded && s->bytesTo + FramingBytes() + DatagramOverhead(to) + static_cast<uint64_t>(len) >
                       kUnvalidatedFactor * s->bytesFrom) {
        m_server.Total(T_DROPPED_UNVALIDATED);
        return false;
    }
    CRudpSession::_stSendFilter rec;
    to.ToRecord(&rec.addr, &rec.address);
    const sockaddr_in presetV4 = rec.addr;
    CEndpoint dest = to;
    rec.base = pack;
    rec.pack = pack;
    rec.len = len;
    if (filtered) {
        rec.base = base;
        if (m_server.Fire(CRudpServer::EVENT_SENDFILTER, &rec, sizeof(rec)) != 0 ||
            !SendFilterDestination(rec, presetV4, &dest)) {
            m_server.Total(T_SENDS_REFUSED);
            return false;
        }
    }
    // What leaves must lie within the slot.
    if (!gather && !SpanInside(base, static_cast<size_t>(COutBatch::kBufferSize), rec.base, rec.len)) {
        m_server.Total(T_SENDS_REFUSED);
        return false;
    }
    if (limit > 0 && rec.len > limit) {
        m_server.Total(T_DROPPED_AMPLIFYING);
        return false;
    }
    if (bounded) {
        // The filter may have made it longer than its headroom.
        const uint64_t wire = DatagramOverhead(dest) + static_cast<uint64_t>(rec.len);
        if (s->bytesTo + wire > kUnvalidatedFactor * s->bytesFrom) {
            m_server.Total(T_DROPPED_UNVALIDATED);
            return false;
        }
        s->bytesTo += wire;
    }
    if (!socket.Prepare(out, i, dest)) {
        m_server.Total(T_SENDS_REFUSED);
        return false;
    }
    if (gather) {
        out.SetGathered(i, gathered->packetStart, kDataHeaderLen, gathered->body, static_cast<size_t>(len - kDataHeaderLen));
        m_outTask[i] = s->current.task;
    } else {
        out.SetDatagram(i, rec.base, static_cast<size_t>(rec.len));
        m_outTask[i] = nullptr;
    }
    out.count = i + 1;
    m_server.Total(T_DATAGRAMS_SENT);
    m_server.Total(T_BYTES_SENT, static_cast<uint64_t>(rec.len));
    if (s != nullptr) {
        s->shared->counters[CStatCounters::kDatagramsSent].fetch_add(1, std::memory_order_relaxed);
        s->shared->counters[CStatCounters::kBytesSent].fetch_add(static_cast<uint64_t>(rec.len), std::memory_order_relaxed);
    }
    return true;
}

void CServerLoop::Flush() {
    if (m_out->count == 0) return;
    const unsigned refused = (m_outSocket != nullptr ? *m_outSocket : m_socket).Send(*m_out);
    if (refused != 0) m_server.Total(T_SENDS_REFUSED, refused);
}

void CServerLoop::FlushBefore(const CSendTask* task) {
    if (task == nullptr) return;
    for (unsigned i = 0; i < m_out->count; ++i) {
        if (m_outTask[i] == task) {
            Flush();
            return;
        }
    }
}

void CServerLoop::Deliver(CLoopSession& s, const char* data, int32_t len) {
    CRudpServer::_stData rec;
    rec.sessionId = s.id;
    rec.data = const_cast<char*>(data);
    rec.len = len;
    m_server.Fire(CRudpServer::EVENT_DATA, &rec, sizeof(rec));
}

bool CServerLoop::Taken(const RecvVerdict& verdict, CLoopSession* s) {
    if (verdict.taken) return true;
    // The reasons a receive check gives, as the server's totals count them.
    ServerTotal total = T_DROPPED_MALFORMED;
    if (verdict.counter == CStatCounters::kDroppedOversized) total = T_DROPPED_OVERSIZED;
    if (verdict.counter == CStatCounters::kDroppedFiltered) total = T_DROPPED_FILTERED;
    if (verdict.counter == CStatCounters::kDroppedOtherSession) total = T_DROPPED_OTHER_SESSION;
    m_server.Total(total);
    if (s != nullptr) s->shared->counters[verdict.counter].fetch_add(1, std::memory_order_relaxed);
    return false;
}

void CServerLoop::TakeIn(char* buf, long got, const CEndpoint& from, uint32_t now, CLoopSession* owner) {
    m_server.Total(T_DATAGRAMS_RECEIVED);
    m_server.Total(T_BYTES_RECEIVED, static_cast<uint64_t>(got < 0 ? 0 : got));
    const RecvVerdict arrival = CheckArrival(got, CListenBatch::kBufferSize);
    char* data = buf;
    int len = static_cast<int>(got > 0x7FFFFFFF ? 0x7FFFFFFF : got);
    if (got > 0 && m_server.HasProc(CRudpServer::EVENT_RECVFILTER)) {
        CEndpoint sender = from;
        CRudpSession::_stRecvFilter rec =
            RecvFilterRecord(buf, CListenBatch::kBufferSize, &sender.sa, static_cast<int>(sender.Len()), len);
        const int result = m_server.Fire(CRudpServer::EVENT_RECVFILTER, &rec, sizeof(rec));
        // An oversized datagram is seen, not taken: only bufSize bytes of it are there.
        if (!Taken(arrival, nullptr) || !Taken(CheckFiltered(result, rec, buf, got), nullptr)) return;
        data = rec.data;
        len = rec.len;
    } else if (!Taken(arrival, nullptr)) {
        return;
    }
    const CPackReader pack(data, len);
    if (!Taken(CheckPacket(pack), nullptr)) return;
    const CAddressKey key = AddressKey(from);
    if (owner != nullptr) {
        // A socket of one session's own: only its peer's datagrams are its, and the
        // peer this server connected to sends no requests.
        if (!(key == owner->key)) {
            m_server.Total(T_DROPPED_UNKNOWN);
            owner->shared->counters[CStatCounters::kDroppedForeign].fetch_add(1, std::memory_order_relaxed);
        } else if (pack.PackType() == PACK_CONNECT) {
            m_server.Total(T_DROPPED_OTHER_SESSION);
        } else {
            TakeFromPeer(*owner, pack, from, got, now);
        }
        return;
    }
    if (pack.PackType() == PACK_CONNECT) {
        Connect(pack, from, key, static_cast<int>(got), now);
        return;
    }
    auto it = m_byAddr.find(key);
    if (it == m_byAddr.end()) {
        if (!OpenAnswered(pack, from, key, got, now)) m_server.Total(T_DROPPED_UNKNOWN);
        return;
    }
    CLoopSession& held = *it->second;
    // A request answered without a session held, and its repeat with one (the budget
    // came back meanwhile): the client takes whichever accept comes first. Its datagram
    // names the first one's identifier: the session of the repeat, which it never
    // answered, gives way to the one that datagram opens.
    if (held.halfOpen && pack.SessionId() != held.wireId && m_cookies.Valid(from, pack.SessionId(), now)) {
        End(held, CRudpServer::END_REPLACED, now);
        if (!OpenAnswered(pack, from, key, got, now)) m_server.Total(T_DROPPED_UNKNOWN);
        return;
    }
    TakeFromPeer(held, pack, from, got, now);
}

void CServerLoop::TakeFromPeer(CLoopSession& s, const CPackReader& pack, const CEndpoint& from, long got, uint32_t now) {
    if (!s.validated) s.bytesFrom += DatagramOverhead(from) + static_cast<uint64_t>(got);
    if (s.phase == CLoopSession::CONNECTING) {
        // No identifier yet: the handshake takes what it needs.
        s.shared->counters[CStatCounters::kDatagramsReceived].fetch_add(1, std::memory_order_relaxed);
        s.shared->counters[CStatCounters::kBytesReceived].fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        ConnectPacket(s, pack, now);
        return;
    }
    // The identifier on the wire: the peer's, for a session of Connect.
    if (!Taken(CheckSession(pack, s.wireId), &s)) return;
    s.shared->counters[CStatCounters::kDatagramsReceived].fetch_add(1, std::memory_order_relaxed);
    s.shared->counters[CStatCounters::kBytesReceived].fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    if (!s.validated) Validate(s, now);
    Dispatch(s, pack, now);
}

void CServerLoop::Validate(CLoopSession& s, uint32_t now) {
    // The identifier came only in the accept: whoever sends it from this address got it,
    // so the session is no longer half-open either.
    s.validated = true;
    Answered(s);
    if (s.phase != CLoopSession::LIVE || (s.current.task == nullptr && s.window.empty())) return;
    // Held back by the byte bound, the message had not had its chance yet.
    s.core.TimeSend(now);
    SendPass(s, now);
}

bool CServerLoop::TakeConnectToken(uint32_t now, double keep) {
    const uint32_t rate = m_server.run.connectRate;
    if (rate == 0) return true;
    if (!m_connectStarted) {
        m_connectStarted = true;
        m_connectTokens = rate;
        m_connectRefill = now;
    }
    const uint32_t elapsed = now - m_connectRefill;
    m_connectRefill = now;
    m_connectTokens = std::min<double>(rate, m_connectTokens + static_cast<double>(elapsed) * rate / 1000.0);
    if (m_connectTokens < 1.0 + keep) return false;
    m_connectTokens -= 1.0;
    return true;
}

void CServerLoop::Connect(const CPackReader& pack, const CEndpoint& from, const CAddressKey& key, int wireLen, uint32_t now) {
    const int32_t token = pack.Token();
    if (!m_cookies.Started()) m_cookies.Start(now, std::max<uint32_t>(m_server.run.livenessMs, 1000));
    auto it = m_byAddr.find(key);
    if (it != m_byAddr.end() && it->second->handshake.Role() == CORE_ROLE_CLIENT) {
        // The peer this server connected to answers requests; it sends none.
        m_server.Total(T_DROPPED_OTHER_SESSION);
        return;
    }
    if (it != m_byAddr.end()) {
        CLoopSession& old = *it->second;
        const HandshakeEvent asked = old.handshake.OnRequest(pack);
        // A session opened by its client's first datagram knows no token: a request that
        // its cookie still answers is taken as a repeat, and its token kept from then on.
        const bool repeat = asked == HS_REPEAT || (asked == HS_TOKEN_UNKNOWN && m_cookies.Valid(from, old.id, now));
        if (old.phase != CLoopSession::LINGER && repeat) {
            // The accept was lost: the same session again.
            old.handshake.Adopt(token);
            if (!old.validated) old.bytesFrom += DatagramOverhead(from) + static_cast<uint64_t>(wireLen);
            EmitAccept(old, wireLen);
            return;
        }
        // The client started over: the old session goes.
        if (old.phase == CLoopSession::LINGER) {
            Forget(old);
        } else {
            End(old, CRudpServer::END_REPLACED, now);
        }
    }
    // A table full of sessions whose clients answered (or that linger) takes no one; with
    // half-open ones among them, the first datagram of a new client may take the place
    // of the oldest (OpenAnswered).
    const bool full = m_server.m_held.load() >= m_server.run.maxSessions;
    if (full && m_halfOpen.empty()) {
        m_server.Total(T_CONNECTS_DROPPED);
        return;
    }
    CRudpServer::_stConnect ask;
    from.ToRecord(&ask.addr, &ask.address);
    ask.token = token;
    if (m_server.Fire(CRudpServer::EVENT_CONNECT, &ask, sizeof(ask)) != 0) {
        m_server.Total(T_SESSIONS_REFUSED);
        Emit(nullptr, from, wireLen, [&](char* p) {
            CRudpPackBuilder b(p, kHeaderLen + 4);
            return CHandshake::BuildRefusal(b);
        });
        return;
    }
    // A session held from the request needs room and the first half of the connect
    // budget: the other half is kept for clients that answer a stateless accept, so that
    // forged requests cannot use it up.
    const double keep = static_cast<double>(m_server.run.connectRate / 2);
    if (!full && TakeConnectToken(now, keep)) {
        const ExtTerms answer =
            CHandshake::AnswerRequest(pack, m_server.run.extensions, ServerExtLimits(m_server.run.maxMessageBytes));
        if (Open(from, key, token, -1, wireLen, true, answer, now) != nullptr) return;
    }
    // An accept without a session held remembers no offer: it carries no answer, and the
    // session that the client's first datagram opens is a legacy one.
    EmitStatelessAccept(from, token, wireLen, now);
}

CLoopSession* CServerLoop::Open(const CEndpoint& from, const CAddressKey& key, int32_t token, int32_t id, int wireLen,
                                bool accept, const ExtTerms& answer, uint32_t now) {
    std::unique_ptr<CLoopSession> fresh(new (std::nothrow) CLoopSession(*this));
    std::shared_ptr<CSessionShared> shared;
    try {
        shared = std::make_shared<CSessionShared>();
    } catch (...) {
        return nullptr;
    }
    if (fresh == nullptr) return nullptr;
    shared->loop = this;
    shared->nextMsgId.store(RandomWord());
    id = m_server.Register(shared, id);
    if (id == -1) return nullptr;
    CLoopSession& s = *fresh;
    s.shared = shared;
    s.addr = from;
    s.key = key;
    s.id = id;
    s.wireId = id;
    shared->wireId.store(id);
    s.handshake.Accept(id, token, answer);
    s.bytesFrom = DatagramOverhead(from) + static_cast<uint64_t>(wireLen);
    Configure(s, now);
    ApplyAgreed(s.core.settings, answer);
    s.core.Establish(now);
    m_byAddr[key] = &s;
    m_byId[id] = std::move(fresh);
    m_server.m_held.fetch_add(1);
    m_server.m_live.fetch_add(1);
    m_server.Total(T_SESSIONS_OPENED);
    if (answer.flags != 0) m_server.Total(T_EXTENDED_SESSIONS);
    if (accept) {
        s.halfOpen = true;
        s.halfOpenAt = m_halfOpen.insert(m_halfOpen.end(), &s);
        EmitAccept(s, wireLen);
    }
    CRudpServer::_stSession rec;
    rec.sessionId = id;
    from.ToRecord(&rec.addr, &rec.address);
    rec.token = token;
    rec.outgoing = 0;
    rec.extensions = answer.flags;
    m_server.Fire(CRudpServer::EVENT_SESSION, &rec, sizeof(rec));
    Reschedule(s, now);
    return &s;
}

void CServerLoop::Configure(CLoopSession& s, uint32_t now) {
    (void)now;
    s.nextSerial = 1 + RandomWord() % 0x40000000u;
    const ServerSettings& st = m_server.run;
    CoreSettings& cs = s.core.settings;
    cs.role = CORE_ROLE_SERVER;
    cs.subPackSendTimeoutMs = st.subPackSendTimeoutMs;
    cs.subPackTimeoutMs = st.subPackTimeoutMs;
    cs.sessionTimeoutS = st.sessionTimeoutS;
    cs.keepAliveMs = st.keepAliveMs;
    cs.livenessMs = st.livenessMs;
    cs.closeWaitMs = st.closeWaitMs;
    cs.maxHeldBytes = st.maxMessageBytes;
    cs.sendTimeoutMs = st.sendTimeoutS * 1000u;
    cs.lingerMs = st.lingerMs;
    cs.resendBackoff = true;
    cs.lossDetection = st.lossDetection;
}

// --- sessions of Connect: the client role of the handshake on this loop ---

bool CServerLoop::PostConnect(const std::shared_ptr<CConnectWaiter>& ask) {
    {
        CLockGuard guard(m_inboxLock);
        if (m_inboxClosed) return false;
        try {
            m_connectAsks.push_back(ask);
        } catch (...) {
            return false;
        }
    }
    Wake();
    return true;
}

void CServerLoop::Answer(CConnectWaiter& w, _enErrorCode result, int32_t id) {
    CLockGuard guard(w.lock);
    w.done = true;
    w.result = result;
    w.id = id;
    w.cond.Broadcast();
}

void CServerLoop::StartOutgoing(const std::shared_ptr<CConnectWaiter>& ask, uint32_t now) {
    const CAddressKey key = AddressKey(ask->to);
    auto held = m_byAddr.find(key);
    // An ended session that lingers gives way, as to a client that starts over.
    if (held != m_byAddr.end() && held->second->phase == CLoopSession::LINGER) Forget(*held->second);
    // The peer keys its sessions by this end's address and port: a second session to a
    // peer the listening socket already serves (a session of Connect or an accepted one)
    // leaves from a socket of its own.
    const bool ownSocket = m_byAddr.find(key) != m_byAddr.end();
    if (m_server.m_held.load() >= m_server.run.maxSessions) {
        Answer(*ask, CRudpSession::ENOMEMORY, -1);
        return;
    }
    std::unique_ptr<CLoopSession> fresh(new (std::nothrow) CLoopSession(*this));
    std::shared_ptr<CSessionShared> shared;
    try {
        shared = std::make_shared<CSessionShared>();
    } catch (...) {
        fresh.reset();
    }
    const int32_t id = fresh == nullptr ? -1 : m_server.Register(shared);
    if (id == -1) {
        Answer(*ask, CRudpSession::ENOMEMORY, -1);
        return;
    }
    shared->loop = this;
    shared->nextMsgId.store(RandomWord());
    CLoopSession& s = *fresh;
    s.shared = shared;
    s.addr = ask->to;
    s.key = key;
    s.id = id;
    // This end chose the address: nothing to bound.
    s.validated = true;
    s.phase = CLoopSession::CONNECTING;
    s.connecting = ask;
    Configure(s, now);
    s.handshake = CHandshake(CORE_ROLE_CLIENT);
    // This server asks a peer for what it offers its own clients.
    s.handshake.Offer(m_server.run.extensions, ServerExtLimits(m_server.run.maxMessageBytes));
    s.handshake.Start(now, ask->limitMs);
    s.handshake.LimitEndsWindow(true);
    if (ownSocket) {
        const _enErrorCode opened = OpenOwnSocket(s);
        if (opened != CRudpSession::ESUCCESS) {
            m_server.Unregister(id);
            Answer(*ask, opened, -1);
            return;
        }
    } else {
        m_byAddr[key] = &s;
    }
    m_byId[id] = std::move(fresh);
    m_server.m_held.fetch_add(1);
    ConnectTick(s, now);
}

_enErrorCode CServerLoop::OpenOwnSocket(CLoopSession& s) {
    // Without the wait over many sockets nothing would read it.
    if (!m_waitOnSet) return CRudpSession::ECREATESOCKET;
    std::unique_ptr<CListenSocket> socket(new (std::nothrow) CListenSocket);
    if (socket == nullptr) return CRudpSession::ENOMEMORY;
    const _enErrorCode opened = socket->OpenLike(m_socket);
    if (opened != CRudpSession::ESUCCESS) return opened;
    if (!m_sockets.Add(*socket, SessionTag(s.id))) return CRudpSession::ECREATESOCKET;
    s.socket = std::move(socket);
    return CRudpSession::ESUCCESS;
}

void CServerLoop::ConnectTick(CLoopSession& s, uint32_t now) {
    for (;;) {
        const HandshakeEvent e = s.handshake.OnTick(now);
        if (e == HS_WINDOW_OVER) continue;
        if (e == HS_TIMED_OUT) {
            FailConnect(s, ConnectResult(e));
            return;
        }
        if (e != HS_SEND_REQUEST) break;
        // The token of a client's request: 0 to 32767.
        const int32_t token = s.handshake.Token() != -1 ? s.handshake.Token() : static_cast<int32_t>(RandomWord() & 0x7FFFu);
        const uint32_t serial = s.nextSerial++;
        if (!Emit(&s, s.addr, 0, [&](char* p) {
                CRudpPackBuilder b(p, kHeaderLen + 4);
                b.serial = serial;
                b.sessionId = -1;
                return s.handshake.BuildRequest(b, token);
            })) {
            FailConnect(s, CRudpSession::ECONNECTREFUSED);
            return;
        }
        s.handshake.RequestSent(now);
        break;
    }
    Reschedule(s, now);
}

void CServerLoop::ConnectPacket(CLoopSession& s, const CPackReader& pack, uint32_t now) {
    const HandshakeEvent e = s.handshake.OnPacket(pack);
    if (e == HS_ACCEPTED) {
        Connected(s, now);
    } else if (e != HS_NOTHING) {
        FailConnect(s, ConnectResult(e));
    }
}

void CServerLoop::Connected(CLoopSession& s, uint32_t now) {
    s.wireId = s.handshake.SessionId();
    s.shared->wireId.store(s.wireId);
    s.phase = CLoopSession::LIVE;
    ApplyAgreed(s.core.settings, s.handshake.Agreed());
    s.core.Establish(now);
    m_server.m_live.fetch_add(1);
    m_server.Total(T_SESSIONS_OPENED);
    if (s.handshake.Agreed().flags != 0) m_server.Total(T_EXTENDED_SESSIONS);
    CRudpServer::_stSession rec;
    rec.sessionId = s.id;
    s.addr.ToRecord(&rec.addr, &rec.address);
    rec.token = s.handshake.Token();
    rec.outgoing = 1;
    rec.extensions = s.handshake.Agreed().flags;
    m_server.Fire(CRudpServer::EVENT_SESSION, &rec, sizeof(rec));
    std::shared_ptr<CConnectWaiter> w;
    w.swap(s.connecting);
    Answer(*w, CRudpSession::ESUCCESS, s.id);
    AdoptNext(s, now);
    Reschedule(s, now);
}

void CServerLoop::FailConnect(CLoopSession& s, _enErrorCode result) {
    std::shared_ptr<CConnectWaiter> w;
    w.swap(s.connecting);
    // Nothing was ever queued for it that a caller waits on: its identifier was unknown.
    DropQueued(s, true);
    Forget(s);  // s is gone from here on
    if (w != nullptr) Answer(*w, result, -1);
}

bool CServerLoop::OpenAnswered(const CPackReader& pack, const CEndpoint& from, const CAddressKey& key, long got,
                               uint32_t now) {
    if (!m_cookies.Valid(from, pack.SessionId(), now)) return false;
    // Without room, budget or memory, the client's next datagram tries again; with its
    // identifier taken by another client's session (one chance in 2^31 for each session
    // held), every one fails until the client connects again.
    const bool full = m_server.m_held.load() >= m_server.run.maxSessions;
    if ((full && m_halfOpen.empty()) || !TakeConnectToken(now, 0)) {
        m_server.Total(T_CONNECTS_DROPPED);
        return true;
    }
    // A client that answered goes before one that never did.
    if (full) End(*m_halfOpen.front(), CRudpServer::END_SILENT, now);
    CLoopSession* s = Open(from, key, -1, pack.SessionId(), 0, false, ExtTerms(), now);
    if (s == nullptr) {
        m_server.Total(T_CONNECTS_DROPPED);
        return true;
    }
    s->shared->counters[CStatCounters::kDatagramsReceived].fetch_add(1, std::memory_order_relaxed);
    s->shared->counters[CStatCounters::kBytesReceived].fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    // The cookie came only in the accept to this address: the address is the client's.
    Validate(*s, now);
    Dispatch(*s, pack, now);
    return true;
}

void CServerLoop::EmitStatelessAccept(const CEndpoint& from, int32_t token, int wireLen, uint32_t now) {
    uint32_t serial = 0;
    const int32_t sid = m_cookies.Issue(from, now, &serial);
    m_server.Total(T_STATELESS_ACCEPTS);
    EmitAcceptTo(nullptr, from, sid, token, serial, wireLen);
}

void CServerLoop::Answered(CLoopSession& s) {
    if (!s.halfOpen) return;
    m_halfOpen.erase(s.halfOpenAt);
    s.halfOpen = false;
}

void CServerLoop::EmitAccept(CLoopSession& s, int wireLen) {
    const uint32_t serial = s.nextSerial++;
    EmitAcceptTo(&s, s.addr, s.handshake.SessionId(), s.handshake.Token(), serial, wireLen);
}

void CServerLoop::EmitAcceptTo(CLoopSession* s, const CEndpoint& to, int32_t sid, int32_t token, uint32_t serial,
                               int wireLen) {
    Emit(s, to, wireLen, [&](char* p) {
        CRudpPackBuilder b(p, kHeaderLen + 4);
        b.serial = serial;
        // A session's accept, repeats included, carries the answer given at its open.
        return CHandshake::BuildAnswer(b, sid, token, s != nullptr ? s->handshake.Agreed() : ExtTerms());
    });
}

void CServerLoop::Dispatch(CLoopSession& s, const CPackReader& pack, uint32_t now) {
    const CoreEvent ev = s.core.OnPacket(pack, now, m_nowUs);
    // The answers and EVENT_DATA, before what the event leads to.
    s.Drain();
    if (!Follow(s, ev, now)) return;
    // An acknowledgement may have opened the window.
    const uint32_t kind = static_cast<uint32_t>(pack.PackType());
    const bool ack = kind == PACK_ACK || kind == PACK_PACKED_ACK;
    if (ev == CORE_NOTHING && ack && s.phase == CLoopSession::LIVE &&
        (s.core.Task() != nullptr || !s.window.empty())) {
        SendPass(s, now);
    }
    Reschedule(s, now);
}

bool CServerLoop::Follow(CLoopSession& s, CoreEvent ev, uint32_t now) {
    switch (ev) {
    case CORE_NOTHING:
        return true;
    case CORE_SEND_COMPLETE:
        Completed(s, now);
        return true;
    case CORE_PEER_CLOSED:
    case CORE_PEERCLOSE_OVER:
        m_server.Total(T_CLOSES_ANSWERED);
        End(s, CRudpServer::END_PEER_CLOSED, now);
        return false;
    case CORE_RESET:
        End(s, CRudpServer::END_RESET, now);
        return false;
    case CORE_CONFIRMED:
        m_server.Total(T_CLOSES_CONFIRMED);
        End(s, CRudpServer::END_CLOSED, now);
        return false;
    case CORE_SILENT:
        End(s, CRudpServer::END_SILENT, now);
        return false;
    case CORE_UNDELIVERED:
        // The core told the client (PACK_RESET code 1).
        if (!s.window.empty()) SettleWindow(s, true, CRudpSession::ETIMEOUT);
        DropCurrent(s, CRudpSession::ETIMEOUT);
        End(s, CRudpServer::END_UNDELIVERED, now);
        return false;
    case CORE_CLOSE_GAVE_UP:
        End(s, CRudpServer::END_UNCONFIRMED, now);
        return false;
    case CORE_LINGER_OVER:
        Forget(s);
        return false;
    }
    return true;
}

void CServerLoop::SendPass(CLoopSession& s, uint32_t now) {
    if (s.validated) {
        s.core.SendDue(now, m_nowUs);
        s.Drain();
        return;
    }
    SendBudget budget;
    const uint64_t allowed = kUnvalidatedFactor * s.bytesFrom;
    budget.bytes = allowed > s.bytesTo ? allowed - s.bytesTo : 0;
    budget.perPack = static_cast<uint32_t>(DatagramOverhead(s.addr) + FramingBytes());
    s.core.SendDue(now, m_nowUs, &budget);
    s.Drain();
}

uint32_t CServerLoop::FramingBytes() const {
    return m_server.HasProc(CRudpServer::EVENT_SENDFILTER) ? m_server.run.headroom : 0;
}

void CServerLoop::AdoptWindow(CLoopSession& s, uint32_t now) {
    bool adopted = false;
    while (s.phase == CLoopSession::LIVE) {
        COutgoing next;
        {
            CLockGuard guard(m_inboxLock);
            CSessionShared& sh = *s.shared;
            if (sh.queue.empty()) break;
            const COutgoing& front = sh.queue.front();
            // An empty message takes no identifier and nothing of the window.
            if (front.task->m_count != 0 && !s.core.WindowRoom(front.bytes)) break;
            next = front;
            sh.queue.pop_front();
        }
        if (next.task->m_count == 0) {
            s.current = next;
            Settled(s);
            continue;
        }
        // The core numbers the window's messages one after the other (past the empty ones
        // that took an identifier when they were queued).
        CSendTask& task = *next.task;
        s.nextSerial = TakeSerialBlock(task, s.nextSerial);
        // Held back by the byte bound, a message has not had its chance yet (Validate
        // starts its time then).
        if (!s.core.AdoptWindowTask(&task, next.bytes, s.validated, now)) {
            // Not reached: room was asked for above. The message goes back to the front.
            CLockGuard guard(m_inboxLock);
            s.shared->queue.push_front(next);
            break;
        }
        s.window.push_back(next);
        adopted = true;
    }
    if (adopted) SendPass(s, now);
}

void CServerLoop::SettleWindow(CLoopSession& s, bool drop, _enErrorCode result) {
    const auto settle = [&](CSendTask* task, _enErrorCode r) {
        for (auto it = s.window.begin(); it != s.window.end(); ++it) {
            if (it->task != task) continue;
            COutgoing o = *it;
            s.window.erase(it);
            {
                CLockGuard guard(m_inboxLock);
                s.shared->queuedBytes -= o.bytes;
            }
            if (r == CRudpSession::ESUCCESS) {
                s.Count(CStatCounters::kMessagesSent, 1);
                m_server.Total(T_MESSAGES_SENT);
            }
            // Fragments of the message may still wait in the batch, pointing into its bytes.
            if (m_out->count != 0) Flush();
            Finish(s, o, r);
            return;
        }
    };
    while (CSendTask* task = s.core.TakeCompleted()) settle(task, CRudpSession::ESUCCESS);
    if (!drop) return;
    s.core.GiveBackWindow();
    while (CSendTask* task = s.core.TakeUnfinished()) settle(task, result);
    // Anything the core no longer knows of (not reached) ends with the rest.
    while (!s.window.empty()) settle(s.window.front().task, result);
}

void CServerLoop::AdoptNext(CLoopSession& s, uint32_t now) {
    if (s.core.Windowed()) {
        AdoptWindow(s, now);
        return;
    }
    // An empty message has nothing to send: it is done when its turn comes, and the
    // next one is taken at once.
    while (s.phase == CLoopSession::LIVE && s.current.task == nullptr) {
        COutgoing next;
        {
            CLockGuard guard(m_inboxLock);
            CSessionShared& sh = *s.shared;
            if (!sh.queue.empty()) {
                next = sh.queue.front();
                sh.queue.pop_front();
            }
        }
        if (next.task == nullptr) return;
        s.current = next;
        if (next.task->m_count == 0) {
            Settled(s);
            continue;
        }
        s.nextSerial = TakeSerialBlock(*next.task, s.nextSerial);
        s.core.AdoptTask(next.task);
        // Held back by the byte bound, a message has not had its chance yet (Validate
        // starts its time then); the liveness limit bounds that wait.
        if (s.validated) s.core.TimeSend(now);
        SendPass(s, now);
    }
}

void CServerLoop::Finish(CLoopSession& s, COutgoing& o, _enErrorCode result) {
    // Fragments of the message may still wait in the batch, pointing into its bytes.
    FlushBefore(o.task);
    if (o.waiter != nullptr) {
        CLockGuard w(o.waiter->lock);
        if (!o.waiter->done) {
            o.waiter->done = true;
            o.waiter->result = result;
        }
        o.waiter->cond.Broadcast();
    } else {
        CRudpServer::_stSent rec;
        rec.sessionId = s.id;
        rec.length = o.bytes;
        rec.result = result;
        m_server.Fire(CRudpServer::EVENT_SENT, &rec, sizeof(rec));
    }
    delete o.task;
    o = COutgoing();
}

void CServerLoop::DropCurrent(CLoopSession& s, _enErrorCode result) {
    if (s.current.task == nullptr) return;
    if (s.core.Task() == s.current.task) s.core.ReleaseTask();
    s.core.UntimeSend();
    {
        CLockGuard guard(m_inboxLock);
        s.shared->queuedBytes -= s.current.bytes;
    }
    COutgoing o = s.current;
    s.current = COutgoing();
    Finish(s, o, result);
}

void CServerLoop::DropQueued(CLoopSession& s, bool ended) {
    std::deque<COutgoing> dropped;
    {
        CLockGuard guard(m_inboxLock);
        if (ended) s.shared->ended = true;
        s.shared->closing = true;
        dropped.swap(s.shared->queue);
        for (const COutgoing& o : dropped) s.shared->queuedBytes -= o.bytes;
    }
    // The window's messages first: they were queued before what is dropped here.
    if (!s.window.empty()) SettleWindow(s, true, CRudpSession::ESTATE);
    for (COutgoing& o : dropped) Finish(s, o, CRudpSession::ESTATE);
    DropCurrent(s, CRudpSession::ESTATE);
}

void CServerLoop::Settled(CLoopSession& s) {
    s.Count(CStatCounters::kMessagesSent, 1);
    m_server.Total(T_MESSAGES_SENT);
    DropCurrent(s, CRudpSession::ESUCCESS);
}

void CServerLoop::Completed(CLoopSession& s, uint32_t now) {
    if (!s.window.empty()) {
        SettleWindow(s, false, CRudpSession::ESUCCESS);
    } else {
        Settled(s);
    }
    AdoptNext(s, now);
}

void CServerLoop::BeginClose(CLoopSession& s, uint32_t now) {
    if (s.phase != CLoopSession::LIVE) return;
    DropQueued(s, false);
    s.phase = CLoopSession::CLOSING;
    s.core.BeginClose(now);
    s.Drain();
    Reschedule(s, now);
}

void CServerLoop::End(CLoopSession& s, int reason, uint32_t now) {
    Answered(s);
    DropQueued(s, true);
    // A core that lingers (after the client's close, its confirmation or its reset)
    // keeps answering; any other is done.
    const bool linger = s.core.Phase() == CORE_LINGER;
    if (!linger) s.core.End();
    m_server.m_live.fetch_sub(1);
    m_server.Total(T_SESSIONS_ENDED);
    CRudpServer::_stClosed rec;
    rec.sessionId = s.id;
    s.addr.ToRecord(&rec.addr, &rec.address);
    rec.reason = reason;
    m_server.Fire(CRudpServer::EVENT_CLOSED, &rec, sizeof(rec));
    if (linger) {
        s.phase = CLoopSession::LINGER;
        Reschedule(s, now);
    } else {
        Forget(s);
    }
    if (m_closingAll && m_server.m_live.load() == 0) m_server.LoopDrained();
}

void CServerLoop::Forget(CLoopSession& s) {
    const int32_t id = s.id;
    Answered(s);
    if (s.hasTimer) ++m_staleTimers;
    m_server.Unregister(id);
    s.shared.reset();
    auto a = m_byAddr.find(s.key);
    if (a != m_byAddr.end() && a->second == &s) m_byAddr.erase(a);
    if (s.socket != nullptr) {
        // What it built leaves before its socket closes (its last PACK_RESET, say).
        if (m_outSocket == s.socket.get()) {
            Flush();
            m_outSocket = nullptr;
        }
        m_sockets.Remove(*s.socket);
    }
    m_server.m_held.fetch_sub(1);
    m_byId.erase(id);  // s is gone from here on
}

void CServerLoop::Reschedule(CLoopSession& s, uint32_t now) {
    uint32_t in = s.phase == CLoopSession::CONNECTING ? s.handshake.NextDueMs(now) : s.core.NextDueMs(now);
    if (in > 86400000u) in = 86400000u;
    const uint32_t due = now + in;
    if (s.hasTimer && static_cast<int32_t>(due - s.timerDue) >= 0) return;  // the earlier one looks again
    if (s.hasTimer) ++m_staleTimers;
    s.hasTimer = true;
    s.timerDue = due;
    ++s.timerGen;
    m_timers.push_back(Timer{due, s.id, s.timerGen});
    std::push_heap(m_timers.begin(), m_timers.end(), TimerLater());
    if (m_staleTimers > 64 && m_staleTimers > m_timers.size() / 2) CompactTimers();
}

void CServerLoop::CompactTimers() {
    std::vector<Timer> kept;
    kept.reserve(m_timers.size() - std::min(m_staleTimers, m_timers.size()) + 16);
    for (const Timer& t : m_timers) {
        auto it = m_byId.find(t.id);
        if (it != m_byId.end() && it->second->hasTimer && it->second->timerGen == t.gen) kept.push_back(t);
    }
    std::make_heap(kept.begin(), kept.end(), TimerLater());
    m_timers.swap(kept);
    m_staleTimers = 0;
}

int CServerLoop::UntilNextTimer(uint32_t now) const {
    if (m_timers.empty()) return -1;
    const int32_t d = static_cast<int32_t>(m_timers.front().due - now);
    return d < 0 ? 0 : d;
}

void CServerLoop::RunTimers(uint32_t now) {
    while (!m_timers.empty() && static_cast<int32_t>(m_timers.front().due - now) <= 0) {
        const Timer t = m_timers.front();
        std::pop_heap(m_timers.begin(), m_timers.end(), TimerLater());
        m_timers.pop_back();
        auto it = m_byId.find(t.id);
        if (it == m_byId.end() || it->second->timerGen != t.gen || !it->second->hasTimer) {
            if (m_staleTimers > 0) --m_staleTimers;
            continue;
        }
        CLoopSession& s = *it->second;
        s.hasTimer = false;
        OnTimer(s, now);
    }
}

void CServerLoop::OnTimer(CLoopSession& s, uint32_t now) {
    if (s.phase == CLoopSession::CONNECTING) {
        ConnectTick(s, now);
        return;
    }
    const CoreEvent ev = s.core.OnTick(now);
    s.Drain();
    if (!Follow(s, ev, now)) return;
    // The resends and paced runs that fell due, of the one message or of the window's.
    if (s.phase == CLoopSession::LIVE && (s.core.Task() != nullptr || !s.window.empty())) SendPass(s, now);
    Reschedule(s, now);
}

void CServerLoop::TakeInbox(uint32_t now) {
    std::vector<std::shared_ptr<CConnectWaiter>> asks;
    {
        CLockGuard guard(m_inboxLock);
        m_work.swap(m_dirty);
        for (auto& sh : m_work) sh->dirty = false;
        asks.swap(m_connectAsks);
    }
    for (auto& ask : asks) {
        if (m_closeAll.load()) {
            Answer(*ask, CRudpSession::ESTATE, -1);
        } else {
            StartOutgoing(ask, now);
        }
    }
    if (m_closeAll.load() && !m_closingAll) {
        m_closingAll = true;
        std::vector<CLoopSession*> live;
        std::vector<CLoopSession*> connecting;
        for (auto& entry : m_byId) {
            if (entry.second->phase == CLoopSession::LIVE) live.push_back(entry.second.get());
            if (entry.second->phase == CLoopSession::CONNECTING) connecting.push_back(entry.second.get());
        }
        for (CLoopSession* s : live) BeginClose(*s, now);
        for (CLoopSession* s : connecting) FailConnect(*s, CRudpSession::ESTATE);
        if (m_server.m_live.load() == 0) m_server.LoopDrained();
    }
    for (auto& sh : m_work) {
        auto it = m_byId.find(sh->id);
        if (it == m_byId.end() || it->second->shared != sh) continue;
        CLoopSession& s = *it->second;
        bool closeAsked = false;
        {
            CLockGuard guard(m_inboxLock);
            closeAsked = sh->closeAsked;
        }
        if (closeAsked) {
            BeginClose(s, now);
            continue;
        }
        if (s.phase != CLoopSession::LIVE) continue;
        AdoptNext(s, now);
        Reschedule(s, now);
    }
    m_work.clear();
}

void CServerLoop::EndAll(uint32_t now) {
    std::vector<std::shared_ptr<CConnectWaiter>> asks;
    {
        CLockGuard guard(m_inboxLock);
        m_inboxClosed = true;
        asks.swap(m_connectAsks);
    }
    for (auto& ask : asks) Answer(*ask, CRudpSession::ESTATE, -1);
    std::vector<CLoopSession*> all;
    for (auto& entry : m_byId) all.push_back(entry.second.get());
    for (CLoopSession* s : all) {
        if (s->phase == CLoopSession::CONNECTING) {
            FailConnect(*s, CRudpSession::ESTATE);
        } else if (s->phase == CLoopSession::LINGER) {
            Forget(*s);
        } else {
            End(*s, CRudpServer::END_UNCONFIRMED, now);
        }
    }
    Flush();
}

CLoopSession* CServerLoop::OwnerOf(int32_t id, const CListenSocket* socket) const {
    auto it = m_byId.find(id);
    if (it == m_byId.end() || it->second->socket.get() != socket) return nullptr;
    return it->second.get();
}

void CServerLoop::ReceiveFrom(CListenSocket& socket, int32_t owner, uint32_t& now) {
    const CListenSocket* const which = &socket;
    for (int r = 0; r < kReceivesPerWake; ++r) {
        // A datagram may end the session of the socket, and close the socket with it.
        if (owner != -1 && OwnerOf(owner, which) == nullptr) return;
        const unsigned n = socket.Receive(*m_in);
        if (n == 0) break;
        for (unsigned i = 0; i < n; ++i) {
            mmsghdr& m = m_in->msgs[i];
            CEndpoint from;
            CLoopSession* s = owner == -1 ? nullptr : OwnerOf(owner, which);
            if (!CListenSocket::Sender(*m_in, i, &from) || (owner != -1 && s == nullptr)) {
                // Of no family served here, or for a session gone meanwhile.
                m_server.Total(T_DATAGRAMS_RECEIVED);
                m_server.Total(s == nullptr && owner != -1 ? T_DROPPED_UNKNOWN : T_DROPPED_MALFORMED);
                continue;
            }
            // A datagram shorter than a word reads as zeros past its end.
            if (m.msg_len < 4) memset(m_in->buffers[i] + m.msg_len, 0, 4 - m.msg_len);
            TakeIn(m_in->buffers[i], static_cast<long>(m.msg_len), from, now, s);
        }
        if (n < CListenBatch::kSize) break;
        now = TickCount();
        m_nowUs = MicroCount();
    }
    if (owner != -1) TakeOwnWork(owner, which, now);
}

void CServerLoop::TakeOwnWork(int32_t owner, const CListenSocket* socket, uint32_t now) {
    // What the procedures of a session with a socket of its own queued while its datagrams
    // were read (the next message from its EVENT_DATA) is taken at once, so that it
    // leaves in one batch with the acknowledgements just built for the same socket, not
    // in a send call of its own after the next socket's. TakeInbox finds nothing more.
    CLoopSession* s = OwnerOf(owner, socket);
    if (s == nullptr || s->phase != CLoopSession::LIVE || m_closeAll.load()) return;
    {
        CLockGuard guard(m_inboxLock);
        const CSessionShared& sh = *s->shared;
        if (!sh.dirty || sh.closeAsked || sh.queue.empty()) return;
    }
    AdoptNext(*s, now);
    Reschedule(*s, now);
}

void CServerLoop::Run() {
    uint32_t now = TickCount();
    m_nowUs = MicroCount();
    if (m_waitOnSet && !m_listenInSet) {
        m_listenInSet = m_sockets.Add(m_socket, kTagListen);
        // Then the two are polled, and no session has a socket of its own.
        if (!m_listenInSet) m_waitOnSet = false;
    }
    uint64_t ready[CSocketSet::kMaxReady];
    while (!m_stop.load()) {
        // What the datagrams and the other threads handed over, the timers due, and
        // everything built meanwhile to its socket; then sleep until the next of them.
        TakeInbox(now);
        RunTimers(now);
        Flush();
        const int limit = UntilNextTimer(TickCount());
        if (!m_waitOnSet) {
            const int got = m_socket.Wait(m_wakeup.Fd(), limit);
            now = TickCount();
            m_nowUs = MicroCount();
            if (got < 0) {
                // A hard error of the socket: nothing can be received; wait for Stop.
                SleepMs(10);
                continue;
            }
            if (got == 2) m_wakeup.Drain();
            if (got == 1) ReceiveFrom(m_socket, -1, now);
            continue;
        }
        const int n = m_sockets.Wait(ready, limit);
        now = TickCount();
        m_nowUs = MicroCount();
        if (n < 0) {
            // A hard error of the wait: nothing can be received; wait for Stop.
            SleepMs(10);
            continue;
        }
        for (int k = 0; k < n; ++k) {
            if (ready[k] == kTagWakeup) {
                m_wakeup.Drain();
            } else if (ready[k] == kTagListen) {
                ReceiveFrom(m_socket, -1, now);
            } else {
                // A session's own socket, unless the session went since the wait.
                const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(ready[k] - kTagSession));
                auto it = m_byId.find(id);
                if (it != m_byId.end() && it->second->socket != nullptr) ReceiveFrom(*it->second->socket, id, now);
            }
        }
    }
    EndAll(TickCount());
}
