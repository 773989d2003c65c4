// Connect cookies: the session identifier of an accept that the server answers without
// holding anything for it. The identifier is a keyed MAC (SipHash-2-4) of the client's
// address and port under a secret of the loop, drawn from the platform's random source;
// so a client that got the accept can show it back from the same address and port, and
// one that never saw it (a spoofer) can only guess, one chance in 2^30 a datagram. The
// secret is renewed every period; an identifier is accepted while its secret is the
// current or the previous one, so for at least one period and less than two.
//
// Identifier: bit 30 tells which of the two secrets made it, bits 0 to 29 are the MAC;
// never negative (so never -1) and never 0.
#ifndef RUDP_SERVER_COOKIE_H
#define RUDP_SERVER_COOKIE_H

#include <cstdint>

#include "socket/endpoint.h"

class CConnectCookies {
public:
    // Draws both secrets; each issues identifiers for periodMs (at least 1).
    void Start(uint32_t now, uint32_t periodMs);
    bool Started() const { return m_started; }
    // The identifier for a client at now, and a serial for the accept that carries it.
    // The same client gets the same pair until the secret is renewed.
    int32_t Issue(const CEndpoint& client, uint32_t now, uint32_t* serial);
    // Whether id is what Issue gave this client under the current or the previous secret.
    bool Valid(const CEndpoint& client, int32_t id, uint32_t now);

private:
    void Renew(uint32_t now);
    int32_t Make(unsigned which, const CEndpoint& client, uint32_t* serial) const;

    uint64_t m_keys[2][2] = {};
    uint32_t m_current = 0;  // which of m_keys issues now
    uint32_t m_since = 0;    // when it began to
    uint32_t m_period = 1;
    bool m_started = false;
};

#endif  // RUDP_SERVER_COOKIE_H
