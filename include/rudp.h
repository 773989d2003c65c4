/// @file rudp.h
/// @brief rudp: reliable, message-oriented client sessions over UDP, IPv4 or IPv6 (the server
/// end is CRudpServer, in rudp_server.h).
///
/// One CRudpSession per peer: Connect it, send whole messages of any length with
/// SendData (which waits for the acknowledgement) or PostData (which queues the message
/// and returns at once), receive the peer's messages through an EVENT_DATA procedure or
/// take them with Receive, and Close it. Every connected session runs one worker thread
/// that does all protocol work; Connect, SendData and Close block their caller until the
/// worker has done what was asked. Nothing in this header throws.
///
/// A facade made while no memory could be had holds no session and behaves as a closed
/// one whose calls fail cleanly: Connect, Attach and SetEventProc return ENOMEMORY,
/// SendData, PostData and Receive ESTATE, DirectSendTo ESENDTO, Close, Dettach, Flush and
/// EndReason ESUCCESS, GetState STATE_IDLE, and the setters do nothing. Its copies are alike.
#ifndef RUDP_H
#define RUDP_H

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

/// @def RUDP_VERSION_MAJOR
/// Major version of this header and of the library built with it: changes only when the
/// interface or the wire format breaks (it is the shared library's SONAME).
/// @def RUDP_VERSION_MINOR
/// Minor version: grows when interface is added.
/// @def RUDP_VERSION_PATCH
/// Patch version: fixes only.
/// @def RUDP_VERSION_STRING
/// The three numbers as text, as `rudp-send --version` prints them.

// Version of this header and of the library built with it (the project's version).
#define RUDP_VERSION_MAJOR 1
#define RUDP_VERSION_MINOR 1
#define RUDP_VERSION_PATCH 0
#define RUDP_VERSION_STRING "1.1.0"

/// Marks the one exported class (the library is built with hidden visibility).
#define RUDP_API __attribute__((visibility("default")))

class CSession;

/// @brief One reliable, message-oriented session with one peer: the facade of the library.
///
/// A CRudpSession is a handle (the *facade*) of an internal session record. Copies share
/// one session, which lives until the last facade naming it is destroyed. Methods may be
/// called from any thread, but not while another thread destroys the same facade.
class RUDP_API CRudpSession {
public:
    /// Result of every operation that can fail.
    enum _enErrorCode : int {
        ESUCCESS = 0,         ///< done as asked
        EINVALIDEVENT = 1,    ///< SetEventProc: kind outside 0..6
        ECONNECTED = 2,       ///< Connect: a session is running or still ending
        ECREATESOCKET = 3,    ///< Connect: the UDP socket could not be created
        ECREATETHREAD = 4,    ///< Connect: the worker thread could not be started
        EBINDSOCKET = 5,      ///< Connect: the new socket could not be bound
        EINVALIDPARAM = 6,    ///< Connect: null or unusable address; SendData: null data
        EALLOCBUFFER = 7,     ///< SendData: a packet buffer could not be prepared
        ESENDTO = 8,          ///< DirectSendTo: the socket refused the datagram
        ENOMEMORY = 9,        ///< SendData: no memory for the message's bookkeeping; a facade without memory
        ESENDREFUSED = 10,    ///< internal: the send filter vetoed a datagram
        ERECVFROM = 11,       ///< internal: hard receive error
        EREJECTED = 12,       ///< internal: the peer reset the connect request
        ETIMEOUT = 13,        ///< Connect: no accept in time; SendData: no full acknowledgement in time
        /// Connect: a request could not go out (EVENT_CONNECT, filter, socket), or the
        /// peer's host answered that nothing listens on the port (ICMP port unreachable,
        /// learnt on the session's own socket)
        ECONNECTREFUSED = 14,
        EHANDSHAKE = 15,      ///< Connect: the peer reset the request or answered with another token
        ESTATE = 16,          ///< the session is not in a state that allows the call
        EQUEUEFULL = 17       ///< PostData: the send queue would exceed its byte limit
    };

