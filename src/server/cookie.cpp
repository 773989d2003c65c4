// Connect cookies: SipHash-2-4 of a client's address and port under a renewed secret.
#include "server/cookie.h"

#include <arpa/inet.h>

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

// SipHash-2-4 of one 8-byte word (the message is that word, little-endian).
uint64_t SipHash(const uint64_t key[2], uint64_t word) {
    uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
    uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
    uint64_t v3 = 0x7465646279746573ull ^ key[1];
    v3 ^= word;
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    v0 ^= word;
    const uint64_t last = uint64_t(8) << 56;  // the length byte of the final block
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

int32_t CConnectCookies::Make(unsigned which, const sockaddr_in& client, uint32_t* serial) const {
    const uint64_t word = (static_cast<uint64_t>(ntohl(client.sin_addr.s_addr)) << 16) | ntohs(client.sin_port);
    const uint64_t mac = SipHash(m_keys[which], word);
    if (serial != nullptr) *serial = static_cast<uint32_t>(mac >> 32);
    uint32_t id = (which != 0 ? kSecretBit : 0u) | (static_cast<uint32_t>(mac) & kMacBits);
    if (id == 0) id = 1;
    return static_cast<int32_t>(id);
}

int32_t CConnectCookies::Issue(const sockaddr_in& client, uint32_t now, uint32_t* serial) {
    Renew(now);
    return Make(m_current, client, serial);
}

bool CConnectCookies::Valid(const sockaddr_in& client, int32_t id, uint32_t now) {
    if (!m_started || id <= 0) return false;
    Renew(now);
    const unsigned which = (static_cast<uint32_t>(id) & kSecretBit) != 0 ? 1u : 0u;
    return Make(which, client, nullptr) == id;
}
