// The server end's socket calls: bind, wait, batch receive and batch send.
#include "socket/listen_socket.h"

#include "socket/batch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Socket buffers asked for: a burst of many clients' fragments fits. The system may
// grant less (net.core.rmem_max, wmem_max).
constexpr int kListenSocketBuffer = 8 << 20;
// A socket of one outgoing session holds what one session has in flight.
constexpr int kSessionSocketBuffer = 1 << 20;

}  // namespace

CDatagramBatch::CDatagramBatch() { LinkBatch(msgs, parts, buffers, addr); }

CRudpSession::_enErrorCode CListenSocket::Open(const char* address, unsigned short port, bool shared) {
    Close();
    CEndpoint local;
    if (!local.ParseStrict(address, port)) return CRudpSession::EINVALIDPARAM;
    return OpenAt(local, shared, kListenSocketBuffer);
}

CRudpSession::_enErrorCode CListenSocket::OpenLike(const CListenSocket& model) {
    Close();
    if (model.m_sock < 0) return CRudpSession::ECREATESOCKET;
    CEndpoint local = model.m_local;
    if (local.IsV6()) {
        local.v6.sin6_port = 0;
    } else {
        local.v4.sin_port = 0;
    }
    return OpenAt(local, false, kSessionSocketBuffer);
}

CRudpSession::_enErrorCode CListenSocket::OpenAt(CEndpoint local, bool shared, int bufferBytes) {
    // "::" (every address, both families) is the one IPv6 address that takes IPv4 clients
    // as well; a mapped literal was read as the IPv4 address it names.
    const int family = local.Family();
    const int s = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return CRudpSession::ECREATESOCKET;
    if (family == AF_INET6) {
        int v6only = IN6_IS_ADDR_UNSPECIFIED(&local.v6.sin6_addr) ? 0 : 1;
        (void)setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }
    int size = bufferBytes;
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (shared) {
        int on = 1;
        (void)setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    }
    if (bind(s, &local.sa, local.Len()) != 0) {
        close(s);
        return CRudpSession::EBINDSOCKET;
    }
    sockaddr_in6 bound{};
    socklen_t len = sizeof(bound);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        // Only the port can differ from what was asked (0: the one the system chose).
        if (family == AF_INET6) {
            local.v6.sin6_port = bound.sin6_port;
        } else {
            local.v4.sin_port = reinterpret_cast<const sockaddr_in*>(&bound)->sin_port;
        }
    }
    m_sock = s;
    m_family = family;
    m_local = local;
    m_port = local.Port();
    return CRudpSession::ESUCCESS;
}

bool CListenSocket::Sender(const CListenBatch& batch, unsigned i, CEndpoint* out) {
    return out->Assign(reinterpret_cast<const sockaddr*>(&batch.addr[i]), batch.msgs[i].msg_hdr.msg_namelen);
}

bool CListenSocket::Prepare(COutBatch& batch, unsigned i, const CEndpoint& to) const {
    socklen_t len = 0;
    if (!to.ForSocket(m_family, &batch.addr[i], &len)) return false;
    batch.msgs[i].msg_hdr.msg_namelen = len;
    return true;
}

void CListenSocket::Close() {
    if (m_sock >= 0) close(m_sock);
    m_sock = -1;
    m_family = AF_UNSPEC;
    m_port = 0;
}

int CListenSocket::Wait(int wakeFd, int limitMs) {
    pollfd fds[2];
    fds[0].fd = m_sock;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const nfds_t n = wakeFd >= 0 ? 2 : 1;
    const int ready = poll(fds, n, limitMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if ((fds[0].revents & POLLNVAL) != 0) return -1;
    if ((fds[0].revents & (POLLIN | POLLERR)) != 0) return 1;
    return 2;
}

unsigned CListenSocket::Receive(CListenBatch& batch) {
    batch.count = 0;
    if (m_sock < 0) return 0;
    for (unsigned i = 0; i < CListenBatch::kSize; ++i) batch.msgs[i].msg_hdr.msg_namelen = sizeof(batch.addr[i]);
    // MSG_TRUNC: each datagram's real length, so one that did not fit is recognised.
    const int got = recvmmsg(m_sock, batch.msgs, CListenBatch::kSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A pending error of the socket keeps it readable: reading it clears it, so that
        // the wait does not report the socket again and again for nothing.
        int error = 0;
        socklen_t len = sizeof(error);
        (void)getsockopt(m_sock, SOL_SOCKET, SO_ERROR, &error, &len);
    }
    if (got <= 0) return 0;
    batch.count = static_cast<unsigned>(got);
    return batch.count;
}

unsigned CListenSocket::Send(COutBatch& batch) {
    unsigned refused = 0;
    unsigned at = 0;
    while (at < batch.count) {
        const int sent = m_sock < 0 ? -1 : sendmmsg(m_sock, batch.msgs + at, batch.count - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            // The first datagram left was refused (full buffer, unreachable): it is lost.
            ++refused;
            ++at;
            continue;
        }
        at += static_cast<unsigned>(sent);
    }
    batch.count = 0;
    return refused;
}
