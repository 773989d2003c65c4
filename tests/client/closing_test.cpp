// Closing against the scripted peer, with a real worker on 127.0.0.1: the closing side
// and its answers, the answering side and its bound, Close from event procedures, the
// facade's destructor and copies, and a facade connected again after a close.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rudp.h"
#include "client/session.h"
#include "support/live_session.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {

// Close on a thread of its own, with the moment it returned.
class CloseCall {
public:
    explicit CloseCall(CSession& s) {
        m_future = std::async(std::launch::async, [this, &s] {
            const _enErrorCode rc = s.Close();
            m_returned = Clock::now();
            return rc;
        });
    }
    bool Returned(Ms within) { return m_future.wait_for(within) == std::future_status::ready; }
    std::optional<_enErrorCode> Wait(Ms timeout) {
        if (!Returned(timeout)) {
            ADD_FAILURE() << "Close has not returned within " << timeout.count() << " ms";
            return std::nullopt;
        }
        return m_future.get();
    }
    // Valid once Wait returned a result.
    Clock::time_point ReturnedAt() const { return m_returned; }

private:
    Clock::time_point m_returned{};
    std::future<_enErrorCode> m_future;
};

std::vector<char> Cut(std::vector<char> bytes, size_t len) {
    bytes.resize(len);
    return bytes;
}

// A packet the test sends to the library, and whether a PACK_RESET code 1 answers it.
struct Stimulus {
    const char* name;
    std::function<bool(TestPeer& peer, int32_t sid)> send;
};

bool SendKind(TestPeer& p, int32_t sid, uint32_t kind) {
    return p.SendRaw(CraftPacket(p.NextSerial(), sid, [kind](CRudpPackBuilder& b) {
        switch (kind) {
            case PACK_KEEPALIVE:
                return b.BuildKeepAlive();
            case PACK_CLOSE:
                return b.BuildClose();
            case PACK_CLOSEACK:
                return b.BuildCloseAck();
            case PACK_CONNECT: {
                // A connect request always carries -1: put the session's id in its place.
                const int len = b.BuildConnect();
                PutI32(b.GetBuffer() + kOffSessionId, b.sessionId);
                return len;
            }
            default:
                b.BuildHeader(kind);
                return kHeaderLen;
        }
    }));
}

// Packets of the session that neither waiting side expects: each gets PACK_RESET code 1.
std::vector<Stimulus> AnsweredWithReset(std::vector<char> dataBytes) {
    return {
        {"PACK_RESET code 2", [](TestPeer& p, int32_t sid) { return p.Reset(2, sid); }},
        {"PACK_DATA of a whole message",
         [dataBytes](TestPeer& p, int32_t sid) {
             return p.SendRaw(CraftPacket(p.NextSerial(), sid, [&](CRudpPackBuilder& b) {
                 return b.BuildData(0x0D0D, 0, 1, static_cast<uint32_t>(dataBytes.size()), dataBytes.data());
             }));
         }},
        {"PACK_ACK",
         [](TestPeer& p, int32_t sid) {
             const uint32_t list[] = {0};
             return p.SendRaw(
                 CraftPacket(p.NextSerial(), sid, [&](CRudpPackBuilder& b) { return b.BuildAck(1, 1, list); }));
         }},
        {"PACK_KEEPALIVE", [](TestPeer& p, int32_t sid) { return SendKind(p, sid, PACK_KEEPALIVE); }},
        {"PACK_CONNECT", [](TestPeer& p, int32_t sid) { return SendKind(p, sid, PACK_CONNECT); }},
        {"PACK_ACCEPT", [](TestPeer& p, int32_t sid) { return p.SendRaw(CraftAccept(p.NextSerial(), sid, 5)); }},
    };
}

// Datagrams that are not packets of the session: no answer at all.
std::vector<Stimulus> NotOfTheSession() {
    return {
        {"another session id", [](TestPeer& p, int32_t sid) { return SendKind(p, sid + 1, PACK_KEEPALIVE); }},
        {"no magic",
         [](TestPeer& p, int32_t sid) {
             auto k = CraftPacket(p.NextSerial(), sid, [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); });
             k[1] = 0;
             return p.SendRaw(k);
         }},
        {"31 bytes of a header",
         [](TestPeer& p, int32_t sid) {
             return p.SendRaw(
                 Cut(CraftPacket(p.NextSerial(), sid, [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); }), 31));
         }},
        {"PACK_RESET code 1 in 35 bytes",
         [](TestPeer& p, int32_t sid) {
             return p.SendRaw(
                 Cut(CraftPacket(p.NextSerial(), sid, [](CRudpPackBuilder& b) { return b.BuildReset(1); }), 35));
         }},
        {"PACK_RESET code 1 of another session", [](TestPeer& p, int32_t sid) { return p.Reset(1, sid + 1); }},
        {"PACK_RESET code 1 from another address",
         [](TestPeer& p, int32_t sid) {
             return p.SendRawFrom(
                 CraftPacket(p.NextSerial(), sid, [](CRudpPackBuilder& b) { return b.BuildReset(1); }));
         }},
    };
}

