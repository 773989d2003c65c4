/// @file rudp_server.h
/// @brief rudp: the server end, many client sessions on one UDP port.
///
/// A CRudpServer listens on one address and port, accepts the connect requests of
/// CRudpSession clients (or of anything that speaks the protocol), and runs every
/// session it accepts with the same rules as the client: messages of any length both
/// ways, acknowledgements and resends, keep-alive, liveness and the close exchange from
/// either end. All of its sessions are served by one loop thread per socket (see Loops);
/// every event procedure runs on the loop thread of its session. Nothing in this header
/// throws.
///
/// What a server sends to an address is bounded, so that it cannot be aimed at a third
/// party with forged connect requests: until the client has sent a packet carrying the
/// session's identifier (which only the accept told it), the server sends that address
/// at most three times the bytes that came from it (on the wire, IPv4 and UDP headers
/// included), and holds back the rest of its messages until that packet comes (after a
/// connect request of the library's client a first message of up to 52 bytes fits and
/// leaves at once). Resends to a client that acknowledges
/// nothing new back off, from the resend interval up to eight times it, and a message
/// not acknowledged within the send time-out ends its session (END_UNDELIVERED).
#ifndef RUDP_SERVER_H
#define RUDP_SERVER_H

#include "rudp.h"

class CServer;

/// @brief The server end of the protocol: accepts sessions and exchanges messages with them.
///
/// Configure it with the setters and SetEventProc, then Listen; Stop (or the destructor)
/// closes every session with the close exchange. The setters take effect at the next
/// Listen. Methods may be called from any thread, but not while another thread destroys
/// the server. Sessions are named by the identifier the server drew for them (never -1).
///
/// Connect floods: a request is answered with a session held at once while the table
/// has room and more than half of the connect budget is left (ConnectRate). Beyond that
/// it is answered without anything held: the accept's identifier is a keyed MAC of the
/// client's address and port (a secret of the loop, renewed every liveness period), and
/// the session opens at the client's first datagram that carries it from that address,
/// within one to two periods. Forged requests from addresses that never see the accept
/// so cost no session, and cannot lock real clients out.
class RUDP_API CRudpServer {
public:
    /// Result codes, the same as the client's.
    typedef CRudpSession::_enErrorCode _enErrorCode;

    // Result codes under the server's own name: the client's values (CRudpServer::ESUCCESS
    // is CRudpSession::ESUCCESS), of the same type, so either spelling compares, switches
    // and converts alike. Usable in constant expressions; the library defines them, so
    // they may also be bound to a reference or have their address taken.
    static const _enErrorCode ESUCCESS = CRudpSession::ESUCCESS; ///< CRudpSession::ESUCCESS
    static const _enErrorCode EINVALIDEVENT = CRudpSession::EINVALIDEVENT; ///< CRudpSession::EINVALIDEVENT
    static const _enErrorCode ECONNECTED = CRudpSession::ECONNECTED; ///< CRudpSession::ECONNECTED
    static const _enErrorCode ECREATESOCKET = CRudpSession::ECREATESOCKET; ///< CRudpSession::ECREATESOCKET
    static const _enErrorCode ECREATETHREAD = CRudpSession::ECREATETHREAD; ///< CRudpSession::ECREATETHREAD
    static const _enErrorCode EBINDSOCKET = CRudpSession::EBINDSOCKET; ///< CRudpSession::EBINDSOCKET
    static const _enErrorCode EINVALIDPARAM = CRudpSession::EINVALIDPARAM; ///< CRudpSession::EINVALIDPARAM
    static const _enErrorCode EALLOCBUFFER = CRudpSession::EALLOCBUFFER; ///< CRudpSession::EALLOCBUFFER
    static const _enErrorCode ESENDTO = CRudpSession::ESENDTO; ///< CRudpSession::ESENDTO
    static const _enErrorCode ENOMEMORY = CRudpSession::ENOMEMORY; ///< CRudpSession::ENOMEMORY
    static const _enErrorCode ESENDREFUSED = CRudpSession::ESENDREFUSED; ///< CRudpSession::ESENDREFUSED
    static const _enErrorCode ERECVFROM = CRudpSession::ERECVFROM; ///< CRudpSession::ERECVFROM
    static const _enErrorCode EREJECTED = CRudpSession::EREJECTED; ///< CRudpSession::EREJECTED
    static const _enErrorCode ETIMEOUT = CRudpSession::ETIMEOUT; ///< CRudpSession::ETIMEOUT
    static const _enErrorCode ECONNECTREFUSED = CRudpSession::ECONNECTREFUSED; ///< CRudpSession::ECONNECTREFUSED
    static const _enErrorCode EHANDSHAKE = CRudpSession::EHANDSHAKE; ///< CRudpSession::EHANDSHAKE
    static const _enErrorCode ESTATE = CRudpSession::ESTATE; ///< CRudpSession::ESTATE
    static const _enErrorCode EQUEUEFULL = CRudpSession::EQUEUEFULL; ///< CRudpSession::EQUEUEFULL

