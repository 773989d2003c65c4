// The packet format: a 32-byte header, then a body that depends on the kind.
// Every field is a 32-bit word, least significant byte first.
#ifndef RUDP_PACKET_PACKET_H
#define RUDP_PACKET_PACKET_H

#include <cstdint>
#include <cstring>

constexpr uint32_t PACK_MAGIC = 0xFF9A1234u;
constexpr uint32_t PACK_VERSION = 0x01000000u;

// Offsets of the header and body fields.
constexpr int kOffMagic = 0;
constexpr int kOffVersion = 4;
constexpr int kOffSessionId = 8;
constexpr int kOffReserved = 12;
constexpr int kOffSerial = 24;
constexpr int kOffPackType = 28;
constexpr int kOffToken = 32;      // PACK_CONNECT, PACK_ACCEPT
constexpr int kOffResetCode = 32;  // PACK_RESET
constexpr int kOffMsgId = 32;      // PACK_DATA, PACK_ACK
constexpr int kOffSubIndex = 36;   // PACK_DATA
constexpr int kOffSubCount = 40;   // PACK_DATA
constexpr int kOffSubLen = 44;     // PACK_DATA
constexpr int kOffSubData = 48;    // PACK_DATA
constexpr int kOffAckList = 36;    // PACK_ACK

constexpr int kHeaderLen = 32;
constexpr int kDataHeaderLen = 48;
constexpr int kAckHeaderLen = 36;

// The packet kinds, one row each: name, value on the wire, shortest packet of the kind
// (the header plus the fixed fields of its body). The enumeration and MinPackLen come
// from this one list.
#define RUDP_PACK_KINDS(X)                  \
    X(PACK_CONNECT, 1, kHeaderLen + 4)      \
    X(PACK_ACCEPT, 2, kHeaderLen + 4)       \
    X(PACK_KEEPALIVE, 3, kHeaderLen)        \
    X(PACK_DATA, 4, kDataHeaderLen)         \
    X(PACK_ACK, 5, kAckHeaderLen)           \
    X(PACK_RESET, 6, kHeaderLen + 4)        \
    X(PACK_CLOSE, 7, kHeaderLen)            \
    X(PACK_CLOSEACK, 8, kHeaderLen)

enum _enPackType : uint32_t {
#define RUDP_PACK_KIND_VALUE(name, value, minLen) name = value,
    RUDP_PACK_KINDS(RUDP_PACK_KIND_VALUE)
#undef RUDP_PACK_KIND_VALUE
};

// Shortest packet of each kind. Kinds outside 1..8 need only the header.
constexpr int MinPackLen(uint32_t packType) {
#define RUDP_PACK_KIND_MIN(name, value, minLen) packType == (value) ? (minLen) :
    return RUDP_PACK_KINDS(RUDP_PACK_KIND_MIN) kHeaderLen;
#undef RUDP_PACK_KIND_MIN
}
// Largest fragment the library cuts a message into.
constexpr int kMaxFragment = 1320;
// Packet parts asked of AllocPackBuffer: control packets and connect requests; data and acks.
constexpr int kSmallPackBuffer = 1024;
constexpr int kLargePackBuffer = 2048;
// Every receive buffer of the library.
constexpr int kRecvBufferSize = 2048;
// A packet as the channel sends it, len bytes in all. Whole: the datagram begins at
// bufferStart (the headroom, if any) and is len bytes long, body null. Gathered: the
// kDataHeaderLen bytes of a PACK_DATA header at packetStart, then len - kDataHeaderLen
// bytes at body (a slice of the message), bufferStart null; no buffer holds it whole.
struct OutPack {
    char* bufferStart;
    char* packetStart;
    int32_t len;
    const char* body = nullptr;
};

// The packet's len bytes (headroom not included) copied into out, which holds them.
inline void CopyPacket(const OutPack& p, char* out) {
    if (p.body == nullptr) {
        memcpy(out, p.packetStart, static_cast<size_t>(p.len));
        return;
    }
    memcpy(out, p.packetStart, static_cast<size_t>(kDataHeaderLen));
    memcpy(out + kDataHeaderLen, p.body, static_cast<size_t>(p.len - kDataHeaderLen));
}

// Entries of a PACK_ACK that fills the peer's receive buffer: 36 + 4 * 503 = 2048. The
// legacy rules list everything held in one such acknowledgement, up to this many.
constexpr uint32_t kLegacyAckEntries = (kRecvBufferSize - kAckHeaderLen) / 4;
static_assert(kLegacyAckEntries == 503, "an acknowledgement fills the peer's receive buffer");
// Entries of one PACK_ACK the library sends: 36 + 4 * 333 = 1368, no larger than a full
// PACK_DATA, so that an acknowledgement never leaves as IP fragments where the data
// does not; a longer list goes in several, one right after the other.
constexpr uint32_t kMaxAckEntries = (kDataHeaderLen + kMaxFragment - kAckHeaderLen) / 4;
static_assert(kMaxAckEntries == 333 && kAckHeaderLen + 4 * static_cast<int>(kMaxAckEntries) <= kDataHeaderLen + kMaxFragment,
              "an acknowledgement is no larger than a full fragment's datagram");
static_assert(kAckHeaderLen + 4 * static_cast<int>(kMaxAckEntries) <= kLargePackBuffer,
              "a full acknowledgement fits the packet part it is built in");
