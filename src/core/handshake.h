// CHandshake: the connect exchange of one session, for either end, with no thread,
// socket or clock of its own. The driver hands it the ticks and the packets that came
// before the session has its identifier, and gets back what happened (HandshakeEvent);
// the packets to send it builds into the driver's buffer (BuildRequest, BuildAnswer), so
// their bytes are the core's. Who does what is the role:
//
//   Client (CORE_ROLE_CLIENT): connects, and takes the identifier the peer drew.
//     Phase         OnTick                                   OnPacket
//     request due   HS_TIMED_OUT once more than the limit    -
//                   has passed since Start; else
//                   HS_SEND_REQUEST (BuildRequest, then
//                   RequestSent)
//     accept window HS_WINDOW_OVER more than kAcceptWindowMs  PACK_ACCEPT with the token:
//                   after RequestSent: a request is due      HS_ACCEPTED (SessionId); with
//                   again                                    another: HS_WRONG_TOKEN;
//                                                            PACK_RESET of any code or
//                                                            identifier: HS_RESET; anything
//                                                            else: nothing
//   The limit is tested only before a request, never during a window, so a limit of 0
//   lets at most one request go out (the client's rule); with LimitEndsWindow, as a
//   blocking call with a time limit wants, it ends a window too: HS_TIMED_OUT once more
//   than the limit has passed, whatever the phase. Every request carries the same token
//   and the same offer (Offer; none by default: the request is the legacy one byte for
//   byte). An accept with the token whose answer takes up more than was offered is
//   HS_FAULTY_ANSWER; any other is HS_ACCEPTED, Agreed() what the session runs (flags 0:
//   legacy). The accept window is kAcceptWindowMs for every request, or, when the offer
//   asked for EXT_ADAPTIVE_TIMERS, kFastFirstWindowMs for the first, doubled for each
//   repeat up to kAcceptWindowMs.
//
//   Server (CORE_ROLE_SERVER): answers, with the identifier its driver drew (Accept).
//     A PACK_CONNECT of the session's client (OnRequest): HS_REPEAT with the token
//     accepted (the accept was lost: answer again, BuildAnswer), HS_STARTED_OVER with
//     another token (the client started a new session), HS_TOKEN_UNKNOWN when the
//     session was opened without a request (its driver decides whether it is a repeat;
//     Adopt then takes the token). The answer to the session's offer (AnswerRequest) is
//     given at Accept and goes into every accept of the session (BuildAnswer), repeats
//     included.
#ifndef RUDP_CORE_HANDSHAKE_H
#define RUDP_CORE_HANDSHAKE_H

#include <cstdint>

#include "base/ticks.h"
#include "core/session_core.h"
#include "packet/extension.h"
#include "packet/packet.h"
#include "rudp.h"

// The longest a request waits for its answer before it is sent again.
constexpr uint32_t kAcceptWindowMs = 3000;
// The first accept window of a client that asked for EXT_ADAPTIVE_TIMERS: its repeats
// wait 500, 1000, 2000 ms and then kAcceptWindowMs each.
constexpr uint32_t kFastFirstWindowMs = 250;

// The limits of the message window each end offers (ExtLimits). Messages: a constant,
// what the receiving side's tables cost (20 bytes an identifier) kept small for a
// server of many sessions, and enough for a path of a few hundred milliseconds at
// thousands of small messages a second. Bytes: what the stores behind the next
// message may hold, a constant for the client; the server's also within its
// MaxMessageBytes, so that a session holds no more than twice that bound of incoming
// fragments.
constexpr uint32_t kExtWindowMessages = 256;
constexpr uint32_t kExtWindowBytes = 4u << 20;
ExtLimits ClientExtLimits();
ExtLimits ServerExtLimits(uint32_t maxMessageBytes);
// The core's settings of what the exchange agreed (flags 0: a legacy session, the
// window cleared).
void ApplyAgreed(CoreSettings& settings, const ExtTerms& agreed);
// The reset code of a refused request: one the closing rules never send.
constexpr int32_t kRefusalResetCode = 2;

enum HandshakeEvent {
    HS_NOTHING,
    // client
    HS_SEND_REQUEST,  // a request is due: BuildRequest, send it, RequestSent
    HS_WINDOW_OVER,   // the accept window passed empty
    HS_ACCEPTED,      // PACK_ACCEPT with the token: SessionId() is the session's
    HS_WRONG_TOKEN,   // PACK_ACCEPT with another token
    HS_RESET,         // PACK_RESET
    HS_TIMED_OUT,     // the limit passed before a request
    HS_FAULTY_ANSWER, // PACK_ACCEPT with the token whose answer takes up more than offered
    // server
    HS_REPEAT,        // a request with the token accepted
    HS_STARTED_OVER,  // a request with another token
    HS_TOKEN_UNKNOWN  // a request to a session opened without one
};

