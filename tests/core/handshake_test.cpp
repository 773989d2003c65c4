// The connect exchange of both roles in virtual time: a client CHandshake and a
// server-role CHandshake per session of a small answerer, joined by a path that delays,
// loses and repeats chosen datagrams. No socket, no thread, no sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/handshake.h"
#include "packet/packet.h"

namespace {

// Where the rows put the tick count: the start, anywhere, and just before the wrap.
constexpr uint32_t kBases[] = {0u, 123456u, 0xFFFFFFFFu - 300u};
constexpr int32_t kToken = 0x1234;
// Identifiers the answerer draws, in order (a server draws them at random).
constexpr int32_t kFirstId = 0x51D;
constexpr uint32_t EXT_ALL_FLAGS = EXT_MESSAGE_WINDOW | EXT_PACKING | EXT_ADAPTIVE_TIMERS;

enum Answer {
    ANSWER_ACCEPT,       // PACK_ACCEPT echoing the token
    ANSWER_OTHER_TOKEN,  // PACK_ACCEPT with another token
    ANSWER_REFUSE,       // the refusal, PACK_RESET
    ANSWER_NOISE,        // a PACK_KEEPALIVE of the session instead of any answer
};

struct Row {
    const char* name;
    Answer answer;
    std::set<int> requestsLost;  // ordinals of requests the path loses
    std::set<int> answersLost;   // ordinals of answers the path loses
    uint32_t oneWayMs;           // path delay each way
    uint32_t limitMs;            // the session time-out of the exchange
    bool repeatFirstRequest;     // the path delivers the first request twice
    bool limitEndsWindow;        // the bound of a blocking call with a time limit
    // What must come of it.
    HandshakeEvent ended;
    uint32_t endedAt;    // ms after Start
    int requests;        // requests the client sent
    int answers;         // answers the server sent
    int sessions;        // sessions the server opened
    uint32_t wanted = 0; // the extensions the client asks for (Offer)
};

// The server's side of the path: one session per address at most; a request of a new
// token starts a new one (the client started over), one of the session's token is
// answered again.
struct Answerer {
    Answer answer = ANSWER_ACCEPT;
    bool held = false;
    CHandshake session{CORE_ROLE_SERVER};
    int sessions = 0;
    int32_t nextId = kFirstId;
    std::vector<HandshakeEvent> asked;  // what OnRequest said of each request after the first

