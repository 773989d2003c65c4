// The server's receive path: datagrams from four clients, two IPv4 and two IPv6 (connect requests, data,
// acknowledgements of its echoes, the close kinds, raw bytes) and the passing of time,
// on one loop of a CServer with no socket, in virtual time. The loop's procedures echo
// every message (PostData) or discard it, close a session after its Nth message, and
// optionally frame every datagram with an 8-byte prefix through the filters.
//
// Script: options (u8), start time (u32), then operations until the input ends:
//   0 packet from client c: c (u8), kind (u8), then the fields of that kind
//   1 raw datagram from client c: c (u8), bytes (u16 length, at most 2100)
//   2 time passes: ms (u16), then the timers and the handed-over work run
//   3 the server closes every session
//
// Oracles, after every step: the live and held counts are those of the sessions,
// within the bound; identifiers are unique, never -1, and registered; a lingering
// session holds nothing; every held session has a timer; held fragment bytes and queued
// bytes stay within their bounds and add up; the message in flight counts no more
// acknowledged or in-flight fragments than it has, within the window cap; no answer is
// larger than what caused it, and an address not yet shown to be the client's is sent
// at most three times what came from it; every datagram sent carries the session's
// identifier.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "server/server.h"
#include "core/reassembly.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::ScriptWriter;

namespace {

constexpr int kClients = 4;
constexpr size_t kMaxOps = 256;

// Two IPv4 clients and two IPv6 ones on the same two ports: ::1, and ::127.0.0.2, whose
// last bytes are those of the IPv4 clients' 127.0.0.2. Each must be a session of its own.
CEndpoint Client(int c) {
    CEndpoint a;
    const uint16_t port = static_cast<uint16_t>(40001 + c % 2);
    (void)a.ParseLiteral(c < 2 ? "127.0.0.2" : c == 2 ? "::1" : "::127.0.0.2", port);
    return a;
}

constexpr uint32_t kPrefixMagic = 0x4A4B4C4Du;

struct Harness {
    CServer server;
    std::unique_ptr<CServerLoop> loop;
    bool echo = true;
    bool prefix = false;
    uint32_t closeAfter = 0;
    std::unordered_map<int, uint32_t> delivered;
    // The identifier of the last accept to each client (by port), held or not.
    std::unordered_map<CEndpoint::Key, int32_t, CEndpoint::KeyHash> accepted;  // by the client's endpoint
    // The datagram being taken in: its length on the wire.
    size_t inLen = 0;
    bool connectIn = false;
};

int OnEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
    Harness& h = *static_cast<Harness*>(user);
    switch (kind) {
    case CRudpServer::EVENT_DATA: {
        auto* d = static_cast<CRudpServer::_stData*>(data);
        if (h.echo) (void)h.server.PostData(d->sessionId, d->data, static_cast<uint32_t>(d->len));
        if (h.closeAfter != 0 && ++h.delivered[d->sessionId] == h.closeAfter) (void)h.server.CloseSession(d->sessionId);
        return 0;
    }
    case CRudpServer::EVENT_RECVFILTER: {
        auto* f = static_cast<CRudpSession::_stRecvFilter*>(data);
        if (!h.prefix) return 0;
        if (f->len < 8 || GetU32(f->data) != kPrefixMagic || GetU32(f->data + 4) != static_cast<uint32_t>(f->len - 8)) {
            f->drop = true;
            return 0;
        }
        f->data += 8;
        f->len -= 8;
        return 0;
    }
    case CRudpServer::EVENT_SENDFILTER: {
        auto* f = static_cast<CRudpSession::_stSendFilter*>(data);
        const CPackReader p(f->pack, f->len);
        Check(p.HasHeader(), "every datagram sent is a packet");
        const uint32_t kind2 = p.PackType();
        if (kind2 == PACK_ACCEPT || (kind2 == PACK_RESET && p.SessionId() == -1)) {
            Check(h.connectIn, "connect answers answer a connect request");
            if (kind2 == PACK_ACCEPT) {
                CEndpoint to;
                if (to.Assign(reinterpret_cast<const sockaddr*>(&f->address), sizeof(f->address)))
                    h.accepted[to.MakeKey()] = p.SessionId();
            }
        } else {
            bool known = false;
            for (const auto& e : h.loop->Sessions()) known = known || e.first == p.SessionId();
            Check(known, "every datagram of a session carries its identifier");
        }
        if (h.prefix) {
            PutU32(f->base, kPrefixMagic);
            PutU32(f->base + 4, static_cast<uint32_t>(f->len));
            f->len += 8;
        }
        if (kind2 == PACK_ACCEPT || kind2 == PACK_RESET) {
            if (h.connectIn) Check(static_cast<size_t>(f->len) <= h.inLen, "a connect answer is no larger than the request");
        }
        return 0;
    }
    case CRudpServer::EVENT_CONNECT:
    case CRudpServer::EVENT_SESSION:
    case CRudpServer::EVENT_CLOSED:
    case CRudpServer::EVENT_SENT:
        return 0;
    }
    return 0;
}