// Sends each stimulus and waits for its PACK_RESET code 1 with the session's id.
void ExpectEachAnsweredWithReset(TestPeer& peer, int32_t sid, const std::vector<Stimulus>& stimuli) {
    for (const Stimulus& st : stimuli) {
        SCOPED_TRACE(st.name);
        const size_t before = peer.Count(PACK_RESET);
        ASSERT_TRUE(st.send(peer, sid));
        auto r = peer.WaitFor(PACK_RESET, 1500ms, before);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(1, r->resetCode);
        EXPECT_EQ(sid, r->sessionId);
        EXPECT_EQ(36u, r->Size());
    }
}

void ExpectNoneAnswered(TestPeer& peer, int32_t sid, const std::vector<Stimulus>& stimuli) {
    const size_t before = peer.Count(PACK_RESET);
    for (const Stimulus& st : stimuli) ASSERT_TRUE(st.send(peer, sid)) << st.name;
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(before, peer.Count(PACK_RESET)) << "a datagram that is not of the session was answered\n"
                                              << peer.DescribeLog();
}

// The state a session is left in once its worker has ended. A Close that waited on
// another thread may store SESSION_CLOSE once more after the worker's last store of
// SESSION_IDLE; the next Connect replaces it.
::testing::AssertionResult EndedState(int state, bool closeWaited) {
    if (state == SESSION_IDLE || (closeWaited && state == SESSION_CLOSE)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state " << state << " after the worker's end";
}

// What every ended session looks like afterwards.
void ExpectEnded(LiveSession& live, bool closeWaited) {
    EXPECT_FALSE(CSessionTestProbe::WorkerRunning(live.s).load());
    EXPECT_TRUE(EndedState(CSessionTestProbe::State(live.s), closeWaited));
    EXPECT_EQ(-1, CSessionTestProbe::Channel(live.s).m_sock.load());
    EXPECT_FALSE(FdIsOpen(live.sock)) << "the session's own socket stayed open";
    EXPECT_EQ(-1, CSessionTestProbe::SessionId(live.s).load());
    EXPECT_EQ(-1, CSessionTestProbe::Token(live.s).load());
}

ServerBehaviour SilentOnClose(int32_t sid = 0x5E55) {
    ServerBehaviour b = AcceptOnly(sid);
    b.onClose = ServerBehaviour::CloseAnswer::kSilent;
    return b;
}

}  // namespace

// --- the closing side ---

TEST(ClosingSide, ConfirmationEndsTheExchange) {
    struct Case {
        const char* name;
        ServerBehaviour::CloseAnswer answer;
    };
    for (const Case& c : {Case{"PACK_CLOSEACK", ServerBehaviour::CloseAnswer::kCloseAck},
                          Case{"PACK_RESET code 1", ServerBehaviour::CloseAnswer::kReset}}) {
        SCOPED_TRACE(c.name);
        ServerBehaviour b = AcceptOnly(0x0C105E);
        b.onClose = c.answer;
        b.closeResetCode = 1;
        LiveSession live(b);
        ASSERT_TRUE(live.Connect());
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
        EXPECT_LT(SecondsBetween(start, Clock::now()), 2.0);
        ExpectEnded(live, true);
        EXPECT_EQ(1, live.events.Closed());
        auto close = live.peer.WaitFor(PACK_CLOSE, 100ms);
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(0x0C105E, close->sessionId);
        EXPECT_EQ(32u, close->Size());
        EXPECT_TRUE(live.peer.ExpectNone(kAnyKind, 300ms));
        EXPECT_EQ(1u, live.peer.Count(PACK_CLOSE));
        EXPECT_EQ(0u, live.peer.Count(PACK_RESET));
        EXPECT_EQ(1, live.events.Closed());
    }
}

