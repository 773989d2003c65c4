// A server loop: its sessions, the connect exchange, the dispatch of every datagram to
// the session's core, the timers and the send batch.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include "server/server.h"

namespace {

// Connect answers (PACK_ACCEPT, the refusal's PACK_RESET) carry 36 bytes; the refusal
// uses a code the closing rules never send.
constexpr int32_t kRefusalResetCode = 2;
// Receives in a row before the timers and the inbox get a look.
constexpr int kReceivesPerWake = 16;

CAddressKey AddressKey(const CEndpoint& a) { return a.MakeKey(); }

uint32_t RandomWord() {
    uint32_t v = 0;
    if (!FillSecureRandom(&v, sizeof(v))) v = PerfSeed() * 2654435761u;
    return v;
}

}  // namespace

// --- the session as the core's sink ---

CLoopSession::~CLoopSession() {
    // The core's task, when it has one, is current.task.
    (void)core.ReleaseTask();
    delete current.task;
}

void CLoopSession::SendControl(_enPackType kind, int32_t resetCode) {
    const int32_t sid = id;
    const uint32_t serial = nextSerial++;
    loop.Emit(this, addr, 0, [&](char* p) {
        CRudpPackBuilder b(p, kHeaderLen + 4);
        b.serial = serial;
        b.sessionId = sid;
        switch (kind) {
        case PACK_KEEPALIVE: return b.BuildKeepAlive();
        case PACK_CLOSE: return b.BuildClose();
        case PACK_CLOSEACK: return b.BuildCloseAck();
        case PACK_RESET: return b.BuildReset(resetCode);
        case PACK_CONNECT:
        case PACK_ACCEPT:
        case PACK_DATA:
        case PACK_ACK:
            break;
        }
        return 0;
    });
}

void CLoopSession::SendAck(uint32_t msgId, uint32_t n, const uint32_t* list) {
    if (n > kMaxAckEntries) n = kMaxAckEntries;
    const int32_t sid = id;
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
        loop.Emit(this, addr, 0, [&](char* p) {
            memcpy(p, pk.packetStart, static_cast<size_t>(pk.len));
            return static_cast<int>(pk.len);
        });
    }
}

void CLoopSession::Deliver(const char* data, int32_t len) { loop.Deliver(*this, data, len); }

void CLoopSession::Count(CStatCounters::Counter counter, uint64_t n) {
    shared->counters[counter].fetch_add(n, std::memory_order_relaxed);
    if (counter == CStatCounters::kFragmentsResent) loop.m_server.Total(T_FRAGMENTS_RESENT, n);
    if (counter == CStatCounters::kDroppedMalformed) loop.m_server.Total(T_DROPPED_MALFORMED, n);
    if (counter == CStatCounters::kMessagesDelivered) loop.m_server.Total(T_MESSAGES_DELIVERED, n);
    if (counter == CStatCounters::kDroppedLate) loop.m_server.Total(T_DROPPED_LATE, n);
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
}

CServerLoop::~CServerLoop() {
    for (auto& entry : m_byId) {
        if (entry.second->shared != nullptr) m_server.Unregister(entry.first);
    }
    m_wakeup.Close();
}

void CServerLoop::MarkDirtyLocked(const std::shared_ptr<CSessionShared>& shared) {
    if (shared->dirty) return;
    shared->dirty = true;
    m_dirty.push_back(shared);
}

