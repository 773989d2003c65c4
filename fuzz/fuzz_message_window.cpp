// The receiving message window driven by a script of fragments, packed datagrams, bases,
// pulls and looks at the acknowledgements, in virtual time.
//
// Script: window messages (u8), bytes bound (u16, in 64-byte units), first base (u32),
// then operations until the input ends:
//   0 fragment: id offset, index, count, length, base offset, flags (u8 each); the id
//     and the base are taken near the latest base, flags bit 0 clears room, bits 1-7
//     move the tick count on
//   1 packed: bytes (u16 length, at most 1400) behind a PACK_PACKED_DATA header, base offset (u8)
//   2 base: base offset (u8), as a keep-alive brings it
//   3 pull: every ready message, or (u8 odd) one
//   4 acknowledgements
//
// Oracles: messages are delivered in increasing identifier order and each once, with
// the bytes of the fragments taken in for it, in index order (for a fragment 0 that came
// in a packed datagram, the bytes of one of its entries); the stores stay within
// the window's messages and bytes; every acknowledged index is one taken in (or held
// already) for its message, ascending without repeats.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/message_window.h"
#include "fuzz_support.h"
#include "packet/packed.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::ScriptWriter;

namespace {

constexpr size_t kMaxOps = 1024;
constexpr uint32_t kMaxMessage = 16u << 10;

struct Run {
    Run(uint32_t messages, uint32_t bytes, uint32_t base)
        : window(messages, bytes, kMaxMessage), messages(messages == 0 ? 1 : messages), bytes(bytes), base(base) {}

    // count: what the fragment claimed. A fragment that claims none and is taken in
    // where nothing is held for its message makes an empty one, taken in without its
    // bytes (elsewhere the count of the first fragment holds).
    void Taken(uint32_t id, int32_t index, int32_t count, const char* b, uint32_t len, _enWindowTake outcome) {
        bool held = false;
        for (const auto& f : stored[id]) held = held || f.second.exact;
        if (outcome == WINDOW_TAKEN && count == 0 && !held && !stored[id].empty()) {
            // Only entries of packed datagrams, which may or may not be held: which of the
            // two this is cannot be told from outside, so the bytes go unchecked.
            unsure.insert(id);
        } else if (outcome == WINDOW_TAKEN && count == 0 && !held) {
            empty.insert(id);
        } else if (outcome == WINDOW_TAKEN) {
            Check(empty.count(id) == 0, "no fragment is taken into an empty message");
            auto it = stored[id].find(index);
            Check(it == stored[id].end() || !it->second.exact, "a fragment is stored once");
            stored[id][index] = Bytes{{std::string(b, len)}, true};
        }
        if (outcome == WINDOW_TAKEN || outcome == WINDOW_REPEAT || outcome == WINDOW_OLD) acked[id].insert(index);
        Bounds();
    }

    void Bounds() const {
        Check(window.Held() <= messages, "at most a window of stores");
        Check(window.HeldCost() <= bytes + HeldCostBound(kMaxMessage), "the stores within their bytes");
    }

    void Pull(bool one) {
        WindowDelivery d;
        for (int i = 0; i < (one ? 1 : 64) && window.TakeReady(&d); ++i) {
            const std::string got(d.data, static_cast<size_t>(d.len));
            free(d.data);
            Check(delivered.insert(d.msgId).second, "a message is delivered once");
            Check(!any || static_cast<int32_t>(d.msgId - last) > 0, "messages are delivered in identifier order");
            any = true;
            last = d.msgId;
            std::string rest;
            int32_t k = 0;
            const std::map<int32_t, Bytes>& frags = stored[d.msgId];
            for (const auto& f : frags) {
                Check(f.first == k++ || unsure.count(d.msgId) != 0, "a delivered message has every fragment, in index order");
                if (f.first != 0) rest += f.second.candidates.front();
            }
            bool match = frags.empty() && empty.count(d.msgId) != 0 && got.empty();
            const auto zero = frags.find(0);
            for (const std::string& first : zero == frags.end() ? std::vector<std::string>() : zero->second.candidates) {
                match = match || got == first + rest;
            }
            Check(match || unsure.count(d.msgId) != 0, "a delivered message has the bytes taken in for it");
        }
    }

    void Acks() {
        window.TakeAcks([&](uint32_t id, uint32_t n, const uint32_t* list) {
            for (uint32_t i = 0; i < n; ++i) {
                Check(i == 0 || list[i - 1] < list[i], "acknowledged indices ascend without repeats");
                Check(list[i] <= INT32_MAX && acked[id].count(static_cast<int32_t>(list[i])) != 0,
                      "an acknowledged index was taken in for its message");
            }
        });
    }