    /// @brief Event kinds for SetEventProc. Every procedure runs on the loop thread that
    /// serves the session (or, for EVENT_CONNECT and the filters, that received the
    /// datagram), with no lock of the library held.
    ///
    /// From inside any procedure SendData returns ESTATE at once (the loop that would
    /// send the message waits for the procedure); PostData, CloseSession, GetStats and
    /// GetServerStats may be called, Stop and the destructor must not be.
    enum _enEventType : int {
        /// data: _stConnect*. A new connect request (not a repeat of one accepted), also one
        /// answered without a session held; non-zero result refuses it (answered with PACK_RESET).
        EVENT_CONNECT = 0,
        /// data: _stSession*. A new session: its accept sent, or, for a client accepted
        /// without a session held, at its first datagram (token -1, see _stSession); for
        /// a session of Connect, when the peer's accept came, before Connect returns
        /// (outgoing 1). EVENT_CONNECT is raised only for requests of clients.
        EVENT_SESSION = 1,
        EVENT_DATA = 2,       ///< data: _stData*. A complete message of a session
        EVENT_CLOSED = 3,     ///< data: _stClosed*. A session has ended (once per session)
        /// data: CRudpSession::_stSendFilter*, as the client's: every datagram before it
        /// leaves, headroom (SendHeadroom) at base. Non-zero result: not sent.
        EVENT_SENDFILTER = 4,
        /// data: CRudpSession::_stRecvFilter*, as the client's: every datagram received,
        /// with its sender. Non-zero result or drop=true drops it; the filter may move
        /// data forward and lower len to unwrap a framing of its own. A datagram longer
        /// than the buffer is shown with its real length in len (only bufSize bytes of it
        /// in buf) and dropped whatever the filter says.
        EVENT_RECVFILTER = 5,
        EVENT_SENT = 6        ///< data: _stSent*. A message of PostData has left for good: acknowledged, or dropped
    };

    /// An event procedure: kind raised, its record (owned by the library, valid only
    /// during the call), the record's size, and the user pointer given to SetEventProc.
    typedef int (*EventProc)(_enEventType kind, void* data, int len, void* user);

    /// Why a session ended (_stClosed::reason).
    enum _enEndReason : int {
        END_PEER_CLOSED = 0,   ///< the client closed it (its PACK_CLOSE answered)
        END_CLOSED = 1,        ///< closed by CloseSession or Stop, confirmed by the client
        /// closed by CloseSession or Stop, never confirmed: within the session time-out
        /// (or Stop's), or nothing heard from the client for the liveness limit meanwhile
        END_UNCONFIRMED = 2,
        END_RESET = 3,         ///< the client reset it (PACK_RESET code 1)
        END_SILENT = 4,        ///< nothing heard from the client for the liveness limit
        /// the client's address connected again with another token, or, never having
        /// answered this session's accept, answered that of an earlier request answered
        /// without a session held (see ConnectRate)
        END_REPLACED = 5,
        /// a message of the server (SendData or PostData) was not acknowledged within the
        /// send time-out: the client is sent PACK_RESET code 1, the messages queued behind
        /// it are dropped
        END_UNDELIVERED = 6
    };