template <class Build>
void CServerLoop::Emit(CLoopSession* s, const CEndpoint& to, int limit, Build build) {
    if (m_out->Full()) Flush();
    COutBatch& out = *m_out;
    const unsigned i = out.count;
    char* base = out.buffers[i];
    const uint32_t headroom = m_server.run.headroom;
    memset(base, 0, headroom + kDataHeaderLen);
    char* pack = base + headroom;
    const int len = build(pack);
    if (len <= 0) return;
    const bool bounded = s != nullptr && !s->validated;
    if (bounded && s->bytesTo + FramingBytes() + DatagramOverhead(to) + static_cast<uint64_t>(len) >
                       kUnvalidatedFactor * s->bytesFrom) {
        m_server.Total(T_DROPPED_UNVALIDATED);
        return;
    }
    CRudpSession::_stSendFilter rec;
    to.ToRecord(&rec.addr, &rec.address);
    const sockaddr_in presetV4 = rec.addr;
    CEndpoint dest = to;
    rec.base = pack;
    rec.pack = pack;
    rec.len = len;
    if (m_server.HasProc(CRudpServer::EVENT_SENDFILTER)) {
        rec.base = base;
        if (m_server.Fire(CRudpServer::EVENT_SENDFILTER, &rec, sizeof(rec)) != 0 ||
            !SendFilterDestination(rec, presetV4, &dest)) {
            m_server.Total(T_SENDS_REFUSED);
            return;
        }
    }
    // What leaves must lie within the slot.
    if (!SpanInside(base, static_cast<size_t>(COutBatch::kBufferSize), rec.base, rec.len)) {
        m_server.Total(T_SENDS_REFUSED);
        return;
    }
    if (limit > 0 && rec.len > limit) {
        m_server.Total(T_DROPPED_AMPLIFYING);
        return;
    }
    if (bounded) {
        // The filter may have made it longer than its headroom.
        const uint64_t wire = DatagramOverhead(dest) + static_cast<uint64_t>(rec.len);
        if (s->bytesTo + wire > kUnvalidatedFactor * s->bytesFrom) {
            m_server.Total(T_DROPPED_UNVALIDATED);
            return;
        }
        s->bytesTo += wire;
    }
    if (!m_socket.Prepare(out, i, dest)) {
        m_server.Total(T_SENDS_REFUSED);
        return;
    }
    out.parts[i].iov_base = rec.base;
    out.parts[i].iov_len = static_cast<size_t>(rec.len);
    out.count = i + 1;
    m_server.Total(T_DATAGRAMS_SENT);
    m_server.Total(T_BYTES_SENT, static_cast<uint64_t>(rec.len));
    if (s != nullptr) {
        s->shared->counters[CStatCounters::kDatagramsSent].fetch_add(1, std::memory_order_relaxed);
        s->shared->counters[CStatCounters::kBytesSent].fetch_add(static_cast<uint64_t>(rec.len), std::memory_order_relaxed);
    }
}

void CServerLoop::Flush() {
    if (m_out->count == 0) return;
    const unsigned refused = m_socket.Send(*m_out);
    if (refused != 0) m_server.Total(T_SENDS_REFUSED, refused);
}

void CServerLoop::Deliver(CLoopSession& s, const char* data, int32_t len) {
    CRudpServer::_stData rec;
    rec.sessionId = s.id;
    rec.data = const_cast<char*>(data);
    rec.len = len;
    m_server.Fire(CRudpServer::EVENT_DATA, &rec, sizeof(rec));
}

