// The datagram channel: every socket call of the library, the packet buffers with
// headroom, and the filtered send and receive paths.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "socket/channel.h"

#include "socket/batch.h"
#include "socket/receive_checks.h"
#include "socket/segmented.h"

CDatagramChannel::CDatagramChannel(IChannelHost& host) : m_host(host) {}

void CDatagramChannel::CountSent(int64_t len) {
    m_host.ChannelCount(CStatCounters::kDatagramsSent, 1);
    m_host.ChannelCount(CStatCounters::kBytesSent, static_cast<uint64_t>(len));
}

void CDatagramChannel::CountReceived(int64_t len) {
    m_host.ChannelCount(CStatCounters::kDatagramsReceived, 1);
    m_host.ChannelCount(CStatCounters::kBytesReceived, static_cast<uint64_t>(len));
}

_enErrorCode CDatagramChannel::CreateSocket(int* sock) {
    // POSIX sockets need no library start-up. An IPv4 peer gets an IPv4 socket, as it
    // always did; an IPv6 peer an IPv6 one that also reaches IPv4 (mapped), for a send
    // filter that redirects there.
    const int family = m_peerAddr.IsV6() ? AF_INET6 : AF_INET;
    int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *sock = s;
    if (s < 0) {
        *sock = -1;
        return CRudpSession::ECREATESOCKET;
    }
    int bound = -1;
    if (family == AF_INET6) {
        int off = 0;
        (void)setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 local;
        memset(&local, 0, sizeof(local));
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        bound = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    } else {
        sockaddr_in local;
        memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = 0;
        bound = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    if (bound != 0) {
        close(s);
        return CRudpSession::EBINDSOCKET;
    }
    m_sockFamily = family;
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = kOwnSocketRecvTimeoutMs * 1000;
    (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The system caps the request at its limit (net.core.rmem_max); what was granted is
    // read back, as the kernel reports it (with its own bookkeeping share included).
    int rcvbuf = kOwnSocketRecvBuffer;
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    // ICMP errors for the socket's datagrams are queued for it (an unconnected socket
    // learns of them only this way): a port unreachable from the peer ends a connect
    // at once instead of after the session time-out. Without it the connect still works.
    int recvErr = 1;
    (void)setsockopt(s, IPPROTO_IP, IP_RECVERR, &recvErr, sizeof(recvErr));
    if (family == AF_INET6) (void)setsockopt(s, IPPROTO_IPV6, IPV6_RECVERR, &recvErr, sizeof(recvErr));
    int granted = 0;
    socklen_t grantedLen = sizeof(granted);
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLen) != 0) granted = 0;
    m_recvBufferGranted = granted;
    return CRudpSession::ESUCCESS;
}

_enErrorCode CDatagramChannel::SetPeerAddr(const char* address, unsigned short port) {
    if (m_peerAddr.ParseLiteral(address, port)) {
        m_peerKey = PeerKey(m_peerAddr);
        return CRudpSession::ESUCCESS;
    }
    // A refused address leaves m_peerAddr as the fixed interface has it: the IPv4
    // family, 255.255.255.255 and port 0.
    m_peerAddr.Clear();
    m_peerAddr.v4.sin_family = AF_INET;
    m_peerAddr.v4.sin_addr.s_addr = INADDR_NONE;
    return CRudpSession::EINVALIDPARAM;
}

bool CDatagramChannel::Destination(const CEndpoint& to, sockaddr_in6* out, socklen_t* len) const {
    return to.ForSocket(m_sockFamily.load(), out, len);
}

_enErrorCode CDatagramChannel::ReserveHeadroom(int size, int32_t* headroom) {
    int32_t asked = 0;
    m_host.ChannelEvent(CRudpSession::EVENT_RESERVE, &asked, sizeof(asked), nullptr);
    if (asked < 0 || size < 0 || static_cast<int64_t>(asked) + size > INT32_MAX) return CRudpSession::EALLOCBUFFER;
    *headroom = asked;
    return CRudpSession::ESUCCESS;
}

