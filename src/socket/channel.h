// The datagram channel of one session: its socket and peer address, the packet buffers
// with the headroom EVENT_RESERVE asks for, and the send and receive paths through
// EVENT_SENDFILTER and EVENT_RECVFILTER. Every socket call of the library is made here.
// The channel knows nothing of the session that owns it: it raises events, takes packet
// serials and counts what it sends and receives through its host (IChannelHost).
#ifndef RUDP_SOCKET_CHANNEL_H
#define RUDP_SOCKET_CHANNEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/platform.h"
#include "rudp.h"
#include "base/counters.h"
#include "socket/endpoint.h"
#include "socket/receive_checks.h"
#include "socket/socket_set.h"
#include "packet/packet.h"

typedef CRudpSession::_enErrorCode _enErrorCode;
typedef CRudpSession::_enEventType _enEventType;

// Receive time-out of the session's own socket, and the receive buffer it asks for:
// a burst of about 1500 full fragments. The system may grant less (net.core.rmem_max).
constexpr int kOwnSocketRecvTimeoutMs = 330;
constexpr int kOwnSocketRecvBuffer = 4 << 20;

// Datagrams taken from the socket in one receive and handed out one at a time by
// RecvNext, with their buffers and senders. Owned by one run of the established loop.
struct CRecvBatch {
    // Enough for a burst of acknowledgements or a window's share of fragments, small
    // enough to live on the worker's stack.
    static constexpr unsigned kSize = 32;
    CRecvBatch();
    CRecvBatch(const CRecvBatch&) = delete;
    CRecvBatch& operator=(const CRecvBatch&) = delete;
    bool Pending() const { return next < count; }

    char buffers[kSize][kRecvBufferSize];
    sockaddr_in6 from[kSize];  // room for a sender of either family
    iovec parts[kSize];
    mmsghdr msgs[kSize];
    unsigned count = 0;    // datagrams of the last receive
    unsigned next = 0;     // the next one RecvNext hands out
    bool drained = false;  // the last receive left the socket empty (it took fewer than kSize)
};

// What a channel needs of whoever owns it. Called on the thread that sends or receives;
// ChannelEvent runs an application procedure, so the channel calls it with no lock held.
class IChannelHost {
public:
    // Raises an event procedure; *called tells whether one was registered (may be null).
    virtual int ChannelEvent(_enEventType kind, void* data, int len, bool* called) = 0;
    virtual bool HasChannelEvent(_enEventType kind) = 0;
    // The next packet serial, for a control packet about to be built.
    virtual uint32_t ChannelSerial() = 0;
    // The identifier that control packets carry and that RECV_OWN compares.
    virtual int32_t ChannelSessionId() = 0;
    virtual void ChannelCount(CStatCounters::Counter counter, uint64_t n) = 0;
    // What wakes a wait for a datagram from another thread (WaitForDatagram).
    virtual CWakeup& ChannelWakeup() = 0;

protected:
    ~IChannelHost() = default;
};

// What Receive checks of a datagram before handing it on.
enum RecvCheck {
    RECV_ANY,         // nothing: every datagram the filter passes
    RECV_WELLFORMED,  // magic and the length its kind needs
    RECV_OWN          // well formed and of the host's session identifier
};
// Results of Receive.
enum RecvOutcome {
    RECV_ERROR = -1,   // a hard receive error
    RECV_NONE = 0,     // nothing came within the wait (or, without one, nothing waits)
    RECV_PACKET = 1,   // *pack is a datagram that passed the checks
    RECV_WOKEN = 2,    // the wake-up descriptor was signalled
    RECV_DROPPED = 3   // a datagram came and was dropped (filter, sender, checks): more may wait
};
// Receive's wait: none, only what is waiting already.
constexpr int kRecvNoWait = -2;

class CDatagramChannel {
public:
    // The channel of host, which outlives it. No socket yet: m_sock is -1 until Connect
    // creates one or Attach hands one over.
    explicit CDatagramChannel(IChannelHost& host);
    CDatagramChannel(const CDatagramChannel&) = delete;
    CDatagramChannel& operator=(const CDatagramChannel&) = delete;

