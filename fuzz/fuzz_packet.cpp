// The packet reader and its length table: any bytes at all, read as every receive
// loop reads them. Besides never reading past the datagram, the decoded fields of a
// packet that passes must come out of the builder as the same bytes again.
#include <cstring>
#include <functional>
#include <vector>

#include "fuzz_support.h"
#include "support/pack_words.h"
#include "packet/packet.h"

using rudp_fuzz::Check;

namespace {

// The packet built again from what the reader decoded; its length, or 0 for a kind
// the library has no builder for.
int Rebuild(const CPackReader& r, std::vector<char>& out) {
    out.assign(kLargePackBuffer, 0);
    CRudpPackBuilder b(out.data(), kLargePackBuffer);
    const rudp_test::PackHeader h = rudp_test::ReadHeader(r);
    b.serial = h.serial;
    b.sessionId = h.sessionId;
    // Through the reader's accessors, which the library's receive paths use.
    switch (h.packType) {
    case PACK_CONNECT:
        b.token = r.Token();
        return b.BuildConnect();
    case PACK_KEEPALIVE: return b.BuildKeepAlive();
    case PACK_DATA: {
        const uint32_t len = r.SubLen();
        if (static_cast<int64_t>(kDataHeaderLen) + len > r.Length()) return 0;  // runs past the datagram
        return b.BuildData(r.MsgId(), r.SubIndex(), r.SubCount(), len, r.SubData());
    }
    case PACK_ACK: {
        const uint32_t n = r.AckCount();
        if (n > kMaxAckEntries) return 0;  // more than one packet of the library holds
        std::vector<uint32_t> list(n);
        for (uint32_t i = 0; i < n; ++i) list[i] = r.AckEntry(i);
        return b.BuildAck(r.MsgId(), n, list.data());
    }
    case PACK_RESET: return b.BuildReset(r.ResetCode());
    case PACK_CLOSE: return b.BuildClose();
    case PACK_CLOSEACK: return b.BuildCloseAck();
    default: return 0;  // PACK_ACCEPT and unknown kinds
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // An exact copy, so a read one byte past the datagram is a heap overflow.
    std::vector<char> bytes(data, data + size);
    const int len = static_cast<int>(size);
    CPackReader r(bytes.empty() ? nullptr : bytes.data(), len);
    Check(r.Length() == len, "the reader keeps the length");

    const bool header = len >= kHeaderLen && GetU32(bytes.data()) == PACK_MAGIC;
    Check(r.HasHeader() == header, "a header is 32 bytes that begin with PACK_MAGIC");
    if (!header) {
        Check(!r.IsWellFormed(), "no packet without a header");
        return 0;
    }

    const uint32_t kind = r.PackType();
    const int min = MinPackLen(kind);
    Check(min >= kHeaderLen && min <= kDataHeaderLen, "every minimum lies between the header and a data header");
    Check(r.IsWellFormed() == (len >= min), "well-formed means as long as the kind's minimum");
    const rudp_test::PackHeader h = rudp_test::ReadHeader(r);
    Check(h.magic == PACK_MAGIC && h.packType == kind && h.sessionId == r.SessionId() && h.serial == r.Serial(),
          "the decoded header agrees with the single-field reads");

    // Every word the reader offers, at every offset, lies within the bytes.
    for (int off = -4; off <= len + 4; ++off) {
        uint32_t w = 0;
        const bool inside = off >= 0 && off + 4 <= len;
        Check(rudp_test::ReadWord(r, off, &w) == inside, "ReadWord answers exactly for the offsets inside the packet");
        if (inside) Check(w == GetU32(bytes.data() + off), "ReadWord reads little-endian");
    }
    const uint32_t n = r.AckCount();
    Check(len < kAckHeaderLen ? n == 0 : kAckHeaderLen + 4 * static_cast<int64_t>(n) <= len &&
                                             kAckHeaderLen + 4 * static_cast<int64_t>(n) + 4 > len,
          "the acknowledgement count is every whole entry and no more");
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t w = 0;
        Check(rudp_test::ReadWord(r, kAckHeaderLen + 4 * static_cast<int>(i), &w) && w == r.AckEntry(i),
              "every acknowledgement entry is the word at its place");
    }

    if (!r.IsWellFormed()) return 0;
    std::vector<char> again;
    const int built = Rebuild(r, again);
    if (built == 0) return 0;
    Check(built <= len, "the rebuilt packet is no longer than the datagram");
    // The builder leaves the reserved bytes alone; everything else must match.
    std::vector<char> want(bytes.begin(), bytes.begin() + built);
    std::memset(want.data() + kOffReserved, 0, kOffSerial - kOffReserved);
    PutU32(want.data() + kOffVersion, PACK_VERSION);  // no receiver reads the version
    if (kind == PACK_CONNECT) PutI32(want.data() + kOffSessionId, -1);  // always -1 in a request
    Check(std::memcmp(want.data(), again.data(), static_cast<size_t>(built)) == 0,
          "decoding and building again gives the same bytes");
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    auto add = [&](const std::function<int(CRudpPackBuilder&)>& build) {
        std::vector<char> buf(kLargePackBuffer, 0);
        CRudpPackBuilder b(buf.data(), kLargePackBuffer);
        b.serial = 0x1234;
        b.sessionId = 0x5E55;
        b.token = 77;
        const int len = build(b);
        seeds.emplace_back(buf.begin(), buf.begin() + len);
    };
    const char body[] = "fragment bytes";
    const uint32_t acks[] = {0, 1, 2, 7};
    add([](CRudpPackBuilder& b) { return b.BuildConnect(); });
    add([](CRudpPackBuilder& b) {  // PACK_ACCEPT: a connect's layout with kind 2
        b.BuildHeader(PACK_ACCEPT);
        PutI32(b.GetBuffer() + kOffSessionId, b.sessionId);
        PutI32(b.GetBuffer() + kOffToken, b.token);
        return kHeaderLen + 4;
    });
    add([](CRudpPackBuilder& b) { return b.BuildKeepAlive(); });
    add([&](CRudpPackBuilder& b) { return b.BuildData(9, 1, 3, sizeof(body), body); });
    add([&](CRudpPackBuilder& b) { return b.BuildAck(9, 4, acks); });
    add([](CRudpPackBuilder& b) { return b.BuildReset(1); });
    add([](CRudpPackBuilder& b) { return b.BuildClose(); });
    add([](CRudpPackBuilder& b) { return b.BuildCloseAck(); });
    return seeds;
}
