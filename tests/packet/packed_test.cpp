// The packed kinds of the extended mode: builder and reader agree, a datagram stays
// within a full fragment's size, and every malformed datagram is dropped whole. Buffers
// are heap blocks of exactly the datagram's size, so a sanitizer build catches any read
// past them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet/packed.h"

namespace {

// The two low bytes differ and the two high ones are zero, so a session word written in the wrong
// byte order shows: the layout test expects 55 5E 00 00.
constexpr int32_t kSession = 0x5E55;

// Byte i is seed + 7 * i cut to a char, so neighbours differ and a message read one byte off does
// not compare equal. A length of 0 gives an empty vector.
std::vector<char> Message(uint32_t len, char seed) {
    std::vector<char> m(len);
    for (uint32_t i = 0; i < len; ++i) m[i] = static_cast<char>(seed + i * 7);
    return m;
}

// Packs the messages (as many as fit) and returns the datagram, cut to its length.
std::vector<char> PackMessages(const std::vector<std::vector<char>>& messages, uint32_t firstId, size_t* taken,
                               uint32_t base = 0) {
    std::vector<char> buf(kLargePackBuffer, 0);
    CPackedBuilder b(buf.data(), static_cast<int>(buf.size()), PACK_PACKED_DATA);
    *taken = 0;
    for (const std::vector<char>& m : messages) {
        // Identifiers run on from firstId in unsigned arithmetic, so they may wrap to 0. The first
        // refusal ends the batch, which keeps the accepted messages a prefix of the list and lets
        // *taken alone say which ones went in.
        if (!b.AddMessage(firstId + static_cast<uint32_t>(*taken), m.data(), static_cast<uint32_t>(m.size()))) break;
        ++*taken;
    }
    // Finish gives the datagram's length, or 0 when no message was accepted, so the cut leaves an
    // empty vector in that case.
    buf.resize(static_cast<size_t>(b.Finish(77, kSession, base)));
    return buf;
}

// Walks the entries in datagram order and copies each message out, adding its identifier to ids at
// the same position. A datagram the reader rejects yields no entries, so both lists stay as they
// were.
std::vector<std::vector<char>> ReadMessages(const std::vector<char>& d, std::vector<uint32_t>* ids) {
    CPackedReader r(CPackReader(d.data(), static_cast<int>(d.size())));
    std::vector<std::vector<char>> out;
    PackedMessage m;
    while (r.Next(&m)) {
        ids->push_back(m.msgId);
        out.emplace_back(m.bytes, m.bytes + m.len);
    }
    return out;
}

}  // namespace