    /// @brief Where a session stands, as GetState reports it.
    enum _enState : int {
        STATE_IDLE = 0,        ///< no session: never connected, or the last Connect failed
        STATE_CONNECTING = 1,  ///< Connect's exchange runs
        STATE_ESTABLISHED = 2, ///< connected: messages go both ways
        STATE_CLOSING = 3,     ///< the close exchange runs (either side asked)
        STATE_CLOSED = 4       ///< the session has ended; EndReason says why
    };

    /// @brief Event kinds for SetEventProc, with the thread each procedure runs on.
    ///
    /// Calls from inside a procedure of the same session:
    ///
    /// | call                                   | from inside one of its own procedures     |
    /// |----------------------------------------|-------------------------------------------|
    /// | SendData, Flush, Receive               | ESTATE at once (they could never end: the worker, or the caller's turn, waits for the procedure) |
    /// | PostData                               | works (it never waits)                    |
    /// | Close                                  | as described at Close                     |
    /// | SetEventProc, the setters, DirectSendTo, GetStats, GetState, EndReason, ResultText, SetLogProc | work |
    ///
    /// Calls into other sessions are free, each under that session's own rules.
    enum _enEventType : int {
        EVENT_SENDTIMEOUT = 0, ///< data: _stSendTimeout*; thread calling SendData
        EVENT_SENDFILTER = 1,  ///< data: _stSendFilter*; worker. Non-zero result: datagram not sent
        EVENT_DATA = 2,        ///< data: _stData*; worker. A complete message from the peer
        EVENT_RESERVE = 3,     ///< data: int* headroom (preset 0); worker or thread calling SendData
        /// data: _stRecvFilter*; worker, or the connect drain thread while EVENT_CONNECT runs.
        /// Non-zero result or drop=true drops the datagram. The filter may move data forward
        /// and lower len to unwrap a framing of its own, and rewrite the bytes in place; a
        /// packet that does not lie within the bytes received is dropped.
        /// Sender check: with NO receive filter registered, datagrams whose source address
        /// and port differ from the peer given to Connect are dropped. A registered filter
        /// sees every datagram with its sender and takes over that decision.
        EVENT_RECVFILTER = 4,
        EVENT_CLOSED = 5,      ///< data: null; worker. The session has ended (once per session)
        EVENT_CONNECT = 6      ///< data: int* copy of the token; worker. Non-zero result refuses the request
    };

    /// An event procedure: kind raised, its record (owned by the library, valid only
    /// during the call), the record's size, and the user pointer given to SetEventProc.
    typedef int (*EventProc)(_enEventType kind, void* data, int len, void* user);

    /// EVENT_SENDTIMEOUT: set goOn non-zero to keep SendData waiting another send time-out.
    struct _stSendTimeout {
        unsigned int totalCount; ///< fragments of the message
        unsigned int ackedCount; ///< fragments acknowledged so far
        unsigned int retryCount; ///< earlier EVENT_SENDTIMEOUT calls for this message
        int goOn;                ///< read back: non-zero keeps waiting
    };

    /// EVENT_SENDFILTER: the library sends len bytes from base to the destination after
    /// the call. base starts at the headroom reserved through EVENT_RESERVE (pack - base
    /// bytes).
    ///
    /// The destination is preset in both address fields: addr holds it when it is IPv4
    /// (all zero for an IPv6 one), address holds it in either family. To redirect the
    /// datagram, write either field. After the call, a changed addr whose family is
    /// AF_INET wins (so a filter written before address existed keeps working);
    /// otherwise the datagram goes to address (AF_INET or AF_INET6; anything else is not
    /// sent). An IPv4 destination is sent as the mapped IPv6 address on an IPv6 socket.
    struct _stSendFilter {
        sockaddr_in addr; ///< IPv4 destination (read back); a copy of the peer's address
        char* base;       ///< first byte sent (read back)
        char* pack;       ///< start of the packet itself
        int len;          ///< bytes sent (read back); preset to the packet length without headroom
        sockaddr_storage address; ///< destination of either family (read back, see above)
    };

