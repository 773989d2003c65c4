// The connect exchange, both roles.
#include "core/handshake.h"

// Runs the connect exchange as a state machine that sends nothing itself: it returns events, and
// its caller acts on them. On the connecting side, Start makes a request due, OnTick asks for it,
// BuildRequest fills the packet and RequestSent opens the window in which OnPacket takes an
// answer; a window that runs out makes the request due again. The accepting side answers through
// AnswerRequest and BuildAnswer, records the outcome with Accept and sorts later requests with
// OnRequest. ConnectResult turns the event that ended an attempt into an error code, with ESTATE
// for events that end nothing.
CRudpSession::_enErrorCode ConnectResult(HandshakeEvent ended) {
    switch (ended) {
    case HS_ACCEPTED:
        return CRudpSession::ESUCCESS;
    case HS_TIMED_OUT:
        return CRudpSession::ETIMEOUT;
    case HS_WRONG_TOKEN:
    case HS_RESET:
    case HS_FAULTY_ANSWER:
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

ExtLimits ClientExtLimits() { return ExtLimits{kExtWindowMessages, kExtWindowBytes}; }

ExtLimits ServerExtLimits(uint32_t maxMessageBytes) {
    return ExtLimits{kExtWindowMessages, maxMessageBytes < kExtWindowBytes ? maxMessageBytes : kExtWindowBytes};
}

void ApplyAgreed(CoreSettings& settings, const ExtTerms& agreed) {
    settings.extensions = agreed.flags;
    // Without the window flag both limits become 0, whatever numbers the agreed terms carry.
    const bool window = (agreed.flags & EXT_MESSAGE_WINDOW) != 0;
    settings.windowMessages = window ? agreed.windowMessages : 0;
    settings.windowBytes = window ? agreed.windowBytes : 0;
}

void CHandshake::Offer(uint32_t wanted, const ExtLimits& limits) {
    m_offer = MakeOffer(wanted, limits);
    // Asked for by the application, whatever the peer takes up: a legacy server answers
    // every repeat of a request as its first.
    m_fastRepeats = (wanted & EXT_ADAPTIVE_TIMERS) != 0;
}

void CHandshake::Start(uint32_t now, uint32_t limitMs) {
    m_phase = PHASE_REQUEST_DUE;
    m_start = now;
    m_limitMs = limitMs;
    m_sessionId = -1;
    // Clears the terms of an earlier attempt, so that one that fails does not leave them behind.
    m_agreed = ExtTerms();
    m_windowMs = kAcceptWindowMs;
    m_nextWindowMs = m_fastRepeats ? kFastFirstWindowMs : kAcceptWindowMs;
}

HandshakeEvent CHandshake::OnTick(uint32_t now) {
    switch (m_phase) {
    case PHASE_REQUEST_DUE:
        if (TickPassed(now, m_start, m_limitMs)) {
            m_phase = PHASE_DONE;
            return HS_TIMED_OUT;
        }
        // The phase stays as it is, so each tick asks again until RequestSent is called.
        return HS_SEND_REQUEST;
    case PHASE_WINDOW:
        // When the limit does not end the window, the window runs out first and the limit is
        // noticed on the next tick, with the request due.
        if (m_limitEndsWindow && TickPassed(now, m_start, m_limitMs)) {
            m_phase = PHASE_DONE;
            return HS_TIMED_OUT;
        }
        if (!TickPassed(now, m_windowStart, m_windowMs)) return HS_NOTHING;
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
    const int len = builder.BuildConnect();
    // Nothing is written for an offer of no flags: the legacy request.
    if (len > 0 && m_offer.flags != 0) (void)WriteOffer(builder.GetBuffer(), len, m_offer);
    return len;
}

void CHandshake::RequestSent(uint32_t now) {
    if (m_phase != PHASE_REQUEST_DUE) return;
    m_phase = PHASE_WINDOW;
    m_windowStart = now;
    m_windowMs = m_nextWindowMs;
    // Doubles the wait up to kAcceptWindowMs; comparing with half of it first keeps the result
    // from passing it. With a cap of 1000 and a first window of 200, the windows would be 200,
    // 400, 800, 1000, 1000.
    m_nextWindowMs = m_windowMs >= kAcceptWindowMs / 2 ? kAcceptWindowMs : m_windowMs * 2;
}

HandshakeEvent CHandshake::OnPacket(const CPackReader& pack) {
    // An answer that comes after the window is over and before the next RequestSent is ignored.
    if (m_phase != PHASE_WINDOW) return HS_NOTHING;
    switch (pack.PackType()) {
    case PACK_RESET:
        m_phase = PHASE_DONE;
        return HS_RESET;
    case PACK_ACCEPT:
        // Set before the checks below, so a wrong token or a faulty answer ends the attempt as
        // well.
        m_phase = PHASE_DONE;
        if (pack.Token() != m_token) return HS_WRONG_TOKEN;
        m_sessionId = pack.SessionId();
        // A client that offered nothing never reads the reserved bytes.
        if (m_offer.flags != 0) {
            ExtTerms answer;
            const bool answered = ReadAnswer(pack, &answer);
            if (TakeAnswer(m_offer, answered ? &answer : nullptr, &m_agreed) == EXT_OUTCOME_FAULTY) {
                // The id was stored before the terms were checked; a failed attempt must not keep
                // it.
                m_sessionId = -1;
                return HS_FAULTY_ANSWER;
            }
        }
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
        const uint32_t window = UntilPassed(now, m_windowStart, m_windowMs);
        const uint32_t limit = UntilPassed(now, m_start, m_limitMs);
        // The caller must wake for whichever comes first, but the limit counts only where OnTick
        // would act on it within the window.
        return m_limitEndsWindow && limit < window ? limit : window;
    }
    case PHASE_IDLE:
    case PHASE_DONE:
        break;
    }
    return kNoResendDue;
}

void CHandshake::Accept(int32_t sessionId, int32_t token, const ExtTerms& answer) {
    m_phase = PHASE_DONE;
    m_sessionId = sessionId;
    m_token = token;
    m_agreed = answer;
}

ExtTerms CHandshake::AnswerRequest(const CPackReader& request, uint32_t offered, const ExtLimits& limits) {
    ExtTerms offer;
    if (!ReadOffer(request, &offer)) return ExtTerms();
    return AnswerOffer(&offer, offered, limits);
}

HandshakeEvent CHandshake::OnRequest(const CPackReader& request) const {
    // A token of -1 stands for one not known, so a repeat cannot be told from a new start.
    if (m_token == -1) return HS_TOKEN_UNKNOWN;
    return request.Token() == m_token ? HS_REPEAT : HS_STARTED_OVER;
}

int CHandshake::BuildAnswer(CRudpPackBuilder& builder, int32_t sessionId, int32_t token, const ExtTerms& answer) {
    const int len = builder.BuildAccept(sessionId, token);
    if (len > 0 && answer.flags != 0) (void)WriteAnswer(builder.GetBuffer(), len, answer);
    return len;
}

int CHandshake::BuildRefusal(CRudpPackBuilder& builder) {
    builder.sessionId = -1;
    return builder.BuildReset(kRefusalResetCode);
}
