// The listening socket of a server: one UDP socket bound to an address and port (with
// SO_REUSEPORT, several sockets of one process may share the port and the kernel keeps
// each client on one of them), batch receive and batch send. Every socket call of the
// server end is made here; what the datagrams mean is the server's business.
#ifndef RUDP_SOCKET_LISTEN_SOCKET_H
#define RUDP_SOCKET_LISTEN_SOCKET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "rudp.h"
#include "socket/endpoint.h"

// Datagrams of one batch receive or one batch send: buffers, addresses (the senders of
// what was received, the receivers of what is to leave) and lengths (on receiving the
// kernel's, which may pass the buffer's size).
struct CDatagramBatch {
    static constexpr unsigned kSize = 64;
    static constexpr int kBufferSize = 2048 + 256;  // a packet and the most headroom a filter may use
    CDatagramBatch();
    CDatagramBatch(const CDatagramBatch&) = delete;
    CDatagramBatch& operator=(const CDatagramBatch&) = delete;
    bool Full() const { return count == kSize; }

    char buffers[kSize][kBufferSize];
    // Room for either family. A received sender is as the kernel left it (an IPv4 client
    // of a dual-stack socket mapped); Sender() gives it in its own family. Addresses to
    // send to are in the socket's form (Prepare).
    sockaddr_in6 addr[kSize];
    iovec parts[kSize];
    iovec pairs[kSize][2];  // a gathered datagram's two parts
    mmsghdr msgs[kSize];
    unsigned count = 0;
    // The segmented sends of an outgoing batch (CListenSocket::Send): each of runs
    // carries runLen[r] datagrams from runFirst[r] on, their parts in runParts.
    mmsghdr runs[kSize];
    iovec runParts[2 * kSize];
    unsigned runFirst[kSize];
    unsigned runLen[kSize];
    alignas(cmsghdr) char runControl[kSize][CMSG_SPACE(sizeof(uint16_t))];

    // Datagram i of an outgoing batch: len bytes at data; or head and body, which lie
    // apart, as one datagram. The bytes must stay until the batch is sent.
    void SetDatagram(unsigned i, char* data, size_t len);
    void SetGathered(unsigned i, const char* head, size_t headLen, const char* body, size_t bodyLen);
};
typedef CDatagramBatch CListenBatch;  // what one receive took in
typedef CDatagramBatch COutBatch;     // what waits to leave in one send

class CListenSocket {
public:
    CListenSocket() = default;
    ~CListenSocket() { Close(); }
    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    // Opens a non-blocking socket bound to the address literal and port (host order;
    // 0: an ephemeral one), sharing the port with SO_REUSEPORT when shared is set:
    // dotted IPv4, an IPv6 literal, or "::" for a dual-stack socket that takes IPv4
    // clients too. ESUCCESS, EINVALIDPARAM (no address literal), ECREATESOCKET or
    // EBINDSOCKET.
    CRudpSession::_enErrorCode Open(const char* address, unsigned short port, bool shared);
    // Opens a socket of its own for one outgoing session: of the family and bound to the
    // address of model (an open socket), on an ephemeral port, with a buffer of one
    // session's. ESUCCESS, ECREATESOCKET (out of descriptors) or EBINDSOCKET.
    CRudpSession::_enErrorCode OpenLike(const CListenSocket& model);
    void Close();
    // The descriptor, for the wait over many sockets (CSocketSet); -1 when closed.
    int Handle() const { return m_sock; }
    // The bound port (host order), 0 when closed.
    unsigned short Port() const { return m_port; }
    // The bound address, for records of what passed.
    const CEndpoint& Local() const { return m_local; }
    // The family of the socket (AF_INET or AF_INET6), AF_UNSPEC when closed.
    int Family() const { return m_family; }
    // The sender of datagram i of a receive, in its own family (an IPv4 client of a
    // dual-stack socket as IPv4); false for an address of no family served here.
    static bool Sender(const CListenBatch& batch, unsigned i, CEndpoint* out);
    // Puts to, in this socket's form, as the receiver of slot i of an outgoing batch;
    // false when the socket cannot reach it (an IPv6 address on an IPv4 socket).
    bool Prepare(COutBatch& batch, unsigned i, const CEndpoint& to) const;

    // Waits until a datagram can be read (1), wakeFd became readable (2) or limitMs
    // passed (0; -1: no limit); -1 on a hard error.
    int Wait(int wakeFd, int limitMs);
    // Takes in what waits, up to a batch, without blocking: the number taken (0: none).
    unsigned Receive(CListenBatch& batch);
    // Sends the batch's datagrams in order and empties it; returns how many the kernel
    // refused (a full buffer loses them, as the network would). Consecutive datagrams to
    // one address, of one length (the last may be shorter), leave as one segmented send
    // (UDP_SEGMENT) where the kernel offers it, each still a datagram of its own.
    unsigned Send(COutBatch& batch);
    // The send calls made so far (each sendmmsg, whatever it carried).
    uint64_t SendCalls() const { return m_sendCalls.load(std::memory_order_relaxed); }

private:
    // The batch's datagrams from at to end, one message each; the number refused.
    unsigned SendEach(COutBatch& batch, unsigned at, unsigned end);
    // The batch as segmented sends; a run the kernel refuses to segment goes through
    // SendEach, and when segmentation never worked here m_segmentation turns -1.
    unsigned SendRuns(COutBatch& batch);

    // Segmented sends: 0 not yet tried, 1 working, -1 refused by this system.
    int m_segmentation = 0;
    std::atomic<uint64_t> m_sendCalls{0};

    CRudpSession::_enErrorCode OpenAt(CEndpoint local, bool shared, int bufferBytes);

    int m_sock = -1;
    int m_family = AF_UNSPEC;
    unsigned short m_port = 0;
    CEndpoint m_local;
};

#endif  // RUDP_SOCKET_LISTEN_SOCKET_H