    /// EVENT_DATA: the assembled message; copy what you keep, the buffer is released afterwards.
    struct _stData {
        char* data; ///< first byte of the message
        int len;    ///< its length in bytes
    };

    /// EVENT_RECVFILTER: one received datagram. from names the sender in its own family:
    /// a sockaddr_in (fromLen 16) for IPv4, also when an IPv6 socket received it as a
    /// mapped address, a sockaddr_in6 (fromLen 28) for IPv6.
    struct _stRecvFilter {
        char* buf;      ///< the receive buffer
        int bufSize;    ///< its size (2048)
        sockaddr* from; ///< the sender's address
        int fromLen;    ///< its length (16 or 28)
        int len;        ///< bytes received (read back: length of the packet handed on)
        char* data;     ///< read back: where the packet handed on begins (within the bytes received)
        bool drop;      ///< read back: true drops the datagram
    };

    /// @brief GetStats: counters of the current or last connection, zeroed by every Connect.
    ///
    /// New members are only ever appended, so a program built against an older header
    /// passes a smaller size and gets the members it knows. Datagrams and bytes count the
    /// library's own traffic on the socket (headroom included, DirectSendTo not);
    /// received ones count everything taken off the socket, also what is then dropped.
    struct _stStats {
        unsigned long long datagramsSent;      ///< datagrams the library sent on the socket
        unsigned long long bytesSent;          ///< their bytes, headroom included
        unsigned long long datagramsReceived;  ///< datagrams taken off the socket
        unsigned long long bytesReceived;      ///< their bytes
        unsigned long long fragmentsSent;      ///< PACK_DATA sent for the first time
        unsigned long long fragmentsResent;    ///< PACK_DATA sent again (resend interval, or a loss the acks showed)
        unsigned long long acksSent;           ///< PACK_ACK sent
        unsigned long long acksReceived;       ///< PACK_ACK of this session
        unsigned long long droppedMalformed;   ///< empty, no magic, too short, or a PACK_DATA failing a bound
        unsigned long long droppedForeign;     ///< from another address than the peer (no receive filter)
        unsigned long long droppedOtherSession; ///< well formed, but another session identifier
        unsigned long long droppedOversized;   ///< longer than the 2048-byte receive buffer
        unsigned long long droppedFiltered;    ///< refused by EVENT_RECVFILTER
        /// SendData calls that ended with ESUCCESS, and posted messages acknowledged in full
        unsigned long long messagesSent;
        /// Complete messages taken in: handed to EVENT_DATA (counted before the procedure
        /// is called, so a reader inside or right after it sees the message) or put into
        /// the receive queue
        unsigned long long messagesDelivered;
        /// Round-trip samples taken: one per PACK_ACK, from fragments acknowledged after
        /// being sent once (Karn's rule). The three times below are in microseconds,
        /// smoothed as in RFC 6298, and 0 before the first sample. A sample runs from the
        /// fragment's send to the acknowledgement that marks it, so it includes the peer's
        /// acknowledgement pacing: a peer acknowledges a message's last fragment at once,
        /// but others only every 20 fragments or after its pacing interval (500 ms by
        /// default), and a sample can carry up to that interval.
        unsigned int rttSamples;
        unsigned int srttUs;                   ///< smoothed round-trip time, microseconds
        unsigned int rttVarUs;                 ///< its mean deviation, microseconds
        unsigned int lastRttUs;                ///< the latest sample, microseconds
        /// PACK_DATA of another message than the current one dropped as late: its serial
        /// not newer than the last taken in (see the guide on late fragments and forged serials).
        unsigned long long droppedLate;
        /// Posted messages not yet acknowledged in full: queued, or the one on its way.
        unsigned long long sendQueueMessages;
        unsigned long long sendQueueBytes;     ///< their bytes
        unsigned long long receiveQueueMessages; ///< complete messages waiting for Receive
        unsigned long long receiveQueueBytes;  ///< their bytes
        /// Posted messages given up: still queued or on their way when the session ended
        /// (a close, the peer's end, a queued message not acknowledged within the send
        /// time-out or whose fragments could not be built).
        unsigned long long sendQueueDropped;
        /// Messages sent whole inside a packed datagram (EXT_PACKING), first sends only
        unsigned long long packedMessagesSent;
        /// Messages taken in from packed datagrams (EXT_PACKING)
        unsigned long long packedMessagesReceived;
        /// Fragments of messages too far ahead of the message window dropped (EXT_MESSAGE_WINDOW)
        unsigned long long droppedAhead;
    };