    /// The records below name the client twice: addr holds its address when it is IPv4
    /// (all zero for an IPv6 client), address in either family. An IPv4 client of a
    /// dual-stack server ("::") appears as IPv4 (AF_INET) in both, never as a mapped
    /// IPv6 address.
    /// EVENT_CONNECT: a connect request.
    struct _stConnect {
        sockaddr_in addr; ///< the client's IPv4 address
        int token;        ///< the token it sent, which the accept echoes
        sockaddr_storage address; ///< the client's address, IPv4 or IPv6
    };

    /// EVENT_SESSION: a session just accepted, or just connected by Connect.
    struct _stSession {
        int sessionId;    ///< its identifier
        sockaddr_in addr; ///< the client's IPv4 address
        int token;        ///< the client's token; -1 when the session opened at the client's first datagram
        sockaddr_storage address; ///< the client's address, IPv4 or IPv6
        int outgoing;     ///< 1 for a session of Connect (token: the one it sent), 0 for one accepted
        unsigned int extensions; ///< the extensions agreed (CRudpSession::_enExtension bits; 0: none)
    };

    /// EVENT_DATA: a complete message; copy what you keep, the buffer is released afterwards.
    struct _stData {
        int sessionId; ///< the session it came on
        char* data;    ///< first byte of the message
        int len;       ///< its length in bytes
    };

    /// EVENT_SENT: the outcome of one PostData message, once per message.
    struct _stSent {
        int sessionId;   ///< the session it was posted to
        unsigned length; ///< its length in bytes
        /// ESUCCESS (acknowledged in full), ETIMEOUT (not acknowledged within the send
        /// time-out, which ends the session) or ESTATE (dropped: the session closed or
        /// ended first)
        int result;
    };

    /// EVENT_CLOSED: a session has ended; its identifier names nothing from now on.
    struct _stClosed {
        int sessionId;    ///< the session
        sockaddr_in addr; ///< the client's IPv4 address
        int reason;       ///< an _enEndReason
        sockaddr_storage address; ///< the client's address, IPv4 or IPv6
    };

    /// @brief GetServerStats: totals of the server since the last Listen.
    ///
    /// New members are only ever appended (pass sizeof). Every datagram received that
    /// leads nowhere is counted under one of the dropped counters.
    struct _stServerStats {
        unsigned long long datagramsReceived;   ///< datagrams taken off the sockets
        unsigned long long bytesReceived;       ///< their bytes
        unsigned long long datagramsSent;       ///< datagrams handed to the sockets
        unsigned long long bytesSent;           ///< their bytes
        unsigned long long sessionsOpened;      ///< connect requests accepted
        unsigned long long sessionsEnded;       ///< sessions ended, for any reason
        unsigned long long sessionsRefused;     ///< connect requests refused by EVENT_CONNECT
        unsigned long long connectsDropped;     ///< connect requests dropped (the table full of clients that answered), and first datagrams after a stateless accept that found no room or budget
        unsigned long long droppedMalformed;    ///< empty, no magic, too short, or a PACK_DATA failing a bound
        unsigned long long droppedUnknown;      ///< not a connect request, from an address with no session
        unsigned long long droppedOtherSession; ///< from a session's address with another identifier
        unsigned long long droppedOversized;    ///< longer than a receive buffer
        unsigned long long droppedFiltered;     ///< refused by EVENT_RECVFILTER
        unsigned long long droppedAmplifying;   ///< answers not sent as larger than the datagram that caused them
        unsigned long long sendsRefused;        ///< datagrams vetoed by EVENT_SENDFILTER or refused by the socket
        unsigned long long messagesDelivered;   ///< complete messages handed to EVENT_DATA
        unsigned long long messagesSent;        ///< messages acknowledged in full by their session
        unsigned long long fragmentsResent;     ///< PACK_DATA sent again
        unsigned long long closesAnswered;      ///< clients' PACK_CLOSE answered
        unsigned long long closesConfirmed;     ///< the server's closes confirmed by the client
        unsigned long long droppedLate;         ///< PACK_DATA of an older message dropped as late
        unsigned long long statelessAccepts;    ///< connect requests answered without a session held (see ConnectRate)
        /// datagrams not sent to a client that had not yet shown the address is its own,
        /// as beyond three times the bytes that came from it
        unsigned long long droppedUnvalidated;
        /// sessions that agreed on one or more extensions (see Extensions)
        unsigned long long extendedSessions;
        unsigned long long packedMessagesSent;     ///< messages sent whole inside a packed datagram
        unsigned long long packedMessagesReceived; ///< messages taken in from packed datagrams
        unsigned long long droppedAhead;           ///< fragments too far ahead of a session's message window
    };

