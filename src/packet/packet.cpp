/*
 * Writes packets field by field at fixed offsets, straight into the caller's buffer. On the common
 * path BeginPacket compares the full length with capacity and writes the shared header words, then
 * the Build method adds the session identifier and body. Bytes no field covers, such as the
 * reserved ones, keep what the buffer held there; BuildDataHeader clears them itself.
 */
#include "packet/packet.h"

// The session identifier at offset 8 is left to the caller, since a connect and an accept do not
// take it from the builder's sessionId.
void CRudpPackBuilder::BuildHeader(uint32_t kind) {
    if (buffer == nullptr || capacity < kHeaderLen) return;
    PutU32(buffer + kOffMagic, PACK_MAGIC);
    PutU32(buffer + kOffVersion, PACK_VERSION);
    PutU32(buffer + kOffSerial, serial);
    PutU32(buffer + kOffPackType, kind);
}

bool CRudpPackBuilder::BeginPacket(uint32_t kind, int len) {
    if (buffer == nullptr || len > capacity) return false;
    BuildHeader(kind);
    return true;
}

int CRudpPackBuilder::BuildConnect() {
    if (!BeginPacket(PACK_CONNECT, kHeaderLen + 4)) return 0;
    // -1 fills the place of a session identifier, which the client first learns from the accept.
    PutI32(buffer + kOffSessionId, -1);
    PutI32(buffer + kOffToken, token);
    return kHeaderLen + 4;
}

int CRudpPackBuilder::BuildAccept(int32_t acceptedId, int32_t acceptedToken) {
    if (!BeginPacket(PACK_ACCEPT, kHeaderLen + 4)) return 0;
    PutI32(buffer + kOffSessionId, acceptedId);
    PutI32(buffer + kOffToken, acceptedToken);
    return kHeaderLen + 4;
}

int CRudpPackBuilder::BuildHeaderOnly(uint32_t kind) {
    if (!BeginPacket(kind, kHeaderLen)) return 0;
    PutI32(buffer + kOffSessionId, sessionId);
    return kHeaderLen;
}

int CRudpPackBuilder::BuildKeepAlive() { return BuildHeaderOnly(PACK_KEEPALIVE); }

int CRudpPackBuilder::BuildData(uint32_t msgId, int32_t index, int32_t count, uint32_t len, const char* data) {
    // len is compared unsigned before the cast: 0xFFFFFFF0 would become -16, and 48 - 16 = 32
    // could pass BeginPacket.
    if (len > static_cast<uint32_t>(capacity) || !BeginPacket(PACK_DATA, kDataHeaderLen + static_cast<int>(len))) {
        return 0;
    }
    PutI32(buffer + kOffSessionId, sessionId);
    PutU32(buffer + kOffMsgId, msgId);
    PutI32(buffer + kOffSubIndex, index);
    PutI32(buffer + kOffSubCount, count);
    PutU32(buffer + kOffSubLen, len);
    if (len != 0) memcpy(buffer + kOffSubData, data, len);
    return kDataHeaderLen + static_cast<int>(len);
}

int CRudpPackBuilder::BuildDataHeader(uint32_t msgId, int32_t index, int32_t count, uint32_t len) {
    // The buffer needs to hold only the 48 header bytes, although the returned length counts the
    // fragment too: len 1320 gives 1368.
    if (len > static_cast<uint32_t>(kMaxFragment) || buffer == nullptr || capacity < kDataHeaderLen) return 0;
    // The bytes no field of PACK_DATA names are zero, as in a zeroed buffer.
    memset(buffer, 0, static_cast<size_t>(kDataHeaderLen));
    BuildHeader(PACK_DATA);
    PutI32(buffer + kOffSessionId, sessionId);
    PutU32(buffer + kOffMsgId, msgId);
    PutI32(buffer + kOffSubIndex, index);
    PutI32(buffer + kOffSubCount, count);
    PutU32(buffer + kOffSubLen, len);
    return kDataHeaderLen + static_cast<int>(len);
}

int CRudpPackBuilder::BuildAck(uint32_t msgId, uint32_t count, const uint32_t* list) {
    // Dividing capacity avoids overflow in 4 * count. With 2048 bytes this lets through up to 512
    // entries, and BeginPacket then narrows that to 503, as 36 + 4 * 503 = 2048.
    if (count > static_cast<uint32_t>(capacity) / 4 ||
        !BeginPacket(PACK_ACK, kAckHeaderLen + 4 * static_cast<int>(count))) {
        return 0;
    }
    PutI32(buffer + kOffSessionId, sessionId);
    PutU32(buffer + kOffMsgId, msgId);
    for (uint32_t i = 0; i < count; ++i) PutU32(buffer + kOffAckList + 4 * static_cast<size_t>(i), list[i]);
    return kAckHeaderLen + 4 * static_cast<int>(count);
}

int CRudpPackBuilder::BuildReset(int32_t code) {
    if (!BeginPacket(PACK_RESET, kHeaderLen + 4)) return 0;
    PutI32(buffer + kOffSessionId, sessionId);
    PutI32(buffer + kOffResetCode, code);
    return kHeaderLen + 4;
}

int CRudpPackBuilder::BuildClose() { return BuildHeaderOnly(PACK_CLOSE); }

int CRudpPackBuilder::BuildCloseAck() { return BuildHeaderOnly(PACK_CLOSEACK); }

int CRudpPackBuilder::BuildControl(_enPackType kind, int32_t resetCode) {
    // A value outside the enumeration matches no case and also ends at the 0 below.
    switch (kind) {
    case PACK_KEEPALIVE: return BuildKeepAlive();
    case PACK_CLOSE: return BuildClose();
    case PACK_CLOSEACK: return BuildCloseAck();
    case PACK_RESET: return BuildReset(resetCode);
    case PACK_CONNECT:
    case PACK_ACCEPT:
    case PACK_DATA:
    case PACK_ACK:
        break;
    }
    return 0;
}
