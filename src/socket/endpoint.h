// One UDP endpoint of either family, as the channel and the listening socket keep it:
// an IPv4 address is always held as AF_INET, also when a dual-stack socket reported it
// as an IPv4-mapped IPv6 address (::ffff:a.b.c.d), so that every record and every
// comparison sees one form of it. What a socket of the other family needs on the wire
// (the mapped form on an AF_INET6 socket) is made only at the socket call.
#ifndef RUDP_SOCKET_ENDPOINT_H
#define RUDP_SOCKET_ENDPOINT_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "rudp.h"

union CEndpoint {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;

    CEndpoint() { Clear(); }
    // The IPv4 address as it is (tests and old callers keep sockaddr_in at hand).
    CEndpoint(const sockaddr_in& a) { *this = a; }
    CEndpoint& operator=(const sockaddr_in& a);
    void Clear();

    int Family() const { return sa.sa_family; }
    bool IsV4() const { return sa.sa_family == AF_INET; }
    bool IsV6() const { return sa.sa_family == AF_INET6; }
    // The length of the family's socket address; 0 for none.
    socklen_t Len() const;
    // Port in host order.
    uint16_t Port() const;

    // Takes what a receive or the application left in a socket address of len bytes:
    // AF_INET, or AF_INET6 (a mapped IPv4 address becomes AF_INET). False for anything
    // else or a length too short for its family; *this is then cleared.
    bool Assign(const sockaddr* a, socklen_t len);
    // An address literal and a port (host order): dotted IPv4 as inet_addr reads it
    // (so 255.255.255.255 is refused), or an IPv6 literal, optionally with a zone
    // ("fe80::1%lo" or "%1"). No name lookup. False for anything else.
    bool ParseLiteral(const char* text, uint16_t port);
    // The listening side's form: strict dotted IPv4 (inet_pton) or an IPv6 literal.
    bool ParseStrict(const char* text, uint16_t port);

    // Address and port (and an IPv6 zone) equal.
    bool SameAs(const CEndpoint& o) const;
    // The form a socket of family sockFamily takes, into out (its length in *len): an
    // IPv4 address is mapped for an AF_INET6 socket, a mapped one stays IPv4 for an
    // AF_INET socket (it is held as IPv4 already). False when the socket cannot reach
    // it (an IPv6 address on an AF_INET socket) or there is no address.
    bool ForSocket(int sockFamily, sockaddr_in6* out, socklen_t* len) const;

    // The public records' pair of fields: the IPv4 address in *v4 (all zero for an
    // IPv6 one) and the address of either family in *any (zero past it).
    void ToRecord(sockaddr_in* v4, sockaddr_storage* any) const;

    // A key that tells endpoints apart, for hash tables.
    struct Key {
        uint64_t hi = 0;
        uint64_t lo = 0;
        uint32_t scope = 0;
        uint16_t port = 0;
        uint16_t family = 0;
        bool operator==(const Key& o) const {
            return hi == o.hi && lo == o.lo && scope == o.scope && port == o.port && family == o.family;
        }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            uint64_t h = k.hi * 0x9E3779B97F4A7C15ull ^ k.lo;
            h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull ^ (static_cast<uint64_t>(k.scope) << 32 | static_cast<uint64_t>(k.family) << 16 | k.port);
            return static_cast<size_t>(h ^ (h >> 32));
        }
    };
    Key MakeKey() const;
};

// Where a datagram goes after EVENT_SENDFILTER, as _stSendFilter documents: a changed
// IPv4 field (addr differs from presetV4) of family AF_INET wins, else the field of either
// family. False when that names no address of either family.
bool SendFilterDestination(const CRudpSession::_stSendFilter& rec, const sockaddr_in& presetV4, CEndpoint* to);

// The family a socket was made for (SO_DOMAIN); AF_UNSPEC when it cannot be read.
int SocketFamily(int sock);

#endif  // RUDP_SOCKET_ENDPOINT_H