    /// A server that does not listen yet. Never throws; without memory every call fails
    /// with ENOMEMORY (Stop and the setters do nothing).
    CRudpServer();
    /// Stops the server (as Stop) if it listens.
    ~CRudpServer();
    CRudpServer(const CRudpServer&) = delete;            ///< not copyable
    CRudpServer& operator=(const CRudpServer&) = delete; ///< not copyable

    /// Binds to an address literal and a UDP port (host order; 0: an ephemeral port,
    /// see Port) and starts the loop threads. The address is dotted IPv4 ("0.0.0.0":
    /// every IPv4 address), an IPv6 literal ("::1"), or "::" for every address of both
    /// families (a dual-stack socket; IPv4 clients appear as IPv4 in every record).
    /// ESUCCESS, ECONNECTED (it listens already), EINVALIDPARAM (no address literal),
    /// ECREATESOCKET, EBINDSOCKET, ECREATETHREAD or ENOMEMORY. The totals start again
    /// from 0.
    _enErrorCode Listen(const char* address, unsigned short port);
    /// The bound port in host order, 0 while not listening.
    unsigned short Port() const;
    /// Closes every live session with the close exchange, waits until each has ended or
    /// the stop time-out passed (StopTimeout), raises EVENT_CLOSED for those left, and
    /// ends the loop threads. ESUCCESS (also when not listening); ESTATE from inside an
    /// event procedure (nothing is done).
    _enErrorCode Stop();
    /// Registers (or, with a null proc, removes) the procedure of one event kind.
    /// ESUCCESS, or EINVALIDEVENT for a kind outside 0..6. Safe while the server runs.
    _enErrorCode SetEventProc(_enEventType kind, EventProc proc, void* user);

    /// Sends one message to a session and blocks until every fragment is acknowledged
    /// or the send time-out passed (SessionSendTimeOut), counted from when the message
    /// starts leaving. Messages of one session leave one at a time, in the order they
    /// were given (PostData's too). ESUCCESS, ESTATE (no such live session, the session
    /// ended meanwhile, or called from an event procedure), EINVALIDPARAM (null data with
    /// a non-zero length), EQUEUEFULL (the session's queue would hold more than
    /// MaxQueuedBytes), ENOMEMORY or ETIMEOUT (the session ends: END_UNDELIVERED). The
    /// fragments are sent from data itself (no copy): its bytes must stay as they are
    /// until the call returns. PostData keeps a copy of its own.
    _enErrorCode SendData(int sessionId, const char* data, unsigned int length);
    /// Queues one message for a session and returns at once; it leaves after those
    /// queued before it. ESUCCESS, ESTATE (no such live session), EINVALIDPARAM (null
    /// data with a non-zero length), EQUEUEFULL (the session's queue would hold more than
    /// MaxQueuedBytes) or ENOMEMORY. Safe from event procedures, as the client's. Its outcome comes
    /// through EVENT_SENT; one not acknowledged within the send time-out ends the session
    /// (END_UNDELIVERED), as at the client. A message of length 0
    /// puts nothing on the wire and is done (ESUCCESS) when its turn comes, as the client's.
    _enErrorCode PostData(int sessionId, const char* data, unsigned int length);
    /// Begins the close exchange of one session and returns at once; its end is reported
    /// through EVENT_CLOSED. Queued messages are dropped. ESUCCESS or ESTATE (no such
    /// live session).
    _enErrorCode CloseSession(int sessionId);
    /// Copies min(size, sizeof) bytes of one live session's statistics, as
    /// CRudpSession::GetStats. ESUCCESS, ESTATE (no such live session) or EINVALIDPARAM.
    _enErrorCode GetStats(int sessionId, CRudpSession::_stStats* stats, unsigned int size) const;
    /// Copies min(size, sizeof) bytes of the server's totals. ESUCCESS or EINVALIDPARAM.
    _enErrorCode GetServerStats(_stServerStats* stats, unsigned int size) const;
    /// Sessions alive now (established or closing), not counting ended ones that linger.
    unsigned int SessionCount() const;