_enErrorCode CDatagramChannel::AllocPackBuffer(int size, char** bufferStart, char** packetStart) {
    int32_t headroom = 0;
    if (ReserveHeadroom(size, &headroom) != CRudpSession::ESUCCESS) return CRudpSession::EALLOCBUFFER;
    size_t total = static_cast<size_t>(headroom) + static_cast<size_t>(size);
    char* buf = static_cast<char*>(calloc(total == 0 ? 1 : total, 1));
    if (buf == nullptr) return CRudpSession::ENOMEMORY;
    *bufferStart = buf;
    *packetStart = buf + headroom;
    return CRudpSession::ESUCCESS;
}

void CDatagramChannel::FreePackBuffer(char* bufferStart) { free(bufferStart); }

_enErrorCode CDatagramChannel::SendPack(char* bufferStart, char* packetStart, int len) {
    CRudpSession::_stSendFilter rec;
    m_peerAddr.ToRecord(&rec.addr, &rec.address);
    const sockaddr_in presetV4 = rec.addr;
    rec.base = bufferStart;
    rec.pack = packetStart;
    rec.len = len;
    bool filtered = false;
    if (m_host.ChannelEvent(CRudpSession::EVENT_SENDFILTER, &rec, sizeof(rec), &filtered) != 0) {
        return CRudpSession::ESENDREFUSED;
    }
    if (rec.len < 0) return CRudpSession::ESENDTO;
    CEndpoint to = m_peerAddr;
    if (filtered && !SendFilterDestination(rec, presetV4, &to)) return CRudpSession::ESENDTO;
    sockaddr_in6 dest;
    socklen_t destLen = 0;
    if (!Destination(to, &dest, &destLen)) return CRudpSession::ESENDTO;
    const int sock = m_sock.load();
    ssize_t sent = sendto(sock, rec.base, static_cast<size_t>(rec.len), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&dest), destLen);
    // A queued ICMP error fails the next send once (it reports the error instead):
    // read it, and the datagram goes out after all.
    if (sent < 0 && ErrorReported(sock, errno)) {
        sent = sendto(sock, rec.base, static_cast<size_t>(rec.len), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&dest), destLen);
    }
    if (sent >= 0) CountSent(sent);
    return sent < 0 ? CRudpSession::ESENDTO : CRudpSession::ESUCCESS;
}

_enErrorCode CDatagramChannel::SendGathered(const OutPack& pack) {
    if (m_host.HasChannelEvent(CRudpSession::EVENT_SENDFILTER)) {
        // A filter registered since the message was cut sees the datagram whole, in a
        // buffer of this send alone: what it rewrites is not kept for a resend.
        char buf[kLargePackBuffer];
        if (pack.len < kDataHeaderLen || pack.len > kLargePackBuffer) return CRudpSession::ESENDTO;
        CopyPacket(pack, buf);
        memset(buf + pack.len, 0, static_cast<size_t>(kLargePackBuffer - pack.len));
        return SendPack(buf, buf, pack.len);
    }
    sockaddr_in6 dest;
    socklen_t destLen = 0;
    if (!Destination(m_peerAddr, &dest, &destLen)) return CRudpSession::ESENDTO;
    iovec iov[2];
    iov[0].iov_base = pack.packetStart;
    iov[0].iov_len = static_cast<size_t>(kDataHeaderLen);
    iov[1].iov_base = const_cast<char*>(pack.body);
    iov[1].iov_len = static_cast<size_t>(pack.len - kDataHeaderLen);
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &dest;
    msg.msg_namelen = destLen;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const int sock = m_sock.load();
    ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
    // As SendPack: a queued ICMP error fails one send.
    if (sent < 0 && ErrorReported(sock, errno)) sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (sent >= 0) CountSent(sent);
    return sent < 0 ? CRudpSession::ESENDTO : CRudpSession::ESUCCESS;
}