    /// A new, idle session: no socket and no thread exist until Connect. Never throws;
    /// without memory the facade holds no session (see above).
    CRudpSession();
    /// Closes a live session with the close exchange (as Close) once the last facade
    /// naming it goes, and returns when the worker has ended. The last facade may also go
    /// inside one of the session's own event procedures on the worker: the close is then
    /// asked for, the destructor returns at once, and the session lives until its worker
    /// has ended, which frees it.
    ~CRudpSession();
    /// Copies share one session: the session lives until the last facade naming it is
    /// destroyed.
    CRudpSession(const CRudpSession& other);
    /// Assignment lets go of the session this facade named before, and names the other's.
    CRudpSession& operator=(const CRudpSession& other);

    /// Connects to an address literal and a UDP port (host order) and blocks until
    /// the peer accepted or the exchange failed. Returns ESUCCESS, ECONNECTED, ECREATESOCKET,
    /// ECREATETHREAD, EBINDSOCKET, EINVALIDPARAM, ETIMEOUT, ECONNECTREFUSED, EHANDSHAKE or
    /// ESTATE (Close was called meanwhile: a close request always wins over the exchange).
    /// On its own socket a Connect to a port where nothing listens ends as soon as the
    /// kernel reports the ICMP port unreachable (on loopback at once) with ECONNECTREFUSED;
    /// on an attached socket, and where no such answer comes, after the session time-out
    /// with ETIMEOUT. Once established, such reports are ignored.
    /// ECONNECTED also while an earlier worker is ending or another Connect is in progress.
    /// The address is dotted IPv4 ("127.0.0.1", read as inet_addr reads it) or an IPv6
    /// literal ("::1", "fe80::1%eth0"; an IPv4-mapped one is taken as the IPv4 address),
    /// never a host name: EINVALIDPARAM for anything else. The session's own socket is
    /// of the address's family.
    _enErrorCode Connect(const char* address, unsigned short port);
    /// Ends the session with the close exchange and returns when the worker has ended
    /// (at once if nothing runs), also when called while the worker raises EVENT_CLOSED.
    /// Always ESUCCESS. Called on the session's own worker or drain thread (from an event
    /// procedure) it asks for the close and returns at once; the close follows when the
    /// procedure returns, and inside EVENT_CLOSED there is nothing left to ask for. From
    /// EVENT_SENDTIMEOUT or EVENT_RESERVE on the thread in SendData it works as from any
    /// thread; that SendData's message is then no longer sent, so it ends through
    /// EVENT_SENDTIMEOUT.
    _enErrorCode Close();
    /// Sends one message and blocks until every fragment is acknowledged. Returns ESUCCESS,
    /// ESTATE (not established, or called from inside an event procedure of this session:
    /// at once, nothing sent), EINVALIDPARAM (null data, non-zero length), EALLOCBUFFER,
    /// ENOMEMORY or ETIMEOUT. Calls from several threads are served one message at a time.
    /// A message of length 0 has no fragments: nothing is sent, nothing arrives, and the
    /// call returns ESUCCESS at once. The fragments are sent from data itself (no copy),
    /// so its bytes must stay as they are until the call returns.
    _enErrorCode SendData(char* data, unsigned int length);
#if defined(RUDP_CONST_SENDDATA)
    /// The same for constant data (a literal, std::string::c_str()): the message is only
    /// read. Declared only when RUDP_CONST_SENDDATA is defined before this header is
    /// included (the library always has it): with a second SendData, a program that
    /// takes the method's address without naming its type (`&CRudpSession::SendData` in
    /// decltype, std::thread or std::bind) no longer compiles, and the interface promises
    /// those programs that they keep building as they are.
    _enErrorCode SendData(const char* data, unsigned int length);
    /// SendData(nullptr, n) as without the overload: null data.
    _enErrorCode SendData(std::nullptr_t, unsigned int length) {
        return SendData(static_cast<const char*>(nullptr), length);
    }
#endif
    /// Sends raw bytes on the session's socket, past every filter. ESUCCESS or ESENDTO
    /// (also once the worker has closed its own socket; the two never overlap). to is a
    /// sockaddr_in (toLength 16) or a sockaddr_in6 (toLength 28), as its family says; an
    /// IPv4 address goes out as the mapped IPv6 address when the socket is IPv6, and a
    /// mapped one as IPv4 when the socket is IPv4. Any other address is handed to the
    /// socket unchanged.
    _enErrorCode DirectSendTo(const char* data, int length, int flags, const sockaddr* to, int toLength);
    /// Hands the session a UDP socket of the application's (never closed by the library)
    /// and a connection token (-1: draw one). The socket needs a receive time-out or
    /// non-blocking mode. ESUCCESS; ESTATE while a Connect is in progress or a worker
    /// runs (nothing changes).
    _enErrorCode Attach(unsigned int sock, int token);
    /// Forgets an attached socket without touching it. ESUCCESS; ESTATE while a Connect is
    /// in progress or a worker runs.
    _enErrorCode Dettach();
    /// Registers (or, with a null proc, removes) the procedure of one event kind.
    /// ESUCCESS, or EINVALIDEVENT for a kind outside 0..6. Safe while the session runs.
    _enErrorCode SetEventProc(_enEventType kind, int (*proc)(_enEventType, void*, int, void*), void* user);