    CMessageWindow window;
    uint32_t messages, bytes, base;
    uint32_t now = 0;
    // What each fragment taken in holds: exactly known, or one of a packed datagram's entries.
    struct Bytes {
        std::vector<std::string> candidates;
        bool exact;
    };
    std::map<uint32_t, std::map<int32_t, Bytes>> stored;
    std::set<uint32_t> empty, unsure;
    std::map<uint32_t, std::set<int32_t>> acked;
    std::set<uint32_t> delivered;
    bool any = false;
    uint32_t last = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint32_t messages = in.U8() % 40;
    const uint32_t bytes = static_cast<uint32_t>(in.U16()) * 64u;
    Run run(messages, bytes, in.U32());
    for (size_t op = 0; op < kMaxOps && !in.Empty(); ++op) {
        switch (in.U8() % 5) {
        case 0: {
            const uint8_t idOff = in.U8(), index = in.U8(), count = in.U8(), len = in.U8(), baseOff = in.U8(),
                          flags = in.U8();
            run.now += flags >> 1;
            // Bases move on now and then, fall back sometimes (a late packet); identifiers
            // lie around the window the base gives, now and then outside it.
            const uint32_t base = run.base + (baseOff & 0x3F) - 8;
            if (baseOff & 0x80) run.base = base;
            const uint32_t id = base + idOff % (2 * run.messages + 2) - 1;
            const std::string b(len, static_cast<char>('a' + idOff % 26));
            const int32_t i = index % 8, n = static_cast<int32_t>(count % 9);
            const _enWindowTake outcome =
                run.window.TakeFragment(id, i, n, b.data(), len, base, run.now, (flags & 1) == 0);
            run.Taken(id, i, n, b.data(), len, outcome);
            break;
        }
        case 1: {
            const std::vector<char> body = in.Bytes(1400);
            const uint32_t base = run.base + in.U8() % 16;
            std::vector<char> p(kOffPackedCount + body.size(), 0);
            if (!body.empty()) memcpy(p.data() + kOffPackedCount, body.data(), body.size());
            CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
            b.BuildHeader(PACK_PACKED_DATA);
            WriteSendBase(p.data(), base);
            const CPackReader pack(p.data(), static_cast<int>(p.size()));
            CPackedReader pr(pack);
            std::vector<PackedMessage> entries;
            PackedMessage m;
            while (pr.Next(&m)) entries.push_back(m);
            run.window.TakePacked(pack, run.now);
            for (const PackedMessage& e : entries) {
                if (run.empty.count(e.msgId) != 0) continue;
                Run::Bytes& f = run.stored[e.msgId][0];
                if (!f.exact) f.candidates.emplace_back(e.bytes, e.len);
                run.acked[e.msgId].insert(0);
            }
            run.Bounds();
            break;
        }
        case 2:
            run.window.TakeBase(run.base + in.U8() % 64, run.now);
            break;
        case 3:
            run.Pull((in.U8() & 1) != 0);
            break;
        case 4:
            run.Acks();
            break;
        }
    }
    run.Pull(false);
    run.Acks();
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    auto frag = [](ScriptWriter& w, uint8_t idOff, uint8_t index, uint8_t count, uint8_t len, uint8_t baseOff,
                   uint8_t flags) { w.U8(0).U8(idOff).U8(index).U8(count).U8(len).U8(baseOff).U8(flags); };
    {  // three messages reordered, pulled, acknowledged
        ScriptWriter w;
        w.U8(8).U16(1000).U32(100);
        frag(w, 3, 0, 1, 10, 8, 2);
        frag(w, 1, 0, 2, 10, 8, 2);
        frag(w, 2, 0, 1, 10, 8, 2);
        frag(w, 1, 1, 2, 10, 8, 2);
        w.U8(3).U8(0).U8(4);
        seeds.push_back(w.Out());
    }
    {  // the base moves past an incomplete message; a keep-alive's base
        ScriptWriter w;
        w.U8(4).U16(100).U32(0xFFFFFFF0u);
        frag(w, 1, 0, 3, 20, 8, 0);
        frag(w, 2, 0, 1, 20, 0x89, 0);
        w.U8(2).U8(5).U8(3).U8(0).U8(4);
        seeds.push_back(w.Out());
    }
    {  // a packed datagram of two messages
        ScriptWriter w;
        w.U8(16).U16(1000).U32(7);
        std::vector<char> body(4 + 8 + 3 + 8, 0);
        PutU32(body.data(), 2);
        PutU32(body.data() + 4, 7);
        PutU32(body.data() + 8, 3);
        memcpy(body.data() + 12, "abc", 3);
        PutU32(body.data() + 15, 8);
        PutU32(body.data() + 19, 0);
        w.U8(1).Bytes(body).U8(0).U8(3).U8(0).U8(4);
        seeds.push_back(w.Out());
    }
    return seeds;
}