TEST(PackedData, MessagesComeOutAsTheyWentInAsManyAsFitAFullFragment) {
    struct Case {
        const char* name;
        // A message costs 8 bytes of entry header plus its own, after 36 bytes of header and
        // count. Eighteen of 64 bytes make 36 + 18 * 72 = 1332, and a nineteenth would make 1404,
        // which is over the limit.
        std::vector<uint32_t> sizes;
        // How many messages from the front are taken. With sizes 1000, 400 and 10 the first brings
        // the datagram to 1044 bytes and the second would bring it to 1452. The third would still
        // fit at 1062, but it is not tried once the second is refused.
        size_t fit;
    } cases[] = {
        {"one empty message", {0}, 1},
        {"three small ones", {1, 64, 5}, 3},
        {"64-byte messages: 18 fit", std::vector<uint32_t>(40, 64), 18},
        {"a full fragment alone", {kMaxPackedMessage, 1}, 1},
        {"one byte too many for a fragment is no packed message", {kMaxPackedMessage + 1}, 0},
        {"the one that does not fit ends the batch", {1000, 400, 10}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<char>> messages;
        for (size_t i = 0; i < c.sizes.size(); ++i) messages.push_back(Message(c.sizes[i], static_cast<char>(i)));
        size_t taken = 0;
        // Starting at 0xFFFFFFFE makes the third message's identifier 0, so rows with three or
        // more messages cross the 32-bit wrap. The base differs from the first identifier, so a
        // mix-up of the two shows.
        const std::vector<char> d = PackMessages(messages, 0xFFFFFFFEu, &taken, 0xFFFFFFF0u);
        EXPECT_EQ(c.fit, taken);
        if (c.fit == 0) {
            EXPECT_TRUE(d.empty()) << "nothing added: no datagram";
            continue;
        }
        ASSERT_LE(d.size(), static_cast<size_t>(kMaxPackedLen));
        // PackMessages shrinks its buffer with resize, which keeps the larger allocation. The copy
        // gets a block of its own, so a read past the datagram leaves the block instead of landing
        // in spare room.
        std::vector<char> exact(d);  // exactly its size on the heap
        CPackReader pack(exact.data(), static_cast<int>(exact.size()));
        ASSERT_TRUE(pack.HasHeader());
        EXPECT_EQ(static_cast<uint32_t>(PACK_PACKED_DATA), pack.PackType());
        EXPECT_EQ(kSession, pack.SessionId());
        EXPECT_EQ(77u, pack.Serial());
        EXPECT_EQ(0xFFFFFFF0u, SendBase(pack));
        // The count is there before the first Next, so a caller can size its storage from it.
        EXPECT_EQ(c.fit, CPackedReader(pack).Count());
        std::vector<uint32_t> ids;
        const std::vector<std::vector<char>> out = ReadMessages(exact, &ids);
        ASSERT_EQ(c.fit, out.size());
        for (size_t i = 0; i < c.fit; ++i) {
            EXPECT_EQ(0xFFFFFFFEu + static_cast<uint32_t>(i), ids[i]) << "identifiers across the wrap";
            EXPECT_EQ(messages[i], out[i]);
        }
    }
}

TEST(PackedData, LayoutOfTwoMessages) {
    size_t taken = 0;
    // The second message is empty, so its entry is a bare 8-byte header. The whole comes to 36 +
    // (8 + 3) + 8 = 55 bytes, with no padding after the three-byte message: the next identifier
    // starts at the odd offset 47.
    const std::vector<char> d = PackMessages({{'a', 'b', 'c'}, {}}, 0x01020304u, &taken, 0x0A0B0C0Du);
    const std::vector<unsigned char> got(d.begin(), d.end());
    const std::vector<unsigned char> want = {
        0x34, 0x12, 0x9A, 0xFF, 0, 0, 0, 1, 0x55, 0x5E, 0, 0,  // magic, version, session
        0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0,        // send base, reserved
        77, 0, 0, 0, 9, 0, 0, 0,                               // serial, PACK_PACKED_DATA
        2, 0, 0, 0,                                            // count
        4, 3, 2, 1, 3, 0, 0, 0, 'a', 'b', 'c',                 // message 0x01020304, 3 bytes
        5, 3, 2, 1, 0, 0, 0, 0};                               // message 0x01020305, empty
    EXPECT_EQ(want, got);
}

TEST(PackedAck, AcknowledgementsComeOutAsTheyWentInWithinAFullFragment) {
    std::vector<char> buf(kLargePackBuffer, 0);
    CPackedBuilder b(buf.data(), static_cast<int>(buf.size()), PACK_PACKED_ACK);
    // The indices are out of order on purpose: they must come back as 0, 4, 2, neither sorted nor
    // checked for gaps.
    const uint32_t one = 0, three[] = {0, 4, 2};
    EXPECT_TRUE(b.AddAck(10, 1, &one));
    EXPECT_TRUE(b.AddAck(11, 0, nullptr));  // an empty message's acknowledgement
    EXPECT_TRUE(b.AddAck(12, 3, three));
    EXPECT_FALSE(b.AddMessage(13, "x", 1)) << "no message in an acknowledgement";
    // Starts at 3 for the acknowledgements already added, so that it can be compared with the
    // reader's count. The loop ends at the builder's first refusal.
    uint32_t added = 3;
    while (b.AddAck(100 + added, 1, &one)) ++added;
    EXPECT_LE(b.Length(), kMaxPackedLen);
    // An acknowledgement with one index takes 8 + 4 = 12 bytes. If 12 more would still have
    // fitted, the builder gave up too early.
    EXPECT_GT(b.Length() + 12, kMaxPackedLen) << "filled up to the last entry that fits";
    // A base with all bits set is handed in so that the 0 read back below proves it was left out,
    // not merely that it was zero to begin with.
    buf.resize(static_cast<size_t>(b.Finish(5, kSession, 0xFFFFFFFFu)));
    const std::vector<char> d(buf);
    const CPackReader pack(d.data(), static_cast<int>(d.size()));
    EXPECT_EQ(0u, SendBase(pack)) << "an acknowledgement carries no base";
    CPackedReader r(pack);
    ASSERT_TRUE(r.Valid());
    EXPECT_EQ(added, r.Count());
    PackedAck a;
    ASSERT_TRUE(r.Next(&a));
    EXPECT_EQ(10u, a.msgId);
    ASSERT_EQ(1u, a.n);
    EXPECT_EQ(0u, a.Entry(0));
    ASSERT_TRUE(r.Next(&a));
    EXPECT_EQ(11u, a.msgId);
    EXPECT_EQ(0u, a.n);
    ASSERT_TRUE(r.Next(&a));
    EXPECT_EQ(12u, a.msgId);
    ASSERT_EQ(3u, a.n);
    EXPECT_EQ((std::vector<uint32_t>{0, 4, 2}), (std::vector<uint32_t>{a.Entry(0), a.Entry(1), a.Entry(2)}));
    uint32_t rest = 0;
    while (r.Next(&a)) ++rest;
    EXPECT_EQ(added - 3, rest);
    PackedMessage m;
    EXPECT_FALSE(r.Next(&m)) << "no message from an acknowledgement";
}

// One row per guard: every malformed datagram is dropped whole, no entry of it read.
TEST(PackedReader, MalformedDatagramsAreDroppedWhole) {
    size_t taken = 0;
    // The first entry has its identifier at 36, its length at 40 and its bytes at 44 and 45. The
    // second has them at 46, 50 and 54. The rows below patch or cut at these offsets.
    const std::vector<char> data = PackMessages({{'a', 'b'}, {'c'}}, 1, &taken);  // 36 + 10 + 9 = 55 bytes
    ASSERT_EQ(55u, data.size());
    std::vector<char> ackBuf(kLargePackBuffer, 0);
    CPackedBuilder ab(ackBuf.data(), static_cast<int>(ackBuf.size()), PACK_PACKED_ACK);
    const uint32_t two[] = {0, 1};
    // This entry has its count of indices at 40 and the indices at 44 and 48; the next entry
    // starts at 52. A count of 4 would use 44 to 59 and leave 4 bytes, too few for another entry
    // header.
    ab.AddAck(1, 2, two);
    ab.AddAck(2, 1, two);
    ackBuf.resize(static_cast<size_t>(ab.Finish(1, kSession, 0)));  // 36 + 16 + 12 = 64 bytes
    ASSERT_EQ(64u, ackBuf.size());

    // The helpers take the datagram by value and return the changed copy, so each row starts from
    // the intact bytes and breaks one thing.
    auto word = [](std::vector<char> d, int at, uint32_t v) {
        PutU32(d.data() + at, v);
        return d;
    };
    auto cut = [](std::vector<char> d, size_t n) {
        d.resize(n);
        return d;
    };
    auto grow = [](std::vector<char> d, size_t n) {
        d.resize(d.size() + n, 0);
        return d;
    };
    struct Case {
        const char* name;
        std::vector<char> bytes;
        // Length 3 at offset 40 moves the second entry to 47. Its length word then covers 51 to
        // 54, three zeros and the 'c', and reads as 0x63000000, far past the end. A count of 2^30
        // indices times 4 is 2^32, which is 0 in 32 bits, so a check on the wrapped product would
        // let it through.
        bool valid;
    } cases[] = {
        {"data as built", data, true},
        {"acknowledgement as built", ackBuf, true},
        {"no entries", word(cut(data, 36), kOffPackedCount, 0), false},
        {"count 0 before entries", word(data, kOffPackedCount, 0), false},
        {"a count above the entries", word(data, kOffPackedCount, 3), false},
        {"a count below the entries (bytes left over)", word(data, kOffPackedCount, 1), false},
        {"a count of 2^32 - 1", word(data, kOffPackedCount, 0xFFFFFFFFu), false},
        {"a message length past the datagram", word(data, 40, 3), false},
        {"a message length of 2^32 - 1", word(data, 40, 0xFFFFFFFFu), false},
        {"a message longer than a fragment", [] {
             // One byte is appended and the length raised by one, so the claimed length matches
             // the bytes present. The row therefore tests the limit on a message's size, not the
             // datagram's end.
             size_t n = 0;
             std::vector<char> d = PackMessages({Message(kMaxPackedMessage, 1)}, 1, &n);
             d.push_back('x');
             PutU32(d.data() + 40, kMaxPackedMessage + 1);
             return d;
         }(), false},
        {"cut inside the last message", cut(data, 54), false},
        {"cut inside an entry's words", cut(data, 50), false},
        {"bytes after the last entry", grow(data, 1), false},
        {"shorter than a count and an entry", cut(data, 43), false},
        {"an acknowledgement's count of indices past the datagram", word(ackBuf, 40, 4), false},
        {"an acknowledgement's count of indices of 2^30 (wraps 32 bits times 4)", word(ackBuf, 40, 0x40000000u), false},
        {"an acknowledgement cut inside an index", cut(ackBuf, 50), false},
        {"a legacy kind", word(data, kOffPackType, PACK_DATA), false},
        {"an unknown kind", word(data, kOffPackType, 11), false},
        {"no magic", word(data, kOffMagic, 0), false},
        {"header only", cut(data, 32), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> exact(c.bytes);
        CPackedReader r(CPackReader(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size())));
        EXPECT_EQ(c.valid, r.Valid());
        PackedMessage m;
        PackedAck a;
        uint32_t entries = 0;
        while (r.Next(&m) || r.Next(&a)) ++entries;
        EXPECT_EQ(c.valid ? 2u : 0u, entries);
        EXPECT_EQ(c.valid ? 2u : 0u, r.Count());
    }
}

// The packed kinds are not kinds of the legacy table: its checks stay as they are, and a
// legacy receiver sees neither data nor an acknowledgement in them.
TEST(PackedReader, PackedKindsStayOutOfTheLegacyTable) {
    for (uint32_t kind : {static_cast<uint32_t>(PACK_PACKED_DATA), static_cast<uint32_t>(PACK_PACKED_ACK)}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(kHeaderLen, MinPackLen(kind));
        // Count and entry header together set the shortest packed datagram at 36 + 8 = 44 bytes,
        // which is why the cut to 43 bytes above is rejected.
        EXPECT_EQ(kOffPackedEntries + kPackedEntryHeader, ExtMinPackLen(kind));
        EXPECT_NE(static_cast<uint32_t>(PACK_DATA), kind);
        EXPECT_NE(static_cast<uint32_t>(PACK_ACK), kind);
    }
    for (uint32_t kind = 0; kind <= 8; ++kind) EXPECT_EQ(MinPackLen(kind), ExtMinPackLen(kind));
}

// A builder given less room than a datagram of kMaxPackedLen stays within it.
TEST(PackedBuilder, StaysWithinItsCapacity) {
    // Capacity 35 is one short of header and count, 36 holds just those, 44 adds an entry header
    // without its byte, and 45 is the first to take a one-byte message. At 100, (100 - 36) / 9 = 7
    // messages fill 99 bytes.
    for (int capacity : {0, 35, 36, 44, 45, 100}) {
        SCOPED_TRACE(capacity);
        // The extra byte lies just behind the capacity the builder is told of and must still be 0
        // at the end. It also keeps the vector from being empty at capacity 0.
        std::vector<char> buf(static_cast<size_t>(capacity) + 1, 0);
        CPackedBuilder b(capacity == 0 ? nullptr : buf.data(), capacity, PACK_PACKED_DATA);
        int added = 0;
        while (b.AddMessage(1, "x", 1)) ++added;
        EXPECT_EQ(capacity < 45 ? 0 : (capacity - 36) / 9, added);
        const int len = b.Finish(1, kSession, 0);
        EXPECT_LE(len, capacity);
        EXPECT_EQ(0, buf[static_cast<size_t>(capacity)]) << "nothing written past the capacity";
    }
}
