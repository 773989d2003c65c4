// The receive paths of the reference peer: datagrams from four clients (connect
// requests, data, acknowledgements of its echoes, the close kinds, raw bytes) and the
// passing of time, on the peer's own state with a clock of the script's making.
//
// Script: options (u8), start time (u32), then operations until the input ends:
//   0 packet from client c: c (u8), kind (u8), then the fields of that kind
//   1 raw datagram from client c: c (u8), bytes (u16 length, at most 2100)
//   2 time passes: ms (u16), then the timers run
//   3 the peer closes every session
//
// Oracles, after every step: the live count is the number of sessions not lingering,
// the session table stays within its bound, identifiers are unique and never -1,
// held fragment bytes and queued echo bytes stay within their bounds and add up, an
// echo never counts more acknowledged or outstanding fragments than it has.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "peer_internal.h"
#include "transfer/reassembly.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::ScriptWriter;

namespace {

constexpr int kClients = 4;
constexpr size_t kMaxOps = 256;

sockaddr_in Client(int c) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002u);  // 127.0.0.2
    a.sin_port = htons(static_cast<uint16_t>(40001 + c));
    return a;
}

PeerSession* SessionOf(CRudpPeer::State& st, const sockaddr_in& a) {
    for (auto& e : st.sessions) {
        if (e.second->addr.sin_port == a.sin_port && e.second->addr.sin_addr.s_addr == a.sin_addr.s_addr) {
            return e.second.get();
        }
    }
    return nullptr;
}

std::vector<char> Packet(FuzzInput& in, CRudpPeer::State& st, const sockaddr_in& from, uint32_t* serial) {
    const uint8_t kind = in.U8();
    const uint8_t idSel = in.U8();
    PeerSession* s = SessionOf(st, from);
    // The client's own identifier, another client's, or any.
    int32_t id = s != nullptr ? s->id : 1;
    if (idSel % 8 == 1 && !st.sessions.empty()) id = st.sessions.begin()->second->id;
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
        if ((sel & 1) == 0 && s != nullptr && s->current != nullptr) msgId = s->current->msgId;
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

void CheckState(const CRudpPeer::State& st) {
    size_t live = 0;
    std::set<int32_t> ids;
    for (const auto& e : st.sessions) {
        const PeerSession& s = *e.second;
        if (s.state != PEER_LINGER) ++live;
        Check(s.id != -1 && ids.insert(s.id).second, "session identifiers are unique and never -1");
        Check(s.in == nullptr || s.in->store == nullptr || s.in->store->HeldBytes() <= st.options.maxHeldBytes, "held fragment bytes stay within their bound");
        size_t queued = 0;
        for (const auto& m : s.queue) queued += m.bytes.size();
        Check(queued == s.queuedBytes && queued <= st.options.maxQueuedBytes, "queued echo bytes add up and stay within their bound");
        if (s.state == PEER_LINGER) Check(s.in == nullptr && s.current == nullptr && s.queue.empty(), "a lingering session holds nothing");
        if (s.current != nullptr) {
            Check(s.current->acked <= s.current->fragments.size() && s.current->outstanding <= s.current->fragments.size(),
                  "an echo counts no more acknowledged or outstanding fragments than it has");
            uint32_t acked = 0;
            for (const EchoFragment& f : s.current->fragments) acked += f.acked ? 1 : 0;
            Check(acked == s.current->acked, "an echo counts its acknowledged fragments right");
        }
    }
    Check(live == st.live, "the live count is the number of sessions not lingering");
    Check(st.sessions.size() <= st.options.maxSessions, "the session table stays within its bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    CRudpPeer::State st;
    // No socket: the peer's sends fail at once, which it takes as a loss; only what it
    // takes in matters here.
    st.sock = -1;
    const uint8_t opt = in.U8();
    st.options.echo = (opt & 1) == 0;
    st.options.prefix = (opt & 2) != 0;
    st.options.prefixMagic = 0x4A4B4C4Du;
    st.options.sendWindow = (opt >> 2) % 4;
    st.options.closeAfter = (opt >> 4) % 3;
    st.options.lossIn = (opt & 0x40) ? 0.25 : 0.0;
    st.options.lossOut = (opt & 0x80) ? 0.25 : 0.0;
    // Bounds small enough for a script to reach.
    st.options.maxSessions = 3;
    st.options.maxHeldBytes = 8 * 1024;
    st.options.maxQueuedBytes = 16 * 1024;
    st.options.ackPaceMs = 100;
    st.options.resendMs = 100;
    st.options.keepAliveMs = 1000;
    st.options.silenceMs = 3000;
    st.options.closeRepeatMs = 300;
    st.options.closeGiveUpMs = 3000;
    st.options.lingerMs = 1000;
    st.rng.seed(1);
    uint32_t now = in.U32();
    uint32_t serial = 1;

    for (size_t op = 0; op < kMaxOps && !in.Empty(); ++op) {
        const uint8_t code = in.U8() % 4;
        switch (code) {
        case 0:
        case 1: {
            const bool raw = code == 1;
            const sockaddr_in from = Client(in.U8() % kClients);
            std::vector<char> p = raw ? in.Bytes(2100) : Packet(in, st, from, &serial);
            if (st.options.prefix) {
                std::vector<char> framed(8, 0);
                PutU32(framed.data(), st.options.prefixMagic);
                PutU32(framed.data() + 4, static_cast<uint32_t>(p.size()));
                framed.insert(framed.end(), p.begin(), p.end());
                p.swap(framed);
            }
            // The peer's loop drops what is longer than a receive buffer before this step.
            if (p.size() > static_cast<size_t>(kRecvBufferSize + (st.options.prefix ? 8 : 0))) break;
            // An exact copy, so a read past the datagram's end is caught.
            char* exact = static_cast<char*>(malloc(p.empty() ? 1 : p.size()));
            Check(exact != nullptr, "memory for a datagram");
            if (!p.empty()) memcpy(exact, p.data(), p.size());
            TakeInDatagram(st, exact, static_cast<int>(p.size()), from, now);
            free(exact);
            break;
        }
        case 2:
            now += in.U16();
            ScanTimers(st, false, now);
            break;
        case 3: ScanTimers(st, true, now); break;
        }
        CheckState(st);
    }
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
    {  // two clients, a reset, a repeated close, the peer closing the other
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
    return seeds;
}
