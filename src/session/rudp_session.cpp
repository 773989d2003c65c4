// The exported facade: every member hands its arguments to the session behind it.
#include "rudp.h"

#include "session/session.h"
#include "session/trace.h"

namespace {

void ReleaseSession(CSession* session) {
    if (session != nullptr && session->m_facades.fetch_sub(1, std::memory_order_acq_rel) == 1) delete session;
}

CSession* ShareSession(CSession* session) {
    if (session != nullptr) session->m_facades.fetch_add(1, std::memory_order_relaxed);
    return session;
}

} // namespace

CRudpSession::CRudpSession() : m_session(new CSession) {}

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
    return m_session->Connect(address, port);
}

CRudpSession::_enErrorCode CRudpSession::Close() { return m_session->Close(); }

CRudpSession::_enErrorCode CRudpSession::SendData(char* data, unsigned int length) {
    return m_session->SendData(data, length);
}

CRudpSession::_enErrorCode CRudpSession::DirectSendTo(const char* data, int length, int flags, const sockaddr* to,
                                                      int toLength) {
    return m_session->DirectSendTo(data, length, flags, to, toLength);
}

CRudpSession::_enErrorCode CRudpSession::Attach(unsigned int sock, int token) {
    return m_session->Attach(sock, token);
}

CRudpSession::_enErrorCode CRudpSession::Dettach() { return m_session->Dettach(); }

CRudpSession::_enErrorCode CRudpSession::SetEventProc(_enEventType kind, int (*proc)(_enEventType, void*, int, void*),
                                                      void* user) {
    return m_session->SetEventProc(kind, proc, user);
}

CRudpSession::_enErrorCode CRudpSession::GetStats(_stStats* stats, unsigned int size) const {
    return m_session->GetStats(stats, size);
}

void CRudpSession::SessionTimeout(unsigned long seconds) { m_session->SessionTimeout(seconds); }

void CRudpSession::SessionSendTimeOut(unsigned long seconds) { m_session->SessionSendTimeOut(seconds); }

void CRudpSession::SessionSubPackTimeout(unsigned long milliseconds) {
    m_session->SessionSubPackTimeout(milliseconds);
}

void CRudpSession::SessionSubPackSendTimeout(unsigned long milliseconds) {
    m_session->SessionSubPackSendTimeout(milliseconds);
}