    // Opens the session's own socket, of m_peerAddr's family and bound to any local
    // port, with its receive time-out and buffer, into *sock (-1 on failure:
    // ECREATESOCKET, EBINDSOCKET). The caller stores it in m_sock.
    _enErrorCode CreateSocket(int* sock);
    // Reads the family of an attached m_sock into m_sockFamily (Connect, before the
    // worker starts).
    void LearnSocketFamily() { m_sockFamily = SocketFamily(m_sock.load()); }
    // Sets m_peerAddr from a dotted IPv4 address or an IPv6 literal; EINVALIDPARAM when
    // it is neither.
    _enErrorCode SetPeerAddr(const char* address, unsigned short port);
    // A zeroed buffer of size bytes behind the headroom EVENT_RESERVE asks for: *packetStart
    // is where the packet goes, *bufferStart what FreePackBuffer takes back. EALLOCBUFFER
    // for a refused headroom, ENOMEMORY when memory is short.
    _enErrorCode AllocPackBuffer(int size, char** bufferStart, char** packetStart);
    // Raises EVENT_RESERVE for one packet buffer of size bytes and checks the headroom
    // asked for, as AllocPackBuffer does before it allocates. EALLOCBUFFER when it is
    // negative or the buffer would pass INT32_MAX bytes.
    _enErrorCode ReserveHeadroom(int size, int32_t* headroom);
    static void FreePackBuffer(char* bufferStart);
    // Sends one packet of len bytes to the peer through EVENT_SENDFILTER, which may change
    // what leaves and where; ESENDREFUSED when the filter refuses it, ESENDTO when the
    // send fails. The buffer stays the caller's.
    _enErrorCode SendPack(char* bufferStart, char* packetStart, int len);
    // Sends packets in order, the same datagrams as SendPack one after the other (whose
    // results are ignored); a gathered packet (OutPack::body) leaves as its header and
    // its body in one datagram. With no EVENT_SENDFILTER procedure registered, runs of
    // equal length (the last may be shorter) leave in one segmented send where the
    // kernel offers it; a filter sees every datagram on its own.
    void SendPacks(const OutPack* packs, uint32_t n);
    // One segmented send of n packets of segment bytes each (the last may be shorter).
    // False when the kernel refuses segmentation (nothing sent; later runs go one by one).
    bool SendSegmented(const OutPack* packs, uint32_t n, size_t segment);
    // Sleeps until a datagram can be read (1), the session's wake-up descriptor was
    // signalled (2), or the socket's own receive time-out passed (0: an own socket's
    // 330 ms, an attached socket's SO_RCVTIMEO); -1 on a hard error. With limitMs >= 0
    // an own socket waits up to limitMs instead, an attached one no longer than either.
    // A non-blocking attached socket has no time-out of its own: it is waited on until
    // readable, up to limitMs (without a limit, until a datagram or a wake-up).
    int WaitForDatagram(int limitMs = -1);
    // The length checks, EVENT_RECVFILTER and the sender check for a datagram of got
    // bytes (the kernel's length, which may pass bufSize) already received into buf from
    // from. Returns the packet's length (> 0) with *data pointing at it inside buf, or 0
    // when the datagram was empty, oversized, from a stranger (no receive filter
    // registered) or dropped by the filter, each counted under its reason.
    // With filter false, EVENT_RECVFILTER is not raised (the thread must run no procedure):
    // the datagram is judged by the sender check, as with no filter registered.
    int AcceptDatagram(char* buf, int bufSize, long got, char** data, sockaddr* from, socklen_t fromLen,
                       bool filter = true);
    // Takes in the next datagram without blocking: the next of the batch, or when that is
    // used up, as many as are waiting (up to CRecvBatch::kSize) in one receive. Returns as
    // AcceptDatagram, or -1 on a hard receive error; a 0 with nothing left on the socket
    // sets *nothingWaiting. *data points into the batch, valid until the next call.
    int RecvNext(CRecvBatch& batch, char** data, bool* nothingWaiting, bool filter = true);
    // The one receive of every step of a session (connect, established, closing): the
    // next datagram of the batch, or, with the batch used up, a wait of up to limitMs
    // (as WaitForDatagram; kRecvNoWait: none) and one receive of
    // all that waits. The datagram passes EVENT_RECVFILTER and the sender check, then
    // check; a RecvOutcome. *pack points into the batch, valid until the next call.
    int Receive(CRecvBatch& batch, RecvCheck check, CPackReader* pack, int limitMs = kRecvNoWait, bool filter = true);

