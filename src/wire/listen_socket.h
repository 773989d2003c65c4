// The listening socket of a server: one UDP socket bound to an address and port (with
// SO_REUSEPORT, several sockets of one process may share the port and the kernel keeps
// each client on one of them), batch receive and batch send. Every socket call of the
// server end is made here; what the datagrams mean is the server's business.
#ifndef RUDP_WIRE_LISTEN_SOCKET_H
#define RUDP_WIRE_LISTEN_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "rudp.h"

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
    sockaddr_in addr[kSize];
    iovec parts[kSize];
    mmsghdr msgs[kSize];
    unsigned count = 0;
};
typedef CDatagramBatch CListenBatch;  // what one receive took in
typedef CDatagramBatch COutBatch;     // what waits to leave in one send

class CListenSocket {
public:
    CListenSocket() = default;
    ~CListenSocket() { Close(); }
    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    // Opens a non-blocking socket bound to the dotted IPv4 address and port (host order;
    // 0: an ephemeral one), sharing the port with SO_REUSEPORT when shared is set.
    // ESUCCESS, EINVALIDPARAM (no dotted address), ECREATESOCKET or EBINDSOCKET.
    CRudpSession::_enErrorCode Open(const char* address, unsigned short port, bool shared);
    void Close();
    bool IsOpen() const { return m_sock >= 0; }
    // The bound port (host order), 0 when closed.
    unsigned short Port() const { return m_port; }
    // The bound address (network order fields), for records of what passed.
    const sockaddr_in& Local() const { return m_local; }

    // Waits until a datagram can be read (1), wakeFd became readable (2) or limitMs
    // passed (0; -1: no limit); -1 on a hard error.
    int Wait(int wakeFd, int limitMs);
    // Takes in what waits, up to a batch, without blocking: the number taken (0: none).
    unsigned Receive(CListenBatch& batch);
    // Sends the batch's datagrams in order and empties it; returns how many the kernel
    // refused (a full buffer loses them, as the network would).
    unsigned Send(COutBatch& batch);

private:
    int m_sock = -1;
    unsigned short m_port = 0;
    sockaddr_in m_local{};
};

#endif  // RUDP_WIRE_LISTEN_SOCKET_H