    // The answer to one request, empty for none.
    std::vector<char> Take(const CPackReader& request) {
        EXPECT_EQ(static_cast<uint32_t>(PACK_CONNECT), request.PackType());
        EXPECT_EQ(-1, request.SessionId());
        EXPECT_EQ(36, request.Length());
        std::vector<char> out(kHeaderLen + 4, 0);
        CRudpPackBuilder b(out.data(), static_cast<int>(out.size()));
        b.serial = 77;
        switch (answer) {
        case ANSWER_REFUSE:
            CHandshake::BuildRefusal(b);
            return out;
        case ANSWER_NOISE:
            b.sessionId = kFirstId;
            out.resize(static_cast<size_t>(b.BuildKeepAlive()));
            return out;
        case ANSWER_OTHER_TOKEN:
            CHandshake::BuildAnswer(b, kFirstId, request.Token() ^ 1);
            return out;
        case ANSWER_ACCEPT:
            break;
        }
        if (held) {
            const HandshakeEvent e = session.OnRequest(request);
            asked.push_back(e);
            if (e != HS_REPEAT) held = false;
        }
        if (!held) {
            session.Accept(nextId++, request.Token());
            held = true;
            ++sessions;
        }
        CHandshake::BuildAnswer(b, session.SessionId(), session.Token());
        return out;
    }
};

struct InFlight {
    uint32_t at;
    bool toServer;
    std::vector<char> bytes;
};

struct Outcome {
    HandshakeEvent ended = HS_NOTHING;
    uint32_t endedAt = 0;
    int requests = 0;
    int answers = 0;
    int32_t sessionId = -1;
};

// Runs one exchange from base until the client's handshake is done (bounded in steps).
Outcome RunExchange(const Row& r, uint32_t base, Answerer& server) {
    CHandshake client(CORE_ROLE_CLIENT);
    client.Offer(r.wanted, ClientExtLimits());
    client.Start(base, r.limitMs);
    client.LimitEndsWindow(r.limitEndsWindow);
    server.answer = r.answer;
    std::vector<InFlight> path;
    Outcome o;
    uint32_t now = base;
    for (int step = 0; step < 10000 && !client.Done(); ++step) {
        // The client's timers first, as its driver looks at them before it receives.
        const HandshakeEvent t = client.OnTick(now);
        if (t == HS_TIMED_OUT) {
            o.ended = t;
            break;
        }
        // A request is due at once.
        if (t == HS_WINDOW_OVER) continue;
        if (t == HS_SEND_REQUEST) {
            std::vector<char> req(kHeaderLen + 4, 0);
            CRudpPackBuilder b(req.data(), static_cast<int>(req.size()));
            b.serial = 1000 + static_cast<uint32_t>(o.requests);
            EXPECT_EQ(36, client.BuildRequest(b, kToken));
            const int ordinal = o.requests++;
            client.RequestSent(now);
            if (r.requestsLost.count(ordinal) == 0) {
                path.push_back({now + r.oneWayMs, true, req});
                if (ordinal == 0 && r.repeatFirstRequest) path.push_back({now + r.oneWayMs, true, req});
            }
            continue;
        }
        // What arrives now, in order.
        bool delivered = false;
        for (size_t i = 0; i < path.size() && !client.Done(); ++i) {
            if (path[i].at != now) continue;
            const InFlight f = path[i];
            path.erase(path.begin() + static_cast<long>(i));
            --i;
            delivered = true;
            const CPackReader p(f.bytes.data(), static_cast<int>(f.bytes.size()));
            if (f.toServer) {
                const std::vector<char> ans = server.Take(p);
                const int ordinal = o.answers++;
                if (r.answersLost.count(ordinal) == 0) path.push_back({now + r.oneWayMs, false, ans});
                continue;
            }
            EXPECT_TRUE(p.IsWellFormed());
            const HandshakeEvent e = client.OnPacket(p);
            if (e != HS_NOTHING) {
                o.ended = e;
                o.sessionId = client.SessionId();
            }
        }
        if (delivered || client.Done()) continue;
        // Nothing now: to the next of the client's deadline and the path's arrivals.
        uint32_t next = client.NextDueMs(now);
        for (const InFlight& f : path) {
            if (f.at - now < next) next = f.at - now;
        }
        EXPECT_NE(0u, next) << "no progress at " << now - base;
        now += next == 0 ? 1 : next;
    }
    o.endedAt = now - base;
    return o;
}

const char* Name(HandshakeEvent e) {
    switch (e) {
    case HS_NOTHING: return "nothing";
    case HS_SEND_REQUEST: return "send request";
    case HS_WINDOW_OVER: return "window over";
    case HS_ACCEPTED: return "accepted";
    case HS_WRONG_TOKEN: return "wrong token";
    case HS_RESET: return "reset";
    case HS_TIMED_OUT: return "timed out";
    case HS_FAULTY_ANSWER: return "faulty answer";
    case HS_REPEAT: return "repeat";
    case HS_STARTED_OVER: return "started over";
    case HS_TOKEN_UNKNOWN: return "token unknown";
    }
    return "?";
}

}  // namespace

