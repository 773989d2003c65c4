// The packet builder writes exact bytes, and the reader never looks past the
// bytes it was given. Buffers are heap blocks of exactly the packet's size, so a
// sanitizer build catches any write or read beyond them.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/pack_words.h"
#include "packet/packet.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Works the bytes out by shifts instead of calling the packet code's own word functions, so an
// error there cannot hide in the expected value. 0x0A0B0C0D gives 0D 0C 0B 0A.
Bytes Le(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
}

// Comparing text makes a failure print readable bytes. Digits are upper case with one space
// between bytes and none at the end, and literals compared with the result must be written the
// same way.
std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A heap block of exactly n bytes, filled with a marker so that bytes the builder
// must not write can be told from bytes it wrote.
constexpr uint8_t kMarker = 0xEE;

// For n = 0 it still allocates and fills one byte, so the pointer is valid. In that case a stray
// access to the first byte stays inside the block and the sanitizer does not report it.
std::unique_ptr<char[]> Block(size_t n, uint8_t fill) {
    std::unique_ptr<char[]> b(new char[n == 0 ? 1 : n]);
    memset(b.get(), fill, n == 0 ? 1 : n);
    return b;
}

} // namespace

TEST(PackBuilder, KeepAliveIsExactly32Bytes) {
    // The zero fill matters: the builder leaves bytes 12 to 23 alone, so the zeros expected there
    // come from the block.
    auto buf = Block(1024, 0);
    CRudpPackBuilder b(buf.get(), 1024);
    b.sessionId = 5;
    b.serial = 7;
    ASSERT_EQ(b.BuildKeepAlive(), 32);
    const Bytes expected = {0x34, 0x12, 0x9A, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    const uint8_t* got = reinterpret_cast<const uint8_t*>(buf.get());
    EXPECT_EQ(Hex(got, 32), Hex(expected.data(), expected.size()));
    EXPECT_EQ(b.GetBuffer(), buf.get());
}

// One row per build operation: what it returns and every word it must write. The
// buffer is pre-filled with a marker; every byte not named (the reserved bytes
// 12..23 and everything behind the packet) must still hold the marker.
struct BuildCase {
    const char* name;
    int capacity;
    std::function<int(CRudpPackBuilder&)> build;
    int expectedLen;
    uint32_t kind;
    // A column of its own because a connect packet carries -1 whatever the builder's sessionId
    // holds, while the other rows expect the value that was set.
    int32_t expectedSessionId;
    // Pairs of byte offset and value, in host order. They serve twice: the words are compared, and
    // their bytes count as allowed to differ from the marker.
    std::vector<std::pair<int, uint32_t>> bodyWords;
    // Raw bytes at an offset (fragment data), checked byte by byte.
    int rawOffset;
    Bytes raw;
};

TEST(PackBuilder, EveryKindWritesHeaderBodyAndNothingElse) {
    // The bytes of this value and of the serial all differ from one another, so swapped byte order
    // or swapped fields cannot pass unnoticed.
    const int32_t kSid = 0x11223344;
    const uint32_t kSerial = 0xA1B2C3D4u;

    Bytes fragment(1320);
    // Neighbouring bytes differ by 7 modulo 256, so a fragment copied one byte off fails at its
    // first byte.
    for (size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<uint8_t>(i * 7 + 1);
    // The most entries that fit in 2048 bytes: (2048 - 36) / 4 = 503 with nothing left over.
    std::vector<uint32_t> ackList(503);
    for (size_t i = 0; i < ackList.size(); ++i) ackList[i] = static_cast<uint32_t>(1000 + 3 * i);
    // Not sorted, with a 0 and a value above 2^31 among them: the builder must store entries as
    // given, without ordering them, dropping zeros or treating them as signed.
    const uint32_t ackThree[] = {9, 0, 0x80000001u};

    std::vector<std::pair<int, uint32_t>> ack503Words = {{32, 0xCAFEF00Du}};
    // Entry i belongs at 36 + 4 * i, so the last one, i = 502, covers bytes 2044 to 2047 and ends
    // exactly at the capacity.
    for (size_t i = 0; i < ackList.size(); ++i) ack503Words.push_back({36 + 4 * static_cast<int>(i), ackList[i]});

    const std::vector<BuildCase> cases = {
        {"connect: session id forced to -1, token LE", 1024,
         [](CRudpPackBuilder& b) {
             // Replaces the value the loop below puts in token before it calls build. The other
             // rows leave that value alone, and it must not turn up in their packets.
             b.token = 0x0A0B0C0D;
             return b.BuildConnect();
         },
         36, PACK_CONNECT, -1, {{32, 0x0A0B0C0Du}}, 0, {}},
        {"connect: negative token", 1024,
         [](CRudpPackBuilder& b) {
             b.token = -2;
             return b.BuildConnect();
         },
         36, PACK_CONNECT, -1, {{32, 0xFFFFFFFEu}}, 0, {}},
        {"keepalive", 1024, [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); }, 32, PACK_KEEPALIVE, kSid, {}, 0,
         {}},
        {"data, full fragment of 1320", 2048,
         [&](CRudpPackBuilder& b) {
             // The returned length is the 48-byte data header plus the fragment: 48 + 1320 = 1368.
             return b.BuildData(0x01020304u, 2, 3, 1320, reinterpret_cast<const char*>(fragment.data()));
         },
         1368, PACK_DATA, kSid, {{32, 0x01020304u}, {36, 2}, {40, 3}, {44, 1320}}, 48, fragment},
        {"data, empty fragment", 2048, [](CRudpPackBuilder& b) { return b.BuildData(77, 0, 1, 0, nullptr); }, 48,
         PACK_DATA, kSid, {{32, 77}, {36, 0}, {40, 1}, {44, 0}}, 0, {}},
        {"data, negative index and count stored as given", 2048,
         [](CRudpPackBuilder& b) { return b.BuildData(1, -1, -5, 0, nullptr); }, 48, PACK_DATA, kSid,
         {{32, 1}, {36, 0xFFFFFFFFu}, {40, 0xFFFFFFFBu}, {44, 0}}, 0, {}},
        {"ack, no entries", 2048, [](CRudpPackBuilder& b) { return b.BuildAck(0xDEADBEEFu, 0, nullptr); }, 36,
         PACK_ACK, kSid, {{32, 0xDEADBEEFu}}, 0, {}},
        {"ack, three entries in the order given", 2048,
         [&](CRudpPackBuilder& b) { return b.BuildAck(5, 3, ackThree); }, 48, PACK_ACK, kSid,
         {{32, 5}, {36, 9}, {40, 0}, {44, 0x80000001u}}, 0, {}},
        {"ack, 503 entries fill 2048 bytes exactly", 2048,
         [&](CRudpPackBuilder& b) { return b.BuildAck(0xCAFEF00Du, 503, ackList.data()); }, 2048, PACK_ACK, kSid,
         ack503Words, 0, {}},
        {"reset code 1", 1024, [](CRudpPackBuilder& b) { return b.BuildReset(1); }, 36, PACK_RESET, kSid, {{32, 1}},
         0, {}},
        {"reset negative code", 1024, [](CRudpPackBuilder& b) { return b.BuildReset(-3); }, 36, PACK_RESET, kSid,
         {{32, 0xFFFFFFFDu}}, 0, {}},
        {"close", 1024, [](CRudpPackBuilder& b) { return b.BuildClose(); }, 32, PACK_CLOSE, kSid, {}, 0, {}},
        {"closeack", 1024, [](CRudpPackBuilder& b) { return b.BuildCloseAck(); }, 32, PACK_CLOSEACK, kSid, {}, 0, {}},
    };

    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = Block(static_cast<size_t>(c.capacity), kMarker);
        CRudpPackBuilder b(buf.get(), c.capacity);
        // The build calls take serial, session and token from these fields, so they have to be set
        // before build runs.
        b.serial = kSerial;
        b.sessionId = kSid;
        b.token = 0x55555555;
        const int len = c.build(b);
        ASSERT_EQ(len, c.expectedLen);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.get());

        // Which bytes the packet must have written.
        std::vector<bool> named(static_cast<size_t>(c.capacity), false);
        // Compares a word and also marks its four bytes as accounted for. A word written by the
        // builder but not passed through here is caught by the sweep at the end of the loop body.
        auto expectWord = [&](int off, uint32_t v, const char* what) {
            EXPECT_EQ(Hex(p + off, 4), Hex(Le(v).data(), 4)) << what << " at " << off;
            for (int i = 0; i < 4; ++i) named[static_cast<size_t>(off + i)] = true;
        };
        expectWord(0, PACK_MAGIC, "magic");
        expectWord(4, PACK_VERSION, "version");
        expectWord(8, static_cast<uint32_t>(c.expectedSessionId), "sessionId");
        expectWord(24, kSerial, "serial");
        expectWord(28, c.kind, "packType");
        for (const auto& w : c.bodyWords) expectWord(w.first, w.second, "body word");
        for (size_t i = 0; i < c.raw.size(); ++i) {
            // Stops at the first wrong byte, as a shifted fragment would otherwise report up to
            // 1320 failures.
            ASSERT_EQ(p[static_cast<size_t>(c.rawOffset) + i], c.raw[i]) << "fragment byte " << i;
            named[static_cast<size_t>(c.rawOffset) + i] = true;
        }
        for (int i = 12; i < 24; ++i) EXPECT_EQ(p[i], kMarker) << "reserved byte " << i << " was written";
        for (int i = 0; i < c.capacity; ++i) {
            if (named[static_cast<size_t>(i)]) continue;
            // The reserved bytes were checked just above, so skipping them keeps one stray write
            // from being reported twice.
            if (i >= 12 && i < 24) continue;
            ASSERT_EQ(p[i], kMarker) << "byte " << i << " written although nothing belongs there";
        }
    }
}

