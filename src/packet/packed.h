// The packed kinds of the extended mode (EXT_PACKING): several whole small messages in
// one datagram, and the acknowledgements of several messages in one datagram; and the
// sender's window base that data carries once EXT_MESSAGE_WINDOW is agreed. The layout
// is in src/packet/README.md, "Extended mode".
//
// The packed kinds are kinds of their own, sent only in a session that agreed on them. A
// legacy receiver that got one anyway drops it as a kind it does not know (the
// established rules ignore it, the closing ones answer PACK_RESET code 1): it never
// reads it as data or as an acknowledgement. They are not rows of RUDP_PACK_KINDS, whose
// receive checks stay the legacy ones; an extended session checks them with the list
// below.
#ifndef RUDP_PACKET_PACKED_H
#define RUDP_PACKET_PACKED_H

#include <cstdint>

#include "packet/packet.h"

// Body: a count word, then the entries; shortest: the count and one entry's two words.
constexpr int kOffPackedCount = 32;
constexpr int kOffPackedEntries = 36;
constexpr int kPackedEntryHeader = 8;
// Entries: msgId, len, the bytes (PACK_PACKED_DATA); msgId, n, n indices (PACK_PACKED_ACK).
#define RUDP_EXT_PACK_KINDS(X)                                     \
    X(PACK_PACKED_DATA, 9, kOffPackedEntries + kPackedEntryHeader) \
    X(PACK_PACKED_ACK, 10, kOffPackedEntries + kPackedEntryHeader)

enum _enExtPackType : uint32_t {
#define RUDP_EXT_PACK_KIND_VALUE(name, value, minLen) name = value,
    RUDP_EXT_PACK_KINDS(RUDP_EXT_PACK_KIND_VALUE)
#undef RUDP_EXT_PACK_KIND_VALUE
};

// Shortest packet of each kind of an extended session: the legacy table, then the
// packed kinds.
constexpr int ExtMinPackLen(uint32_t packType) {
#define RUDP_EXT_PACK_KIND_MIN(name, value, minLen) packType == (value) ? (minLen) :
    return RUDP_EXT_PACK_KINDS(RUDP_EXT_PACK_KIND_MIN) MinPackLen(packType);
#undef RUDP_EXT_PACK_KIND_MIN
}
#define RUDP_EXT_PACK_KIND_CHECK(name, value, minLen) \
    static_assert(MinPackLen(value) == kHeaderLen, #name " is no kind of the legacy table");
RUDP_EXT_PACK_KINDS(RUDP_EXT_PACK_KIND_CHECK)
#undef RUDP_EXT_PACK_KIND_CHECK

// Largest packed datagram: that of a full fragment, the largest the library sends.
constexpr int kMaxPackedLen = kDataHeaderLen + kMaxFragment;
// A message is packed only whole, and only if it would be a single fragment anyway.
constexpr uint32_t kMaxPackedMessage = kMaxFragment;
static_assert(kOffPackedEntries + kPackedEntryHeader + static_cast<int>(kMaxPackedMessage) <= kMaxPackedLen,
              "every message of one fragment fits a packed datagram by itself");
// Most entries one packed acknowledgement can name (each entry one index).
constexpr uint32_t kMaxPackedAckEntries = (kMaxPackedLen - kOffPackedEntries) / (kPackedEntryHeader + 4);
// Most indices one entry of a packed acknowledgement can list (a datagram of that one
// entry alone).
constexpr uint32_t kMaxPackedAckIndices = (kMaxPackedLen - kOffPackedEntries - kPackedEntryHeader) / 4;

// The sender's window base (EXT_MESSAGE_WINDOW): the oldest message identifier it has
// neither seen acknowledged whole nor given up on. In the first reserved word of every
// PACK_DATA, PACK_PACKED_DATA and PACK_KEEPALIVE of such a session; a resend writes
// the current one.
constexpr int kOffSendBase = kOffReserved;
inline void WriteSendBase(char* packet, uint32_t base) { PutU32(packet + kOffSendBase, base); }
inline uint32_t SendBase(const CPackReader& pack) { return GetU32(pack.Data() + kOffSendBase); }

// One message of a PACK_PACKED_DATA.
struct PackedMessage {
    uint32_t msgId;
    uint32_t len;
    const char* bytes;  // len bytes inside the datagram
};
// One acknowledgement of a PACK_PACKED_ACK: what a PACK_ACK of msgId with the n
// indices would say.
struct PackedAck {
    uint32_t msgId;
    uint32_t n;
    const char* entries;  // n little-endian words inside the datagram
    uint32_t Entry(uint32_t i) const { return GetU32(entries + 4 * static_cast<size_t>(i)); }
};

// Reads a received packed datagram. The whole datagram is checked at construction: a
// count of at least one, every entry inside the datagram, a message no longer than
// kMaxPackedMessage, and nothing after the last entry. Valid() is false for anything
// else (another kind included), and then Next gives nothing: a malformed datagram is
// dropped whole, no entry of it taken.
class CPackedReader {
public:
    explicit CPackedReader(const CPackReader& pack);
    bool Valid() const { return m_valid; }
    uint32_t Kind() const { return m_kind; }
    uint32_t Count() const { return m_valid ? m_count : 0; }
    // The next entry of its kind; false after the last.
    bool Next(PackedMessage* out);
    bool Next(PackedAck* out);

private:
    const char* m_data = nullptr;
    int m_len = 0;
    uint32_t m_kind = 0;
    uint32_t m_count = 0;
    bool m_valid = false;
    int m_at = kOffPackedEntries;
    uint32_t m_taken = 0;
};

// Builds one packed datagram of kind in the zero-filled buffer of capacity bytes (at
// most kMaxPackedLen of it used): entries are added while they fit, then Finish writes
// the header.
class CPackedBuilder final {
public:
    CPackedBuilder(char* buffer, int capacity, uint32_t kind);
    // A whole message of len bytes (PACK_PACKED_DATA); false, and nothing added, when it
    // is longer than kMaxPackedMessage or does not fit any more.
    bool AddMessage(uint32_t msgId, const char* data, uint32_t len);
    // An acknowledgement of the n indices of msgId (PACK_PACKED_ACK); false, and nothing
    // added, when it does not fit any more.
    bool AddAck(uint32_t msgId, uint32_t n, const uint32_t* list);
    uint32_t Count() const { return m_count; }
    int Length() const { return m_at; }
    // The header (sendBase in PACK_PACKED_DATA, 0 in PACK_PACKED_ACK) and the count:
    // the datagram's length, or 0 when nothing was added.
    int Finish(uint32_t serial, int32_t sessionId, uint32_t sendBase);

private:
    bool Room(uint64_t bytes) const { return m_buffer != nullptr && m_at + bytes <= static_cast<uint64_t>(m_limit); }

    char* m_buffer;
    int m_limit;
    uint32_t m_kind;
    int m_at = kOffPackedEntries;
    uint32_t m_count = 0;
};

#endif  // RUDP_PACKET_PACKED_H