// Requests go out at 0 and after each empty window of 3000 ms (the window has passed
// once more than 3000 ms have), with a 20 ms path each way unless a row says otherwise.
TEST(Handshake, BothRolesInVirtualTime) {
    const Row rows[] = {
        {"answered at once", ANSWER_ACCEPT, {}, {}, 20, 30000, false, false, HS_ACCEPTED, 40, 1, 1, 1},
        {"first request lost", ANSWER_ACCEPT, {0}, {}, 20, 30000, false, false, HS_ACCEPTED, 3041, 2, 1, 1},
        {"three requests lost", ANSWER_ACCEPT, {0, 1, 2}, {}, 20, 30000, false, false, HS_ACCEPTED, 9043, 4, 1, 1},
        // The repeat finds the session of the lost accept and is answered with it.
        {"first accept lost", ANSWER_ACCEPT, {}, {0}, 20, 30000, false, false, HS_ACCEPTED, 3041, 2, 2, 1},
        {"request and accept lost", ANSWER_ACCEPT, {0}, {0}, 20, 30000, false, false, HS_ACCEPTED, 6042, 3, 2, 1},
        // Requests at 0, 3001, 6002, 9003; the limit is looked at only before a request,
        // so the exchange ends when the fourth window passes.
        {"every request lost", ANSWER_ACCEPT, {0, 1, 2, 3, 4}, {}, 20, 10000, false, false, HS_TIMED_OUT, 12004, 4, 0, 0},
        {"limit 0: one request", ANSWER_ACCEPT, {0}, {}, 20, 0, false, false, HS_TIMED_OUT, 3001, 1, 0, 0},
        // The accept of the first request comes in the second window: the same token,
        // so it is taken; the server answered the repeat from the session it holds.
        {"accept after its window", ANSWER_ACCEPT, {}, {}, 1600, 30000, false, false, HS_ACCEPTED, 3200, 2, 1, 1},
        {"accept at the window's last ms", ANSWER_ACCEPT, {}, {}, 1500, 30000, false, false, HS_ACCEPTED, 3000, 1, 1, 1},
        {"accept 1 ms past the window", ANSWER_ACCEPT, {}, {}, 1501, 30000, false, false, HS_ACCEPTED, 3002, 2, 1, 1},
        // A repeated request after the accept: answered again from the same session, and
        // the client, done, takes nothing more.
        {"request repeated by the path", ANSWER_ACCEPT, {}, {}, 20, 30000, true, false, HS_ACCEPTED, 40, 1, 2, 1},
        {"accept with another token", ANSWER_OTHER_TOKEN, {}, {}, 20, 30000, false, false, HS_WRONG_TOKEN, 40, 1, 1, 0},
        {"refused with a reset", ANSWER_REFUSE, {}, {}, 20, 30000, false, false, HS_RESET, 40, 1, 1, 0},
        {"refusal of the second request", ANSWER_REFUSE, {0}, {}, 20, 30000, false, false, HS_RESET, 3041, 2, 1, 0},
        // Packets of other kinds neither end nor extend a window.
        {"other kinds only", ANSWER_NOISE, {}, {}, 20, 5000, false, false, HS_TIMED_OUT, 6002, 2, 2, 0},
        // With the limit ending windows too: the end comes 1 ms past the limit.
        {"every request lost, limit ends a window", ANSWER_ACCEPT, {0, 1, 2, 3}, {}, 20, 10000, false, true,
         HS_TIMED_OUT, 10001, 4, 0, 0},
        {"limit 5 ms ends the first window", ANSWER_ACCEPT, {}, {}, 20, 5, false, true, HS_TIMED_OUT, 6, 1, 0, 0},
        {"accept inside the limit", ANSWER_ACCEPT, {0}, {}, 20, 3100, false, true, HS_ACCEPTED, 3041, 2, 1, 1},
        // Asking for EXT_ADAPTIVE_TIMERS: windows of 250, 500, 1000, 2000 ms, then 3000.
        {"short repeats: answered at once", ANSWER_ACCEPT, {}, {}, 20, 30000, false, false, HS_ACCEPTED, 40, 1, 1, 1,
         EXT_ADAPTIVE_TIMERS},
        {"short repeats: first request lost", ANSWER_ACCEPT, {0}, {}, 20, 30000, false, false, HS_ACCEPTED, 291, 2, 1,
         1, EXT_ADAPTIVE_TIMERS},
        {"short repeats: three requests lost", ANSWER_ACCEPT, {0, 1, 2}, {}, 20, 30000, false, false, HS_ACCEPTED,
         1793, 4, 1, 1, EXT_ADAPTIVE_TIMERS | EXT_MESSAGE_WINDOW},
        {"short repeats: every request lost", ANSWER_ACCEPT, {0, 1, 2, 3, 4, 5, 6, 7}, {}, 20, 10000, false, false,
         HS_TIMED_OUT, 12757, 7, 0, 0, EXT_ADAPTIVE_TIMERS},
        {"short repeats: limit ends a window", ANSWER_ACCEPT, {0, 1, 2, 3, 4, 5, 6}, {}, 20, 5000, false, true,
         HS_TIMED_OUT, 5001, 5, 0, 0, EXT_ADAPTIVE_TIMERS},
        // A path slower than the first window: the repeat is answered from the session the
        // first request opened, and the first accept is the one taken.
        {"short repeats: accept after the first window", ANSWER_ACCEPT, {}, {}, 200, 30000, false, false, HS_ACCEPTED,
         400, 2, 1, 1, EXT_ADAPTIVE_TIMERS},
        // The other extensions leave the timing as it was.
        {"window and packing: first request lost", ANSWER_ACCEPT, {0}, {}, 20, 30000, false, false, HS_ACCEPTED, 3041,
         2, 1, 1, EXT_MESSAGE_WINDOW | EXT_PACKING},
    };
    for (uint32_t base : kBases) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " from " + std::to_string(base));
            Answerer server;
            const Outcome o = RunExchange(r, base, server);
            EXPECT_STREQ(Name(r.ended), Name(o.ended));
            EXPECT_EQ(r.endedAt, o.endedAt);
            EXPECT_EQ(r.requests, o.requests);
            EXPECT_EQ(r.answers, o.answers);
            EXPECT_EQ(r.sessions, server.sessions);
            for (HandshakeEvent e : server.asked) {
                EXPECT_STREQ(Name(HS_REPEAT), Name(e));
            }
            if (r.ended == HS_ACCEPTED) {
                EXPECT_EQ(kFirstId, o.sessionId);
            }
            const CRudpSession::_enErrorCode expect =
                r.ended == HS_ACCEPTED ? CRudpSession::ESUCCESS
                                       : (r.ended == HS_TIMED_OUT ? CRudpSession::ETIMEOUT : CRudpSession::EHANDSHAKE);
            EXPECT_EQ(expect, ConnectResult(o.ended));
        }
    }
}