TEST(PackBuilder, ConnectIgnoresSessionIdWhateverItHolds) {
    for (int32_t sid : {0, 5, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(sid);
        // 36 bytes is exactly a connect packet: the 32-byte header and the token.
        auto buf = Block(36, 0);
        CRudpPackBuilder b(buf.get(), 36);
        b.sessionId = sid;
        b.token = 0x00000102;
        b.serial = 1;
        ASSERT_EQ(b.BuildConnect(), 36);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.get());
        EXPECT_EQ(Hex(p + 8, 4), "FF FF FF FF");
        EXPECT_EQ(Hex(p + 32, 4), "02 01 00 00");
    }
}

// Shortest packet of each kind; kinds outside 1..8 need only the header.
TEST(PackReader, MinimumLengthTable) {
    // Kind 0 and kind 9 sit just outside the table on either side, and the largest 32-bit value
    // would catch a lookup that uses the kind as an index unchecked.
    const struct {
        uint32_t kind;
        int len;
    } rows[] = {{PACK_CONNECT, 36}, {PACK_ACCEPT, 36}, {PACK_KEEPALIVE, 32}, {PACK_DATA, 48}, {PACK_ACK, 36},
                {PACK_RESET, 36},   {PACK_CLOSE, 32},  {PACK_CLOSEACK, 32},  {0, 32},         {9, 32},
                {0xFFFFFFFFu, 32}};
    for (const auto& r : rows) EXPECT_EQ(MinPackLen(r.kind), r.len) << "kind " << r.kind;
}

