// The exported facade: every member hands its arguments to the session behind it.
// A facade whose session could not be allocated holds none; its calls fail cleanly, as
// the header lists, and nothing throws.
#include "rudp.h"

#include <new>

#include "client/session.h"
#include "client/trace.h"

namespace {

// Drops one facade's share in the session. fetch_sub returns the count before the subtraction, so
// with two facades the first release sees 2 and leaves, and the second sees 1 and goes on to free.
// The acquire-release order lets the freeing thread see what other threads wrote before they gave
// up their shares.
void ReleaseSession(CSession* session) {
    if (session == nullptr || session->m_facades.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // On the session's own worker or drain thread the worker still runs on the record,
    // and no thread can join itself: the worker frees the session at its end.
    if (session->OnOwnThread()) {
        session->FreeAtWorkerEnd();
        return;
    }
    delete session;
}

// Relaxed order is enough, because the facade being copied already holds a share and so keeps the
// count above zero meanwhile. A null session passes through, so a copy of an empty facade is empty
// too.
CSession* ShareSession(CSession* session) {
    if (session != nullptr) session->m_facades.fetch_add(1, std::memory_order_relaxed);
    return session;
}

// One facade call on a session, counted while it runs so that a worker freeing the
// session waits for its end. Keeps the session pointer itself: the facade may go
// meanwhile, on the session's worker.
class CCall {
public:
    explicit CCall(CSession* session) : m_session(session) {
        // Counted before any member of the session is called; the destructor's LeaveCall is the
        // matching step.
        if (m_session != nullptr) m_session->m_calls.fetch_add(1, std::memory_order_relaxed);
    }
    ~CCall() {
        if (m_session != nullptr) m_session->LeaveCall();
    }
    // A copy would call LeaveCall a second time for one increment, and the count would reach zero
    // with a call still running.
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;
    // Does not check for null: each facade member asks None() first.
    CSession* operator->() const { return m_session; }
    bool None() const { return m_session == nullptr; }

private:
    CSession* m_session;
};

} // namespace

// A failed allocation leaves a null pointer, the case None() tests for. No share is added here, so
// a new session's count must already stand for this facade.
CRudpSession::CRudpSession() : m_session(new (std::nothrow) CSession) {}

CRudpSession::~CRudpSession() { ReleaseSession(m_session); }

CRudpSession::CRudpSession(const CRudpSession& other) : m_session(ShareSession(other.m_session)) {}

// Compares sessions, not facades: assigning a facade to itself, or one that shares the same
// session, changes no count.
CRudpSession& CRudpSession::operator=(const CRudpSession& other) {
    if (m_session != other.m_session) {
        CSession* previous = m_session;
        m_session = ShareSession(other.m_session);
        // Released last, when this facade already points at its new session, since this may free
        // the old one. With one facade on each of two sessions, the new session goes from 1 to 2
        // before the old one drops to 0.
        ReleaseSession(previous);
    }
    return *this;
}

CRudpSession::_enErrorCode CRudpSession::Connect(const char* address, unsigned short port) {
    CCall session(m_session);
    if (session.None()) return ENOMEMORY;
    RUDP_TRACE_LINE(m_session, "%p rudpsession use instant %p", static_cast<void*>(this), static_cast<void*>(m_session));
    // The result is computed before the destructor of the CCall runs, so the whole call is
    // counted, here and in the members below.
    return session->Connect(address, port);
}

CRudpSession::_enErrorCode CRudpSession::Close() {
    CCall session(m_session);
    // With no session there is nothing to close, so this succeeds, as Dettach and Flush do.
    if (session.None()) return ESUCCESS;
    return session->Close();
}

CRudpSession::_enErrorCode CRudpSession::SendData(char* data, unsigned int length) {
    CCall session(m_session);
    if (session.None()) return ESTATE;
    return session->SendData(data, length);
}

// The cast also picks the overload for a non-const pointer; without it this member would call
// itself without end.
CRudpSession::_enErrorCode CRudpSession::SendData(const char* data, unsigned int length) {
    // The session only reads the message (its fragments are copied into packet buffers).
    return SendData(const_cast<char*>(data), length);
}

CRudpSession::_enErrorCode CRudpSession::DirectSendTo(const char* data, int length, int flags, const sockaddr* to,
                                                      int toLength) {
    CCall session(m_session);
    if (session.None()) return ESENDTO;
    return session->DirectSendTo(data, length, flags, to, toLength);
}

CRudpSession::_enErrorCode CRudpSession::Attach(unsigned int sock, int token) {
    CCall session(m_session);
    if (session.None()) return ENOMEMORY;
    return session->Attach(sock, token);
}

CRudpSession::_enErrorCode CRudpSession::Dettach() {
    CCall session(m_session);
    if (session.None()) return ESUCCESS;
    return session->Dettach();
}

CRudpSession::_enErrorCode CRudpSession::SetEventProc(_enEventType kind, int (*proc)(_enEventType, void*, int, void*),
                                                      void* user) {
    CCall session(m_session);
    if (session.None()) return ENOMEMORY;
    return session->SetEventProc(kind, proc, user);
}

CRudpSession::_enErrorCode CRudpSession::GetStats(_stStats* stats, unsigned int size) const {
    CCall session(m_session);
    if (session.None()) return ENOMEMORY;
    return session->GetStats(stats, size);
}

// Like the other setters that return nothing, it drops the value silently when there is no
// session.
void CRudpSession::SessionTimeout(unsigned long seconds) {
    CCall session(m_session);
    if (!session.None()) session->SessionTimeout(seconds);
}

void CRudpSession::SessionSendTimeOut(unsigned long seconds) {
    CCall session(m_session);
    if (!session.None()) session->SessionSendTimeOut(seconds);
}

void CRudpSession::SessionSubPackTimeout(unsigned long milliseconds) {
    CCall session(m_session);
    if (!session.None()) session->SessionSubPackTimeout(milliseconds);
}

void CRudpSession::SessionSubPackSendTimeout(unsigned long milliseconds) {
    CCall session(m_session);
    if (!session.None()) session->SessionSubPackSendTimeout(milliseconds);
}

void CRudpSession::SessionLossDetection(bool on) {
    CCall session(m_session);
    if (!session.None()) session->SessionLossDetection(on);
}

void CRudpSession::SessionKeepAlive(unsigned long milliseconds) {
    CCall session(m_session);
    if (!session.None()) session->SessionKeepAlive(milliseconds);
}

void CRudpSession::SessionLiveness(unsigned long milliseconds) {
    CCall session(m_session);
    if (!session.None()) session->SessionLiveness(milliseconds);
}

void CRudpSession::SessionSendWindow(unsigned long fragments) {
    CCall session(m_session);
    if (!session.None()) session->SessionSendWindow(fragments);
}

void CRudpSession::SessionExtensions(unsigned int wanted) {
    CCall session(m_session);
    if (!session.None()) session->SessionExtensions(wanted);
}

unsigned int CRudpSession::Extensions() const {
    CCall session(m_session);
    return session.None() ? 0 : session->Extensions();
}

// Success means the message was copied into the queue, not that the peer has it: the caller may
// reuse its buffer at once, and Flush tells when the message is acknowledged.
CRudpSession::_enErrorCode CRudpSession::PostData(const char* data, unsigned int length) {
    CCall session(m_session);
    if (session.None()) return ESTATE;
    return session->PostData(data, length);
}

// Covers the messages posted before the call; later ones do not prolong it. With 0 milliseconds it
// only looks, and answers ETIMEOUT if some are still unacknowledged.
CRudpSession::_enErrorCode CRudpSession::Flush(unsigned long milliseconds) {
    CCall session(m_session);
    if (session.None()) return ESUCCESS;
    return session->Flush(milliseconds);
}

// A message larger than the buffer stays queued: for 100 bytes and a size of 64 the answer is
// EINVALIDPARAM with *length set to 100, and a second call with enough room gets it. Messages
// already queued are still handed out after the session has left the established state.
CRudpSession::_enErrorCode CRudpSession::Receive(char* buffer, unsigned int size, unsigned int* length,
                                                 unsigned long milliseconds) {
    CCall session(m_session);
    if (session.None()) return ESTATE;
    return session->Receive(buffer, size, length, milliseconds);
}

// A receive limit of 0 turns that queue off, and a Receive waiting on it while it is empty ends
// with ESTATE. Lowering the send limit drops nothing already posted; it only refuses new messages.
void CRudpSession::SessionQueueLimits(unsigned long sendBytes, unsigned long receiveBytes) {
    CCall session(m_session);
    if (!session.None()) session->SessionQueueLimits(sendBytes, receiveBytes);
}

CRudpSession::_enState CRudpSession::GetState() const {
    CCall session(m_session);
    if (session.None()) return STATE_IDLE;
    return session->GetState();
}

CRudpSession::_enErrorCode CRudpSession::EndReason() const {
    CCall session(m_session);
    if (session.None()) return ESUCCESS;
    return session->EndReason();
}

// The session copies the procedure and its user pointer under a lock but calls it outside, so a
// line under way in another thread may still reach the old pair after this returns. What user
// points to must outlive that.
void CRudpSession::SetLogProc(void (*proc)(const char* line, void* user), void* user) {
    CCall session(m_session);
    if (!session.None()) session->SetLogProc(proc, user);
}

// Returns string literals, so the caller frees nothing and may keep the pointer.
const char* CRudpSession::ResultText(_enErrorCode code) {
    switch (code) {
    case ESUCCESS:
        return "success";
    case EINVALIDEVENT:
        return "invalid event kind";
    case ECONNECTED:
        return "already connected or connecting";
    case ECREATESOCKET:
        return "socket could not be created";
    case ECREATETHREAD:
        return "worker thread could not be started";
    case EBINDSOCKET:
        return "socket could not be bound";
    case EINVALIDPARAM:
        return "invalid parameter";
    case EALLOCBUFFER:
        return "packet buffer could not be prepared";
    case ESENDTO:
        return "datagram could not be sent";
    case ENOMEMORY:
        return "out of memory";
    case ESENDREFUSED:
        return "send filter refused the datagram";
    case ERECVFROM:
        return "receive error on the socket";
    case EREJECTED:
        return "peer rejected the request";
    case ETIMEOUT:
        return "timed out";
    case ECONNECTREFUSED:
        return "connect request could not go out or was refused";
    case EHANDSHAKE:
        return "handshake failed";
    case ESTATE:
        return "not allowed in the session's state";
    case EQUEUEFULL:
        return "send queue full";
    }
    // Reached only by a value outside the cases above, such as an integer cast to the enum; the
    // result is never null.
    return "unknown result";
}