_enErrorCode CDatagramChannel::SendOne(const OutPack& pack) {
    if (pack.body != nullptr) return SendGathered(pack);
    return SendPack(pack.bufferStart, pack.packetStart, pack.len);
}

void CDatagramChannel::SendPacks(const OutPack* packs, uint32_t n) {
    // A send filter sees every datagram on its own, so it keeps one call per datagram.
    if (m_segmentation.load() < 0 || m_host.HasChannelEvent(CRudpSession::EVENT_SENDFILTER)) {
        for (uint32_t i = 0; i < n; ++i) (void)SendOne(packs[i]);
        return;
    }
    const auto len = [packs](size_t i) { return packs[i].len > 0 ? static_cast<size_t>(packs[i].len) : size_t(0); };
    uint32_t at = 0;
    while (at < n) {
        size_t segment = 0;
        const uint32_t count = static_cast<uint32_t>(SegmentRun(at, n, len, &segment, SegmentLimit(m_peerAddr.Family())));
        if (count == 1 || !SendSegmented(packs + at, count, segment)) {
            for (uint32_t i = 0; i < count; ++i) (void)SendOne(packs[at + i]);
        }
        at += count;
    }
}

bool CDatagramChannel::SendSegmented(const OutPack* packs, uint32_t n, size_t segment) {
    // The kernel cuts the bytes of the whole iovec list at every segment, so a gathered
    // fragment's header and slice are two entries and need not lie together.
    iovec iov[2 * kMaxSegments];
    size_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (packs[i].body != nullptr) {
            iov[k].iov_base = packs[i].packetStart;
            iov[k++].iov_len = static_cast<size_t>(kDataHeaderLen);
            iov[k].iov_base = const_cast<char*>(packs[i].body);
            iov[k++].iov_len = static_cast<size_t>(packs[i].len - kDataHeaderLen);
        } else {
            iov[k].iov_base = packs[i].bufferStart;
            iov[k++].iov_len = static_cast<size_t>(packs[i].len);
        }
    }
    alignas(cmsghdr) char control[kSegmentControlLen];
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    sockaddr_in6 to;
    socklen_t toLen = 0;
    if (!Destination(m_peerAddr, &to, &toLen)) return true;  // a failed send of the run, as sendto's would be
    msg.msg_name = &to;
    msg.msg_namelen = toLen;
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    SetSegmentSize(&msg, control, segment);
    const int sock = m_sock.load();
    // As SendPack: a queued ICMP error fails one send.
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0 || (ErrorReported(sock, errno) && sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0)) {
        m_segmentation = 1;
        for (uint32_t i = 0; i < n; ++i) CountSent(packs[i].len);
        return true;
    }
    if (SegmentationRefused(errno)) {
        // Not offered here: every later run goes one datagram per call.
        m_segmentation = -1;
        return false;
    }
    // Any other failure is a failed send of the whole run, as sendto's would be.
    return true;
}

