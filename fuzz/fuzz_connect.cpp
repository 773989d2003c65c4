// The accept window of the connect exchange: WaitAccept against a script of datagrams
// queued on the session's socket (accepts with the right or another token, resets of
// any code, other kinds, cut packets, noise, empty datagrams, a stranger's packets), with
// or without a receive filter that moves, cuts, stretches or drops each one.
//
// With flag bit 1 the request goes out first (SendConnect) and the datagrams come while
// the EVENT_CONNECT procedure runs: the drain thread passes each through the filter and
// drops it; the procedure refuses the request when flag bit 2 is set.
//
// With flag bit 3 the request offers every extension: it carries the offer, and an
// accept with the token is taken only when its answer (if it carries one) takes up no
// more than was offered (else EINVALIDPARAM, the faulty peer's); what is agreed is
// within the offer, and nothing without one.
//
// Script: flags (u8: bit 0 a receive filter, bit 1 the request first, bit 2 refused,
// bit 3 the offer),
// token (u32, taken as 0..32767), then up to 64 datagrams as ReadDatagram reads them. A
// PACK_RESET from the peer ends the script.
//
// Oracles of the request: one PACK_CONNECT of 36 bytes with the token and no session
// identifier goes out, or none and ECONNECTREFUSED when refused; whatever came meanwhile
// changes nothing. Oracles of the window: it ends with the first datagram that the channel hands on whole
// enough for its kind: EREJECTED for PACK_RESET whatever its code and identifier,
// EINVALIDPARAM for PACK_ACCEPT with another token, ESUCCESS for the right one, which
// sets the session identifier from its header; nothing else ends it, and a stranger's
// packet counts only when a filter took it; nothing is sent during the window.
#include <unistd.h>

#include <vector>

#include "fuzz_exchange.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::Scripted;
using rudp_fuzz::ScriptWriter;

namespace {

constexpr size_t kMaxDatagrams = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.U8();
    const uint32_t token = in.U32() & 0x7FFFu;
    rudp_fuzz::ExchangeBench bench((flags & 1) != 0);
    CSession& s = *bench.ls.s;
    CSessionTestProbe::Token(s) = static_cast<int32_t>(token);
    CSessionTestProbe::SessionId(s) = -1;
    const bool offering = (flags & 8) != 0;
    CHandshake& hs = CSessionTestProbe::Handshake(s);
    hs.Offer(offering ? static_cast<uint32_t>(CRudpSession::EXT_ALL) : 0u, ClientExtLimits());

    std::vector<Scripted> all;
    while (!in.Empty() && all.size() < kMaxDatagrams) all.push_back(rudp_fuzz::ReadDatagram(in, -1, token));
    // The end of every script: a reset the filter passes as it is.
    Scripted end;
    end.bytes = rudp_fuzz::Packet(PACK_RESET, 0x7E57, 0xE0D, 2, 0, 0);

    if ((flags & 2) != 0) {
        struct During {
            rudp_fuzz::ExchangeBench* bench;
            const std::vector<Scripted>* all;
            bool refuse;
        } during{&bench, &all, (flags & 4) != 0};
        s.SetEventProc(
            CRudpSession::EVENT_CONNECT,
            [](CRudpSession::_enEventType, void*, int, void* user) {
                During* d = static_cast<During*>(user);
                CSession& session = *d->bench->ls.s;
                const uint64_t before = CSessionTestProbe::Stats(session).Get(CSessionStats::kDatagramsReceived);
                d->bench->SendAll(*d->all);
                // The drain thread takes them all in before the procedure returns (bounded).
                for (int i = 0; i < 2000; ++i) {
                    if (CSessionTestProbe::Stats(session).Get(CSessionStats::kDatagramsReceived) >= before + d->all->size()) break;
                    usleep(1000);
                }
                return d->refuse ? 1 : 0;
            },
            &during);
        CSessionTestProbe::StoreState(s, SESSION_CONNECT);
        const _enErrorCode sent = CSessionTestProbe::SendConnect(s);
        const std::vector<transfer_test::Datagram> out = bench.ls.Drain();
        if (during.refuse) {
            Check(sent == CRudpSession::ECONNECTREFUSED && out.empty(), "a refused request is not sent");
        } else {
            Check(sent == CRudpSession::ESUCCESS && out.size() == 1, "one request goes out");
            CPackReader r(out[0].bytes.data(), static_cast<int>(out[0].bytes.size()));
            Check(r.IsWellFormed() && r.Length() == 36 && r.PackType() == PACK_CONNECT &&
                      static_cast<uint32_t>(r.Token()) == token && r.SessionId() == -1,
                  "the request carries the token and no session identifier");
            ExtTerms offer;
            Check(ReadOffer(r, &offer) == offering, "the request carries the offer exactly when one is made");
        }
        Check(CSessionTestProbe::SessionId(s).load() == -1, "nothing during the procedure sets an identifier");
        s.SetEventProc(CRudpSession::EVENT_CONNECT, nullptr, nullptr);
        CSessionTestProbe::StoreState(s, SESSION_WAITACCEPT);
        // Only the end comes in the window.
        all.clear();
    }
    all.push_back(end);