// While it waits for a confirmation the closing side answers every other packet of the
// session with PACK_RESET code 1, delivers no data, and ignores what is not of the
// session; a PACK_CLOSEACK ends the wait.
TEST(ClosingSide, OtherPacketsDuringTheWaitAreAnsweredWithReset) {
    LiveSession live(SilentOnClose(0x0C1));
    ASSERT_TRUE(live.Connect());
    const int32_t sid = live.sessionId;
    CloseCall close(live.s);
    ASSERT_TRUE(live.peer.WaitFor(PACK_CLOSE, 2000ms).has_value());

    std::vector<Stimulus> answered = AnsweredWithReset(Pattern(100, 3));
    answered.push_back({"the peer's own PACK_CLOSE (both close at once)",
                        [](TestPeer& p, int32_t s) { return SendKind(p, s, PACK_CLOSE); }});
    ExpectEachAnsweredWithReset(live.peer, sid, answered);
    ExpectNoneAnswered(live.peer, sid, NotOfTheSession());
    EXPECT_FALSE(close.Returned(0ms)) << "Close returned before a confirmation";
    EXPECT_EQ(0, live.events.Closed());

    ASSERT_TRUE(live.peer.SendCloseAck());
    auto rc = close.Wait(2000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
    ExpectEnded(live, true);
    EXPECT_EQ(1, live.events.Closed());
    EXPECT_EQ(0u, live.events.DataCount()) << "data that came during the close wait was delivered";
    for (const PeerPacket& p : OfKind(live.peer.Received(), PACK_CLOSE)) EXPECT_EQ(sid, p.sessionId);
}

// Several threads close one session at once: the exchange happens once, and the Close
// that started it returns once the worker has ended (one that comes while the worker
// is in its last step, SESSION_CLOSED, returns at once).
TEST(ClosingSide, SeveralThreadsCloseAtOnce) {
    LiveSession live(AcceptOnly(0xC3));
    ASSERT_TRUE(live.Connect());
    std::vector<std::future<bool>> closes;
    for (int i = 0; i < 4; ++i) {
        closes.push_back(std::async(std::launch::async, [&live] {
            EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
            return !CSessionTestProbe::WorkerRunning(live.s).load();
        }));
    }
    int afterTheEnd = 0;
    for (auto& c : closes) {
        ASSERT_EQ(std::future_status::ready, c.wait_for(3s));
        afterTheEnd += c.get() ? 1 : 0;
    }
    EXPECT_GE(afterTheEnd, 1) << "no Close waited for the worker's end";
    ASSERT_TRUE(WaitWorkerEnded(live.s, 1000ms));
    ExpectEnded(live, true);
    EXPECT_TRUE(live.peer.ExpectNone(kAnyKind, 300ms));
    EXPECT_EQ(1u, live.peer.Count(PACK_CLOSE));
    EXPECT_EQ(1, live.events.Closed());
}

// --- the answering side ---

TEST(AnsweringSide, RepeatsCloseAckAnswersTheRestAndEndsOnResetOne) {
    LiveSession live(AcceptOnly(0xA5));
    ASSERT_TRUE(live.Connect());
    const int32_t sid = live.sessionId;
    const Clock::time_point closeSent = Clock::now();
    ASSERT_TRUE(live.peer.SendClose());

    // At once from the established loop, again on the first pass of the answering
    // side, then whenever more than 500 ms have passed.
    auto a0 = live.peer.WaitFor(PACK_CLOSEACK, 1000ms, 0);
    auto a1 = live.peer.WaitFor(PACK_CLOSEACK, 1000ms, 1);
    auto a2 = live.peer.WaitFor(PACK_CLOSEACK, 2000ms, 2);
    ASSERT_TRUE(a0 && a1 && a2);
    EXPECT_LT(SecondsBetween(closeSent, a0->at), 0.3);
    EXPECT_LT(SecondsBetween(a0->at, a1->at), 0.3);
    EXPECT_GE(SecondsBetween(a1->at, a2->at), 0.45);
    EXPECT_LT(SecondsBetween(a1->at, a2->at), 1.5);
    EXPECT_EQ(sid, a0->sessionId);
    EXPECT_EQ(32u, a0->Size());
    EXPECT_EQ(SESSION_PEERCLOSE, CSessionTestProbe::State(live.s));

    // A repeated PACK_CLOSE is answered at once, well before the next repetition is due.
    const Clock::time_point again = Clock::now();
    ASSERT_TRUE(live.peer.SendClose());
    auto a3 = live.peer.WaitFor(PACK_CLOSEACK, 1000ms, 3);
    ASSERT_TRUE(a3.has_value());
    EXPECT_LT(SecondsBetween(again, a3->at), 0.4) << "the repeated PACK_CLOSE got no answer of its own";

    // A Close meanwhile waits for the answering side to end.
    CloseCall close(live.s);
    std::vector<Stimulus> answered = AnsweredWithReset(Pattern(100, 4));
    answered.push_back({"PACK_CLOSEACK", [](TestPeer& p, int32_t s) { return SendKind(p, s, PACK_CLOSEACK); }});
    ExpectEachAnsweredWithReset(live.peer, sid, answered);
    ExpectNoneAnswered(live.peer, sid, NotOfTheSession());
    EXPECT_FALSE(close.Returned(0ms)) << "Close returned while the answering side ran";
    EXPECT_EQ(0, live.events.Closed());

    ASSERT_TRUE(live.peer.Reset(1, sid));
    const Clock::time_point reset = Clock::now();
    auto rc = close.Wait(2000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
    EXPECT_LT(SecondsBetween(reset, close.ReturnedAt()), 1.5);
    ExpectEnded(live, true);
    EXPECT_TRUE(live.peer.ExpectNone(PACK_CLOSEACK, 800ms));
    EXPECT_EQ(1, live.events.Closed());
    EXPECT_EQ(0u, live.events.DataCount());
    EXPECT_EQ(0u, live.peer.Count(PACK_CLOSE));
}

// A peer that never sends PACK_RESET code 1: the answering side ends by itself once
// more than the session time-out has passed since the peer's PACK_CLOSE, also while
// the peer keeps talking, and a Close waiting meanwhile returns then.
TEST(AnsweringSide, EndsBySessionTimeoutWithoutReset) {
    Intervals iv;
    iv.sessionTimeout = 2;
    LiveSession live(AcceptOnly(0xB0), iv);
    ASSERT_TRUE(live.Connect());
    const Clock::time_point closeSent = Clock::now();
    ASSERT_TRUE(live.peer.SendClose());
    ASSERT_TRUE(live.peer.WaitFor(PACK_CLOSEACK, 1000ms).has_value());

    std::atomic<bool> stop{false};
    std::thread talker([&] {
        for (int i = 0; i < 40 && !stop.load(); ++i) {
            live.peer.SendKeepAlive();
            std::this_thread::sleep_for(150ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    CloseCall close(live.s);
    const bool closed = live.events.WaitClosed(1, 6000ms);
    const Clock::time_point closedAt = Clock::now();
    stop = true;
    talker.join();
    if (!closed) {
        ADD_FAILURE() << "the answering side did not end by itself";
        live.peer.Reset(1, live.sessionId);  // so that the waiting Close returns
        return;
    }
    const double after = SecondsBetween(closeSent, closedAt);
    EXPECT_GE(after, 1.95);
    EXPECT_LT(after, 3.5);
    auto rc = close.Wait(2000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
    EXPECT_LT(SecondsBetween(closedAt, close.ReturnedAt()), 0.5);
    ExpectEnded(live, true);
    EXPECT_GE(live.peer.Count(PACK_RESET), 3u) << "the keep-alives meanwhile were not answered";
    EXPECT_GE(live.peer.Count(PACK_CLOSEACK), 3u);
    for (const PeerPacket& p : OfKind(live.peer.Received(), PACK_CLOSEACK)) EXPECT_LT(p.at, closedAt);
    EXPECT_EQ(0u, live.peer.Count(PACK_CLOSE));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1, live.events.Closed());
}

// --- Close from event procedures ---

namespace {

struct ProcClose {
    CSession* s = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<int> calls{0};
    std::atomic<int> closeResult{-1};
    std::atomic<int64_t> closeMicros{-1};
    std::atomic<int> closedEvents{0};
    std::mutex mu;
    Clock::time_point returnedAt{};

    // Calls Close once, measures it, and lingers so that the close must wait for the return.
    void CloseNow(Ms linger) {
        if (!armed.exchange(false)) return;
        ++calls;
        const Clock::time_point t = Clock::now();
        closeResult = s->Close();
        closeMicros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
        std::this_thread::sleep_for(linger);
        std::lock_guard<std::mutex> lock(mu);
        returnedAt = Clock::now();
    }
    Clock::time_point ReturnedAt() {
        std::lock_guard<std::mutex> lock(mu);
        return returnedAt;
    }
};

}  // namespace

TEST(CloseFromProcedure, InsideEventClosedReturnsAtOnce) {
    struct Case {
        const char* name;
        bool byApplication;
    };
    for (const Case& c : {Case{"ended by the peer's reset", false}, Case{"ended by the application's Close", true}}) {
        SCOPED_TRACE(c.name);
        ProcClose pc;
        LiveSession live(AcceptOnly(0xC1));
        pc.s = &live.s;
        auto proc = [](CRudpSession::_enEventType, void*, int, void* user) -> int {
            auto* p = static_cast<ProcClose*>(user);
            ++p->closedEvents;
            p->CloseNow(0ms);
            return 0;
        };
        ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(CRudpSession::EVENT_CLOSED, proc, &pc));
        ASSERT_TRUE(live.Connect());
        pc.armed = true;
        if (c.byApplication) {
            EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
        } else {
            ASSERT_TRUE(live.peer.Reset(1, live.sessionId));
        }
        ASSERT_TRUE(WaitTrue([&] { return pc.calls.load() == 1; }, 3000ms));
        ASSERT_TRUE(WaitWorkerEnded(live.s, 3000ms));
        EXPECT_EQ(CRudpSession::ESUCCESS, pc.closeResult.load());
        EXPECT_LT(pc.closeMicros.load(), 100000) << "Close inside EVENT_CLOSED waited";
        ExpectEnded(live, c.byApplication);
        EXPECT_EQ(1, pc.closedEvents.load());
        EXPECT_EQ(c.byApplication ? 1u : 0u, live.peer.Count(PACK_CLOSE));
    }
}

// A procedure on the worker asks for the close and returns; the close exchange follows
// once it has returned.
TEST(CloseFromProcedure, OnTheWorkerTheCloseFollowsTheReturn) {
    struct Case {
        const char* name;
        CRudpSession::_enEventType kind;
    };
    for (const Case& c : {Case{"EVENT_DATA", CRudpSession::EVENT_DATA},
                          Case{"EVENT_RECVFILTER", CRudpSession::EVENT_RECVFILTER}}) {
        SCOPED_TRACE(c.name);
        ProcClose pc;
        LiveSession live(AcceptOnly(0xC2));
        pc.s = &live.s;
        auto proc = [](CRudpSession::_enEventType, void*, int, void* user) -> int {
            static_cast<ProcClose*>(user)->CloseNow(200ms);
            return 0;
        };
        ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(c.kind, proc, &pc));
        ASSERT_TRUE(live.Connect());
        pc.armed = true;
        const std::vector<char> msg = Pattern(500, 9);
        ASSERT_TRUE(live.peer.SendDataFragment(0x4242, 0, 1, msg));

        auto close = live.peer.WaitFor(PACK_CLOSE, 3000ms);
        ASSERT_TRUE(close.has_value());
        ASSERT_TRUE(live.events.WaitClosed(1, 3000ms));
        ASSERT_TRUE(WaitWorkerEnded(live.s, 3000ms));
        EXPECT_EQ(1, pc.calls.load());
        EXPECT_EQ(CRudpSession::ESUCCESS, pc.closeResult.load());
        EXPECT_LT(pc.closeMicros.load(), 100000) << "Close on the worker waited";
        EXPECT_GE(close->at, pc.ReturnedAt()) << "PACK_CLOSE went out before the procedure returned";
        EXPECT_EQ(live.sessionId, close->sessionId);
        ExpectEnded(live, false);
        EXPECT_TRUE(live.peer.ExpectNone(kAnyKind, 300ms));
        EXPECT_EQ(1u, live.peer.Count(PACK_CLOSE));
        EXPECT_EQ(1, live.events.Closed());
    }
}

// During the connect exchange a procedure on the worker (EVENT_CONNECT, or
// EVENT_SENDFILTER of the request) or on the drain thread (EVENT_RECVFILTER) asks for
// the close: Close returns at once and Connect ends with ESTATE as it does for a Close
// from another thread, promptly, raising no EVENT_CLOSED; the next Connect is not
// touched by the request.
TEST(CloseFromProcedure, DuringTheConnectExchangeConnectEndsWithEState) {
    struct Case {
        const char* name;
        CRudpSession::_enEventType kind;
    };
    for (const Case& c : {Case{"EVENT_CONNECT on the worker", CRudpSession::EVENT_CONNECT},
                          Case{"EVENT_SENDFILTER of the request on the worker", CRudpSession::EVENT_SENDFILTER},
                          Case{"EVENT_RECVFILTER on the drain thread", CRudpSession::EVENT_RECVFILTER}}) {
        SCOPED_TRACE(c.name);
        ProcClose pc;
        TestPeer peer;
        EventRecorder events;
        CSession s;
        s.SessionTimeout(8);
        pc.s = &s;
        std::atomic<bool> first{true};
        events.onConnect = [&](int32_t) {
            if (!first.exchange(false)) return 0;
            if (c.kind == CRudpSession::EVENT_CONNECT) {
                pc.CloseNow(0ms);
            } else if (c.kind == CRudpSession::EVENT_RECVFILTER) {
                // Have a datagram reach the session while this procedure runs.
                sockaddr_in to;
                memset(&to, 0, sizeof(to));
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(LocalPort(CSessionTestProbe::Channel(s).m_sock.load()));
                peer.SetTarget(to);
                peer.SendRaw(std::vector<char>(40, 0x42));
                WaitTrue([&] { return pc.calls.load() > 0; }, 1000ms);
            }
            return 0;
        };
        events.Install(s);
        auto filter = [](CRudpSession::_enEventType, void*, int, void* user) -> int {
            static_cast<ProcClose*>(user)->CloseNow(0ms);
            return 0;
        };
        if (c.kind != CRudpSession::EVENT_CONNECT) {
            ASSERT_EQ(CRudpSession::ESUCCESS, s.SetEventProc(c.kind, filter, &pc));
        }
        pc.armed = true;
        ConnectCall call(s, peer.Port());
        // Bounded by the closing side's give-up (SessionTimeout(8)) should the request be
        // taken for a close of an established session.
        auto rc = call.Wait(15000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::ESTATE, *rc);
        EXPECT_LT(call.Seconds(), 3.0) << "the close request was not taken as the end of the connect:\n"
                                       << peer.DescribeLog();
        EXPECT_FALSE(call.WorkerRunningAtReturn());
        EXPECT_EQ(1, pc.calls.load());
        EXPECT_EQ(CRudpSession::ESUCCESS, pc.closeResult.load());
        EXPECT_LT(pc.closeMicros.load(), 100000) << "Close on the session's own thread waited";
        EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_EQ(0, events.Closed()) << "a failed Connect raised EVENT_CLOSED";

        ASSERT_EQ(CRudpSession::ESUCCESS, s.SetEventProc(c.kind, nullptr, nullptr));
        const int closedBefore = events.Closed();
        peer.Configure(AcceptOnly(0x77));
        ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", peer.Port()));
        EXPECT_EQ(0x77, CSessionTestProbe::SessionId(s).load());
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(s)) << "the earlier close request spilled into the next connection";
        EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
        EXPECT_EQ(closedBefore + 1, events.Closed());
    }
}

// --- Close on another thread while the worker raises EVENT_CLOSED ---

// Close on another thread while the worker runs the EVENT_CLOSED procedure returns only
// once the worker has ended: what the procedure uses may be freed then, and a Connect
// right after finds the session free.
TEST(CloseOnAnotherThread, WaitsForTheEventClosedProcedure) {
    struct Case {
        const char* name;
        bool byAnotherClose;  // else ended by the peer's reset
    };
    for (const Case& c : {Case{"ended by the peer's reset", false}, Case{"ended by a Close on a third thread", true}}) {
        SCOPED_TRACE(c.name);
        struct Linger {
            std::atomic<bool> in{false};
            std::atomic<bool> out{false};
        } linger;
        TestPeer peer;
        peer.Configure(AcceptOnly(0xC7));
        CSession s;
        s.SessionTimeout(8);
        auto proc = [](CRudpSession::_enEventType, void*, int, void* user) -> int {
            auto* l = static_cast<Linger*>(user);
            l->in = true;
            std::this_thread::sleep_for(300ms);
            l->out = true;
            return 0;
        };
        ASSERT_EQ(CRudpSession::ESUCCESS, s.SetEventProc(CRudpSession::EVENT_CLOSED, proc, &linger));
        ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", peer.Port()));
        std::optional<CloseCall> first;
        if (c.byAnotherClose) {
            first.emplace(s);
        } else {
            ASSERT_TRUE(peer.Reset(1, 0xC7));
        }
        ASSERT_TRUE(WaitTrue([&] { return linger.in.load(); }, 3000ms));
        EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
        EXPECT_TRUE(linger.out.load()) << "Close returned while the EVENT_CLOSED procedure still ran";
        EXPECT_FALSE(CSessionTestProbe::WorkerRunning(s).load()) << "Close returned before the worker had ended";
        if (first) {
            auto rc = first->Wait(2000ms);
            ASSERT_TRUE(rc.has_value());
            EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
        }
        ASSERT_EQ(CRudpSession::ESUCCESS, s.SetEventProc(CRudpSession::EVENT_CLOSED, nullptr, nullptr));
        EXPECT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", peer.Port()));
        EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    }
}

// --- the facade ---

TEST(FacadeClose, DestroyingTheLastFacadeClosesAndWaitsForTheWorker) {
    TestPeer peer;
    peer.Configure(ServerBehaviour::WellBehaved(0xD1));
    EventRecorder events;
    const size_t threads0 = CountThreads();
    const size_t fds0 = CountOpenFds();
    Clock::time_point destroyStart;
    {
        CRudpSession f;
        events.Install(f);
        f.SessionTimeout(8);
        ASSERT_EQ(CRudpSession::ESUCCESS, f.Connect("127.0.0.1", peer.Port()));
        EXPECT_GT(CountThreads(), threads0);
        std::vector<char> msg = Pattern(2000, 5);
        ASSERT_EQ(CRudpSession::ESUCCESS, f.SendData(msg.data(), static_cast<unsigned int>(msg.size())));
        destroyStart = Clock::now();
    }
    EXPECT_LT(SecondsBetween(destroyStart, Clock::now()), 2.0);
    EXPECT_EQ(threads0, CountThreads()) << "the worker still ran when the destructor returned";
    EXPECT_EQ(fds0, CountOpenFds()) << "the session's socket stayed open";
    EXPECT_EQ(1, events.Closed());
    auto close = peer.WaitFor(PACK_CLOSE, 100ms);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(0xD1, close->sessionId);
    EXPECT_TRUE(peer.ExpectNone(kAnyKind, 300ms));
    EXPECT_EQ(1u, peer.Count(PACK_CLOSE));
}

// The last facade may go inside one of the session's own event procedures on the
// worker, by delete or by assignment: the close is asked for, the session lives until its
// worker has ended, and the worker's thread goes with it. The sanitizer builds catch a
// session freed under its worker, or never freed.
TEST(FacadeClose, LastFacadeDroppedInsideAProcedure) {
    struct Case {
        const char* name;
        CRudpSession::_enEventType kind;
        bool byAssignment;
        bool peerEnds;  // the peer resets the session; else it sends a message
    };
    const Case cases[] = {
        {"deleted in EVENT_DATA", CRudpSession::EVENT_DATA, false, false},
        {"assigned away in EVENT_DATA", CRudpSession::EVENT_DATA, true, false},
        {"deleted in EVENT_CLOSED", CRudpSession::EVENT_CLOSED, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Ctx {
            CRudpSession* f = nullptr;
            CRudpSession::_enEventType kind = CRudpSession::EVENT_DATA;
            bool byAssignment = false;
            std::atomic<int> dropped{0};
            std::atomic<int> closed{0};
        } ctx;
        ctx.kind = c.kind;
        ctx.byAssignment = c.byAssignment;
        auto proc = [](CRudpSession::_enEventType kind, void*, int, void* user) -> int {
            auto* x = static_cast<Ctx*>(user);
            if (kind == x->kind && x->dropped.load() == 0) {
                if (x->byAssignment) {
                    *x->f = CRudpSession();
                } else {
                    delete x->f;
                }
                ++x->dropped;
            }
            if (kind == CRudpSession::EVENT_CLOSED) ++x->closed;  // the worker's last touch of ctx
            return 0;
        };
        TestPeer peer;
        peer.Configure(AcceptOnly(0xF7));
        const size_t threads0 = CountThreads();
        const size_t fds0 = CountOpenFds();
        ctx.f = new CRudpSession;
        ctx.f->SessionTimeout(8);
        ctx.f->SetEventProc(CRudpSession::EVENT_DATA, proc, &ctx);
        ctx.f->SetEventProc(CRudpSession::EVENT_CLOSED, proc, &ctx);
        ASSERT_EQ(CRudpSession::ESUCCESS, ctx.f->Connect("127.0.0.1", peer.Port()));
        if (c.peerEnds) {
            ASSERT_TRUE(peer.Reset(1, 0xF7));
        } else {
            ASSERT_TRUE(peer.SendDataFragment(0x4242, 0, 1, Pattern(300, 7)));
        }
        ASSERT_TRUE(WaitTrue([&] { return ctx.dropped.load() == 1; }, 3000ms));
        if (!c.peerEnds) {
            auto close = peer.WaitFor(PACK_CLOSE, 3000ms);
            ASSERT_TRUE(close.has_value());
            EXPECT_EQ(0xF7, close->sessionId);
        }
        EXPECT_TRUE(WaitTrue([&] { return ctx.closed.load() == 1; }, 3000ms));
        EXPECT_TRUE(WaitTrue([&] { return CountThreads() == threads0 && CountOpenFds() == fds0; }, 3000ms))
            << "the worker's thread or socket stayed: " << CountThreads() << " threads, " << CountOpenFds()
            << " descriptors";
        EXPECT_TRUE(peer.ExpectNone(PACK_CLOSE, 200ms));
        EXPECT_EQ(c.peerEnds ? 0u : 1u, peer.Count(PACK_CLOSE));
        EXPECT_EQ(1, ctx.closed.load());
        if (c.byAssignment) delete ctx.f;  // now naming a fresh idle session
    }
}

// Copies and assignment name one session: it closes with the last facade, and an
// assignment away from a session's only facade closes that session.
TEST(FacadeClose, CopiesShareTheSessionUntilTheLastGoes) {
    TestPeer peerA;
    TestPeer peerB;
    peerA.Configure(ServerBehaviour::WellBehaved(0xAA));
    peerB.Configure(ServerBehaviour::WellBehaved(0xBB));
    EventRecorder eventsA;
    EventRecorder eventsB;
    auto send = [](CRudpSession& f, unsigned seed) {
        std::vector<char> m = Pattern(1500, seed);
        return f.SendData(m.data(), static_cast<unsigned int>(m.size()));
    };
    {
        CRudpSession a;
        eventsA.Install(a);
        a.SessionTimeout(8);
        ASSERT_EQ(CRudpSession::ESUCCESS, a.Connect("127.0.0.1", peerA.Port()));
        {
            CRudpSession copy(a);
            CRudpSession assigned;  // its own idle session goes with the assignment
            assigned = a;
            { CRudpSession another(copy); }
            EXPECT_EQ(CRudpSession::ESUCCESS, send(copy, 1));
            EXPECT_EQ(CRudpSession::ESUCCESS, send(assigned, 2));
        }
        EXPECT_TRUE(peerA.ExpectNone(PACK_CLOSE, 300ms));
        EXPECT_EQ(0, eventsA.Closed());
        EXPECT_EQ(CRudpSession::ESUCCESS, send(a, 3));
        EXPECT_EQ(3u, peerA.MessagesDelivered());

        CRudpSession b;
        eventsB.Install(b);
        b.SessionTimeout(8);
        ASSERT_EQ(CRudpSession::ESUCCESS, b.Connect("127.0.0.1", peerB.Port()));
        b = a;  // the session of peer B had only b
        EXPECT_EQ(1u, peerB.Count(PACK_CLOSE));
        EXPECT_EQ(1, eventsB.Closed());
        EXPECT_EQ(0, eventsA.Closed());
        EXPECT_EQ(CRudpSession::ESUCCESS, send(b, 4));
        EXPECT_EQ(4u, peerA.MessagesDelivered());
        EXPECT_EQ(0u, peerA.Count(PACK_CLOSE));
    }
    EXPECT_EQ(1u, peerA.Count(PACK_CLOSE));
    EXPECT_EQ(1, eventsA.Closed());
    EXPECT_EQ(1, eventsB.Closed());
    EXPECT_EQ(1u, peerB.Count(PACK_CLOSE));
}

// Connect, close and connect again on one facade: the serials run on from one
// connection to the next, the token is drawn anew, the new session id is used.
TEST(FacadeClose, ConnectAgainAfterCloseRunsTheSerialsOn) {
    TestPeer peer;
    EventRecorder events;
    CRudpSession f;
    events.Install(f);
    f.SessionTimeout(8);
    f.SessionSubPackSendTimeout(100);
    f.SessionSubPackTimeout(100);
    constexpr int kConnections = 3;
    for (int k = 0; k < kConnections; ++k) {
        SCOPED_TRACE("connection " + std::to_string(k));
        ServerBehaviour b = ServerBehaviour::WellBehaved(0x300 + k);
        b.resendMs = 100;
        peer.Configure(b);
        ASSERT_EQ(CRudpSession::ESUCCESS, f.Connect("127.0.0.1", peer.Port()));
        std::vector<char> up = Pattern(3000, 40 + static_cast<unsigned>(k));
        const std::vector<char> down = Pattern(2000, 50 + static_cast<unsigned>(k));
        const uint32_t downId = peer.SendMessage(down);
        ASSERT_EQ(CRudpSession::ESUCCESS, f.SendData(up.data(), static_cast<unsigned int>(up.size())));
        auto there = peer.WaitMessage(2000ms);
        ASSERT_TRUE(there.has_value());
        EXPECT_TRUE(SameBytes(up, *there));
        auto got = events.WaitData(2000ms);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(SameBytes(down, *got));
        ASSERT_TRUE(peer.WaitMessageAcked(downId, 2000ms));
        EXPECT_EQ(CRudpSession::ESUCCESS, f.Close());
        EXPECT_EQ(k + 1, events.Closed());
    }

    // The log, cut at each PACK_CONNECT.
    std::vector<std::vector<PeerPacket>> conns;
    for (const PeerPacket& p : peer.Received()) {
        if (p.kind == PACK_CONNECT) conns.emplace_back();
        ASSERT_FALSE(conns.empty()) << "a packet before the first PACK_CONNECT: " << Describe(p);
        conns.back().push_back(p);
    }
    ASSERT_EQ(static_cast<size_t>(kConnections), conns.size()) << peer.DescribeLog();
    std::vector<int32_t> tokens;
    for (size_t k = 0; k < conns.size(); ++k) {
        SCOPED_TRACE("connection " + std::to_string(k));
        tokens.push_back(conns[k].front().token);
        size_t closes = 0;
        uint32_t maxSerial = 0;
        for (const PeerPacket& p : conns[k]) {
            maxSerial = std::max(maxSerial, p.serial);
            if (p.kind == PACK_CONNECT) continue;
            EXPECT_EQ(0x300 + static_cast<int32_t>(k), p.sessionId) << Describe(p);
            closes += p.kind == PACK_CLOSE ? 1 : 0;
        }
        EXPECT_EQ(1u, closes);
        EXPECT_EQ(PACK_CLOSE, conns[k].back().kind) << "sent after its PACK_CLOSE: " << Describe(conns[k].back());
        if (k + 1 < conns.size()) {
            EXPECT_GT(conns[k + 1].front().serial, maxSerial)
                << "the first packet of the next connection does not run the serials on";
        }
    }
    for (int32_t t : tokens) {
        EXPECT_GE(t, 0);
        EXPECT_LE(t, 32767);
    }
    // Drawn anew each time: the same token three times by chance is a 1 in 2^30 event.
    EXPECT_FALSE(tokens[0] == tokens[1] && tokens[1] == tokens[2]) << "token " << tokens[0] << " three times";
}