namespace {


// How long a receive on the socket would wait: the poll time-out that honours the
// socket's own settings (-1: no limit).
int ReceiveWaitMs(int sock, bool attached) {
    if (!attached) return kOwnSocketRecvTimeoutMs;
    timeval tv;
    socklen_t len = sizeof(tv);
    if (getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
    if (tv.tv_sec == 0 && tv.tv_usec == 0) return -1;
    int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

} // namespace

int CDatagramChannel::WaitMs(int sock, int limitMs, bool wakeable) const {
    const bool attached = m_attached.load();
    if (attached) {
        // A non-blocking socket never waits in its receive; the wait for it to become
        // readable takes the caller's deadline, so an idle session sleeps as long as
        // one on its own socket.
        const int fl = fcntl(sock, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK) != 0) return limitMs;
    }
    const int own = ReceiveWaitMs(sock, attached);
    if (limitMs < 0) return own;
    // An own socket waits for the caller's deadline alone, unless no wake-up descriptor
    // could be had: a close request is then seen within the receive time-out.
    if (!attached && wakeable) return limitMs;
    // An attached socket keeps its own settings: one without a receive time-out still
    // waits for a datagram or a wake-up, as documented.
    return own >= 0 && limitMs < own ? limitMs : own;
}

int CDatagramChannel::WaitForDatagram(int limitMs) {
    const int sock = m_sock.load();
    CWakeup& wakeup = m_host.ChannelWakeup();
    pollfd fds[3];
    fds[0].fd = sock;
    fds[0].events = POLLIN;
    fds[1].fd = wakeup.Fd();
    fds[1].events = POLLIN;
    // The timer by which another thread moved this wait's deadline earlier.
    fds[2].fd = wakeup.TimerFd();
    fds[2].events = POLLIN;
    const nfds_t n = fds[1].fd < 0 ? 1 : fds[2].fd < 0 ? 2 : 3;
    fds[0].revents = 0;
    fds[1].revents = 0;
    fds[2].revents = 0;
    const int ready = poll(fds, n, WaitMs(sock, limitMs, n >= 2));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if ((fds[0].revents & POLLNVAL) != 0) return -1;
    // A queued ICMP error keeps the socket in POLLERR until it is read: read it here,
    // so that a wait never returns at once for it again.
    if ((fds[0].revents & POLLERR) != 0 && !m_attached.load()) (void)ReadErrorQueue(sock);
    if ((fds[0].revents & POLLERR) != 0 && (fds[0].revents & POLLIN) == 0 && m_attached.load()) {
        // An attached socket's queue holds what the application asked for (send
        // timestamps, ICMP reports whose error its own send already took), and keeps the
        // socket ready with nothing to receive. A pending error is a hard receive error,
        // as the receive would report it; otherwise the entries are read and dropped, as
        // every datagram of an attached socket is taken, so that the next wait sleeps.
        int err = 0;
        socklen_t errLen = sizeof(err);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err != 0) return -1;
        (void)ReadErrorQueue(sock, true);
    }
    if (fds[1].revents != 0) wakeup.Drain();
    if (fds[2].revents != 0) wakeup.DrainTimer();
    // A pending error surfaces through the receive.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return 1;
    return 2;
}

namespace {
// The tags of the wait set.
constexpr uint64_t kTagSocket = 0;
constexpr uint64_t kTagWakeup = 1;
constexpr uint64_t kTagTimer = 2;
}  // namespace

bool CDatagramChannel::OpenWaitSet() {
    const int sock = m_sock.load();
    CWakeup& wakeup = m_host.ChannelWakeup();
    if (m_attached.load() || sock < 0 || wakeup.Fd() < 0 || wakeup.TimerFd() < 0) return false;
    if (!m_waitSet.Open()) return false;
    if (m_waitSet.Add(sock, kTagSocket) && m_waitSet.Add(wakeup.Fd(), kTagWakeup) &&
        m_waitSet.Add(wakeup.TimerFd(), kTagTimer))
        return true;
    m_waitSet.Close();
    return false;
}

void CDatagramChannel::CloseWaitSet() { m_waitSet.Close(); }

bool CDatagramChannel::LendSocket() { return m_waitSet.Remove(m_sock.load()); }

bool CDatagramChannel::ReturnSocket() { return m_waitSet.Add(m_sock.load(), kTagSocket); }

int CDatagramChannel::WaitInSet(int limitMs) {
    uint64_t tags[CSocketSet::kMaxReady];
    uint32_t events[CSocketSet::kMaxReady];
    const int n = m_waitSet.Wait(tags, events, limitMs);
    if (n < 0) return -1;
    CWakeup& wakeup = m_host.ChannelWakeup();
    bool readable = false;
    for (int i = 0; i < n; ++i) {
        if (tags[i] == kTagSocket) {
            readable = true;
            // As in WaitForDatagram: a queued ICMP error keeps the socket ready until it
            // is read, so that a wait would come back at once for it again.
            if ((events[i] & EPOLLERR) != 0) (void)ReadErrorQueue(m_sock.load());
        }
        if (tags[i] == kTagWakeup) wakeup.Drain();
        if (tags[i] == kTagTimer) wakeup.DrainTimer();
    }
    if (readable) return 1;
    return n == 0 ? 0 : 2;
}

