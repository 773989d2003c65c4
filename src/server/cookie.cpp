// Connect cookies: SipHash-2-4 of a client's address and port (either family) under a
// renewed secret.
#include "server/cookie.h"

#include "platform/platform.h"

namespace {

constexpr uint32_t kMacBits = 0x3FFFFFFFu;
constexpr uint32_t kSecretBit = 0x40000000u;

inline uint64_t Rotl(uint64_t v, int b) { return (v << b) | (v >> (64 - b)); }

inline void Round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1, v1 = Rotl(v1, 13), v1 ^= v0, v0 = Rotl(v0, 32);
    v2 += v3, v3 = Rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = Rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = Rotl(v1, 17), v1 ^= v2, v2 = Rotl(v2, 32);
}

// SipHash-2-4 of n 8-byte words (the message is those words, little-endian, 8n bytes).
uint64_t SipHash(const uint64_t key[2], const uint64_t* words, unsigned n) {
    uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
    uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
    uint64_t v3 = 0x7465646279746573ull ^ key[1];
    for (unsigned i = 0; i < n; ++i) {
        v3 ^= words[i];
        Round(v0, v1, v2, v3);
        Round(v0, v1, v2, v3);
        v0 ^= words[i];
    }
    const uint64_t last = static_cast<uint64_t>(8 * n & 0xFF) << 56;  // the length byte of the final block
    v3 ^= last;
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) Round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

void DrawKey(uint64_t key[2]) {
    if (FillSecureRandom(key, 2 * sizeof(uint64_t))) return;
    // No random source: the best the platform's counters give.
    for (int i = 0; i < 2; ++i) {
        key[i] = (static_cast<uint64_t>(PerfSeed()) << 32) ^ PerfSeed() ^ (static_cast<uint64_t>(MicroCount()) << i);
    }
}

}  // namespace

void CConnectCookies::Start(uint32_t now, uint32_t periodMs) {
    DrawKey(m_keys[0]);
    DrawKey(m_keys[1]);
    m_current = 0;
    m_since = now;
    m_period = periodMs == 0 ? 1 : periodMs;
    m_started = true;
}

void CConnectCookies::Renew(uint32_t now) {
    if (now - m_since < m_period) return;
    if (now - m_since >= 2 * static_cast<uint64_t>(m_period)) {
        // Two periods or more unused: neither secret may be accepted any more.
        DrawKey(m_keys[0]);
        DrawKey(m_keys[1]);
        m_since = now;
        return;
    }
    m_current ^= 1u;
    DrawKey(m_keys[m_current]);
    m_since += m_period;
}

int32_t CConnectCookies::Make(unsigned which, const CEndpoint& client, uint32_t* serial) const {
    // The address of either family with its zone, the port and the family.
    const CEndpoint::Key k = client.MakeKey();
    const uint64_t words[3] = {k.hi, k.lo,
                               static_cast<uint64_t>(k.scope) << 32 | static_cast<uint64_t>(k.family) << 16 | k.port};
    const uint64_t mac = SipHash(m_keys[which], words, 3);
    if (serial != nullptr) *serial = static_cast<uint32_t>(mac >> 32);
    uint32_t id = (which != 0 ? kSecretBit : 0u) | (static_cast<uint32_t>(mac) & kMacBits);
    if (id == 0) id = 1;
    return static_cast<int32_t>(id);
}

int32_t CConnectCookies::Issue(const CEndpoint& client, uint32_t now, uint32_t* serial) {
    Renew(now);
    return Make(m_current, client, serial);
}

bool CConnectCookies::Valid(const CEndpoint& client, int32_t id, uint32_t now) {
    if (!m_started || id <= 0) return false;
    Renew(now);
    const unsigned which = (static_cast<uint32_t>(id) & kSecretBit) != 0 ? 1u : 0u;
    return Make(which, client, nullptr) == id;
}
