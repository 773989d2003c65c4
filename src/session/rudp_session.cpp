// The exported facade: every member hands its arguments to the session behind it.
// A facade whose session could not be allocated holds none; its calls fail cleanly, as
// the header lists, and nothing throws.
#include "rudp.h"

#include <new>

#include "session/session.h"
#include "session/trace.h"

namespace {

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
        if (m_session != nullptr) m_session->m_calls.fetch_add(1, std::memory_order_relaxed);
    }
    ~CCall() {
        if (m_session != nullptr) m_session->LeaveCall();
    }
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;
    CSession* operator->() const { return m_session; }
    bool None() const { return m_session == nullptr; }

private:
    CSession* m_session;
};

} // namespace

CRudpSession::CRudpSession() : m_session(new (std::nothrow) CSession) {}

CRudpSession::~CRudpSession() { ReleaseSession(m_session); }

CRudpSession::CRudpSession(const CRudpSession& other) : m_session(ShareSession(other.m_session)) {}

CRudpSession& CRudpSession::operator=(const CRudpSession& other) {
    if (m_session != other.m_session) {
        CSession* previous = m_session;
        m_session = ShareSession(other.m_session);
        ReleaseSession(previous);
    }
    return *this;
}

CRudpSession::_enErrorCode CRudpSession::Connect(const char* address, unsigned short port) {
    RUDP_TRACE_LINE("%p rudpsession use instant %p", static_cast<void*>(this), static_cast<void*>(m_session));
    CCall session(m_session);
    if (session.None()) return ENOMEMORY;
    return session->Connect(address, port);
}

CRudpSession::_enErrorCode CRudpSession::Close() {
    CCall session(m_session);
    if (session.None()) return ESUCCESS;
    return session->Close();
}

CRudpSession::_enErrorCode CRudpSession::SendData(char* data, unsigned int length) {
    CCall session(m_session);
    if (session.None()) return ESTATE;
    return session->SendData(data, length);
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