const CLoopSession* SessionOf(const Harness& h, const CEndpoint& a) {
    for (const auto& e : h.loop->Sessions()) {
        const CLoopSession& s = *e.second;
        if (s.addr.SameAs(a)) return &s;
    }
    return nullptr;
}

std::vector<char> Packet(FuzzInput& in, const Harness& h, const CEndpoint& from, uint32_t* serial) {
    const uint8_t kind = in.U8();
    const uint8_t idSel = in.U8();
    const CLoopSession* s = SessionOf(h, from);
    // The client's own identifier (its session's, or that of its last accept, which may
    // have held nothing), another client's, or any.
    auto acc = h.accepted.find(from.MakeKey());
    int32_t id = s != nullptr ? s->id : acc != h.accepted.end() ? acc->second : 1;
    if (idSel % 8 == 1 && !h.loop->Sessions().empty()) id = h.loop->Sessions().begin()->first;
    if (idSel % 8 == 2) id = static_cast<int32_t>(in.U32());
    std::vector<char> p(kLargePackBuffer, 0);
    CRudpPackBuilder b(p.data(), kLargePackBuffer);
    b.serial = (idSel & 0x80) ? in.U32() : (*serial)++;
    b.sessionId = id;
    int len = 0;
    switch (kind % 8) {
    case 0:
        b.token = in.U8() % 4;
        len = b.BuildConnect();
        break;
    case 1: {
        // Fragments of a message of up to 8; its id one of four, or any.
        const uint8_t sel = in.U8();
        const uint32_t msgId = (sel & 0x80) ? in.U32() : sel % 4;
        const int32_t count = (sel & 0x40) ? static_cast<int32_t>(in.U32()) : in.U8() % 9;
        const int32_t index = (sel & 0x20) ? static_cast<int32_t>(in.U32()) : in.U8() % 8;
        std::vector<char> body = in.Bytes(kMaxSubPackLen);
        len = b.BuildData(msgId, index, count, static_cast<uint32_t>(body.size()), body.data());
        if (sel & 0x10) PutU32(p.data() + kOffSubLen, in.U32());  // a length field of its own
        break;
    }
    case 2: {
        // An acknowledgement of the echo in flight, or of another message.
        const uint8_t sel = in.U8();
        uint32_t msgId = in.U32();
        if ((sel & 1) == 0 && s != nullptr && s->current.task != nullptr) msgId = s->current.task->m_msgId;
        std::vector<uint32_t> entries(in.U8() % 64);
        for (uint32_t& e : entries) e = (sel & 2) ? in.U32() : in.U8() % 16;
        len = b.BuildAck(msgId, static_cast<uint32_t>(entries.size()), entries.data());
        break;
    }
    case 3: len = b.BuildReset(in.U8() % 3); break;
    case 4: len = b.BuildClose(); break;
    case 5: len = b.BuildCloseAck(); break;
    case 6: len = b.BuildKeepAlive(); break;
    case 7:  // PACK_ACCEPT, which no client sends
        b.BuildHeader(PACK_ACCEPT);
        PutI32(p.data() + kOffSessionId, id);
        len = kHeaderLen + 4;
        break;
    }
    p.resize(static_cast<size_t>(len));
    return p;
}