    /// Copies min(size, sizeof(_stStats)) bytes of the session's statistics into *stats
    /// (pass sizeof(*stats)); the rest of the caller's record is left as it was. Safe from
    /// any thread and from event procedures, also while the session runs; the counters
    /// are read one by one, not as one snapshot. EINVALIDPARAM for a null stats or a size
    /// below that of the first member, else ESUCCESS.
    _enErrorCode GetStats(_stStats* stats, unsigned int size) const;

    /// Copies a message into the session's send queue and returns at once, without
    /// waiting on the network. Queued messages and SendData calls go out one at a time,
    /// in the order of the calls, each as SendData sends it (fragments, window, resends,
    /// EVENT_RESERVE per fragment, raised on the worker). With EXT_MESSAGE_WINDOW agreed,
    /// queued messages leave several at once, within the agreed window, and are counted
    /// sent in the order of the calls; a SendData still goes alone after them. A queued message not
    /// acknowledged within the send time-out (SessionSendTimeOut, no
    /// EVENT_SENDTIMEOUT) ends the session as undeliverable: EndReason ETIMEOUT, a
    /// PACK_RESET to the peer, and the messages behind it dropped (sendQueueDropped).
    /// So does a queued message whose fragments cannot be built when its turn comes
    /// (EVENT_RESERVE refused the headroom, or no memory): EndReason EALLOCBUFFER or
    /// ENOMEMORY. A message is never skipped: the peer gets the messages in order up to
    /// the first one lost, and none after it. Close does not wait for the queue (call
    /// Flush first): what is still queued is dropped. Returns ESUCCESS, ESTATE (not
    /// established), EINVALIDPARAM (null data with a length above 0), EQUEUEFULL (the
    /// queue's bytes would exceed its limit, see SessionQueueLimits) or ENOMEMORY; the
    /// outcome of the message itself comes from Flush. A message of length 0 is queued
    /// like any other and, as with SendData, nothing goes on the wire for it; the one
    /// behind it goes on at once. Works also from inside the session's own procedures.
    _enErrorCode PostData(const char* data, unsigned int length);
    /// Waits until every message posted before the call has been acknowledged in full.
    /// ESUCCESS (also when none waits) only when every one was; ETIMEOUT (still waiting
    /// after milliseconds; the queue goes on); ESTATE when one of them was dropped (the
    /// session ended first, for any reason: EndReason says which), or from inside one
    /// of the session's own procedures. After the session's end, until the next Connect,
    /// ESTATE when its end dropped a posted message, else ESUCCESS.
    _enErrorCode Flush(unsigned long milliseconds);
    /// Takes the next complete message from the receive queue into buffer, waiting up to
    /// milliseconds for one. The queue is on only while SessionQueueLimits gave it a
    /// limit and no EVENT_DATA procedure is registered (a procedure, when registered,
    /// gets the messages instead). ESUCCESS with *length set; ETIMEOUT when none came in
    /// time; EINVALIDPARAM for a null buffer or length, or a buffer smaller than the
    /// message (then *length is the size needed and the message stays first in the
    /// queue); ESTATE when the queue is empty and the session is not established (never
    /// connected, ended, or ending: messages taken in before the end can still be taken,
    /// until the next Connect clears the queue), when the queue is off and empty, or from
    /// inside one of the session's own procedures. With the queue off (no receive limit)
    /// the ESTATE comes with a line to the log procedure (SetLogProc) that names the
    /// missing SessionQueueLimits call, once per connection, in every build.
    _enErrorCode Receive(char* buffer, unsigned int size, unsigned int* length, unsigned long milliseconds);
    /// Byte limits of the two queues. sendBytes bounds the bytes posted and not yet
    /// acknowledged (default 64 MB); receiveBytes those waiting for Receive (default 0:
    /// the receive queue is off). A receive queue that holds receiveBytes or more takes
    /// in no further message: the fragment that would complete one is left
    /// unacknowledged, the peer keeps resending it, and it is taken in once Receive has
    /// made room. Nothing is lost; the peer's sending slows down instead. So the queue
    /// may go above its limit by one message, and a message larger than the limit is
    /// still taken in when the queue is empty. Lowering a limit drops nothing. Any values
    /// are taken: a send limit of 0 refuses every message of 1 byte or more (EQUEUEFULL).
    void SessionQueueLimits(unsigned long sendBytes, unsigned long receiveBytes);
    /// Where the session stands now. After a session has ended STATE_CLOSED until the
    /// next Connect; after a Connect that failed STATE_IDLE.
    _enState GetState() const;
    /// Why the last session ended: ESUCCESS after a close exchange from either side (or
    /// while no session has ended), ETIMEOUT for a silent peer or a queued message not
    /// acknowledged in time, EALLOCBUFFER or ENOMEMORY for a queued message that could
    /// not be built, ESTATE for the peer's reset, ERECVFROM for a socket error.
    /// Set before EVENT_CLOSED is raised; readable until the next Connect.
    _enErrorCode EndReason() const;
    /// A short English text for a result, "unknown result" for any other value. The
    /// texts are static and never freed.
    static const char* ResultText(_enErrorCode code);
    /// Where the session's trace lines go (they exist only in a library built with the
    /// RUDP_TRACE option; standard output by default), and the line about a call that
    /// cannot work as made (Receive with the receive queue off), which every build writes
    /// to the procedure (and only a trace build to standard output). With a procedure set, each line
    /// (without line end) goes to proc with user, on whichever thread writes it (the
    /// application's, the worker, the connect drain thread), and nothing goes to standard
    /// output; the line is valid only during the call. A null proc restores standard
    /// output.
    void SetLogProc(void (*proc)(const char* line, void* user), void* user);