// The server role's view of a request to a session it holds.
TEST(Handshake, ServerRoleTellsRepeatsFromNewSessions) {
    struct Case {
        const char* name;
        int32_t accepted;  // the token the session was accepted with (-1: none)
        int32_t asked;
        HandshakeEvent expect;
    };
    const Case cases[] = {
        {"same token", 7, 7, HS_REPEAT},
        {"another token", 7, 8, HS_STARTED_OVER},
        {"token 0 after 7", 7, 0, HS_STARTED_OVER},
        {"opened without a request", -1, 7, HS_TOKEN_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHandshake s(CORE_ROLE_SERVER);
        s.Accept(99, c.accepted);
        std::vector<char> req(kHeaderLen + 4, 0);
        CRudpPackBuilder b(req.data(), static_cast<int>(req.size()));
        CHandshake client;
        client.BuildRequest(b, c.asked);
        const CPackReader p(req.data(), static_cast<int>(req.size()));
        EXPECT_STREQ(Name(c.expect), Name(s.OnRequest(p)));
        // Once the driver takes an unknown token as a repeat, it is the session's.
        s.Adopt(c.asked);
        EXPECT_STREQ(Name(HS_REPEAT), Name(s.OnRequest(p)));
        std::vector<char> ans(kHeaderLen + 4, 0);
        CRudpPackBuilder ab(ans.data(), static_cast<int>(ans.size()));
        ASSERT_EQ(36, CHandshake::BuildAnswer(ab, s.SessionId(), s.Token()));
        const CPackReader a(ans.data(), 36);
        EXPECT_EQ(static_cast<uint32_t>(PACK_ACCEPT), a.PackType());
        EXPECT_EQ(99, a.SessionId());
        EXPECT_EQ(c.asked, a.Token());
    }
}

// Before a request has gone out, and after the exchange ended, nothing is taken.
TEST(Handshake, ClientTakesAnswersOnlyInAWindow) {
    std::vector<char> ans(kHeaderLen + 4, 0);
    CRudpPackBuilder b(ans.data(), static_cast<int>(ans.size()));
    CHandshake::BuildAnswer(b, 5, kToken);
    const CPackReader a(ans.data(), 36);
    CHandshake c;
    EXPECT_EQ(HS_NOTHING, c.OnPacket(a));  // never started
    c.Start(100, 30000);
    EXPECT_EQ(HS_NOTHING, c.OnPacket(a));  // no request yet
    EXPECT_EQ(0u, c.NextDueMs(100));
    std::vector<char> req(kHeaderLen + 4, 0);
    CRudpPackBuilder rb(req.data(), static_cast<int>(req.size()));
    ASSERT_EQ(HS_SEND_REQUEST, c.OnTick(100));
    c.BuildRequest(rb, kToken);
    c.RequestSent(150);  // the request took 50 ms to leave: its window runs from then
    EXPECT_EQ(3001u, c.NextDueMs(150));
    EXPECT_EQ(HS_NOTHING, c.OnTick(3150));
    EXPECT_EQ(HS_ACCEPTED, c.OnPacket(a));
    EXPECT_EQ(5, c.SessionId());
    EXPECT_EQ(HS_NOTHING, c.OnPacket(a));  // done
    EXPECT_EQ(HS_NOTHING, c.OnTick(99999));
}

namespace {

std::vector<char> RequestOf(CHandshake& client, int32_t token) {
    std::vector<char> req(kHeaderLen + 4, 0);
    CRudpPackBuilder b(req.data(), static_cast<int>(req.size()));
    b.serial = 5;
    EXPECT_EQ(36, client.BuildRequest(b, token));
    return req;
}

bool ReservedZero(const std::vector<char>& p) {
    for (int i = kOffReserved; i < kOffSerial; ++i) {
        if (p[static_cast<size_t>(i)] != 0) return false;
    }
    return true;
}

ExtTerms Terms(uint32_t flags, uint32_t messages, uint32_t bytes) {
    ExtTerms t;
    t.version = kExtVersion;
    t.flags = flags;
    t.windowMessages = messages;
    t.windowBytes = bytes;
    return t;
}

}  // namespace

// The client's request carries its offer, and what it makes of each kind of accept.
TEST(Handshake, ClientOffersAndReadsTheAnswer) {
    enum AcceptBytes {
        LEGACY,       // the reserved bytes zero
        ANSWERED,     // the server's answer to the offer
        REFUSED,      // an explicit refusal: version 1, no flags
        ECHOED,       // the request's reserved bytes copied into the accept
        NOISE,        // random bytes there
        BEYOND,       // an answer that takes up a flag that was not offered
    };
    struct Row {
        const char* name;
        uint32_t wanted;
        AcceptBytes accept;
        HandshakeEvent event;
        uint32_t agreed;
    };
    const Row rows[] = {
        {"nothing asked, legacy accept", 0, LEGACY, HS_ACCEPTED, 0},
        {"nothing asked, an answer is not read", 0, ANSWERED, HS_ACCEPTED, 0},
        {"all asked, legacy accept", EXT_ALL_FLAGS, LEGACY, HS_ACCEPTED, 0},
        {"all asked, answered", EXT_ALL_FLAGS, ANSWERED, HS_ACCEPTED, EXT_MESSAGE_WINDOW | EXT_ADAPTIVE_TIMERS},
        {"all asked, refused", EXT_ALL_FLAGS, REFUSED, HS_ACCEPTED, 0},
        {"all asked, the offer echoed", EXT_ALL_FLAGS, ECHOED, HS_ACCEPTED, 0},
        {"all asked, noise", EXT_ALL_FLAGS, NOISE, HS_ACCEPTED, 0},
        {"window asked, a flag beyond it", EXT_MESSAGE_WINDOW, BEYOND, HS_FAULTY_ANSWER, 0},
    };
    uint32_t seed = 0x2545F491u;
    for (const Row& r : rows) {
        for (int round = 0; round < (r.accept == NOISE ? 200 : 1); ++round) {
            SCOPED_TRACE(std::string(r.name) + " round " + std::to_string(round));
            CHandshake c;
            c.Offer(r.wanted, ClientExtLimits());
            c.Start(0, 30000);
            ASSERT_EQ(HS_SEND_REQUEST, c.OnTick(0));
            const std::vector<char> req = RequestOf(c, kToken);
            c.RequestSent(0);
            const CPackReader rp(req.data(), 36);
            ExtTerms offer;
            EXPECT_EQ(r.wanted != 0, ReadOffer(rp, &offer));
            if (r.wanted == 0) {
                EXPECT_TRUE(ReservedZero(req)) << "the legacy request, byte for byte";
            }
            // The answer of a server that offers the window and the timers.
            const ExtTerms answer = CHandshake::AnswerRequest(
                rp, EXT_MESSAGE_WINDOW | EXT_ADAPTIVE_TIMERS, ServerExtLimits(64u << 20));
            std::vector<char> acc(kHeaderLen + 4, 0);
            CRudpPackBuilder b(acc.data(), static_cast<int>(acc.size()));
            b.serial = 9;
            switch (r.accept) {
            case LEGACY:
                CHandshake::BuildAnswer(b, kFirstId, kToken);
                break;
            case ANSWERED:
                CHandshake::BuildAnswer(b, kFirstId, kToken, r.wanted != 0 ? answer : Terms(EXT_MESSAGE_WINDOW, 8, 8192));
                break;
            case REFUSED: {
                CHandshake::BuildAnswer(b, kFirstId, kToken);
                PutU32(acc.data() + kOffExtMagic, kExtAnswerMagic);
                acc[kOffExtVersion] = 1;
                acc[kOffExtCheck] = static_cast<char>(ExtCheck(acc.data()) & 0xFF);
                acc[kOffExtCheck + 1] = static_cast<char>(ExtCheck(acc.data()) >> 8);
                ExtTerms read;
                ASSERT_TRUE(ReadAnswer(CPackReader(acc.data(), 36), &read)) << "a refusal is an answer";
                EXPECT_EQ(0u, read.flags);
                break;
            }
            case ECHOED:
                CHandshake::BuildAnswer(b, kFirstId, kToken);
                std::copy(req.begin() + kOffReserved, req.begin() + kOffSerial, acc.begin() + kOffReserved);
                break;
            case NOISE:
                CHandshake::BuildAnswer(b, kFirstId, kToken);
                for (int i = kOffReserved; i < kOffSerial; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    acc[static_cast<size_t>(i)] = static_cast<char>(seed >> 16);
                }
                // Half the rounds carry the answer's magic, so that the check is what refuses them.
                if (round % 2 == 0) PutU32(acc.data() + kOffExtMagic, kExtAnswerMagic);
                break;
            case BEYOND:
                CHandshake::BuildAnswer(b, kFirstId, kToken, Terms(EXT_MESSAGE_WINDOW | EXT_ADAPTIVE_TIMERS, 8, 8192));
                break;
            }
            const CPackReader ap(acc.data(), 36);
            const HandshakeEvent e = c.OnPacket(ap);
            EXPECT_STREQ(Name(r.event), Name(e));
            EXPECT_EQ(r.agreed, c.Agreed().flags);
            if (r.accept == ANSWERED && r.wanted != 0) {
                EXPECT_TRUE(c.Agreed() == answer);
                EXPECT_EQ(offer.windowMessages, c.Agreed().windowMessages) << "the smaller of both ends' limits";
                EXPECT_EQ(kExtWindowBytes, c.Agreed().windowBytes);
            }
            if (e == HS_FAULTY_ANSWER) {
                EXPECT_EQ(CRudpSession::EHANDSHAKE, ConnectResult(e));
                EXPECT_EQ(-1, c.SessionId());
            } else {
                EXPECT_EQ(kFirstId, c.SessionId());
            }
        }
    }
}

// Every request of one exchange carries the same offer; a new exchange starts with
// nothing agreed.
TEST(Handshake, EveryRequestCarriesTheSameOffer) {
    CHandshake c;
    c.Offer(EXT_MESSAGE_WINDOW | EXT_PACKING | EXT_ADAPTIVE_TIMERS, ClientExtLimits());
    std::vector<std::vector<char>> requests;
    c.Start(1000, 30000);
    uint32_t now = 1000;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(HS_SEND_REQUEST, c.OnTick(now));
        requests.push_back(RequestOf(c, kToken));
        c.RequestSent(now);
        now += c.NextDueMs(now);
        ASSERT_EQ(HS_WINDOW_OVER, c.OnTick(now));
    }
    for (const std::vector<char>& r : requests) {
        EXPECT_TRUE(std::equal(requests[0].begin() + kOffReserved, requests[0].begin() + kOffSerial, r.begin() + kOffReserved));
    }
    ASSERT_EQ(HS_SEND_REQUEST, c.OnTick(now));
    RequestOf(c, kToken);
    c.RequestSent(now);
    std::vector<char> acc(kHeaderLen + 4, 0);
    CRudpPackBuilder b(acc.data(), static_cast<int>(acc.size()));
    CHandshake::BuildAnswer(b, 3, kToken, Terms(EXT_ADAPTIVE_TIMERS, 0, 0));
    ASSERT_EQ(HS_ACCEPTED, c.OnPacket(CPackReader(acc.data(), 36)));
    EXPECT_EQ(static_cast<uint32_t>(EXT_ADAPTIVE_TIMERS), c.Agreed().flags);
    c.Start(now, 30000);
    EXPECT_EQ(0u, c.Agreed().flags) << "nothing agreed until the next accept";
    // The windows start short again.
    ASSERT_EQ(HS_SEND_REQUEST, c.OnTick(now));
    RequestOf(c, kToken);
    c.RequestSent(now);
    EXPECT_EQ(kFastFirstWindowMs + 1, c.NextDueMs(now));
}