    /// Connects to a peer that accepts sessions (a CRudpServer, or any peer of the
    /// protocol) from the listening socket, and blocks until the exchange has ended or
    /// milliseconds passed (0: the session time-out, SessionTimeout). A request goes out
    /// at once and again after every 3 s without an answer, as the client's. Once
    /// accepted, the session is served by a loop of this server like an accepted one:
    /// SendData, PostData, CloseSession, GetStats and the procedures take *sessionId, an
    /// identifier of this server (the peer's own goes on the wire), EVENT_SESSION is
    /// raised before this call returns (outgoing 1) and EVENT_CLOSED at its end. The
    /// address is a literal of the socket's family (an IPv4 one also on a dual-stack
    /// socket), the port in host order. ESUCCESS (*sessionId set), ESTATE (not
    /// listening, Stop came meanwhile, called from an event procedure, or Loops above 1:
    /// the kernel spreads a peer's datagrams over the sockets of the port by a hash of
    /// its own, so the answers would miss the loop that asked), EINVALIDPARAM
    /// (a null pointer, no address literal, or one the socket cannot reach), ETIMEOUT (no
    /// answer in time), EHANDSHAKE (the peer refused with PACK_RESET or answered with
    /// another token), ECONNECTREFUSED (EVENT_SENDFILTER refused the request),
    /// ECREATESOCKET or EBINDSOCKET (no socket of its own could be had), ENOMEMORY. A
    /// session of Connect counts against MaxSessions from the request on (ENOMEMORY when
    /// the table is full). Many sessions may go to one peer: a peer keys its sessions by
    /// the address and port they come from, so a session to an address and port that the
    /// listening socket already serves (by a session of Connect or an accepted one) has a
    /// UDP socket of its own, bound to the listening address on an ephemeral port, served
    /// by the same loop and closed when the session is gone.
    _enErrorCode Connect(const char* address, unsigned short port, int* sessionId, unsigned long milliseconds);

    /// @name Settings
    /// Read at the next Listen. Each setter takes a value within its range and clamps one
    /// outside it to the nearest end. Where the client has the same setter, the range
    /// is the client's, except that SessionSendTimeOut has no 0 here (the server has no
    /// EVENT_SENDTIMEOUT to ask).
    ///@{