// What Connect returns for the event that ended the client's exchange (ESUCCESS for
// HS_ACCEPTED); a request that could not go out, or one that the peer's host refused,
// is ECONNECTREFUSED, which the driver knows without the core.
CRudpSession::_enErrorCode ConnectResult(HandshakeEvent ended);

class CHandshake {
public:
    explicit CHandshake(CoreRole role = CORE_ROLE_CLIENT) : m_role(role) {}

    CoreRole Role() const { return m_role; }
    int32_t Token() const { return m_token; }
    int32_t SessionId() const { return m_sessionId; }
    bool Done() const { return m_phase == PHASE_DONE; }
    // What the session runs: the client's from the accept (HS_ACCEPTED), the server's
    // the answer given at Accept. Flags 0 for a legacy session.
    const ExtTerms& Agreed() const { return m_agreed; }

    // --- client ---
    // The extensions the next exchange asks for (CRudpSession::_enExtension bits) with
    // this end's limits; set before Start, kept for every later exchange.
    void Offer(uint32_t wanted, const ExtLimits& limits);
    const ExtTerms& Offered() const { return m_offer; }
    // A new exchange at now, bounded by limitMs from now (the session time-out).
    void Start(uint32_t now, uint32_t limitMs);
    // The bound as the setter now gives it: the exchange still runs from Start.
    void SetLimit(uint32_t limitMs) { m_limitMs = limitMs; }
    void LimitEndsWindow(bool ends) { m_limitEndsWindow = ends; }
    HandshakeEvent OnTick(uint32_t now);
    // Builds the request of token into the builder (its serial set by the driver), with
    // the offer; returns its length. The driver chose the token (0 to 32767, or the one
    // preset).
    int BuildRequest(CRudpPackBuilder& builder, int32_t token);
    // The request has gone out at now: its accept window starts.
    void RequestSent(uint32_t now);
    // A well-formed packet that came meanwhile (no identifier compared).
    HandshakeEvent OnPacket(const CPackReader& pack);
    // Milliseconds from now until OnTick has something to do: 0 while a request is due.
    uint32_t NextDueMs(uint32_t now) const;

    // --- server ---
    // The session was accepted with identifier sessionId for token (-1: opened without
    // a request), answering its offer with answer (flags 0: no answer, as a legacy
    // server's accept).
    void Accept(int32_t sessionId, int32_t token, const ExtTerms& answer = ExtTerms());
    // What a server that offers these extensions with these limits takes up of the
    // request's offer: flags 0 when it carries none (or nothing is agreed).
    static ExtTerms AnswerRequest(const CPackReader& request, uint32_t offered, const ExtLimits& limits);
    HandshakeEvent OnRequest(const CPackReader& request) const;
    // A request of an unknown token taken as a repeat: its token is the session's.
    void Adopt(int32_t token) { m_token = token; }
    // The answer to a request: PACK_ACCEPT with the identifier (the session's, or one
    // of a session not yet held), the request's token echoed; and the refusal (PACK_RESET
    // kRefusalResetCode, identifier -1). Each returns the length built. The accept
    // carries answer in its reserved bytes when its flags are not 0, else none.
    static int BuildAnswer(CRudpPackBuilder& builder, int32_t sessionId, int32_t token,
                           const ExtTerms& answer = ExtTerms());
    static int BuildRefusal(CRudpPackBuilder& builder);

private:
    enum Phase { PHASE_IDLE, PHASE_REQUEST_DUE, PHASE_WINDOW, PHASE_DONE };

    CoreRole m_role;
    Phase m_phase = PHASE_IDLE;
    int32_t m_token = -1;
    int32_t m_sessionId = -1;
    uint32_t m_start = 0;
    uint32_t m_limitMs = 0;
    uint32_t m_windowStart = 0;
    bool m_limitEndsWindow = false;
    // The accept window of the request sent last, and of the next one.
    uint32_t m_windowMs = kAcceptWindowMs;
    uint32_t m_nextWindowMs = kAcceptWindowMs;
    bool m_fastRepeats = false;
    ExtTerms m_offer;
    ExtTerms m_agreed;
};

#endif  // RUDP_CORE_HANDSHAKE_H
