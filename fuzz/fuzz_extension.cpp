// The extended mode's readers on any bytes: the offer and the answer in the reserved
// bytes of PACK_CONNECT and PACK_ACCEPT, and the packed kinds. Besides never reading past
// the datagram: what is read as an offer or an answer is written again as the same
// bytes, and an answer to it never takes up more than it offers; a packed datagram read
// as valid is built again as the same bytes, and one that is not yields no entry.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "packet/extension.h"
#include "packet/packed.h"

using rudp_fuzz::Check;

namespace {

// The packet with its reserved bytes zero, as the library builds it before an offer or
// an answer is written into it.
std::vector<char> Cleared(const std::vector<char>& bytes) {
    std::vector<char> p(bytes);
    std::memset(p.data() + kOffReserved, 0, kOffSerial - kOffReserved);
    return p;
}

void Offers(const std::vector<char>& bytes, const CPackReader& r) {
    ExtTerms t;
    if (!ReadOffer(r, &t)) return;
    Check(r.PackType() == PACK_CONNECT && r.Length() >= MinPackLen(PACK_CONNECT), "an offer rides in a request");
    Check(t.version >= 1 && t.flags != 0 && t.flags <= 0xFF, "an offer names a version and a flag");
    Check(((t.flags & EXT_MESSAGE_WINDOW) != 0) == (t.windowMessages != 0), "a window exactly with its flag");
    std::vector<char> again = Cleared(bytes);
    Check(WriteOffer(again.data(), static_cast<int>(again.size()), t), "what was read can be written");
    Check(again == bytes, "an offer read and written again is the same bytes");

    // The server's answer, whatever it offers, with the limits of the input's own words.
    const uint32_t offered = static_cast<unsigned char>(bytes[kOffSerial]);
    const ExtLimits limits{GetU32(bytes.data() + kOffSessionId) & 0x1FFFFu, GetU32(bytes.data() + kOffToken)};
    const ExtTerms answer = AnswerOffer(&t, offered, limits);
    Check((answer.flags & ~(t.flags & offered & kExtKnownFlags)) == 0, "an answer takes up only what both offer");
    Check(answer.windowMessages <= t.windowMessages && answer.windowBytes <= t.windowBytes,
          "an answer's window is within the offer's");
    ExtTerms agreed;
    const _enExtOutcome outcome = TakeAnswer(t, answer.flags == 0 ? nullptr : &answer, &agreed);
    Check(outcome != EXT_OUTCOME_FAULTY, "the library's answer is never a faulty one");
    Check(outcome == EXT_OUTCOME_LEGACY ? agreed.flags == 0 : agreed == answer, "the client runs the answer");
}

void Answers(const std::vector<char>& bytes, const CPackReader& r) {
    ExtTerms t;
    if (!ReadAnswer(r, &t)) return;
    Check(r.PackType() == PACK_ACCEPT && r.Length() >= MinPackLen(PACK_ACCEPT), "an answer rides in an accept");
    Check(t.version >= 1, "an answer names a version");
    if (t.flags == 0) {
        Check(t.windowMessages == 0 && t.windowBytes == 0, "a refusal carries no window");
        return;
    }
    std::vector<char> again = Cleared(bytes);
    Check(WriteAnswer(again.data(), static_cast<int>(again.size()), t), "what was read can be written");
    Check(again == bytes, "an answer read and written again is the same bytes");
}

void Packed(const std::vector<char>& bytes, const CPackReader& r) {
    CPackedReader pr(r);
    PackedMessage m;
    PackedAck a;
    if (!pr.Valid()) {
        Check(pr.Count() == 0 && !pr.Next(&m) && !pr.Next(&a), "a datagram that is not valid yields nothing");
        return;
    }
    const uint32_t kind = pr.Kind();
    Check(kind == PACK_PACKED_DATA || kind == PACK_PACKED_ACK, "only the packed kinds are valid");
    Check(pr.Count() >= 1, "a valid datagram has an entry");
    std::vector<char> again(bytes.size() + kMaxPackedLen, 0);
    CPackedBuilder b(again.data(), static_cast<int>(again.size()), kind);
    uint32_t n = 0;
    int64_t end = kOffPackedEntries;
    bool fits = true;
    if (kind == PACK_PACKED_DATA) {
        while (pr.Next(&m)) {
            Check(m.len <= kMaxPackedMessage, "a packed message is at most a fragment");
            Check(m.bytes >= r.Data() && m.bytes + m.len <= r.Data() + r.Length(), "its bytes lie in the datagram");
            end += kPackedEntryHeader + static_cast<int64_t>(m.len);
            fits = fits && b.AddMessage(m.msgId, m.bytes, m.len);
            ++n;
        }
    } else {
        std::vector<uint32_t> list;
        while (pr.Next(&a)) {
            Check(a.entries >= r.Data() && a.entries + 4 * static_cast<size_t>(a.n) <= r.Data() + r.Length(),
                  "its indices lie in the datagram");
            list.clear();
            for (uint32_t i = 0; i < a.n; ++i) list.push_back(a.Entry(i));
            end += kPackedEntryHeader + 4 * static_cast<int64_t>(a.n);
            fits = fits && b.AddAck(a.msgId, a.n, list.data());
            ++n;
        }
    }
    Check(n == pr.Count(), "every entry the count names is read");
    Check(end == r.Length(), "the entries fill the datagram");
    if (!fits) {
        Check(r.Length() > kMaxPackedLen, "whatever the builder refused is longer than it builds");
        return;
    }
    const int len = b.Finish(GetU32(bytes.data() + kOffSerial), GetI32(bytes.data() + kOffSessionId),
                             GetU32(bytes.data() + kOffSendBase));
    std::vector<char> want(bytes);
    PutU32(want.data() + kOffVersion, PACK_VERSION);  // no receiver reads the version
    std::memset(want.data() + kOffSendBase + 4, 0, kOffSerial - kOffSendBase - 4);
    if (kind == PACK_PACKED_ACK) PutU32(want.data() + kOffSendBase, 0);
    Check(len == r.Length() && std::memcmp(want.data(), again.data(), want.size()) == 0,
          "a valid packed datagram built again is the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // An exact copy, so a read one byte past the datagram is a heap overflow.
    const std::vector<char> bytes(data, data + size);
    const CPackReader r(bytes.empty() ? nullptr : bytes.data(), static_cast<int>(size));
    if (!r.HasHeader()) {
        ExtTerms t;
        Check(!ReadOffer(r, &t) && !ReadAnswer(r, &t) && !CPackedReader(r).Valid(), "nothing without a header");
        return 0;
    }
    Offers(bytes, r);
    Answers(bytes, r);
    Packed(bytes, r);
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    auto add = [&](const std::vector<char>& p) { seeds.emplace_back(p.begin(), p.end()); };
    std::vector<char> connect(kHeaderLen + 4, 0);
    CRudpPackBuilder cb(connect.data(), static_cast<int>(connect.size()));
    cb.token = 77;
    cb.serial = 7;
    cb.BuildConnect();
    WriteOffer(connect.data(), static_cast<int>(connect.size()), MakeOffer(kExtKnownFlags, {64, 1u << 20}));
    add(connect);
    std::vector<char> accept(kHeaderLen + 4, 0);
    CRudpPackBuilder ab(accept.data(), static_cast<int>(accept.size()));
    ab.BuildAccept(0x5E55, 77);
    WriteAnswer(accept.data(), static_cast<int>(accept.size()), MakeOffer(EXT_MESSAGE_WINDOW, {16, 4096}));
    add(accept);
    std::vector<char> packed(kMaxPackedLen, 0);
    CPackedBuilder pb(packed.data(), static_cast<int>(packed.size()), PACK_PACKED_DATA);
    pb.AddMessage(9, "abc", 3);
    pb.AddMessage(10, "", 0);
    packed.resize(static_cast<size_t>(pb.Finish(3, 0x5E55, 9)));
    add(packed);
    std::vector<char> acks(kMaxPackedLen, 0);
    CPackedBuilder kb(acks.data(), static_cast<int>(acks.size()), PACK_PACKED_ACK);
    const uint32_t list[] = {0, 2, 1};
    kb.AddAck(9, 3, list);
    kb.AddAck(10, 0, nullptr);
    acks.resize(static_cast<size_t>(kb.Finish(4, 0x5E55, 0)));
    add(acks);
    return seeds;
}