int CDatagramChannel::WaitLent(CWakeup& wake, int limitMs) {
    const int sock = m_sock.load();
    pollfd fds[2];
    fds[0].fd = sock;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = wake.Fd();
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const int ready = poll(fds, 2, limitMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if ((fds[0].revents & POLLNVAL) != 0) return -1;
    if ((fds[0].revents & POLLERR) != 0) (void)ReadErrorQueue(sock);
    if (fds[1].revents != 0) wake.Drain();
    // A pending error of the own socket surfaces through the receive, as on the worker.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return 1;
    return 2;
}

CRecvBatch::CRecvBatch() { LinkBatch(msgs, parts, buffers, from); }

int CDatagramChannel::RecvNext(CRecvBatch& batch, char** data, bool* nothingWaiting, bool filter) {
    *nothingWaiting = false;
    if (batch.next >= batch.count) {
        // A receive that took fewer than it could emptied the socket: the caller waits
        // before the next one rather than spend a receive on finding nothing.
        if (batch.drained) {
            batch.drained = false;
            batch.next = batch.count = 0;
            *nothingWaiting = true;
            return 0;
        }
        for (unsigned i = 0; i < batch.count; ++i) batch.msgs[i].msg_hdr.msg_namelen = sizeof(batch.from[i]);
        batch.next = 0;
        batch.count = 0;
        // MSG_TRUNC gives each datagram's real length, so one that did not fit its buffer
        // is recognised and dropped instead of being taken in cut short.
        const int got = recvmmsg(m_sock.load(), batch.msgs, CRecvBatch::kSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                *nothingWaiting = true;
                return 0;
            }
            // An ICMP error reported through the receive is no hard receive error (read and
            // handled); datagrams may wait.
            if (ErrorReported(m_sock.load(), errno)) return 0;
            return -1;
        }
        if (got == 0) {
            *nothingWaiting = true;
            return 0;
        }
        batch.count = static_cast<unsigned>(got);
        batch.drained = batch.count < CRecvBatch::kSize;
    }
    const unsigned i = batch.next++;
    const unsigned got = batch.msgs[i].msg_len;
    // The first word of a buffer reads as zero past a datagram shorter than it, as in a
    // fresh buffer; the rest holds whatever an earlier datagram left there.
    if (got < 4) memset(batch.buffers[i] + got, 0, 4 - got);
    return AcceptDatagram(batch.buffers[i], kRecvBufferSize, static_cast<long>(got), data,
                          reinterpret_cast<sockaddr*>(&batch.from[i]), batch.msgs[i].msg_hdr.msg_namelen, filter);
}

int CDatagramChannel::Receive(CRecvBatch& batch, RecvCheck check, CPackReader* pack, int limitMs, bool filter) {
    if (!batch.Pending() && limitMs != kRecvNoWait) {
        const int ready = WaitForDatagram(limitMs);
        if (ready < 0) return RECV_ERROR;
        if (ready == 0) return RECV_NONE;
        if (ready == 2) return RECV_WOKEN;
        // The socket is readable, whatever the last receive left behind.
        batch.drained = false;
    }
    char* data = nullptr;
    bool nothingWaiting = false;
    const int len = RecvNext(batch, &data, &nothingWaiting, filter);
    if (len < 0) return RECV_ERROR;
    if (len == 0) return nothingWaiting ? RECV_NONE : RECV_DROPPED;
    const CPackReader p(data, len);
    if (CheckPacket(p, check) != RECV_PACKET) return RECV_DROPPED;
    *pack = p;
    return RECV_PACKET;
}

