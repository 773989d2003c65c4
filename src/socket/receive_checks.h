// The checks a received datagram passes before its packet reaches a session, the same at
// both ends (the client's channel, the server's loop), in this order:
//   1. CheckArrival   the kernel's length against the receive buffer
//   2. CheckFiltered  what EVENT_RECVFILTER made of it, when a procedure is registered
//                     (without one the client drops what does not come from its peer)
//   3. CheckPacket    the packet handed on: within a receive buffer, the magic word, a
//                     whole header and the fixed fields of its kind (MinPackLen)
//   4. CheckSession   the session identifier, once the session has one
// Each gives its verdict and, for a datagram dropped, the counter it is counted under.
// The ends differ only in when they act on step 1: the client's filter never sees a
// datagram that fails it, the server's is shown an oversized one (rudp_server.h) and the
// datagram is dropped whatever the filter says.
#ifndef RUDP_SOCKET_RECEIVE_CHECKS_H
#define RUDP_SOCKET_RECEIVE_CHECKS_H

#include <cstddef>

#include "base/counters.h"
#include "packet/packet.h"
#include "rudp.h"

struct RecvVerdict {
    bool taken;
    CStatCounters::Counter counter;  // why it was dropped, when not taken

    static RecvVerdict Take() { return RecvVerdict{true, CStatCounters::kCounters}; }
    static RecvVerdict Drop(CStatCounters::Counter why) { return RecvVerdict{false, why}; }
};

// got bytes (the kernel's length, which may pass the buffer) into a buffer of bufSize.
inline RecvVerdict CheckArrival(long got, long bufSize) {
    if (got <= 0) return RecvVerdict::Drop(CStatCounters::kDroppedMalformed);
    if (got > bufSize) return RecvVerdict::Drop(CStatCounters::kDroppedOversized);
    return RecvVerdict::Take();
}

// The record EVENT_RECVFILTER is shown for a datagram of len bytes received into buf (of
// bufSize bytes) from `from`: the packet is all of it until the filter says otherwise.
inline CRudpSession::_stRecvFilter RecvFilterRecord(char* buf, int bufSize, sockaddr* from, int fromLen, int len) {
    CRudpSession::_stRecvFilter rec;
    rec.buf = buf;
    rec.bufSize = bufSize;
    rec.from = from;
    rec.fromLen = fromLen;
    rec.len = len;
    rec.data = buf;
    rec.drop = false;
    return rec;
}

// The filter's result and record for a datagram of got bytes received at buf: refused,
// or a packet that does not lie inside the bytes received (the rest of the buffer holds
// whatever an earlier datagram left there).
inline RecvVerdict CheckFiltered(int result, const CRudpSession::_stRecvFilter& rec, const char* buf, long got) {
    if (result != 0 || rec.drop) return RecvVerdict::Drop(CStatCounters::kDroppedFiltered);
    if (rec.len <= 0 || !SpanInside(buf, static_cast<size_t>(got), rec.data, rec.len)) {
        return RecvVerdict::Drop(CStatCounters::kDroppedFiltered);
    }
    return RecvVerdict::Take();
}

inline RecvVerdict CheckPacket(const CPackReader& pack) {
    if (pack.Length() > kRecvBufferSize) return RecvVerdict::Drop(CStatCounters::kDroppedOversized);
    if (!pack.IsWellFormed()) return RecvVerdict::Drop(CStatCounters::kDroppedMalformed);
    return RecvVerdict::Take();
}

// For a packet that passed CheckPacket.
inline RecvVerdict CheckSession(const CPackReader& pack, int32_t sessionId) {
    if (pack.SessionId() != sessionId) return RecvVerdict::Drop(CStatCounters::kDroppedOtherSession);
    return RecvVerdict::Take();
}

#endif  // RUDP_SOCKET_RECEIVE_CHECKS_H