// Every prefix of every kind, each copied into a block of exactly that many bytes:
// the reader's answers follow from the length alone, and nothing reads beyond it.
TEST(PackReader, PrefixesOfEveryKindAreBoundsChecked) {
    const uint32_t list[] = {4, 1, 7};
    const char payload[] = "0123456789";
    const struct {
        const char* name;
        uint32_t kind;
        std::function<int(CRudpPackBuilder&)> build;
    } kinds[] = {
        {"connect", PACK_CONNECT, [](CRudpPackBuilder& b) { return b.BuildConnect(); }},
        {"keepalive", PACK_KEEPALIVE, [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); }},
        {"data", PACK_DATA, [&](CRudpPackBuilder& b) { return b.BuildData(3, 0, 1, 10, payload); }},
        {"ack", PACK_ACK, [&](CRudpPackBuilder& b) { return b.BuildAck(3, 3, list); }},
        {"reset", PACK_RESET, [](CRudpPackBuilder& b) { return b.BuildReset(1); }},
        {"close", PACK_CLOSE, [](CRudpPackBuilder& b) { return b.BuildClose(); }},
        {"closeack", PACK_CLOSEACK, [](CRudpPackBuilder& b) { return b.BuildCloseAck(); }},
    };
    for (const auto& k : kinds) {
        auto full = Block(2048, 0);
        CRudpPackBuilder b(full.get(), 2048);
        b.sessionId = 42;
        b.serial = 9;
        b.token = 77;
        const int fullLen = k.build(b);
        // Runs from nothing at all up to and including the full length, so each boundary is met
        // from both sides: 31 and 32 for the header, 47 and 48 for data.
        for (int len = 0; len <= fullLen; ++len) {
            SCOPED_TRACE(std::string(k.name) + " length " + std::to_string(len));
            auto exact = Block(static_cast<size_t>(len), 0);
            memcpy(exact.get(), full.get(), static_cast<size_t>(len));
            CPackReader r(exact.get(), len);
            ASSERT_EQ(r.Length(), len);
            ASSERT_EQ(r.HasHeader(), len >= 32);
            // Well formed means long enough for the kind's fixed part and no more. The data packet
            // here is 58 bytes long and passes from 48 on, so a caller must still compare the
            // fragment's length word with the bytes present.
            ASSERT_EQ(r.IsWellFormed(), len >= MinPackLen(k.kind));
            // The count comes from the length alone, rounded down: 47 bytes give 2 entries and 48
            // give 3. It is not tied to the kind, so a data packet of 58 bytes answers 5, and the
            // caller has to check the kind first.
            ASSERT_EQ(r.AckCount(), len < 36 ? 0u : static_cast<uint32_t>(len - 36) / 4u);
            if (r.HasHeader()) {
                EXPECT_EQ(r.PackType(), k.kind);
                EXPECT_EQ(r.Serial(), 9u);
                EXPECT_EQ(r.SessionId(), k.kind == PACK_CONNECT ? -1 : 42);
                rudp_test::PackHeader h = rudp_test::ReadHeader(r);
                EXPECT_EQ(h.magic, PACK_MAGIC);
                EXPECT_EQ(h.version, PACK_VERSION);
                EXPECT_EQ(h.packType, k.kind);
            }
            // Near INT_MAX a check written as off + 4 <= len would overflow, whereas off <= len -
            // 4 does not. For short prefixes some of these offsets are negative or repeat, which
            // does no harm.
            for (int off : {-4, -1, 0, 1, len - 5, len - 4, len - 3, len, len + 1, INT_MAX - 2, INT_MIN}) {
                // A recognisable value, so that a refused read can be shown to leave the caller's
                // variable untouched.
                uint32_t out = 0xABABABABu;
                const bool inside = off >= 0 && off <= len - 4;
                ASSERT_EQ(rudp_test::ReadWord(r, off, &out), inside) << "offset " << off;
                if (inside) {
                    ASSERT_EQ(out, GetU32(full.get() + off));
                } else {
                    ASSERT_EQ(out, 0xABABABABu) << "out written for a word outside the packet";
                }
            }
            if (k.kind == PACK_ACK) {
                for (uint32_t i = 0; i < r.AckCount(); ++i) ASSERT_EQ(r.AckEntry(i), list[i]);
            }
        }
    }
}

