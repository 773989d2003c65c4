// The marking of PACK_ACK against a live send task: any acknowledgement, well-formed
// or not, for the message being sent or another, as the established loop hands it on.
//
// Script: fragment count (u16, or u32 when the first byte is 0xFF), then datagrams:
//   0 structured: for this message or another (u8), entries (u8 count, u32 each)
//   1 raw: bytes (u16 length, at most 2100) behind the header of the session
//
// Oracles: an acknowledgement for another message changes nothing; a slot becomes
// acknowledged only when an entry of the packet names it; every entry before the first
// one outside the task is acknowledged afterwards; no slot is ever unmarked; and never
// a read or write outside the packet or the slots.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "client/session.h"
#include "core/send_task.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::ScriptWriter;

namespace {

constexpr int32_t kSessionId = 0x5E55;
constexpr uint32_t kMsgId = 0x4D00;
constexpr size_t kMaxDatagrams = 256;
// Enough fragments for several full acknowledgements; more only slows each run.
constexpr uint32_t kMaxCount = 2048;

CSession& Session() {
    static CSession* s = [] {
        CSession* fresh = new CSession;
        CSessionTestProbe::SessionId(*fresh) = kSessionId;
        return fresh;
    }();
    return *s;
}

std::vector<char> AckPacket(uint32_t msgId, const std::vector<uint32_t>& entries) {
    std::vector<char> p(kAckHeaderLen + 4 * entries.size(), 0);
    CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
    b.serial = 1;
    b.sessionId = kSessionId;
    b.BuildAck(msgId, static_cast<uint32_t>(entries.size()), entries.data());
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t wide = in.U8();
    const uint32_t count = (wide == 0xFF ? in.U32() : in.U16()) % (kMaxCount + 1);
    CSession& s = Session();
    CSendTask* task = new CSendTask(count, kMsgId);
    if (!task->IsValid()) {
        delete task;
        return 0;
    }
    {
        CLockGuard guard(CSessionTestProbe::SendLock(s));
        CSessionTestProbe::SendTask(s) = task;
    }
    std::vector<bool> acked(count, false);

    for (size_t d = 0; d < kMaxDatagrams && !in.Empty(); ++d) {
        std::vector<char> p;
        if (in.U8() % 2 == 0) {
            const uint8_t which = in.U8();
            const uint32_t msgId = which % 4 == 0 ? kMsgId + 1 + which : kMsgId;
            std::vector<uint32_t> entries(in.U8());
            for (uint32_t& e : entries) {
                const uint32_t v = in.U32();
                // Mostly near the task's slots, where marking happens.
                e = (v & 0x80000000u) ? v : (count == 0 ? v % 4 : v % (count + 2));
            }
            p = AckPacket(msgId, entries);
        } else {
            std::vector<char> body = in.Bytes(2100);
            p = AckPacket(kMsgId, {});
            p.resize(kOffMsgId);
            p.insert(p.end(), body.begin(), body.end());
            if (p.size() >= kAckHeaderLen && (in.U8() & 1) == 0) PutU32(p.data() + kOffMsgId, kMsgId);
        }
        // An exact copy, so a read past the datagram is a heap overflow.
        char* exact = static_cast<char*>(malloc(p.size()));
        memcpy(exact, p.data(), p.size());
        CPackReader pack(exact, static_cast<int>(p.size()));
        // The loop hands on only well-formed packets of the session.
        if (pack.IsWellFormed()) {
            CSessionTestProbe::MarkAcked(s, pack);
            const bool ours = GetU32(exact + kOffMsgId) == kMsgId;
            // Entries up to the first one outside the task must now be acknowledged.
            std::vector<bool> named(count, false);
            bool walking = true;
            for (uint32_t i = 0; i < pack.AckCount(); ++i) {
                const uint32_t e = pack.AckEntry(i);
                if (e >= count) walking = false;
                if (!walking) continue;
                named[e] = true;
                Check(!ours || task->m_slots[e].acked != 0, "an entry before the first one outside the task is marked");
            }
            CLockGuard guard(CSessionTestProbe::SendLock(s));
            for (uint32_t i = 0; i < count; ++i) {
                const bool now = task->m_slots[i].acked != 0;
                Check(!acked[i] || now, "a slot once acknowledged stays so");
                Check(acked[i] || !now || (ours && named[i]), "only a named slot of this message is marked");
                acked[i] = now;
            }
        }
        free(exact);
    }

    uint32_t total = 0, marked = 0;
    const bool done = task->QueryAcked(&total, &marked);
    uint32_t want = 0;
    for (bool a : acked) want += a ? 1 : 0;
    Check(total == count && marked == want && done == (want == count), "the task counts what was marked");
    {
        CLockGuard guard(CSessionTestProbe::SendLock(s));
        CSessionTestProbe::SendTask(s) = nullptr;
    }
    delete task;
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    {  // three fragments: 0, 5, 1 marks 0 only; then 1, 1, 2 completes
        ScriptWriter w;
        w.U8(0).U16(3);
        w.U8(0).U8(1).U8(3).U32(0).U32(5).U32(1);
        w.U8(0).U8(1).U8(3).U32(1).U32(1).U32(2);
        seeds.push_back(w.Out());
    }
    {  // another message's acknowledgement, then one of exactly 36 bytes
        ScriptWriter w;
        w.U8(0).U16(2);
        w.U8(0).U8(4).U8(2).U32(0).U32(1);
        w.U8(1).Bytes(std::vector<char>(4, 0)).U8(0);
        seeds.push_back(w.Out());
    }
    {  // a full list of 503 entries against a 600-fragment message
        ScriptWriter w;
        w.U8(0).U16(600);
        std::vector<char> body(4 + 4 * 503, 0);
        for (uint32_t i = 0; i < 503; ++i) PutU32(body.data() + 4 + 4 * i, i);
        w.U8(1).Bytes(body).U8(0);
        seeds.push_back(w.Out());
    }
    return seeds;
}
