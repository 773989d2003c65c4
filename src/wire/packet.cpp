/*
 * Lays out each kind of outgoing packet in the builder's one buffer and returns its length in
 * bytes. Every build overwrites the one before, so a packet has to be sent or copied first. The
 * serial is only read here, so it must be set before the build.
 */
#include "wire/packet.h"

// Leaves the session id to the callers, as a connect writes -1 there.
void CRudpPackBuilder::BuildHeader(uint32_t kind) {
    PutU32(buffer + kOffMagic, PACK_MAGIC);
    PutU32(buffer + kOffVersion, PACK_VERSION);
    PutU32(buffer + kOffSerial, serial);
    PutU32(buffer + kOffPackType, kind);
}

int CRudpPackBuilder::BuildConnect() {
    BuildHeader(PACK_CONNECT);
    PutI32(buffer + kOffSessionId, -1);
    PutI32(buffer + kOffToken, token);
    return kHeaderLen + 4;
}

int CRudpPackBuilder::BuildKeepAlive() {
    BuildHeader(PACK_KEEPALIVE);
    PutI32(buffer + kOffSessionId, sessionId);
    return kHeaderLen;
}

int CRudpPackBuilder::BuildData(uint32_t msgId, int32_t index, int32_t count, uint32_t len, const char* data) {
    BuildHeader(PACK_DATA);
    PutI32(buffer + kOffSessionId, sessionId);
    PutU32(buffer + kOffMsgId, msgId);
    PutI32(buffer + kOffSubIndex, index);
    PutI32(buffer + kOffSubCount, count);
    PutU32(buffer + kOffSubLen, len);
    // memcpy needs valid pointers even for zero bytes; the check lets an empty fragment come with
    // null data.
    if (len != 0) memcpy(buffer + kOffSubData, data, len);
    return kDataHeaderLen + static_cast<int>(len);
}

int CRudpPackBuilder::BuildAck(uint32_t msgId, uint32_t count, const uint32_t* list) {
    BuildHeader(PACK_ACK);
    PutI32(buffer + kOffSessionId, sessionId);
    PutU32(buffer + kOffMsgId, msgId);
    for (uint32_t i = 0; i < count; ++i) PutU32(buffer + kOffAckList + 4 * static_cast<size_t>(i), list[i]);
    // Three list entries give kAckHeaderLen + 12; with count 0 the list is never read.
    return kAckHeaderLen + 4 * static_cast<int>(count);
}

int CRudpPackBuilder::BuildReset(int32_t code) {
    BuildHeader(PACK_RESET);
    PutI32(buffer + kOffSessionId, sessionId);
    PutI32(buffer + kOffResetCode, code);
    return kHeaderLen + 4;
}

int CRudpPackBuilder::BuildClose() {
    BuildHeader(PACK_CLOSE);
    PutI32(buffer + kOffSessionId, sessionId);
    return kHeaderLen;
}

// Differs from a close or keep-alive only in the kind.
int CRudpPackBuilder::BuildCloseAck() {
    BuildHeader(PACK_CLOSEACK);
    PutI32(buffer + kOffSessionId, sessionId);
    return kHeaderLen;
}