static_assert(kDataHeaderLen + kMaxFragment <= kLargePackBuffer, "a full fragment fits its packet part");
static_assert(kDataHeaderLen + kMaxFragment <= kRecvBufferSize, "a full fragment fits a receive buffer");
static_assert(MinPackLen(PACK_DATA) == kOffSubData && MinPackLen(PACK_ACK) == kOffAckList,
              "the fixed fields end where the variable part begins");

inline void PutU32(char* p, uint32_t v) {
    unsigned char* b = reinterpret_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t GetU32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline void PutI32(char* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline int32_t GetI32(const char* p) { return static_cast<int32_t>(GetU32(p)); }


// Whether len bytes from at lie inside the size bytes from base (len 0 included): what a
// filter hands on or sends must stay within the buffer it was given.
inline bool SpanInside(const char* base, size_t size, const char* at, long len) {
    const uintptr_t lo = reinterpret_cast<uintptr_t>(base);
    const uintptr_t p = reinterpret_cast<uintptr_t>(at);
    return len >= 0 && p >= lo && p - lo <= size && static_cast<uintptr_t>(len) <= size - (p - lo);
}

// A received packet: never reads past the bytes received.
class CPackReader {
public:
    CPackReader(const char* data, int len) : m_data(data), m_len(len < 0 ? 0 : len) {}

    int Length() const { return m_len; }
    const char* Data() const { return m_data; }
    // The first word is PACK_MAGIC and the header is complete.
    bool HasHeader() const { return m_len >= kHeaderLen && GetU32(m_data + kOffMagic) == PACK_MAGIC; }
    // HasHeader, and long enough for the fixed fields of its kind.
    bool IsWellFormed() const { return HasHeader() && m_len >= MinPackLen(PackType()); }
    // Header words; only valid once HasHeader() holds.
    int32_t SessionId() const { return GetI32(m_data + kOffSessionId); }
    uint32_t Serial() const { return GetU32(m_data + kOffSerial); }
    uint32_t PackType() const { return GetU32(m_data + kOffPackType); }
    // Body words of the packet's kind; only valid once IsWellFormed() holds for it.
    int32_t Token() const { return GetI32(m_data + kOffToken); }          // PACK_CONNECT, PACK_ACCEPT
    int32_t ResetCode() const { return GetI32(m_data + kOffResetCode); }  // PACK_RESET
    uint32_t MsgId() const { return GetU32(m_data + kOffMsgId); }         // PACK_DATA, PACK_ACK
    int32_t SubIndex() const { return GetI32(m_data + kOffSubIndex); }    // PACK_DATA
    int32_t SubCount() const { return GetI32(m_data + kOffSubCount); }    // PACK_DATA
    uint32_t SubLen() const { return GetU32(m_data + kOffSubLen); }       // PACK_DATA
    // The fragment's bytes: SubLen() of them, once the caller has checked that they lie
    // within the packet.
    const char* SubData() const { return m_data + kOffSubData; }         // PACK_DATA
    // Number of entries in a PACK_ACK: (length - 36) / 4, 0 when shorter.
    uint32_t AckCount() const { return m_len < kAckHeaderLen ? 0u : static_cast<uint32_t>(m_len - kAckHeaderLen) / 4u; }
    uint32_t AckEntry(uint32_t i) const { return GetU32(m_data + kOffAckList + 4 * static_cast<size_t>(i)); }

private:
    const char* m_data;
    int m_len;
};

// Writes one packet into a zero-filled buffer of capacity bytes that its caller
// provides. Each Build returns the packet's length, or 0 with the buffer untouched when
// the packet would not fit.
class CRudpPackBuilder final {
public:
    CRudpPackBuilder(char* buffer, int capacity) : buffer(buffer), capacity(capacity) {}

    // The header alone, of any kind (the body is the caller's); nothing when the buffer
    // is shorter than a header.
    void BuildHeader(uint32_t kind);
    int BuildConnect();
    // The server's answer to a connect request: its session identifier and the request's token.
    int BuildAccept(int32_t sessionId, int32_t token);
    int BuildKeepAlive();
    int BuildData(uint32_t msgId, int32_t index, int32_t count, uint32_t len, const char* data);
    // The kDataHeaderLen bytes of that PACK_DATA alone, every one written (the fragment's
    // len bytes are the caller's to send behind it); the packet's length, 0 when the
    // buffer is shorter than the header or len passes a fragment.
    int BuildDataHeader(uint32_t msgId, int32_t index, int32_t count, uint32_t len);
    int BuildAck(uint32_t msgId, uint32_t count, const uint32_t* list);
    int BuildReset(int32_t code);
    int BuildClose();
    int BuildCloseAck();
    // A control packet of an established or closing session: PACK_KEEPALIVE, PACK_CLOSE,
    // PACK_CLOSEACK, or PACK_RESET with resetCode; 0 for any other kind.
    int BuildControl(_enPackType kind, int32_t resetCode);
    char* GetBuffer() const { return buffer; }

    uint32_t serial = 0;
    int32_t sessionId = 0;
    int32_t token = 0;
    char* buffer;
    int capacity;

private:
    // Whether a packet of len bytes fits; then its header, with kind.
    bool BeginPacket(uint32_t kind, int len);
    // A packet that is its header alone, of the builder's session.
    int BuildHeaderOnly(uint32_t kind);
};

#endif // RUDP_PACKET_PACKET_H
