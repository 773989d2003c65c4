// The server end's socket calls: bind, wait, batch receive and batch send.
#include "socket/listen_socket.h"

#include "socket/batch.h"
#include "socket/segmented.h"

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

void CDatagramBatch::SetDatagram(unsigned i, char* data, size_t len) {
    parts[i].iov_base = data;
    parts[i].iov_len = len;
    msgs[i].msg_hdr.msg_iov = &parts[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
}

void CDatagramBatch::SetGathered(unsigned i, const char* head, size_t headLen, const char* body, size_t bodyLen) {
    // sendmmsg only reads the parts.
    pairs[i][0].iov_base = const_cast<char*>(head);
    pairs[i][0].iov_len = headLen;
    pairs[i][1].iov_base = const_cast<char*>(body);
    pairs[i][1].iov_len = bodyLen;
    msgs[i].msg_hdr.msg_iov = pairs[i];
    msgs[i].msg_hdr.msg_iovlen = 2;
}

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
    const unsigned refused = m_segmentation >= 0 && batch.count > 1 ? SendRuns(batch) : SendEach(batch, 0, batch.count);
    batch.count = 0;
    return refused;
}

unsigned CListenSocket::SendEach(COutBatch& batch, unsigned at, unsigned end) {
    unsigned refused = 0;
    while (at < end) {
        if (m_sock >= 0) m_sendCalls.fetch_add(1, std::memory_order_relaxed);
        const int sent = m_sock < 0 ? -1 : sendmmsg(m_sock, batch.msgs + at, end - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            // The first datagram left was refused (full buffer, unreachable): it is lost.
            ++refused;
            ++at;
            continue;
        }
        at += static_cast<unsigned>(sent);
    }
    return refused;
}

namespace {

size_t DatagramBytes(const msghdr& m) {
    size_t n = 0;
    for (size_t i = 0; i < m.msg_iovlen; ++i) n += m.msg_iov[i].iov_len;
    return n;
}

bool SameReceiver(const msghdr& a, const msghdr& b) {
    return a.msg_namelen == b.msg_namelen && memcmp(a.msg_name, b.msg_name, a.msg_namelen) == 0;
}

}  // namespace

unsigned CListenSocket::SendRuns(COutBatch& batch) {
    static_assert(sizeof(batch.runControl[0]) == kSegmentControlLen, "one control message per run");
    // A datagram to another receiver counts as empty: it never joins the run.
    unsigned first = 0;
    const auto len = [&](size_t i) {
        const msghdr& m = batch.msgs[i].msg_hdr;
        return SameReceiver(m, batch.msgs[first].msg_hdr) ? DatagramBytes(m) : size_t(0);
    };
    unsigned runs = 0;
    size_t parts = 0;
    while (first < batch.count) {
        size_t segment = 0;
        // The smaller limit of the two families: a dual-stack socket sends IPv4 too.
        const unsigned n = static_cast<unsigned>(SegmentRun(first, batch.count, len, &segment));
        msghdr& run = batch.runs[runs].msg_hdr;
        memset(&run, 0, sizeof(run));
        run.msg_name = batch.msgs[first].msg_hdr.msg_name;
        run.msg_namelen = batch.msgs[first].msg_hdr.msg_namelen;
        run.msg_iov = batch.runParts + parts;
        for (unsigned i = first; i < first + n; ++i) {
            const msghdr& m = batch.msgs[i].msg_hdr;
            for (size_t k = 0; k < m.msg_iovlen; ++k) batch.runParts[parts++] = m.msg_iov[k];
        }
        run.msg_iovlen = parts - static_cast<size_t>(run.msg_iov - batch.runParts);
        if (n > 1) SetSegmentSize(&run, batch.runControl[runs], segment);
        batch.runFirst[runs] = first;
        batch.runLen[runs] = n;
        ++runs;
        first += n;
    }
    unsigned refused = 0;
    unsigned at = 0;
    while (at < runs) {
        if (m_sock >= 0) m_sendCalls.fetch_add(1, std::memory_order_relaxed);
        const int sent = m_sock < 0 ? -1 : sendmmsg(m_sock, batch.runs + at, runs - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            for (unsigned r = at; r < at + static_cast<unsigned>(sent); ++r) {
                if (batch.runLen[r] > 1) m_segmentation = 1;
            }
            at += static_cast<unsigned>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && batch.runLen[at] > 1 && SegmentationRefused(errno)) {
            // The run goes one datagram per message; never offered here, every later
            // batch does too.
            if (m_segmentation == 0) m_segmentation = -1;
            refused += SendEach(batch, batch.runFirst[at], batch.runFirst[at] + batch.runLen[at]);
            ++at;
            continue;
        }
        // The first run left was refused (full buffer, unreachable): its datagrams are lost.
        refused += batch.runLen[at];
        ++at;
    }
    return refused;
}