TEST(PackReader, RejectsWrongMagicAndNegativeLength) {
    auto buf = Block(64, 0);
    CRudpPackBuilder b(buf.get(), 64);
    b.sessionId = 1;
    ASSERT_EQ(b.BuildClose(), 32);
    EXPECT_TRUE(CPackReader(buf.get(), 32).IsWellFormed());

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto bad = Block(32, 0);
        memcpy(bad.get(), buf.get(), 32);
        // Flips one bit in one byte of a fresh copy. A comparison that skipped any of the four
        // magic bytes would accept one of these packets.
        bad[static_cast<size_t>(i)] ^= 0x01;
        CPackReader r(bad.get(), 32);
        EXPECT_FALSE(r.HasHeader());
        EXPECT_FALSE(r.IsWellFormed());
    }

    // The buffer holds a valid packet, so the length alone makes the reader refuse. A negative
    // length is stored as 0, which keeps later length arithmetic from starting below zero.
    CPackReader neg(buf.get(), -1);
    EXPECT_EQ(neg.Length(), 0);
    EXPECT_FALSE(neg.HasHeader());
    EXPECT_EQ(neg.AckCount(), 0u);
    uint32_t out = 0;
    EXPECT_FALSE(rudp_test::ReadWord(neg, 0, &out));

    CPackReader none(nullptr, 0);
    EXPECT_FALSE(none.HasHeader());
    EXPECT_FALSE(none.IsWellFormed());
    EXPECT_FALSE(rudp_test::ReadWord(none, 0, &out));
}

