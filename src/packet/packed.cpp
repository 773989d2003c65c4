/*
 * Packs several messages or acknowledgements into one datagram and takes them apart again. When
 * sending, entries are appended behind space left for the header and count, which Finish fills in
 * once the number of entries is known. When receiving, the constructor walks the entry lengths
 * first, so Next can step through the same entries without bounds checks of its own.
 */
#include "packet/packed.h"

#include <algorithm>
#include <cstring>

CPackedReader::CPackedReader(const CPackReader& pack) {
    if (!pack.HasHeader()) return;
    m_kind = pack.PackType();
    // The minimum is 44 bytes for both kinds, so the count word at 32 can be read below.
    if ((m_kind != PACK_PACKED_DATA && m_kind != PACK_PACKED_ACK) || pack.Length() < ExtMinPackLen(m_kind)) return;
    m_data = pack.Data();
    m_len = pack.Length();
    m_count = GetU32(m_data + kOffPackedCount);
    if (m_count == 0) return;
    // Every entry inside the datagram (64-bit sums: no length field can wrap them), and
    // the last one ending it.
    uint64_t at = kOffPackedEntries;
    // A false count cannot keep this running: each pass moves at least 8 bytes and returns once
    // past m_len.
    for (uint32_t i = 0; i < m_count; ++i) {
        if (at + kPackedEntryHeader > static_cast<uint64_t>(m_len)) return;
        const uint32_t second = GetU32(m_data + at + 4);
        if (m_kind == PACK_PACKED_DATA && second > kMaxPackedMessage) return;
        // An n of 0x40000000 makes 4 * n equal 2^32, which 32 bits would turn into 0.
        at += kPackedEntryHeader + (m_kind == PACK_PACKED_DATA ? uint64_t(second) : 4 * uint64_t(second));
        if (at > static_cast<uint64_t>(m_len)) return;
    }
    m_valid = at == static_cast<uint64_t>(m_len);
}

bool CPackedReader::Next(PackedMessage* out) {
    if (!m_valid || m_kind != PACK_PACKED_DATA || m_taken == m_count) return false;
    out->msgId = GetU32(m_data + m_at);
    out->len = GetU32(m_data + m_at + 4);
    // This points into the received datagram, so it is good only while that buffer lives.
    out->bytes = m_data + m_at + kPackedEntryHeader;
    m_at += kPackedEntryHeader + static_cast<int>(out->len);
    ++m_taken;
    return true;
}

bool CPackedReader::Next(PackedAck* out) {
    if (!m_valid || m_kind != PACK_PACKED_ACK || m_taken == m_count) return false;
    out->msgId = GetU32(m_data + m_at);
    out->n = GetU32(m_data + m_at + 4);
    out->entries = m_data + m_at + kPackedEntryHeader;
    m_at += kPackedEntryHeader + 4 * static_cast<int>(out->n);
    ++m_taken;
    return true;
}

CPackedBuilder::CPackedBuilder(char* buffer, int capacity, uint32_t kind)
    : m_buffer(buffer), m_limit(std::min(capacity, kMaxPackedLen)), m_kind(kind) {}

bool CPackedBuilder::AddMessage(uint32_t msgId, const char* data, uint32_t len) {
    if (m_kind != PACK_PACKED_DATA || len > kMaxPackedMessage || !Room(kPackedEntryHeader + uint64_t(len))) return false;
    PutU32(m_buffer + m_at, msgId);
    PutU32(m_buffer + m_at + 4, len);
    // memcpy must not get a null pointer even for zero bytes, so an empty message skips it.
    if (len != 0) memcpy(m_buffer + m_at + kPackedEntryHeader, data, len);
    m_at += kPackedEntryHeader + static_cast<int>(len);
    ++m_count;
    return true;
}

bool CPackedBuilder::AddAck(uint32_t msgId, uint32_t n, const uint32_t* list) {
    if (m_kind != PACK_PACKED_ACK || !Room(kPackedEntryHeader + 4 * uint64_t(n))) return false;
    PutU32(m_buffer + m_at, msgId);
    PutU32(m_buffer + m_at + 4, n);
    for (uint32_t i = 0; i < n; ++i) PutU32(m_buffer + m_at + kPackedEntryHeader + 4 * static_cast<size_t>(i), list[i]);
    m_at += kPackedEntryHeader + 4 * static_cast<int>(n);
    ++m_count;
    return true;
}

int CPackedBuilder::Finish(uint32_t serial, int32_t sessionId, uint32_t sendBase) {
    if (m_count == 0 || m_buffer == nullptr) return 0;
    CRudpPackBuilder b(m_buffer, m_limit);
    b.serial = serial;
    // One added entry means the limit is at least 44, so BuildHeader cannot decline here.
    b.BuildHeader(m_kind);
    PutI32(m_buffer + kOffSessionId, sessionId);
    PutU32(m_buffer + kOffSendBase, m_kind == PACK_PACKED_DATA ? sendBase : 0);
    PutU32(m_buffer + kOffPackedCount, m_count);
    return m_at;
}