    /// Limit of the closing side, seconds (default 30; 0 to 4000000): a close never
    /// confirmed ends then (or earlier, at the liveness limit, when the client has gone
    /// silent).
    void SessionTimeout(unsigned long seconds);
    /// How long a message may go unacknowledged once it starts leaving, seconds (default
    /// 10; 1 to 4000000); then the session ends (END_UNDELIVERED). For a client that has
    /// sent nothing since the accept it counts from the client's first packet.
    void SessionSendTimeOut(unsigned long seconds);
    /// Pacing of acknowledgements for incoming fragments, milliseconds (default 500; 0 to 2147483647).
    void SessionSubPackTimeout(unsigned long milliseconds);
    /// Resend interval of unacknowledged outgoing fragments, milliseconds (default 500;
    /// 1 to 2147483647); while the client acknowledges nothing new it doubles with each
    /// resend, up to eight times this.
    void SessionSubPackSendTimeout(unsigned long milliseconds);
    /// Interval of keep-alives, milliseconds (default 10000, as the client's; 100 to
    /// 2147483647). They leave on a fixed schedule from the accept, every interval less
    /// 1 %, as the client's do.
    void SessionKeepAlive(unsigned long milliseconds);
    /// A session that sends nothing for this long ends (END_SILENT; a closing one:
    /// END_UNCONFIRMED), milliseconds (default 30000; 300 to 2147483647). The end comes a
    /// thirtieth later (31 s at the default), for a client's keep-alives that leave a
    /// little late. A client of the fixed 10 s keep-alive outlives two of them lost in a
    /// row only with a limit of 30000 or more.
    void SessionLiveness(unsigned long milliseconds);
    /// The close wait: a PACK_CLOSE unconfirmed this long is sent again, milliseconds
    /// (default 3000; 100 to 2147483647).
    void SessionCloseWait(unsigned long milliseconds);
    /// How long an ended session still answers a repeated PACK_CLOSE (and a PACK_CLOSEACK
    /// with PACK_RESET code 1), counted from the last answer, milliseconds (default 10000;
    /// 0 to 2147483647). Lingering sessions count against MaxSessions. A close of the
    /// server's ends the client's answering side with PACK_RESET code 1 at its
    /// confirmation; the linger repeats that answer when it was lost (with 0 such a
    /// client waits out its session time-out).
    void SessionLinger(unsigned long milliseconds);
    /// Most outgoing fragments of a session in flight unacknowledged (default 0: the
    /// send window alone decides, as the client's; up to 4294967295).
    void SessionSendWindow(unsigned long fragments);
    /// Loss detection from the acknowledgements (default on), as the client's
    /// SessionLossDetection: on, a fragment the acknowledgements show lost (32 sent after
    /// it acknowledged, and the round trip and an allowance for reordering passed since
    /// it left) goes out again before its resend interval, and the unacknowledged end of
    /// a message of two or more fragments is probed; off, resends follow the interval
    /// alone.
    void SessionLossDetection(bool on);
    /// The extensions offered to clients that ask for them (CRudpSession::_enExtension
    /// bits; default CRudpSession::EXT_ALL; 0: none, every client served as one that asked
    /// for nothing). A session runs what both ends want (_stSession::extensions); one
    /// accepted without a session held (see ConnectRate) runs none. Connect asks the
    /// other end for these, as a client's SessionExtensions does (with
    /// EXT_ADAPTIVE_TIMERS among them, a lost request is repeated sooner).
    void Extensions(unsigned int offered);
    /// Most sessions held at once, lingering ones included (default 65536; 1 or more).
    /// With every one held by a client that answered its accept (or lingering), a new
    /// request is dropped and counted; while some never answered, a new client is
    /// accepted without a session held, and its first datagram takes the place of the
    /// oldest of those, which ends with END_SILENT.
    void MaxSessions(unsigned long sessions);
    /// Most fragment bytes one incoming message of a session may hold (default 64 MB;
    /// 1320, one full fragment, to 2147483647); a larger message is never completed.
    /// Each held fragment's bookkeeping counts too, up to that of the bound in full-size
    /// fragments: at most 7 % more memory.
    void MaxMessageBytes(unsigned long bytes);
    /// Most message bytes queued for one session by PostData and SendData, the one being
    /// sent included (default 64 MB; any value: 0 refuses every message of 1 byte or
    /// more with EQUEUEFULL).
    void MaxQueuedBytes(unsigned long bytes);
    /// Most new sessions per second per loop (default 20000; 0: no limit), a second's worth
    /// at most in a burst. A request opens its session at once only while more than half
    /// of that budget is left; beyond it the request is answered without a session held,
    /// and the session opens, from the rest of the budget, at the client's first datagram
    /// (dropped and counted when none is left; the client's next datagram tries again).
    void ConnectRate(unsigned long perSecond);
    /// Loop threads (default 1; 1 to 64), each with its own socket on the shared port
    /// (SO_REUSEPORT): the kernel keeps each client on one loop.
    void Loops(unsigned int count);
    /// Bytes reserved in front of every datagram sent, for EVENT_SENDFILTER to fill
    /// (default 0, at most 256), as the client's EVENT_RESERVE.
    void SendHeadroom(unsigned int bytes);
    /// Longest wait of Stop for the sessions' close exchanges, milliseconds (default
    /// 5000; 0 to 2147483647).
    void StopTimeout(unsigned long milliseconds);
    ///@}

private:
    CServer* m_server;
};

#endif // RUDP_SERVER_H