void CServerLoop::TakeIn(char* buf, long got, const CEndpoint& from, uint32_t now) {
    m_server.Total(T_DATAGRAMS_RECEIVED);
    m_server.Total(T_BYTES_RECEIVED, static_cast<uint64_t>(got < 0 ? 0 : got));
    if (got <= 0) {
        m_server.Total(T_DROPPED_MALFORMED);
        return;
    }
    const bool oversized = got > CListenBatch::kBufferSize;
    char* data = buf;
    int len = static_cast<int>(got > 0x7FFFFFFF ? 0x7FFFFFFF : got);
    if (m_server.HasProc(CRudpServer::EVENT_RECVFILTER)) {
        CEndpoint sender = from;
        CRudpSession::_stRecvFilter rec;
        rec.buf = buf;
        rec.bufSize = CListenBatch::kBufferSize;
        rec.from = &sender.sa;
        rec.fromLen = static_cast<int>(sender.Len());
        rec.len = len;
        rec.data = buf;
        rec.drop = false;
        const int verdict = m_server.Fire(CRudpServer::EVENT_RECVFILTER, &rec, sizeof(rec));
        if (oversized) {
            // Seen, not taken: only bufSize bytes of it are there.
            m_server.Total(T_DROPPED_OVERSIZED);
            return;
        }
        if (verdict != 0 || rec.drop) {
            m_server.Total(T_DROPPED_FILTERED);
            return;
        }
        // The packet handed on must lie inside the bytes received.
        if (rec.len <= 0 || !SpanInside(buf, static_cast<size_t>(got), rec.data, rec.len)) {
            m_server.Total(T_DROPPED_FILTERED);
            return;
        }
        data = rec.data;
        len = rec.len;
    }
    if (oversized || len > kRecvBufferSize) {
        m_server.Total(T_DROPPED_OVERSIZED);
        return;
    }
    const CPackReader pack(data, len);
    if (!pack.IsWellFormed()) {
        m_server.Total(T_DROPPED_MALFORMED);
        return;
    }
    const CAddressKey key = AddressKey(from);
    if (pack.PackType() == PACK_CONNECT) {
        Connect(pack, from, key, static_cast<int>(got), now);
        return;
    }
    auto it = m_byAddr.find(key);
    if (it == m_byAddr.end()) {
        if (!OpenAnswered(pack, from, key, got, now)) m_server.Total(T_DROPPED_UNKNOWN);
        return;
    }
    CLoopSession& s = *it->second;
    if (!s.validated) s.bytesFrom += DatagramOverhead(from) + static_cast<uint64_t>(got);
    if (pack.SessionId() != s.id) {
        m_server.Total(T_DROPPED_OTHER_SESSION);
        s.shared->counters[CStatCounters::kDroppedOtherSession].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    s.shared->counters[CStatCounters::kDatagramsReceived].fetch_add(1, std::memory_order_relaxed);
    s.shared->counters[CStatCounters::kBytesReceived].fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    s.heardAt = now;
    if (!s.validated) Validate(s, now);
    Dispatch(s, pack, now);
}

void CServerLoop::Validate(CLoopSession& s, uint32_t now) {
    // The identifier came only in the accept: whoever sends it from this address got it,
    // so the session is no longer half-open either.
    s.validated = true;
    Answered(s);
    if (s.phase != CLoopSession::LIVE || s.current.task == nullptr) return;
    s.currentSince = now;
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
    if (it != m_byAddr.end()) {
        CLoopSession& old = *it->second;
        // A session opened by its client's first datagram knows no token: a request that
        // its cookie still answers is taken as a repeat, and its token kept from then on.
        const bool repeat = old.token == token || (old.token == -1 && m_cookies.Valid(from, old.id, now));
        if (old.phase != CLoopSession::LINGER && repeat) {
            // The accept was lost: the same session again.
            old.token = token;
            if (!old.validated) old.bytesFrom += DatagramOverhead(from) + static_cast<uint64_t>(wireLen);
            EmitAccept(old, wireLen);
            return;
        }
        // The client started over: the old session goes.
        if (old.phase == CLoopSession::LINGER) {
            Forget(old);
        } else {
            End(old, CRudpServer::END_REPLACED, false, now);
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
            b.sessionId = -1;
            return b.BuildReset(kRefusalResetCode);
        });
        return;
    }
    // A session held from the request needs room and the first half of the connect
    // budget: the other half is kept for clients that answer a stateless accept, so that
    // forged requests cannot use it up.
    const double keep = static_cast<double>(m_server.run.connectRate / 2);
    if (!full && TakeConnectToken(now, keep) && Open(from, key, token, -1, wireLen, true, now) != nullptr) return;
    EmitStatelessAccept(from, token, wireLen, now);
}

