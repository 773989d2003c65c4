// Reading a packet the way a test looks at it: the whole header at once, and any word
// by its offset, bounds-checked, whatever the packet's kind.
#ifndef RUDP_TESTS_SUPPORT_PACK_WORDS_H
#define RUDP_TESTS_SUPPORT_PACK_WORDS_H

#include <cstdint>

#include "packet/packet.h"

namespace rudp_test {

// The common header, decoded.
struct PackHeader {
    uint32_t magic;
    uint32_t version;
    int32_t sessionId;
    uint32_t serial;
    uint32_t packType;
};

// The header words; only valid once r.HasHeader() holds.
inline PackHeader ReadHeader(const CPackReader& r) {
    PackHeader h;
    h.magic = GetU32(r.Data() + kOffMagic);
    h.version = GetU32(r.Data() + kOffVersion);
    h.sessionId = GetI32(r.Data() + kOffSessionId);
    h.serial = GetU32(r.Data() + kOffSerial);
    h.packType = GetU32(r.Data() + kOffPackType);
    return h;
}

// Any word: false, with *out untouched, when it does not lie within the packet.
inline bool ReadWord(const CPackReader& r, int offset, uint32_t* out) {
    if (offset < 0 || offset > r.Length() - 4) return false;
    *out = GetU32(r.Data() + offset);
    return true;
}

}  // namespace rudp_test

#endif  // RUDP_TESTS_SUPPORT_PACK_WORDS_H