    /// @name Settings
    /// The setters return at once and may be called at any time, also while the session
    /// runs; a value takes effect at its next use. Each takes a value within its range
    /// and clamps one outside it to the nearest end.
    ///@{

    /// Limit of the connect exchange and of the closing side, in seconds (default 30;
    /// 0 to 4294967: 0 lets Connect send one request at most).
    void SessionTimeout(unsigned long seconds);
    /// Interval after which a waiting SendData raises EVENT_SENDTIMEOUT, seconds (default
    /// 10; 0 to 4294967: 0 raises it once a millisecond has passed, and every millisecond
    /// after while the procedure asks to go on). A posted message is given at least 1 s.
    void SessionSendTimeOut(unsigned long seconds);
    /// Pacing of acknowledgements for incoming fragments, milliseconds (default 500;
    /// 0 to 2147483647).
    void SessionSubPackTimeout(unsigned long milliseconds);
    /// Resend interval of unacknowledged outgoing fragments, milliseconds (default 500;
    /// 1 to 2147483647, 0 works as 1). The first resend of a session leaves on it; each
    /// resend that no round-trip sample follows doubles it, up to eight times (Karn's
    /// rule); once the round trip is measured, a path longer than the interval gets a
    /// timer of its round trip and variation instead (at most four intervals).
    void SessionSubPackSendTimeout(unsigned long milliseconds);
    /// @brief Loss detection from the acknowledgements (default on).
    ///
    /// On: a fragment is sent again before its resend interval once the acknowledgements
    /// show it lost (32 fragments sent after it acknowledged, and the measured round trip
    /// and an allowance for reordering passed since it left, widened to the reordering
    /// the acknowledgements have shown), and the unacknowledged end
    /// of a message of two or more fragments is probed after a few round trips without an
    /// acknowledgement. Off: resends follow the interval alone. Kept across connections
    /// like the other setters.
    void SessionLossDetection(bool on);
    /// @brief Interval of keep-alives, milliseconds (default 10000; 100 to 2147483647).
    ///
    /// Keep-alives leave on a fixed schedule from the accept, every interval less 1 %
    /// (9.9 s at the default), so that a peer whose liveness limit is three intervals
    /// (30 s) hears one in time although two in a row were lost. Applied at once, also
    /// to a running session; kept across connections.
    void SessionKeepAlive(unsigned long milliseconds);
    /// @brief Liveness limit: a session that hears nothing valid from its peer for this
    /// long ends (EndReason ETIMEOUT), milliseconds (default 30000; 300 to 2147483647).
    ///
    /// The end comes a thirtieth later (31 s at the default), so that a peer's
    /// keep-alives that leave a little late in each of three intervals still count. To
    /// outlive two keep-alives of the peer lost in a row, keep the limit at three of its
    /// keep-alive intervals or more (a peer with the fixed 10 s interval: 30 s). Applied
    /// at once, also to a running session; kept across connections.
    void SessionLiveness(unsigned long milliseconds);
    /// @brief Most outgoing fragments in flight unacknowledged, fragments (default 0: the
    /// congestion window alone decides; up to 4294967295).
    ///
    /// A cap below the congestion window, e.g. at a path's bandwidth-delay product, as the
    /// server's SessionSendWindow. Applied at once, also to a running session; kept
    /// across connections.
    void SessionSendWindow(unsigned long fragments);