CLoopSession* CServerLoop::Open(const CEndpoint& from, const CAddressKey& key, int32_t token, int32_t id, int wireLen,
                                bool accept, uint32_t now) {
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
    s.token = token;
    s.nextSerial = 1 + RandomWord() % 0x40000000u;
    s.bytesFrom = DatagramOverhead(from) + static_cast<uint64_t>(wireLen);
    s.heardAt = now;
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
    cs.resendBackoff = true;
    cs.lossDetection = st.lossDetection;
    s.core.Establish(now);
    m_byAddr[key] = &s;
    m_byId[id] = std::move(fresh);
    m_server.m_held.fetch_add(1);
    m_server.m_live.fetch_add(1);
    m_server.Total(T_SESSIONS_OPENED);
    if (accept) {
        s.halfOpen = true;
        s.halfOpenAt = m_halfOpen.insert(m_halfOpen.end(), &s);
        EmitAccept(s, wireLen);
    }
    CRudpServer::_stSession rec;
    rec.sessionId = id;
    from.ToRecord(&rec.addr, &rec.address);
    rec.token = token;
    m_server.Fire(CRudpServer::EVENT_SESSION, &rec, sizeof(rec));
    Reschedule(s, now);
    return &s;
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
    if (full) End(*m_halfOpen.front(), CRudpServer::END_SILENT, false, now);
    CLoopSession* s = Open(from, key, -1, pack.SessionId(), 0, false, now);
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
    const int32_t sid = s.id;
    const int32_t token = s.token;
    const uint32_t serial = s.nextSerial++;
    EmitAcceptTo(&s, s.addr, sid, token, serial, wireLen);
}

void CServerLoop::EmitAcceptTo(CLoopSession* s, const CEndpoint& to, int32_t sid, int32_t token, uint32_t serial,
                               int wireLen) {
    Emit(s, to, wireLen, [&](char* p) {
        CRudpPackBuilder b(p, kHeaderLen + 4);
        b.serial = serial;
        return b.BuildAccept(sid, token);
    });
}

void CServerLoop::Dispatch(CLoopSession& s, const CPackReader& pack, uint32_t now) {
    const uint32_t kind = pack.PackType();
    switch (s.phase) {
    case CLoopSession::LINGER:
        // Only a lost answer is repaired; every answer starts the linger time again.
        if (kind == PACK_CLOSE) {
            s.SendControl(PACK_CLOSEACK, 0);
            s.lingerSince = now;
        } else if (kind == PACK_CLOSEACK) {
            s.SendControl(PACK_RESET, 1);
            s.lingerSince = now;
        }
        return;
    case CLoopSession::CLOSING: {
        const CoreEvent ev = s.core.OnPacket(pack, now, m_nowUs);
        if (ev == CORE_CONFIRMED) {
            m_server.Total(T_CLOSES_CONFIRMED);
            End(s, CRudpServer::END_CLOSED, true, now);
        }
        return;
    }
    case CLoopSession::LIVE:
        break;
    }
    const CoreEvent ev = s.core.OnPacket(pack, now, m_nowUs);
    if (ev == CORE_SEND_COMPLETE) {
        Completed(s, now);
    } else if (ev == CORE_PEER_CLOSED) {
        m_server.Total(T_CLOSES_ANSWERED);
        End(s, CRudpServer::END_PEER_CLOSED, true, now);
        return;
    } else if (ev == CORE_RESET) {
        End(s, CRudpServer::END_RESET, true, now);
        return;
    } else if (kind == PACK_ACK && s.core.Task() != nullptr) {
        // An acknowledgement may have opened the window.
        SendPass(s, now);
    }
    Reschedule(s, now);
}