int CDatagramChannel::CheckPacket(const CPackReader& p, RecvCheck check) {
    if (check == RECV_ANY) return RECV_PACKET;
    RecvVerdict verdict = ::CheckPacket(p);
    if (verdict.taken && check == RECV_OWN) verdict = CheckSession(p, m_host.ChannelSessionId());
    return Taken(verdict) ? RECV_PACKET : RECV_DROPPED;
}

int CDatagramChannel::AcceptDatagram(char* buf, int bufSize, long got, char** data, sockaddr* from, socklen_t fromLen,
                                     bool filter) {
    CountReceived(got);
    // The sender in its own family: an IPv4 sender that an IPv6 socket reported as a
    // mapped address is rewritten in place as the sockaddr_in it is (the buffer held
    // the longer address, so the shorter one fits).
    CEndpoint sender;
    const bool known = sender.Assign(from, fromLen);
    if (known && sender.IsV4() && from->sa_family == AF_INET6) {
        memcpy(from, &sender.v4, sizeof(sender.v4));
        fromLen = sizeof(sender.v4);
    }
    // The filter never sees what the buffer could not hold.
    if (!Taken(CheckArrival(got, bufSize))) return 0;

    CRudpSession::_stRecvFilter rec = RecvFilterRecord(buf, bufSize, from, static_cast<int>(fromLen), static_cast<int>(got));
    bool filtered = false;
    const int result = filter ? m_host.ChannelEvent(CRudpSession::EVENT_RECVFILTER, &rec, sizeof(rec), &filtered) : 0;
    if (!filtered) {
        // Without a receive filter only the peer may speak to the session.
        if (!known || !sender.SameAs(m_peerAddr)) {
            Count(CStatCounters::kDroppedForeign);
            return 0;
        }
        *data = buf;
        return static_cast<int>(got);
    }
    if (!Taken(CheckFiltered(result, rec, buf, got))) return 0;
    *data = rec.data;
    return rec.len;
}

_enErrorCode CDatagramChannel::DirectSendTo(const char* data, int length, int flags, const sockaddr* to, int toLength) {
    if (length < 0 || toLength < 0) return CRudpSession::ESENDTO;
    // Not while the worker closes its own socket: the descriptor could be reused at once.
    CLockGuard guard(m_socketLock);
    const int sock = m_sock.load();
    // An address of either family goes out in the socket's form (an IPv4 one mapped on
    // an IPv6 socket); what is neither is the socket's to judge.
    CEndpoint dest;
    sockaddr_in6 mapped;
    socklen_t mappedLen = 0;
    if (toLength > 0 && dest.Assign(to, static_cast<socklen_t>(toLength)) &&
        dest.ForSocket(SocketFamily(sock), &mapped, &mappedLen)) {
        to = reinterpret_cast<const sockaddr*>(&mapped);
        toLength = static_cast<int>(mappedLen);
    }
    ssize_t sent = sendto(sock, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL, to,
                          static_cast<socklen_t>(toLength));
    // As SendPack: a queued ICMP error of the own socket fails one send.
    if (sent < 0 && ErrorReported(sock, errno)) {
        sent = sendto(sock, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL, to, static_cast<socklen_t>(toLength));
    }
    return sent < 0 ? CRudpSession::ESENDTO : CRudpSession::ESUCCESS;
}

