// The closing states: the closing side's wait for confirmation (RunCloseWait) and the
// answering side (RunPeerClose) against a script of datagrams queued on the session's
// socket, with or without a receive filter that moves, cuts, stretches or drops each.
//
// Script: flags (u8: bit 0 a receive filter, bit 1 the answering side), then up to 64
// datagrams as ReadDatagram reads them. The end of every script is what ends the state:
// PACK_CLOSEACK for the closing side, PACK_RESET code 1 for the answering side.
//
// Oracles: the state ends with ESUCCESS at the first packet of the session that ends
// it (the closing side: PACK_CLOSEACK or PACK_RESET code 1; the answering side: PACK_RESET
// code 1), and at none before; every other packet of the session is answered with one
// PACK_RESET code 1, except PACK_CLOSE on the answering side, which is answered with
// PACK_CLOSEACK (one more goes out as the state begins, and again each 500 ms); the
// closing side's own PACK_CLOSE goes out as it begins (and again after each close wait);
// packets of other sessions, cut ones, noise and a stranger's are not answered; all
// that goes out is well formed and of the session.
#include <vector>

#include "fuzz_exchange.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::Scripted;
using rudp_fuzz::ScriptWriter;

namespace {

constexpr size_t kMaxDatagrams = 64;
constexpr int32_t kSid = transfer_test::kSessionId;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.U8();
    const bool answering = (flags & 2) != 0;
    rudp_fuzz::ExchangeBench bench((flags & 1) != 0);
    CSession& s = *bench.ls.s;

    std::vector<Scripted> all;
    while (!in.Empty() && all.size() < kMaxDatagrams) all.push_back(rudp_fuzz::ReadDatagram(in, kSid, 1));
    Scripted end;
    end.bytes = answering ? rudp_fuzz::Packet(PACK_RESET, kSid, 0xE0D, 1, 0, 0)
                          : rudp_fuzz::Packet(PACK_CLOSEACK, kSid, 0xE0D, 0, 0, 0);
    all.push_back(end);

    size_t wantResets = 0;
    size_t wantCloseAcks = answering ? 1 : 0;
    for (const Scripted& d : all) {
        std::vector<char> p;
        if (!bench.Seen(d, &p)) continue;
        CPackReader r(p.data(), static_cast<int>(p.size()));
        if (!r.IsWellFormed() || r.SessionId() != kSid) continue;
        const uint32_t kind = r.PackType();
        const bool resetOne = kind == PACK_RESET && r.ResetCode() == 1;
        if (resetOne || (!answering && kind == PACK_CLOSEACK)) break;
        if (answering && kind == PACK_CLOSE) {
            ++wantCloseAcks;
        } else {
            ++wantResets;
        }
    }

    bench.SendAll(all);
    const _enErrorCode got = answering ? CSessionTestProbe::RunPeerClose(s) : CSessionTestProbe::RunCloseWait(s);
    Check(got == CRudpSession::ESUCCESS, "the state ends at its ending packet");
    size_t resets = 0;
    size_t closeAcks = 0;
    size_t closes = 0;
    for (const transfer_test::Datagram& d : bench.ls.Drain()) {
        CPackReader r(d.bytes.data(), static_cast<int>(d.bytes.size()));
        Check(r.IsWellFormed() && r.SessionId() == kSid, "what goes out is well formed and of the session");
        if (r.PackType() == PACK_RESET) {
            Check(r.ResetCode() == 1, "the answer to a stray packet is a reset of code 1");
            ++resets;
        } else if (!answering && r.PackType() == PACK_CLOSE) {
            ++closes;
        } else {
            Check(r.PackType() == PACK_CLOSEACK, "nothing but resets and close confirmations goes out");
            ++closeAcks;
        }
    }
    Check(resets == wantResets, "one reset for every other packet of the session");
    // The answering side repeats its confirmation each 500 ms: a slow run may add some.
    Check(answering ? closeAcks >= wantCloseAcks : closeAcks == 0, "close confirmations");
    // The close wait is 3 s: a slow run may repeat the request.
    Check(answering ? closes == 0 : closes >= 1, "the closing side's request");
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    for (uint8_t flags = 0; flags < 4; ++flags) {
        // Data of the session, a close, a reset of code 2, another session's reset of
        // code 1, a stranger's confirmation, noise.
        ScriptWriter w;
        w.U8(flags);
        w.U8(0).U32(1).U8(3).U8(1).U32(9).U32(0).U8(0).U8(0).U8(0);
        w.U8(0).U32(2).U8(6).U8(1).U32(0).U32(0).U8(0).U8((flags & 1) != 0 ? 1 : 0).U8(0);
        w.U8(0).U32(3).U8(5).U8(5).U32(0).U8(0).U8(0).U8(0);
        w.U8(0).U32(4).U8(5).U8(4).U32(0x1234).U32(0).U8(0).U8(0);
        w.U8(2).U32(5).U8(7).U8(0).U8(0);
        w.U8(1).U32(6).Bytes(std::vector<char>(33, 'x')).U8((flags & 1) != 0 ? 2 : 0).U8(3);
        seeds.push_back(w.Out());
    }
    return seeds;
}