void CServerLoop::SendPass(CLoopSession& s, uint32_t now) {
    if (s.validated) {
        s.core.SendDue(now, m_nowUs);
        return;
    }
    SendBudget budget;
    const uint64_t allowed = kUnvalidatedFactor * s.bytesFrom;
    budget.bytes = allowed > s.bytesTo ? allowed - s.bytesTo : 0;
    budget.perPack = static_cast<uint32_t>(DatagramOverhead(s.addr) + FramingBytes());
    s.core.SendDue(now, m_nowUs, &budget);
}

uint32_t CServerLoop::FramingBytes() const {
    return m_server.HasProc(CRudpServer::EVENT_SENDFILTER) ? m_server.run.headroom : 0;
}

uint32_t CServerLoop::SendTimeoutDueMs(const CLoopSession& s, uint32_t now) const {
    // Held back by the byte bound, a message has not had its chance yet; the liveness
    // limit bounds that wait.
    if (!s.validated || s.current.task == nullptr) return kNoResendDue;
    return UntilPassed(now, s.currentSince, m_server.run.sendTimeoutS * 1000u);
}

void CServerLoop::AdoptNext(CLoopSession& s, uint32_t now) {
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
        s.currentSince = now;
        if (next.task->m_count == 0) {
            Settled(s);
            continue;
        }
        next.task->SetSerials(s.nextSerial);
        s.nextSerial += next.task->m_count;
        s.core.AdoptTask(next.task);
        SendPass(s, now);
    }
}

void CServerLoop::Finish(CLoopSession& s, COutgoing& o, _enErrorCode result) {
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
    for (COutgoing& o : dropped) Finish(s, o, CRudpSession::ESTATE);
    DropCurrent(s, CRudpSession::ESTATE);
}

void CServerLoop::Settled(CLoopSession& s) {
    s.Count(CStatCounters::kMessagesSent, 1);
    m_server.Total(T_MESSAGES_SENT);
    DropCurrent(s, CRudpSession::ESUCCESS);
}

void CServerLoop::Completed(CLoopSession& s, uint32_t now) {
    Settled(s);
    AdoptNext(s, now);
}

void CServerLoop::BeginClose(CLoopSession& s, uint32_t now) {
    if (s.phase != CLoopSession::LIVE) return;
    DropQueued(s, false);
    s.phase = CLoopSession::CLOSING;
    s.core.StartClose(now);
    s.core.BeginCloseWait(now);
    Reschedule(s, now);
}