bool CDatagramChannel::ReadErrorQueue(int sock, bool attachedToo) {
    // An attached socket is the application's: its error queue too, unless it holds a wait up.
    const bool attached = m_attached.load();
    if ((attached && !attachedToo) || sock < 0) return false;
    bool any = false;
    // Bounded: the queue holds at most what the socket's receive buffer allows.
    for (int i = 0; i < 64; ++i) {
        char payload[64];
        iovec part;
        part.iov_base = payload;
        part.iov_len = sizeof(payload);
        sockaddr_in6 target;
        memset(&target, 0, sizeof(target));
        alignas(cmsghdr) char control[256];
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &target;
        msg.msg_namelen = sizeof(target);
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        any = true;
        // msg_name holds where the datagram that caused the error was going.
        CEndpoint dest;
        const bool toPeer = dest.Assign(reinterpret_cast<const sockaddr*>(&target), msg.msg_namelen) &&
                            PeerKey(dest) == m_peerKey.load();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6) continue;
            sock_extended_err err;
            memcpy(&err, CMSG_DATA(c), sizeof(err));
            // Only a port unreachable says that nothing listens; a host or network
            // unreachable may pass (a router's view of a lossy path), and the rest
            // (too big, local errors) are no answer of the peer at all.
            const bool icmp = err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6;
            if (!attached && toPeer && icmp && err.ee_errno == ECONNREFUSED) m_peerRefused = true;
        }
    }
    return any;
}

bool CDatagramChannel::ErrorReported(int sock, int err) {
    if (m_attached.load()) return false;
    // The queue is read in any case; another thread may have read the entry that this
    // error reported, so the errors an ICMP message gives count as reported too.
    const bool queued = ReadErrorQueue(sock);
    return queued || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
           err == EPROTO;
}

void CDatagramChannel::CloseOwnSocket() {
    CLockGuard guard(m_socketLock);
    if (m_attached.load()) return;
    int s = m_sock.exchange(-1);
    if (s >= 0) close(s);
}

template <class Build>
_enErrorCode CDatagramChannel::SendControl(int size, Build build) {
    char* bufferStart = nullptr;
    char* packetStart = nullptr;
    _enErrorCode rc = AllocPackBuffer(size, &bufferStart, &packetStart);
    if (rc != CRudpSession::ESUCCESS) return rc;
    CRudpPackBuilder builder(packetStart, size);
    builder.serial = m_host.ChannelSerial();
    builder.sessionId = m_host.ChannelSessionId();
    const int len = build(builder);
    rc = len > 0 ? SendPack(bufferStart, builder.GetBuffer(), len) : CRudpSession::EALLOCBUFFER;
    CDatagramChannel::FreePackBuffer(bufferStart);
    return rc;
}

_enErrorCode CDatagramChannel::SendAck(uint32_t msgId, uint32_t count, const uint32_t* list) {
    if (count > kMaxAckEntries) count = kMaxAckEntries;  // never past the 2048-byte packet part
    const _enErrorCode rc =
        SendControl(kLargePackBuffer, [&](CRudpPackBuilder& b) { return b.BuildAck(msgId, count, list); });
    if (rc == CRudpSession::ESUCCESS) Count(CStatCounters::kAcksSent);
    return rc;
}

_enErrorCode CDatagramChannel::SendBuiltPacket(const char* packet, int len) {
    if (len < kHeaderLen || len > kLargePackBuffer) return CRudpSession::EALLOCBUFFER;
    return SendControl(kLargePackBuffer, [&](CRudpPackBuilder& b) {
        char* p = b.GetBuffer();
        memcpy(p, packet, static_cast<size_t>(len));
        PutU32(p + kOffSerial, b.serial);
        PutI32(p + kOffSessionId, b.sessionId);
        return len;
    });
}

_enErrorCode CDatagramChannel::SendControlPacket(_enPackType kind, int32_t resetCode) {
    return SendControl(kSmallPackBuffer, [&](CRudpPackBuilder& b) { return b.BuildControl(kind, resetCode); });
}

_enErrorCode CDatagramChannel::SendControlPacketWithWord(_enPackType kind, uint32_t word) {
    return SendControl(kSmallPackBuffer, [&](CRudpPackBuilder& b) {
        const int len = b.BuildControl(kind, 0);
        if (len >= kOffReserved + 4) PutU32(b.GetBuffer() + kOffReserved, word);
        return len;
    });
}
