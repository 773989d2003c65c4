// Socket addresses of either family: parsing of literals, the mapped form of IPv4 on
// an AF_INET6 socket, and the public records' pair of fields.
#include "socket/endpoint.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

namespace {

bool IsMapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a) != 0; }

// An IPv6 literal, with a zone when one follows '%': the resolver in numeric mode reads
// both and never asks the network.
bool ParseV6(const char* text, uint16_t port, CEndpoint* out) {
    if (text == nullptr || strchr(text, ':') == nullptr) return false;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    const bool ok = found->ai_family == AF_INET6 && found->ai_addrlen >= sizeof(sockaddr_in6) &&
                    out->Assign(found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (!ok) return false;
    if (out->IsV4()) {
        out->v4.sin_port = htons(port);
    } else {
        out->v6.sin6_port = htons(port);
    }
    return true;
}

}  // namespace

CEndpoint& CEndpoint::operator=(const sockaddr_in& a) {
    Clear();
    v4 = a;
    return *this;
}

void CEndpoint::Clear() { memset(this, 0, sizeof(*this)); }

socklen_t CEndpoint::Len() const {
    if (IsV4()) return sizeof(sockaddr_in);
    if (IsV6()) return sizeof(sockaddr_in6);
    return 0;
}

uint16_t CEndpoint::Port() const {
    if (IsV4()) return ntohs(v4.sin_port);
    if (IsV6()) return ntohs(v6.sin6_port);
    return 0;
}

bool CEndpoint::Assign(const sockaddr* a, socklen_t len) {
    Clear();
    if (a == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return false;
    if (a->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        memcpy(&v4, a, sizeof(v4));
        memset(v4.sin_zero, 0, sizeof(v4.sin_zero));
        return true;
    }
    if (a->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in;
        memcpy(&in, a, sizeof(in));
        if (IsMapped(in.sin6_addr)) {
            v4.sin_family = AF_INET;
            v4.sin_port = in.sin6_port;
            memcpy(&v4.sin_addr, in.sin6_addr.s6_addr + 12, 4);
        } else {
            v6 = in;
        }
        return true;
    }
    return false;
}

bool CEndpoint::ParseLiteral(const char* text, uint16_t port) {
    Clear();
    if (text == nullptr) return false;
    // inet_addr as always for IPv4: it reads the short forms too (127.1, 0x7f.0.0.1).
    const in_addr_t a = inet_addr(text);
    if (a != INADDR_NONE) {
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = a;
        v4.sin_port = htons(port);
        return true;
    }
    return ParseV6(text, port, this);
}

bool CEndpoint::ParseStrict(const char* text, uint16_t port) {
    Clear();
    if (text == nullptr) return false;
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return true;
    }
    Clear();
    return ParseV6(text, port, this);
}

bool CEndpoint::SameAs(const CEndpoint& o) const {
    if (Family() != o.Family()) return false;
    if (IsV4()) return v4.sin_port == o.v4.sin_port && v4.sin_addr.s_addr == o.v4.sin_addr.s_addr;
    if (IsV6()) {
        return v6.sin6_port == o.v6.sin6_port && v6.sin6_scope_id == o.v6.sin6_scope_id &&
               memcmp(&v6.sin6_addr, &o.v6.sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

bool CEndpoint::ForSocket(int sockFamily, sockaddr_in6* out, socklen_t* len) const {
    memset(out, 0, sizeof(*out));
    if (IsV4() && sockFamily == AF_INET6) {
        out->sin6_family = AF_INET6;
        out->sin6_port = v4.sin_port;
        out->sin6_addr.s6_addr[10] = 0xFF;
        out->sin6_addr.s6_addr[11] = 0xFF;
        memcpy(out->sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    if (IsV4()) {
        // An AF_INET socket, or one whose family is not known: the address as it is.
        memcpy(out, &v4, sizeof(v4));
        *len = sizeof(sockaddr_in);
        return true;
    }
    if (IsV6() && sockFamily != AF_INET) {
        *out = v6;
        *len = sizeof(sockaddr_in6);
        return true;
    }
    *len = 0;
    return false;
}

void CEndpoint::ToRecord(sockaddr_in* four, sockaddr_storage* any) const {
    memset(four, 0, sizeof(*four));
    memset(any, 0, sizeof(*any));
    if (IsV4()) {
        *four = v4;
        memcpy(any, &v4, sizeof(v4));
    } else if (IsV6()) {
        memcpy(any, &v6, sizeof(v6));
    }
}

CEndpoint::Key CEndpoint::MakeKey() const {
    Key k;
    k.family = static_cast<uint16_t>(Family());
    if (IsV4()) {
        k.lo = ntohl(v4.sin_addr.s_addr);
        k.port = ntohs(v4.sin_port);
    } else if (IsV6()) {
        memcpy(&k.hi, v6.sin6_addr.s6_addr, 8);
        memcpy(&k.lo, v6.sin6_addr.s6_addr + 8, 8);
        k.scope = v6.sin6_scope_id;
        k.port = ntohs(v6.sin6_port);
    }
    return k;
}

int SocketFamily(int sock) {
    int family = AF_UNSPEC;
    socklen_t len = sizeof(family);
    if (sock < 0 || getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return AF_UNSPEC;
    return family;
}

bool SendFilterDestination(const CRudpSession::_stSendFilter& rec, const sockaddr_in& presetV4, CEndpoint* to) {
    // Filters written before the field of either family redirect through addr alone.
    if (memcmp(&rec.addr, &presetV4, sizeof(presetV4)) != 0 && rec.addr.sin_family == AF_INET) {
        *to = rec.addr;
        return true;
    }
    return to->Assign(reinterpret_cast<const sockaddr*>(&rec.address), sizeof(rec.address));
}