// The server's side: what it answers for each request, and that an accept without an
// answer is the legacy one.
TEST(Handshake, ServerAnswersOnlyAnOffer) {
    CHandshake legacy;
    std::vector<char> plain = RequestOf(legacy, kToken);
    EXPECT_EQ(0u, CHandshake::AnswerRequest(CPackReader(plain.data(), 36), EXT_ALL_FLAGS, ServerExtLimits(1 << 20)).flags);
    uint32_t seed = 77;
    for (int round = 0; round < 200; ++round) {
        std::vector<char> noisy = plain;
        for (int i = kOffReserved; i < kOffSerial; ++i) {
            seed = seed * 1664525u + 1013904223u;
            noisy[static_cast<size_t>(i)] = static_cast<char>(seed >> 24);
        }
        if (round % 2 == 0) PutU32(noisy.data() + kOffExtMagic, kExtOfferMagic);
        EXPECT_EQ(0u, CHandshake::AnswerRequest(CPackReader(noisy.data(), 36), EXT_ALL_FLAGS, ServerExtLimits(1 << 20)).flags)
            << "round " << round;
    }
    CHandshake asking;
    asking.Offer(EXT_ALL_FLAGS, ClientExtLimits());
    std::vector<char> offered = RequestOf(asking, kToken);
    const CPackReader op(offered.data(), 36);
    struct Case {
        uint32_t offered;
        uint32_t maxMessageBytes;
        ExtTerms expect;
    };
    const Case cases[] = {
        {EXT_ALL_FLAGS, 64u << 20, Terms(EXT_ALL_FLAGS, kExtWindowMessages, kExtWindowBytes)},
        // The server's window bytes are within its bound of one message.
        {EXT_ALL_FLAGS, 100000, Terms(EXT_ALL_FLAGS, kExtWindowMessages, 97 * 1024)},
        {EXT_PACKING, 64u << 20, ExtTerms()},  // packing needs the window
        {EXT_ADAPTIVE_TIMERS, 64u << 20, Terms(EXT_ADAPTIVE_TIMERS, 0, 0)},
        {0, 64u << 20, ExtTerms()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.offered);
        const ExtTerms answer = CHandshake::AnswerRequest(op, k.offered, ServerExtLimits(k.maxMessageBytes));
        EXPECT_TRUE(answer == k.expect) << answer.flags << " " << answer.windowMessages << " " << answer.windowBytes;
        CHandshake s(CORE_ROLE_SERVER);
        s.Accept(42, kToken, answer);
        EXPECT_TRUE(s.Agreed() == answer);
        std::vector<char> acc(kHeaderLen + 4, 0);
        CRudpPackBuilder b(acc.data(), static_cast<int>(acc.size()));
        ASSERT_EQ(36, CHandshake::BuildAnswer(b, s.SessionId(), s.Token(), s.Agreed()));
        ExtTerms read;
        EXPECT_EQ(answer.flags != 0, ReadAnswer(CPackReader(acc.data(), 36), &read));
        if (answer.flags == 0) {
            EXPECT_TRUE(ReservedZero(acc)) << "the legacy accept, byte for byte";
        } else {
            EXPECT_TRUE(read == answer);
        }
    }
}

// What the core runs: the flags and, with the window only, its limits.
TEST(Handshake, AgreedTermsGoIntoTheCoresSettings) {
    CoreSettings cs;
    ApplyAgreed(cs, Terms(EXT_MESSAGE_WINDOW | EXT_PACKING, 32, 65536));
    EXPECT_EQ(static_cast<uint32_t>(EXT_MESSAGE_WINDOW | EXT_PACKING), cs.extensions);
    EXPECT_EQ(32u, cs.windowMessages);
    EXPECT_EQ(65536u, cs.windowBytes);
    ApplyAgreed(cs, Terms(EXT_ADAPTIVE_TIMERS, 0, 0));
    EXPECT_EQ(static_cast<uint32_t>(EXT_ADAPTIVE_TIMERS), cs.extensions);
    EXPECT_EQ(0u, cs.windowMessages);
    EXPECT_EQ(0u, cs.windowBytes);
    ApplyAgreed(cs, Terms(EXT_MESSAGE_WINDOW, 32, 65536));
    ApplyAgreed(cs, ExtTerms());
    EXPECT_EQ(0u, cs.extensions);
    EXPECT_EQ(0u, cs.windowMessages);
    EXPECT_EQ(0u, cs.windowBytes);
}
