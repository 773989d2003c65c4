// The connect exchange, both roles.
#include "core/handshake.h"

CRudpSession::_enErrorCode ConnectResult(HandshakeEvent ended) {
    switch (ended) {
    case HS_ACCEPTED:
        return CRudpSession::ESUCCESS;
    case HS_TIMED_OUT:
        return CRudpSession::ETIMEOUT;
    case HS_WRONG_TOKEN:
    case HS_RESET:
        return CRudpSession::EHANDSHAKE;
    case HS_NOTHING:
    case HS_SEND_REQUEST:
    case HS_WINDOW_OVER:
    case HS_REPEAT:
    case HS_STARTED_OVER:
    case HS_TOKEN_UNKNOWN:
        break;
    }
    return CRudpSession::ESTATE;
}

void CHandshake::Start(uint32_t now, uint32_t limitMs) {
    m_phase = PHASE_REQUEST_DUE;
    m_start = now;
    m_limitMs = limitMs;
    m_sessionId = -1;
}

HandshakeEvent CHandshake::OnTick(uint32_t now) {
    switch (m_phase) {
    case PHASE_REQUEST_DUE:
        if (TickPassed(now, m_start, m_limitMs)) {
            m_phase = PHASE_DONE;
            return HS_TIMED_OUT;
        }
        return HS_SEND_REQUEST;
    case PHASE_WINDOW:
        if (m_limitEndsWindow && TickPassed(now, m_start, m_limitMs)) {
            m_phase = PHASE_DONE;
            return HS_TIMED_OUT;
        }
        if (!TickPassed(now, m_windowStart, kAcceptWindowMs)) return HS_NOTHING;
        m_phase = PHASE_REQUEST_DUE;
        return HS_WINDOW_OVER;
    case PHASE_IDLE:
    case PHASE_DONE:
        break;
    }
    return HS_NOTHING;
}

int CHandshake::BuildRequest(CRudpPackBuilder& builder, int32_t token) {
    m_token = token;
    builder.token = token;
    return builder.BuildConnect();
}

void CHandshake::RequestSent(uint32_t now) {
    if (m_phase != PHASE_REQUEST_DUE) return;
    m_phase = PHASE_WINDOW;
    m_windowStart = now;
}

HandshakeEvent CHandshake::OnPacket(const CPackReader& pack) {
    if (m_phase != PHASE_WINDOW) return HS_NOTHING;
    switch (pack.PackType()) {
    case PACK_RESET:
        m_phase = PHASE_DONE;
        return HS_RESET;
    case PACK_ACCEPT:
        m_phase = PHASE_DONE;
        if (pack.Token() != m_token) return HS_WRONG_TOKEN;
        m_sessionId = pack.SessionId();
        return HS_ACCEPTED;
    default:
        return HS_NOTHING;
    }
}

uint32_t CHandshake::NextDueMs(uint32_t now) const {
    switch (m_phase) {
    case PHASE_REQUEST_DUE:
        return 0;
    case PHASE_WINDOW: {
        const uint32_t window = UntilPassed(now, m_windowStart, kAcceptWindowMs);
        const uint32_t limit = UntilPassed(now, m_start, m_limitMs);
        return m_limitEndsWindow && limit < window ? limit : window;
    }
    case PHASE_IDLE:
    case PHASE_DONE:
        break;
    }
    return kNoResendDue;
}

void CHandshake::Accept(int32_t sessionId, int32_t token) {
    m_phase = PHASE_DONE;
    m_sessionId = sessionId;
    m_token = token;
}

HandshakeEvent CHandshake::OnRequest(const CPackReader& request) const {
    if (m_token == -1) return HS_TOKEN_UNKNOWN;
    return request.Token() == m_token ? HS_REPEAT : HS_STARTED_OVER;
}

int CHandshake::BuildAnswer(CRudpPackBuilder& builder, int32_t sessionId, int32_t token) {
    return builder.BuildAccept(sessionId, token);
}

int CHandshake::BuildRefusal(CRudpPackBuilder& builder) {
    builder.sessionId = -1;
    return builder.BuildReset(kRefusalResetCode);
}