// A buffer too small for the packet is left untouched and the builder returns 0; one of
// exactly the packet's length takes it whole. The block is exactly the capacity, so a
// write past it is caught by the sanitizer build too.
TEST(PackBuilder, ABufferTooSmallForThePacketIsLeftAloneAndGivesZero) {
    const uint32_t list[] = {1, 2, 3};
    const char body[5] = {'a', 'b', 'c', 'd', 'e'};
    struct Row {
        const char* name;
        // The exact size of the packet. The loop below tries this capacity and one less, and
        // nothing may be written unless the full length fits.
        int length;
        std::function<int(CRudpPackBuilder&)> build;
    };
    const Row rows[] = {
        {"connect", kHeaderLen + 4, [](CRudpPackBuilder& b) { return b.BuildConnect(); }},
        {"keep-alive", kHeaderLen, [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); }},
        {"data of 5 bytes", kDataHeaderLen + 5, [&](CRudpPackBuilder& b) { return b.BuildData(1, 0, 1, 5, body); }},
        {"empty data", kDataHeaderLen, [](CRudpPackBuilder& b) { return b.BuildData(1, 0, 0, 0, nullptr); }},
        {"ack of 3", kAckHeaderLen + 12, [&](CRudpPackBuilder& b) { return b.BuildAck(1, 3, list); }},
        {"reset", kHeaderLen + 4, [](CRudpPackBuilder& b) { return b.BuildReset(1); }},
        {"close", kHeaderLen, [](CRudpPackBuilder& b) { return b.BuildClose(); }},
        {"close-ack", kHeaderLen, [](CRudpPackBuilder& b) { return b.BuildCloseAck(); }},
        {"accept", kHeaderLen + 4, [](CRudpPackBuilder& b) { return b.BuildAccept(7, 9); }},
    };
    for (const Row& r : rows) {
        // For data of 5 bytes the length is 53, so a capacity of 52 has room for the whole header
        // but not the last byte. The marker check then fails if the builder writes the header
        // before it has compared the full length.
        for (int capacity : {0, kHeaderLen - 1, r.length - 1, r.length}) {
            if (capacity < 0) continue;
            SCOPED_TRACE(std::string(r.name) + ", capacity " + std::to_string(capacity));
            std::unique_ptr<char[]> block = Block(static_cast<size_t>(capacity), kMarker);
            CRudpPackBuilder b(block.get(), capacity);
            const int len = r.build(b);
            if (capacity < r.length) {
                EXPECT_EQ(0, len);
                for (int i = 0; i < capacity; ++i) ASSERT_EQ(kMarker, static_cast<uint8_t>(block[i])) << "byte " << i;
            } else {
                EXPECT_EQ(r.length, len);
                EXPECT_EQ(PACK_MAGIC, GetU32(block.get() + kOffMagic));
            }
        }
    }
}

// A fragment sent as its header and a slice of the message: the header alone, built over
// whatever a buffer held, is byte for byte the first 48 bytes of the whole PACK_DATA
// built in a zeroed buffer (its unnamed bytes zero); a header that cannot be built
// leaves the buffer alone.
TEST(PackBuilder, ADataHeaderAloneIsTheWholePacketsFirst48Bytes) {
    struct Case {
        const char* name;
        uint32_t msgId;
        int32_t index;
        int32_t count;
        uint32_t len;
        int capacity;
        int want;  // the length given back, 0 when nothing may be written
    };
    const Case cases[] = {
        {"a full fragment", 0x01020304u, 2, 3, 1320, 48, 1368},
        {"the shorter last one", 9, 2, 3, 7, 48, 55},
        {"an empty one", 77, 0, 1, 0, 64, 48},
        {"a fragment longer than the cut makes", 1, 0, 1, 1321, 48, 0},
        {"a buffer shorter than a header", 1, 0, 1, 10, 47, 0},
    };
    // Sized for the longest fragment among the cases, so BuildData can read len bytes from it
    // whatever row is running.
    std::vector<char> body(1321);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker matters here. BuildData leaves bytes 12 to 23 as they were, so the comparison
        // with a zeroed buffer holds only if BuildDataHeader writes zeros there itself.
        auto head = Block(static_cast<size_t>(c.capacity), kMarker);
        CRudpPackBuilder b(head.get(), c.capacity);
        b.serial = 0xA1B2C3D4u;
        b.sessionId = 0x11223344;
        ASSERT_EQ(c.want, b.BuildDataHeader(c.msgId, c.index, c.count, c.len));
        if (c.want == 0) {
            for (int i = 0; i < c.capacity; ++i) ASSERT_EQ(kMarker, static_cast<uint8_t>(head[static_cast<size_t>(i)])) << i;
            continue;
        }
        std::vector<char> whole(2048, 0);
        CRudpPackBuilder w(whole.data(), 2048);
        // Serial and session are part of the compared 48 bytes, so both builders must hold the
        // same ones.
        w.serial = b.serial;
        w.sessionId = b.sessionId;
        ASSERT_EQ(c.want, w.BuildData(c.msgId, c.index, c.count, c.len, body.data()));
        EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(whole.data()), 48), Hex(reinterpret_cast<const uint8_t*>(head.get()), 48));
        // Covers the row with a capacity of 64, where bytes 48 to 63 are free room the header must
        // not touch.
        for (int i = 48; i < c.capacity; ++i) EXPECT_EQ(kMarker, static_cast<uint8_t>(head[static_cast<size_t>(i)])) << i;
    }
}