    // The established loop's wait set: the own socket, the wake-up descriptor and its
    // timer in one epoll set, so that another thread can take the socket out of the
    // worker's wait (LendSocket) and put it back (ReturnSocket) without waking it; a
    // socket put back while readable wakes a worker that sleeps on the set. Only for an
    // own socket with both wake-up descriptors: OpenWaitSet is false otherwise (and for
    // an attached socket), and the worker waits with WaitForDatagram. Opened, waited on
    // and closed by the worker; lent and returned by one other thread at a time, never
    // while the set is opened or closed (the session's core lock orders them).
    bool OpenWaitSet();
    void CloseWaitSet();
    bool HasWaitSet() const { return m_waitSet.IsOpen(); }
    bool LendSocket();
    bool ReturnSocket();
    // As WaitForDatagram, on the wait set: 1 when the socket is readable (it may have
    // been lent since), 2 when woken, 0 at the limit, -1 on a hard error.
    int WaitInSet(int limitMs);
    // The wait of the thread that has the socket lent: until it is readable (1), wake
    // is signalled (2, drained) or limitMs passed (0); -1 on a hard error.
    int WaitLent(CWakeup& wake, int limitMs);
    // Receive's checks of a datagram the filter handed on: RECV_PACKET when it passes
    // check, RECV_DROPPED (counted under its reason) when not.
    int CheckPacket(const CPackReader& pack, RecvCheck check);
    // The poll time-out of WaitForDatagram for sock (-1: no limit); wakeable tells whether
    // a wake-up descriptor is watched beside it.
    int WaitMs(int sock, int limitMs, bool wakeable) const;
    // The application's own datagram on the session's socket, past every filter.
    _enErrorCode DirectSendTo(const char* data, int length, int flags, const sockaddr* to, int toLength);
    // Control packets of the session, each built into a fresh buffer and sent by SendPack.
    _enErrorCode SendAck(uint32_t msgId, uint32_t count, const uint32_t* list);
    // PACK_KEEPALIVE, PACK_CLOSE, PACK_CLOSEACK or PACK_RESET with resetCode.
    _enErrorCode SendControlPacket(_enPackType kind, int32_t resetCode = 0);
    // The same with word in its first reserved word (a windowed session's keep-alive
    // carries the sender's window base there).
    _enErrorCode SendControlPacketWithWord(_enPackType kind, uint32_t word);
    // A packet built whole elsewhere (a packed datagram, at most kLargePackBuffer bytes):
    // copied into a fresh buffer, the session's serial and identifier written into it.
    _enErrorCode SendBuiltPacket(const char* packet, int len);
    // Closes m_sock unless it is attached, and sets it to -1 then.
    void CloseOwnSocket();
    // True once since the last call when the peer's host answered a datagram to
    // m_peerAddr with ICMP port unreachable (nothing listens there). Only the own
    // socket learns of it (IP_RECVERR, IPV6_RECVERR); every other error the kernel queues is read
    // and ignored, so none of them ever surfaces as a hard receive error.
    bool TakePeerRefused() { return m_peerRefused.exchange(false); }
    void ClearPeerRefused() { m_peerRefused = false; }

    std::atomic<int> m_sock{-1};
    // Set by Attach, cleared by Dettach: m_sock is the application's, never closed here.
    std::atomic<bool> m_attached{false};
    // Receive buffer of the own socket as the system granted it (0 before CreateSocket).
    std::atomic<int> m_recvBufferGranted{0};
    // Segmented sends: 0 not yet tried, 1 working, -1 refused by this system.
    std::atomic<int> m_segmentation{0};
    // Written by SetPeerAddr inside Connect before the worker starts; read by the worker.
    CEndpoint m_peerAddr;
    // The family of m_sock, written with it inside Connect (AF_UNSPEC: not known, the
    // peer's address is then used as it is).
    std::atomic<int> m_sockFamily{AF_UNSPEC};
    // Guards the hand-over of m_sock: Attach and Dettach test the session's m_connecting
    // and m_workerRunning and store under it, Connect takes m_connecting under it, and
    // DirectSendTo's send and the close of an own socket exclude each other through it.
    // Held for one socket call at most.
    CMutex m_socketLock;

private:
    // One packet of SendPacks, whole or gathered; as SendPack.
    _enErrorCode SendOne(const OutPack& pack);
    // A gathered packet: its header and body as one datagram to the peer; through
    // EVENT_SENDFILTER, when one is registered, as a whole copy in a buffer of its own.
    _enErrorCode SendGathered(const OutPack& pack);
    // Builds one control packet into a fresh buffer, sends it and releases the buffer.
    template <class Build>
    _enErrorCode SendControl(int size, Build build);

    // Reads the socket's error queue empty (the own socket only, or an attached one with
    // attachedToo); true when it held an entry. Sets m_peerRefused for a port unreachable
    // from the peer's address (the own socket only).
    bool ReadErrorQueue(int sock, bool attachedToo = false);
    // After a send or receive on the own socket failed with err: true when the failure
    // only reported an ICMP error (the error queue read), so the call may be repeated
    // or count as nothing received.
    bool ErrorReported(int sock, int err);

    // Where a datagram to to goes on m_sock, in the socket's form; false when it cannot.
    bool Destination(const CEndpoint& to, sockaddr_in6* out, socklen_t* len) const;
    void CountSent(int64_t len);
    void CountReceived(int64_t len);
    void Count(CStatCounters::Counter counter) { m_host.ChannelCount(counter, 1); }
    // Whether a receive check took the datagram; a drop is counted under its reason.
    bool Taken(const RecvVerdict& verdict) {
        if (!verdict.taken) Count(verdict.counter);
        return verdict.taken;
    }

    // The peer's endpoint (either family) as one value: the error queue is read on any
    // thread that sends or receives, also while a Connect sets the peer.
    static uint64_t PeerKey(const CEndpoint& e) { return CEndpoint::KeyHash()(e.MakeKey()) | 1u; }

    IChannelHost& m_host;
    CSocketSet m_waitSet;
    std::atomic<uint64_t> m_peerKey{0};
    std::atomic<bool> m_peerRefused{false};
};

#endif // RUDP_SOCKET_CHANNEL_H