    // What the window must end with.
    _enErrorCode want = CRudpSession::EREJECTED;
    int32_t wantId = -1;
    for (const Scripted& d : all) {
        std::vector<char> p;
        if (!bench.Seen(d, &p)) continue;
        CPackReader r(p.data(), static_cast<int>(p.size()));
        if (!r.IsWellFormed()) continue;
        if (r.PackType() == PACK_RESET) break;
        if (r.PackType() == PACK_ACCEPT) {
            want = static_cast<uint32_t>(r.Token()) == token ? CRudpSession::ESUCCESS : CRudpSession::EINVALIDPARAM;
            ExtTerms answer, agreed;
            if (want == CRudpSession::ESUCCESS && offering && ReadAnswer(r, &answer) &&
                TakeAnswer(hs.Offered(), &answer, &agreed) == EXT_OUTCOME_FAULTY) {
                want = CRudpSession::EINVALIDPARAM;
            }
            if (want == CRudpSession::ESUCCESS) wantId = r.SessionId();
            break;
        }
    }

    bench.SendAll(all);
    const _enErrorCode got = CSessionTestProbe::WaitAccept(s);
    Check(got == want, "the accept window ends with the first decisive packet's result");
    if (want == CRudpSession::ESUCCESS) Check(CSessionTestProbe::SessionId(s).load() == wantId, "the accepted identifier");
    if (want != CRudpSession::ESUCCESS) Check(CSessionTestProbe::SessionId(s).load() == -1, "no identifier without an accept");
    const uint32_t agreed = hs.Agreed().flags;
    Check((agreed & ~hs.Offered().flags) == 0 && (offering || agreed == 0), "nothing agreed beyond the offer");
    if (want != CRudpSession::ESUCCESS) Check(agreed == 0, "nothing agreed without an accept");
    Check(bench.ls.Drain().empty(), "nothing is sent during the accept window");
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    // The same datagrams during the connect procedure, sent or refused.
    for (uint8_t flags : {2, 3, 7}) {
        ScriptWriter w;
        w.U8(flags).U32(4321);
        w.U8(0).U32(3).U8(1).U8(3).U32(0).U8(0).U8(0).U8(0);
        w.U8(0).U32(4).U8(4).U8(1).U32(1).U32(0).U8(0).U8(flags & 1 ? 1 : 0).U8(4);
        w.U8(1).U32(5).Bytes(std::vector<char>(40, 'd')).U8(0).U8(0);
        seeds.push_back(w.Out());
    }
    for (uint8_t filter = 0; filter < 2; ++filter) {
        // Noise, a stranger's accept, an accept with another token, then the right one.
        ScriptWriter w;
        w.U8(filter).U32(1234);
        w.U8(1).U32(1).Bytes(std::vector<char>(40, 'n')).U8(0).U8(0);
        w.U8(2).U32(2).U8(1).U8(0).U8(0);
        w.U8(0).U32(3).U8(1).U8(1).U32(999).U32(0).U8(0).U8(filter != 0 ? 2 : 0).U8(8);
        w.U8(0).U32(4).U8(1).U8(2).U32(0).U8(0).U8(1).U8(0);
        seeds.push_back(w.Out());
        // A reset of code 2, cut short first, moved by the filter second.
        ScriptWriter r;
        r.U8(filter).U32(77);
        r.U8(0).U32(5).U8(5).U8(1).U32(2).U8(20).U8(0).U8(0);
        r.U8(0).U32(6).U8(5).U8(0).U32(0x7777).U32(2).U32(0).U8(0).U8(filter != 0 ? 1 : 0).U8(0);
        r.U8(3).U32(7).U8(0).U8(0);
        seeds.push_back(r.Out());
    }
    // With the offer: accepts with an answer within it, beyond it, and without one, each
    // after noise with the answer's magic.
    for (uint32_t flags : {0u, 1u, 5u, 7u, 0xFFu}) {
        ScriptWriter w;
        w.U8(static_cast<uint8_t>(8 | (flags == 5u ? 1 : 0))).U32(2468);
        std::vector<char> noise(36, 'z');
        PutU32(noise.data(), PACK_MAGIC);
        PutU32(noise.data() + kOffExtMagic, kExtAnswerMagic);
        w.U8(1).U32(2).Bytes(noise).U8(0).U8(0);
        std::vector<char> acc(kHeaderLen + 4, 0);
        CRudpPackBuilder b(acc.data(), static_cast<int>(acc.size()));
        b.serial = 3;
        ExtTerms t;
        t.version = kExtVersion;
        t.flags = flags & 7u;
        t.windowMessages = (flags & 1u) != 0 ? (flags == 0xFFu ? 1000u : 64u) : 0u;
        t.windowBytes = (flags & 1u) != 0 ? 65536u : 0u;
        CHandshake::BuildAnswer(b, 0x5151, 2468, t);
        w.U8(1).U32(4).Bytes(acc).U8(0).U8(0);
        seeds.push_back(w.Out());
    }
    return seeds;
}