    /// What a session may agree on with a peer that is this library too, one bit each
    /// (see SessionExtensions and the guide's "Extended mode").
    enum _enExtension : unsigned int {
        EXT_MESSAGE_WINDOW = 1,   ///< several messages in flight, delivered in the order sent
        EXT_PACKING = 2,          ///< several small messages or acknowledgements in one datagram
        EXT_ADAPTIVE_TIMERS = 4,  ///< resends, acknowledgements and repeats timed from the round trip
        EXT_ALL = 7               ///< every extension this version knows
    };
    /// @brief The extensions to ask for at the next Connect (_enExtension bits; default 0).
    ///
    /// 0: every datagram and every timing exactly as a session without extensions. A
    /// peer that takes up nothing (any peer that is not this library) leaves the session
    /// exactly as with 0, but for one thing: with EXT_ADAPTIVE_TIMERS asked for, a lost
    /// connect request is repeated after 250 ms, then 500 ms, 1 s, 2 s and every 3 s
    /// (instead of every 3 s), within the session time-out as before. Kept across
    /// connections like the other setters. An accept whose answer takes up more than was
    /// asked for is a faulty peer's: Connect returns EHANDSHAKE.
    void SessionExtensions(unsigned int wanted);
    /// The extensions agreed for the current (or last) connection; 0 with a peer that took
    /// up none, before the first Connect, and from a Connect until its accept.
    unsigned int Extensions() const;
    ///@}

private:
    CSession* m_session;
};

#endif // RUDP_H