void CServerLoop::End(CLoopSession& s, int reason, bool linger, uint32_t now) {
    Answered(s);
    DropQueued(s, true);
    s.core.End();
    m_server.m_live.fetch_sub(1);
    m_server.Total(T_SESSIONS_ENDED);
    CRudpServer::_stClosed rec;
    rec.sessionId = s.id;
    s.addr.ToRecord(&rec.addr, &rec.address);
    rec.reason = reason;
    m_server.Fire(CRudpServer::EVENT_CLOSED, &rec, sizeof(rec));
    if (linger && m_server.run.lingerMs > 0) {
        s.phase = CLoopSession::LINGER;
        s.lingerSince = now;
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
    m_server.m_held.fetch_sub(1);
    m_byId.erase(id);  // s is gone from here on
}

void CServerLoop::Reschedule(CLoopSession& s, uint32_t now) {
    uint32_t due = 0;
    if (s.phase == CLoopSession::LINGER) {
        due = s.lingerSince + m_server.run.lingerMs + 1;
    } else {
        uint32_t in = s.core.NextDueMs(now);
        if (s.phase == CLoopSession::CLOSING) in = std::min(in, UntilPassed(now, s.heardAt, SilentAfterMs(m_server.run.livenessMs)));
        in = std::min(in, SendTimeoutDueMs(s, now));
        if (in > 86400000u) in = 86400000u;
        due = now + in;
    }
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
    switch (s.phase) {
    case CLoopSession::LINGER:
        if (TickPassed(now, s.lingerSince, m_server.run.lingerMs)) {
            Forget(s);
            return;
        }
        break;
    case CLoopSession::LIVE:
        if (s.core.OnTick(now) == CORE_SILENT) {
            End(s, CRudpServer::END_SILENT, false, now);
            return;
        }
        if (SendTimeoutDueMs(s, now) == 0) {
            // As the client does with a posted message: the session cannot deliver, and
            // the client is told so.
            s.SendControl(PACK_RESET, 1);
            DropCurrent(s, CRudpSession::ETIMEOUT);
            End(s, CRudpServer::END_UNDELIVERED, false, now);
            return;
        }
        if (s.core.Task() != nullptr) SendPass(s, now);
        break;
    case CLoopSession::CLOSING:
        // A client silent for the liveness limit will not confirm either.
        if (TickPassed(now, s.heardAt, SilentAfterMs(m_server.run.livenessMs))) {
            End(s, CRudpServer::END_UNCONFIRMED, false, now);
            return;
        }
        if (s.core.OnTick(now) == CORE_CLOSE_WAIT_OVER) {
            if (s.core.CloseLimitPassed(now)) {
                End(s, CRudpServer::END_UNCONFIRMED, false, now);
                return;
            }
            s.core.StartClose(now);
            s.core.BeginCloseWait(now);
        }
        break;
    }
    Reschedule(s, now);
}

void CServerLoop::TakeInbox(uint32_t now) {
    {
        CLockGuard guard(m_inboxLock);
        m_work.swap(m_dirty);
        for (auto& sh : m_work) sh->dirty = false;
    }
    if (m_closeAll.load() && !m_closingAll) {
        m_closingAll = true;
        std::vector<CLoopSession*> live;
        for (auto& entry : m_byId) {
            if (entry.second->phase == CLoopSession::LIVE) live.push_back(entry.second.get());
        }
        for (CLoopSession* s : live) BeginClose(*s, now);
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
    std::vector<CLoopSession*> all;
    for (auto& entry : m_byId) all.push_back(entry.second.get());
    for (CLoopSession* s : all) {
        if (s->phase == CLoopSession::LINGER) {
            Forget(*s);
        } else {
            End(*s, CRudpServer::END_UNCONFIRMED, false, now);
        }
    }
    Flush();
}

void CServerLoop::Run() {
    uint32_t now = TickCount();
    m_nowUs = MicroCount();
    while (!m_stop.load()) {
        // What the datagrams and the other threads handed over, the timers due, and
        // everything built meanwhile to the socket; then sleep until the next of them.
        TakeInbox(now);
        RunTimers(now);
        Flush();
        const int ready = m_socket.Wait(m_wakeup.Fd(), UntilNextTimer(TickCount()));
        now = TickCount();
        m_nowUs = MicroCount();
        if (ready < 0) {
            // A hard error of the socket: nothing can be received; wait for Stop.
            SleepMs(10);
            continue;
        }
        if (ready == 2) m_wakeup.Drain();
        if (ready != 1) continue;
        for (int r = 0; r < kReceivesPerWake; ++r) {
            const unsigned n = m_socket.Receive(*m_in);
            if (n == 0) break;
            for (unsigned i = 0; i < n; ++i) {
                mmsghdr& m = m_in->msgs[i];
                CEndpoint from;
                if (!CListenSocket::Sender(*m_in, i, &from)) {
                    m_server.Total(T_DATAGRAMS_RECEIVED);
                    m_server.Total(T_DROPPED_MALFORMED);
                    continue;
                }
                // A datagram shorter than a word reads as zeros past its end.
                if (m.msg_len < 4) memset(m_in->buffers[i] + m.msg_len, 0, 4 - m.msg_len);
                TakeIn(m_in->buffers[i], static_cast<long>(m.msg_len), from, now);
            }
            if (n < CListenBatch::kSize) break;
            now = TickCount();
            m_nowUs = MicroCount();
        }
    }
    EndAll(TickCount());
}