void CheckState(Harness& h) {
    CServer& server = h.server;
    size_t live = 0;
    std::set<int32_t> ids;
    std::vector<CEndpoint> addrs;
    for (const auto& e : h.loop->Sessions()) {
        const CLoopSession& s = *e.second;
        Check(s.id == e.first && s.id != -1 && ids.insert(s.id).second, "session identifiers are unique and never -1");
        for (const CEndpoint& a : addrs) Check(!a.SameAs(s.addr), "one session per client address and port, either family");
        addrs.push_back(s.addr);
        Check(s.hasTimer, "every held session has a timer");
        if (s.phase == CLoopSession::LINGER) {
            Check(s.core.Phase() == CORE_LINGER && s.current.task == nullptr, "a lingering session holds nothing");
            continue;
        }
        ++live;
        Check(s.shared != nullptr && s.shared->id == s.id, "a live session is registered under its identifier");
        Check(s.validated || s.bytesTo <= kUnvalidatedFactor * s.bytesFrom,
              "an address not yet shown to be the client's draws at most three times its bytes");
        const CReassembly* r = s.core.Reassembly();
        Check(r == nullptr || r->store == nullptr || r->store->HeldBytes() <= server.run.maxMessageBytes,
              "held fragment bytes stay within their bound");
        uint64_t queued = s.current.bytes;
        {
            CLockGuard guard(h.loop->m_inboxLock);
            for (const COutgoing& o : s.shared->queue) queued += o.bytes;
            Check(queued == s.shared->queuedBytes, "queued bytes add up");
        }
        Check(queued <= server.run.maxQueuedBytes, "queued bytes stay within their bound");
        if (s.current.task != nullptr) {
            const CSendTask& t = *s.current.task;
            Check(t.m_ackedCount <= t.m_count && t.m_inFlight <= t.m_count,
                  "the message in flight counts no more acknowledged or in-flight fragments than it has");
            Check(t.m_windowCap == 0 || t.m_inFlight <= t.m_windowCap, "the window cap holds");
            Check(s.core.Task() == s.current.task, "the core sends the message in flight");
        }
    }
    Check(live == server.m_live.load(), "the live count is the number of sessions not lingering");
    Check(h.loop->Sessions().size() == server.m_held.load(), "the held count is the number of sessions");
    Check(server.m_held.load() <= server.run.maxSessions, "the sessions stay within their bound");
    CRudpServer::_stServerStats t;
    server.GetServerStats(&t, sizeof(t));
    Check(t.droppedAmplifying == 0, "no answer had to be dropped as amplifying");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Harness h;
    const uint8_t opt = in.U8();
    h.echo = (opt & 1) == 0;
    h.prefix = (opt & 2) != 0;
    h.closeAfter = (opt >> 4) % 3;
    ServerSettings& st = h.server.run;
    st.sendWindow = (opt >> 2) % 4;
    // Bounds small enough for a script to reach.
    st.maxSessions = 3;
    st.maxMessageBytes = 8 * 1024;
    st.maxQueuedBytes = 16 * 1024;
    st.subPackTimeoutMs = 100;
    st.subPackSendTimeoutMs = 100;
    st.keepAliveMs = 1000;
    st.livenessMs = 3000;
    st.closeWaitMs = 300;
    st.sessionTimeoutS = 3;
    st.lingerMs = 1000;
    st.connectRate = (opt & 0x40) ? 2 : 0;
    st.headroom = h.prefix ? 8 : 0;
    // No socket: the loop's sends are refused at once; what it takes in matters here.
    h.loop.reset(new CServerLoop(h.server, 0));
    const CRudpServer::_enEventType kinds[] = {CRudpServer::EVENT_DATA, CRudpServer::EVENT_RECVFILTER,
                                               CRudpServer::EVENT_SENDFILTER};
    for (CRudpServer::_enEventType k : kinds) h.server.SetEventProc(k, &OnEvent, &h);
    uint32_t now = in.U32();
    uint32_t serial = 1;

    for (size_t op = 0; op < kMaxOps && !in.Empty(); ++op) {
        const uint8_t code = in.U8() % 4;
        h.loop->m_nowUs = static_cast<uint64_t>(now) * 1000u;
        switch (code) {
        case 0:
        case 1: {
            const bool raw = code == 1;
            const CEndpoint from = Client(in.U8() % kClients);
            std::vector<char> p = raw ? in.Bytes(2100) : Packet(in, h, from, &serial);
            h.connectIn = p.size() >= kHeaderLen && GetU32(p.data() + kOffPackType) == PACK_CONNECT;
            if (h.prefix) {
                std::vector<char> framed(8, 0);
                PutU32(framed.data(), kPrefixMagic);
                PutU32(framed.data() + 4, static_cast<uint32_t>(p.size()));
                framed.insert(framed.end(), p.begin(), p.end());
                p.swap(framed);
            }
            h.inLen = p.size();
            // As the kernel hands it over: at most a receive buffer, the real length told.
            const size_t kept = std::min(p.size(), static_cast<size_t>(CListenBatch::kBufferSize));
            // An exact copy, so a read past the datagram's end is caught.
            char* exact = static_cast<char*>(malloc(kept == 0 ? 1 : kept));
            Check(exact != nullptr, "memory for a datagram");
            if (kept != 0) memcpy(exact, p.data(), kept);
            h.loop->TakeIn(exact, static_cast<long>(p.size()), from, now);
            free(exact);
            h.connectIn = false;
            break;
        }
        case 2:
            now += in.U16();
            h.loop->m_nowUs = static_cast<uint64_t>(now) * 1000u;
            h.loop->TakeInbox(now);
            h.loop->RunTimers(now);
            break;
        case 3:
            h.loop->m_closeAll = true;
            h.loop->TakeInbox(now);
            break;
        }
        CheckState(h);
    }
    h.loop->EndAll(now);
    CheckState(h);
    Check(h.server.m_live.load() == 0 && h.loop->Sessions().empty(), "ending all leaves nothing");
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    {  // connect, a two-fragment message, acknowledge its echo, close
        ScriptWriter w;
        w.U8(0).U32(1000);
        w.U8(0).U8(0).U8(0).U8(0).U8(1);                                   // connect, token 1
        w.U8(0).U8(0).U8(1).U8(0).U8(0).U8(2).U8(0).Bytes(std::vector<char>(10, 'a'));
        w.U8(0).U8(0).U8(1).U8(0).U8(0).U8(2).U8(1).Bytes(std::vector<char>(5, 'b'));
        w.U8(2).U16(50);
        w.U8(0).U8(0).U8(2).U8(0).U8(0).U32(0).U8(1).U8(0);                // ack echo fragment 0
        w.U8(0).U8(0).U8(4).U8(0);                                         // close
        w.U8(2).U16(2000);
        seeds.push_back(w.Out());
    }
    {  // two clients, a reset, a repeated close, the server closing the other
        ScriptWriter w;
        w.U8(0).U32(0xFFFFFF00u);
        w.U8(0).U8(0).U8(0).U8(0).U8(2);
        w.U8(0).U8(1).U8(0).U8(0).U8(3);
        w.U8(0).U8(0).U8(3).U8(0).U8(1);                                   // reset code 1
        w.U8(0).U8(0).U8(4).U8(0);                                         // close after it
        w.U8(3);
        w.U8(0).U8(1).U8(5).U8(0);                                         // close ack
        w.U8(2).U16(4000);
        seeds.push_back(w.Out());
    }
    {  // a full table of clients that never answered; the fourth is accepted without a
       // session held and its first datagram takes the place of the first
        ScriptWriter w;
        w.U8(0).U32(5000);
        for (uint8_t c = 0; c < 4; ++c) w.U8(0).U8(c).U8(0).U8(0).U8(c);  // connect, token c
        w.U8(2).U16(100);
        w.U8(0).U8(3).U8(6).U8(0);                                         // keep-alive
        w.U8(0).U8(3).U8(1).U8(0).U8(0).U8(1).U8(0).Bytes(std::vector<char>(4, 'c'));
        w.U8(0).U8(1).U8(6).U8(0);
        w.U8(2).U16(4000);
        seeds.push_back(w.Out());
    }
    return seeds;
}
