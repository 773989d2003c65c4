// Connection establishment against a scripted peer on 127.0.0.1, with a real worker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/session.h"
#include "support/connect_call.h"
#include "support/live_session.h"
#include "support/session_probe.h"
#include "support/test_peer.h"
#include "packet/packet.h"

using namespace rudp_test;
using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define RUDP_TEST_CLANG_SANITIZER 1
#endif
#endif
#ifndef RUDP_TEST_CLANG_SANITIZER
#define RUDP_TEST_CLANG_SANITIZER 0
#endif

namespace {

// Safety bound for exchanges that a failing test might leave unanswered.
constexpr unsigned long kTestSessionTimeout = 8;

std::vector<char> Truncated(std::vector<char> bytes, size_t len) {
    bytes.resize(len);
    return bytes;
}

std::vector<char> ResetPacket(uint32_t serial, int32_t sessionId, int32_t code) {
    return CraftPacket(serial, sessionId, [&](CRudpPackBuilder& b) { return b.BuildReset(code); });
}

}  // namespace

// --- the successful exchange ---

TEST(ConnectExchange, RequestLayoutAndAdoptedSessionId) {
    for (int32_t sid : {0x00ABCDEF, 0, INT32_MAX, INT32_MIN, -2}) {
        SCOPED_TRACE("session id " + std::to_string(sid));
        TestPeer peer;
        EventRecorder events;
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        events.Install(s);
        ConnectCall call(s, peer.Port());

        auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
        ASSERT_TRUE(req.has_value());
        const unsigned char expectHead[] = {0x34, 0x12, 0x9A, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
        ASSERT_EQ(36u, req->Size());
        EXPECT_EQ(0, memcmp(expectHead, req->raw.data(), sizeof(expectHead)));
        for (int i = kOffReserved; i < kOffSerial; ++i) EXPECT_EQ(0, req->raw[static_cast<size_t>(i)]) << "byte " << i;
        EXPECT_EQ(static_cast<uint32_t>(PACK_CONNECT), req->kind);
        EXPECT_EQ(-1, req->sessionId);
        EXPECT_GE(req->token, 0);
        EXPECT_LE(req->token, 32767);
        EXPECT_EQ(CSessionTestProbe::Token(s).load(), req->token);
        EXPECT_EQ(LocalPort(CSessionTestProbe::Channel(s).m_sock.load()), req->FromPort());
        ASSERT_EQ(1u, events.ConnectCalls().size());
        EXPECT_EQ(req->token, events.ConnectCalls()[0].token);
        EXPECT_EQ(4, events.ConnectCalls()[0].len);

        ASSERT_TRUE(peer.Accept(req->token, sid));
        auto rc = call.Wait(2000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
        EXPECT_EQ(sid, CSessionTestProbe::SessionId(s).load());
        EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(s));
        EXPECT_TRUE(CSessionTestProbe::WorkerRunning(s).load());

        // Needs the established loop: later packets carry the adopted identifier.
        ASSERT_TRUE(peer.SendClose());
        auto ack = peer.WaitFor(PACK_CLOSEACK, 2000ms);
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(sid, ack->sessionId);
        ASSERT_TRUE(peer.Reset(1, sid));
        EXPECT_TRUE(events.WaitClosed(1, 3000ms));
        ASSERT_TRUE(WaitWorkerEnded(s, 3000ms));
        EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_EQ(-1, CSessionTestProbe::SessionId(s).load());
        EXPECT_EQ(-1, CSessionTestProbe::Token(s).load());
        EXPECT_EQ(SESSION_IDLE, CSessionTestProbe::State(s));
        EXPECT_EQ(1, events.Closed());
    }
}

// Only magic, kind and token decide: version, reserved bytes, trailing bytes and the
// session-id field are taken as they come.
TEST(ConnectExchange, AcceptReadsNothingButMagicKindAndToken) {
    struct Case {
        const char* name;
        std::function<std::vector<char>(std::vector<char>)> mangle;
    };
    const Case cases[] = {
        {"version word 0",
         [](std::vector<char> a) {
             PutU32(a.data() + kOffVersion, 0);
             return a;
         }},
        {"reserved bytes set",
         [](std::vector<char> a) {
             memset(a.data() + kOffReserved, 0x5A, 12);
             return a;
         }},
        {"64 bytes long",
         [](std::vector<char> a) {
             a.resize(64, 0x11);
             return a;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        peer.Configure(ConfirmCloseOnly());
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        ConnectCall call(s, peer.Port());
        auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
        ASSERT_TRUE(req.has_value());
        peer.SetSessionId(4711);
        ASSERT_TRUE(peer.SendRaw(c.mangle(CraftAccept(peer.NextSerial(), 4711, req->token))));
        auto rc = call.Wait(2000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
        EXPECT_EQ(4711, CSessionTestProbe::SessionId(s).load());
    }
}

// --- refused exchanges ---

TEST(ConnectExchange, AcceptWithOtherTokenFailsAtOnce) {
    TestPeer peer;
    EventRecorder events;
    CSession s;
    s.SessionTimeout(kTestSessionTimeout);
    events.Install(s);
    ConnectCall call(s, peer.Port());
    auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
    ASSERT_TRUE(req.has_value());
    const Clock::time_point answered = Clock::now();
    ASSERT_TRUE(peer.Accept(req->token ^ 0x0100, 99));
    auto rc = call.Wait(3000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::EHANDSHAKE, *rc);
    EXPECT_LT(SecondsBetween(answered, call.ReturnedAt()), 1.5);
    EXPECT_FALSE(call.WorkerRunningAtReturn());
    EXPECT_TRUE(peer.ExpectNone(PACK_CONNECT, 500ms));
    EXPECT_EQ(1u, peer.Count(kAnyKind));
    EXPECT_EQ(-1, CSessionTestProbe::SessionId(s).load());
    EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
    EXPECT_EQ(SESSION_IDLE, CSessionTestProbe::State(s));
    EXPECT_EQ(0, events.Closed());
}

TEST(ConnectExchange, ResetOfAnyCodeIsHandshakeFailure) {
    struct Case {
        int32_t code;
        int32_t sessionId;
    };
    for (Case c : {Case{1, -1}, Case{0, 5}, Case{2, 0}, Case{-1, 12345}, Case{INT32_MAX, INT32_MIN}}) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " session id " + std::to_string(c.sessionId));
        TestPeer peer;
        EventRecorder events;
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        events.Install(s);
        ConnectCall call(s, peer.Port());
        ASSERT_TRUE(peer.WaitFor(PACK_CONNECT, 2000ms).has_value());
        ASSERT_TRUE(peer.Reset(c.code, c.sessionId));
        auto rc = call.Wait(3000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::EHANDSHAKE, *rc);
        EXPECT_FALSE(call.WorkerRunningAtReturn());
        EXPECT_EQ(-1, CSessionTestProbe::SessionId(s).load());
        EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_EQ(0, events.Closed());
        EXPECT_EQ(1u, peer.Count(PACK_CONNECT));
    }
}

TEST(ConnectExchange, RefusingConnectProcedureSendsNothing) {
    TestPeer peer;
    EventRecorder events;
    events.onConnect = [](int32_t) { return 1; };
    CSession s;
    s.SessionTimeout(kTestSessionTimeout);
    events.Install(s);
    ConnectCall call(s, peer.Port());
    auto rc = call.Wait(3000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ECONNECTREFUSED, *rc);
    EXPECT_FALSE(call.WorkerRunningAtReturn());
    EXPECT_TRUE(peer.ExpectNone(kAnyKind, 400ms));
    auto calls = events.ConnectCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(4, calls[0].len);
    EXPECT_GE(calls[0].token, 0);
    EXPECT_LE(calls[0].token, 32767);
    // A failed exchange leaves the drawn token in place for the next request.
    EXPECT_EQ(calls[0].token, CSessionTestProbe::Token(s).load());
    EXPECT_NE(std::this_thread::get_id(), calls[0].thread);
    EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
    EXPECT_EQ(0, events.Closed());
}

// --- what the accept window ignores ---

TEST(ConnectExchange, AcceptWindowIgnoresMalformedAndForeignDatagrams) {
    constexpr int32_t kBadSid = 0x0BAD;
    constexpr int32_t kGoodSid = 0x600D;
    struct Case {
        const char* name;
        std::function<void(TestPeer&, int32_t token)> send;
    };
    auto other = [](uint32_t kind) {
        return [kind](TestPeer& p, int32_t) {
            p.SendRaw(CraftPacket(p.NextSerial(), kBadSid, [kind](CRudpPackBuilder& b) {
                b.BuildHeader(kind);
                PutI32(b.GetBuffer() + kOffSessionId, kBadSid);
                return 48;
            }));
        };
    };
    const Case cases[] = {
        {"ACCEPT without magic",
         [](TestPeer& p, int32_t t) {
             auto a = CraftAccept(p.NextSerial(), kBadSid, t);
             a[3] = 0x00;
             p.SendRaw(a);
         }},
        {"RESET without magic",
         [](TestPeer& p, int32_t) {
             auto r = ResetPacket(p.NextSerial(), kBadSid, 1);
             PutU32(r.data(), 0x1234FF9Au);
             p.SendRaw(r);
         }},
        {"RESET cut to 31 bytes",
         [](TestPeer& p, int32_t) { p.SendRaw(Truncated(ResetPacket(p.NextSerial(), -1, 1), 31)); }},
        {"RESET cut to 35 bytes",
         [](TestPeer& p, int32_t) { p.SendRaw(Truncated(ResetPacket(p.NextSerial(), -1, 1), 35)); }},
        {"ACCEPT cut to 31 bytes",
         [](TestPeer& p, int32_t t) { p.SendRaw(Truncated(CraftAccept(p.NextSerial(), kBadSid, t), 31)); }},
        // A token below 32768 has zero upper bytes, so 34 and 35 bytes hold all of its
        // value: only a length test can refuse these.
        {"ACCEPT cut to 33 bytes",
         [](TestPeer& p, int32_t t) { p.SendRaw(Truncated(CraftAccept(p.NextSerial(), kBadSid, t), 33)); }},
        {"ACCEPT cut to 34 bytes",
         [](TestPeer& p, int32_t t) { p.SendRaw(Truncated(CraftAccept(p.NextSerial(), kBadSid, t), 34)); }},
        {"ACCEPT cut to 35 bytes",
         [](TestPeer& p, int32_t t) { p.SendRaw(Truncated(CraftAccept(p.NextSerial(), kBadSid, t), 35)); }},
        {"empty datagram", [](TestPeer& p, int32_t) { p.SendRaw({}); }},
        {"ACCEPT from a stranger",
         [](TestPeer& p, int32_t t) { p.SendRawFrom(CraftAccept(p.NextSerial(), kBadSid, t)); }},
        {"RESET from a stranger", [](TestPeer& p, int32_t) { p.SendRawFrom(ResetPacket(p.NextSerial(), -1, 1)); }},
        {"KEEPALIVE", other(PACK_KEEPALIVE)},
        {"DATA", other(PACK_DATA)},
        {"ACK", other(PACK_ACK)},
        {"CLOSE", other(PACK_CLOSE)},
        {"CLOSEACK", other(PACK_CLOSEACK)},
        {"CONNECT", other(PACK_CONNECT)},
        {"kind 0", other(0)},
        {"kind 9", other(9)},
    };
    TestPeer peer;
    peer.Configure(ConfirmCloseOnly());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.ClearLog();
        EventRecorder events;
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        events.Install(s);
        ConnectCall call(s, peer.Port());
        auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
        ASSERT_TRUE(req.has_value());
        c.send(peer, req->token);
        // The socket queue keeps order: the library reads the datagram above first.
        ASSERT_TRUE(peer.Accept(req->token, kGoodSid));
        auto rc = call.Wait(2000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
        EXPECT_EQ(kGoodSid, CSessionTestProbe::SessionId(s).load());
        EXPECT_EQ(1u, peer.Count(PACK_CONNECT));
        EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
        EXPECT_EQ(1, events.Closed());
    }
}

// --- the drain thread ---

TEST(ConnectExchange, ReceiveFilterRunsOnDrainThreadWhileConnectProcedureRuns) {
    struct Ctx {
        CSession* session = nullptr;
        TestPeer* peer = nullptr;
        std::atomic<bool> inConnect{false};
        std::mutex mu;
        std::thread::id connectThread;
        struct Call {
            std::thread::id thread;
            bool duringConnect;
            int len;
        };
        std::vector<Call> filtered;
    } ctx;
    TestPeer peer;
    peer.Configure(ConfirmCloseOnly());
    CSession s;
    s.SessionTimeout(kTestSessionTimeout);
    ctx.session = &s;
    ctx.peer = &peer;
    auto connectProc = [](CRudpSession::_enEventType, void*, int, void* user) -> int {
        Ctx* c = static_cast<Ctx*>(user);
        {
            std::lock_guard<std::mutex> lock(c->mu);
            c->connectThread = std::this_thread::get_id();
        }
        c->inConnect = true;
        // The request is not out yet, so tell the peer where the session listens.
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(LocalPort(CSessionTestProbe::Channel(*c->session).m_sock.load()));
        c->peer->SetTarget(to);
        c->peer->SendRaw(std::vector<char>(40, 0x42));
        std::this_thread::sleep_for(300ms);
        c->inConnect = false;
        return 0;
    };
    auto recvFilter = [](CRudpSession::_enEventType, void* data, int, void* user) -> int {
        Ctx* c = static_cast<Ctx*>(user);
        const auto* rec = static_cast<const CRudpSession::_stRecvFilter*>(data);
        std::lock_guard<std::mutex> lock(c->mu);
        c->filtered.push_back({std::this_thread::get_id(), c->inConnect.load(), rec->len});
        return 0;
    };
    ASSERT_EQ(CRudpSession::ESUCCESS, s.SetEventProc(CRudpSession::EVENT_CONNECT, connectProc, &ctx));
    ASSERT_EQ(CRudpSession::ESUCCESS, s.SetEventProc(CRudpSession::EVENT_RECVFILTER, recvFilter, &ctx));
    ConnectCall call(s, peer.Port());
    auto req = peer.WaitFor(PACK_CONNECT, 3000ms);
    ASSERT_TRUE(req.has_value());
    ASSERT_TRUE(peer.Accept(req->token, 21));
    auto rc = call.Wait(2000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ESUCCESS, *rc);

    std::lock_guard<std::mutex> lock(ctx.mu);
    bool seen = false;
    for (const auto& f : ctx.filtered) {
        if (!f.duringConnect) continue;
        seen = true;
        EXPECT_EQ(40, f.len);
        EXPECT_NE(ctx.connectThread, f.thread);
        EXPECT_NE(std::this_thread::get_id(), f.thread);
    }
    EXPECT_TRUE(seen) << "the receive filter saw no datagram while EVENT_CONNECT ran";
}

// --- Close and a second Connect while the exchange runs ---

TEST(ConnectExchange, CloseOnAnotherThreadEndsConnectWithEState) {
    for (bool duringProcedure : {false, true}) {
        SCOPED_TRACE(duringProcedure ? "Close while EVENT_CONNECT runs" : "Close during the accept window");
        TestPeer peer;
        EventRecorder events;
        std::atomic<bool> inProc{false};
        if (duringProcedure) {
            events.onConnect = [&inProc](int32_t) {
                inProc = true;
                std::this_thread::sleep_for(300ms);
                return 0;
            };
        }
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        events.Install(s);
        ConnectCall call(s, peer.Port());
        if (duringProcedure) {
            ASSERT_TRUE(WaitTrue([&] { return inProc.load(); }, 2000ms));
        } else {
            ASSERT_TRUE(peer.WaitFor(PACK_CONNECT, 2000ms).has_value());
        }
        std::atomic<int> closeResult{-1};
        std::thread closer([&] { closeResult = s.Close(); });
        auto rc = call.Wait(4000ms);
        closer.join();
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::ESTATE, *rc);
        EXPECT_FALSE(call.WorkerRunningAtReturn()) << "the worker still ran when Connect returned";
        EXPECT_EQ(CRudpSession::ESUCCESS, closeResult.load());
        EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_EQ(0, events.Closed());
    }
}

// Holds one chosen thread in a signal handler until released (bounded), so that a
// test can keep the connect waiter from looking while the worker acts.
class ThreadStall {
public:
    ThreadStall() {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = &ThreadStall::Handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &m_old);
    }
    ~ThreadStall() {
        Release();
        sigaction(SIGUSR1, &m_old, nullptr);
    }
    ThreadStall(const ThreadStall&) = delete;
    ThreadStall& operator=(const ThreadStall&) = delete;
    // True once the thread is held. A signal that finds the thread holding a lock of the
    // library is let go (the held thread would stall the worker too) and sent again.
    bool Hold(pthread_t thread) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            s_release = false;
            s_held = false;
            s_declined = false;
            if (pthread_kill(thread, SIGUSR1) != 0) return false;
            if (!WaitTrue([] { return s_held.load() || s_declined.load(); }, 2000ms)) return false;
            if (s_held.load()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void Release() { s_release = true; }

private:
    static void Handler(int) {
        if (LocksHeldByThread() != 0) {
            s_declined = true;
            return;
        }
        s_held = true;
        for (int i = 0; i < 5000 && !s_release.load(); ++i) {
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
    static std::atomic<bool> s_held;
    static std::atomic<bool> s_release;
    static std::atomic<bool> s_declined;
    struct sigaction m_old;
};
std::atomic<bool> ThreadStall::s_held{false};
std::atomic<bool> ThreadStall::s_release{false};
std::atomic<bool> ThreadStall::s_declined{false};

// A close request stored once during the exchange, while the connect waiter does not
// look, is never replaced by the worker's next step: once the waiter looks again it
// sees the request, and Connect returns ESTATE (not EHANDSHAKE, and not after another
// accept window) without a close exchange.
TEST(ConnectExchange, StoredCloseRequestWinsOverTheWorkersNextStep) {
    struct Case {
        const char* name;
        bool inConnectProcedure;  // else during the accept window
    };
    for (const Case& c : {Case{"during the accept window", false}, Case{"while EVENT_CONNECT runs", true}}) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        EventRecorder events;
        std::atomic<bool> inProc{false};
        std::atomic<bool> leaveProc{false};
        if (c.inConnectProcedure) {
            events.onConnect = [&](int32_t) {
                inProc = true;
                for (int i = 0; i < 3000 && !leaveProc.load(); ++i) std::this_thread::sleep_for(1ms);
                return 0;
            };
        }
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        events.Install(s);
        std::promise<_enErrorCode> result;
        std::thread waiter([&] { result.set_value(s.Connect("127.0.0.1", peer.Port())); });
        // Asserted only once the waiter is joined: a failed look must not leave it running.
        const bool reached = c.inConnectProcedure ? WaitTrue([&] { return inProc.load(); }, 2000ms)
                                                  : peer.WaitFor(PACK_CONNECT, 2000ms).has_value();
        ThreadStall stall;
        const bool held = reached && stall.Hold(waiter.native_handle());
        CSessionTestProbe::PostRequest(s, CSessionTestProbe::REQUEST_CLOSE);  // what Close posts first
        leaveProc = true;
        std::this_thread::sleep_for(400ms);  // the worker's next pass of the accept window, or its next step
        const int stateSeen = CSessionTestProbe::State(s);
        stall.Release();
        std::future<_enErrorCode> done = result.get_future();
        const bool returned = done.wait_for(3000ms) == std::future_status::ready;
        waiter.join();
        ASSERT_TRUE(reached);
        ASSERT_TRUE(held);
        EXPECT_EQ(SESSION_CLOSE, stateSeen) << "the worker replaced the close request";
        ASSERT_TRUE(returned);
        EXPECT_EQ(CRudpSession::ESTATE, done.get());
        EXPECT_FALSE(CSessionTestProbe::WorkerRunning(s).load());
        EXPECT_EQ(0u, peer.Count(PACK_CLOSE)) << "a close exchange began for a connect that was not accepted";
        EXPECT_EQ(0, events.Closed());
        EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    }
}

// The peer accepts and resets the session at once, while the connect waiter does not
// look: the worker runs the whole session to its end meanwhile. Once the waiter looks
// again, Connect still reports the accept, as its EVENT_CLOSED was raised.
TEST(ConnectExchange, AnAcceptIsReportedAlsoWhenTheSessionEndedBeforeTheWaiterLooked) {
    TestPeer peer;
    EventRecorder events;
    CSession s;
    s.SessionTimeout(kTestSessionTimeout);
    events.Install(s);
    std::promise<_enErrorCode> result;
    std::thread waiter([&] { result.set_value(s.Connect("127.0.0.1", peer.Port())); });
    auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
    ThreadStall stall;
    const bool held = req.has_value() && stall.Hold(waiter.native_handle());
    if (held) {
        EXPECT_TRUE(peer.Accept(req->token, 0x51));
        EXPECT_TRUE(WaitTrue([&] { return CSessionTestProbe::State(s) == SESSION_ESTABLISHED; }, 2000ms));
        EXPECT_TRUE(peer.Reset(1, 0x51));
        EXPECT_TRUE(events.WaitClosed(1, 2000ms));
        EXPECT_TRUE(WaitWorkerEnded(s, 2000ms));
    }
    stall.Release();
    std::future<_enErrorCode> done = result.get_future();
    const bool returned = done.wait_for(3000ms) == std::future_status::ready;
    if (!returned) s.Close();
    waiter.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(returned);
    EXPECT_EQ(CRudpSession::ESUCCESS, done.get());
    EXPECT_EQ(1, events.Closed());
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
}

// Many sessions, each closed on another thread about 100 ms into its Connect: every
// Connect ends with ESTATE and its worker ended, and no close exchange begins.
TEST(ConnectExchange, CloseDuringTheAcceptWaitAlwaysEndsConnectWithEState) {
    constexpr int kSessions = 16;
    constexpr int kRounds = 4;
    TestPeer peer;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<CSession>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            sessions.emplace_back(new CSession);
            sessions.back()->SessionTimeout(kTestSessionTimeout);
        }
        std::vector<std::future<std::pair<_enErrorCode, bool>>> connects;
        std::vector<std::thread> closers;
        for (auto& p : sessions) {
            CSession* s = p.get();
            connects.push_back(std::async(std::launch::async, [s, &peer] {
                const _enErrorCode rc = s->Connect("127.0.0.1", peer.Port());
                return std::make_pair(rc, CSessionTestProbe::WorkerRunning(*s).load());
            }));
            closers.emplace_back([s] {
                // About 100 ms into the Connect, however late its thread started.
                (void)WaitTrue([s] { return CSessionTestProbe::Connecting(*s).load(); }, 2000ms);
                std::this_thread::sleep_for(100ms);
                s->Close();
            });
        }
        for (auto& t : closers) t.join();
        for (int i = 0; i < kSessions; ++i) {
            ASSERT_EQ(std::future_status::ready, connects[static_cast<size_t>(i)].wait_for(5s)) << "session " << i;
            const auto r = connects[static_cast<size_t>(i)].get();
            EXPECT_EQ(CRudpSession::ESTATE, r.first) << "session " << i;
            EXPECT_FALSE(r.second) << "session " << i << ": the worker still ran when Connect returned";
        }
    }
    EXPECT_EQ(0u, peer.Count(PACK_CLOSE));
}

// The waits of the exchange end when a request or the end of the connect procedure asks
// them to, not when the socket's own receive time-out lets them look again: on an
// attached socket whose receives wait 2 s, a Close ends the accept window, and the
// return of EVENT_CONNECT ends the drain thread's wait so that the request goes out,
// each well within that time.
TEST(ConnectExchange, RequestsBreakTheWaitsOfTheExchange) {
    constexpr int kSocketWaitMs = 2000;
    constexpr double kWithinSeconds = kSocketWaitMs / 2000.0;
    struct Case {
        const char* name;
        bool closeInAcceptWindow;
    };
    for (const Case& c : {Case{"Close during the accept window", true},
                          Case{"EVENT_CONNECT returns while the drain thread waits", false}}) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        peer.Configure(ConfirmCloseOnly());
        EventRecorder events;
        std::atomic<Clock::rep> procReturned{0};
        events.onConnect = [&procReturned](int32_t) {
            std::this_thread::sleep_for(100ms);  // the drain thread is in its wait by now
            procReturned = Clock::now().time_since_epoch().count();
            return 0;
        };
        const int fd = OpenLoopbackSocket(kSocketWaitMs);
        ASSERT_GE(fd, 0);
        {
            CSession s;
            s.SessionTimeout(kTestSessionTimeout);
            events.Install(s);
            ASSERT_EQ(CRudpSession::ESUCCESS, s.Attach(static_cast<unsigned int>(fd), -1));
            ConnectCall call(s, peer.Port());
            auto req = peer.WaitFor(PACK_CONNECT, 4000ms);
            ASSERT_TRUE(req.has_value());
            if (c.closeInAcceptWindow) {
                std::this_thread::sleep_for(100ms);  // the worker waits on its socket
                const Clock::time_point asked = Clock::now();
                std::thread closer([&s] { s.Close(); });
                auto rc = call.Wait(4000ms);
                closer.join();
                ASSERT_TRUE(rc.has_value());
                EXPECT_EQ(CRudpSession::ESTATE, *rc);
                EXPECT_LT(SecondsBetween(asked, call.ReturnedAt()), kWithinSeconds)
                    << "the accept window looked at the close request only after a receive time-out";
            } else {
                const Clock::time_point returned{Clock::duration(procReturned.load())};
                EXPECT_LT(SecondsBetween(returned, req->at), kWithinSeconds)
                    << "the request waited for the drain thread's receive time-out";
                ASSERT_TRUE(peer.Accept(req->token, 5));
                auto rc = call.Wait(3000ms);
                ASSERT_TRUE(rc.has_value());
                EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
                EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
                EXPECT_EQ(1, events.Closed());
            }
        }
        EXPECT_TRUE(FdIsOpen(fd));
        close(fd);
    }
}

TEST(ConnectExchange, SecondConnectDuringTheExchangeIsRefusedAtOnce) {
    TestPeer peer;
    peer.Configure(ConfirmCloseOnly());
    CSession s;
    s.SessionTimeout(kTestSessionTimeout);
    ConnectCall first(s, peer.Port());
    auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
    ASSERT_TRUE(req.has_value());
    ConnectCall second(s, peer.Port());
    const bool secondReturned = second.Returned(1000ms);
    EXPECT_TRUE(secondReturned) << "a second Connect blocks while the first one's exchange runs";
    ASSERT_TRUE(peer.Accept(req->token, 8));
    auto rc1 = first.Wait(2000ms);
    auto rc2 = second.Wait(2000ms);
    ASSERT_TRUE(rc1.has_value());
    ASSERT_TRUE(rc2.has_value());
    EXPECT_EQ(CRudpSession::ESUCCESS, *rc1);
    EXPECT_EQ(CRudpSession::ECONNECTED, *rc2);
    EXPECT_EQ(1u, peer.Count(PACK_CONNECT));
    EXPECT_EQ(8, CSessionTestProbe::SessionId(s).load());
}

TEST(ConnectExchange, SecondConnectWhileEstablishedLeavesSessionUntouched) {
    TestPeer peer;
    peer.Configure(ServerBehaviour::WellBehaved(0x77));
    EventRecorder events;
    CSession s;
    s.SessionTimeout(kTestSessionTimeout);
    events.Install(s);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", peer.Port()));
    const int sock = CSessionTestProbe::Channel(s).m_sock.load();
    const int32_t token = CSessionTestProbe::Token(s).load();
    const Clock::time_point before = Clock::now();
    EXPECT_EQ(CRudpSession::ECONNECTED, s.Connect("127.0.0.2", 9));
    EXPECT_LT(SecondsBetween(before, Clock::now()), 0.5);
    EXPECT_EQ(htons(peer.Port()), CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_addr.s_addr);
    EXPECT_EQ(sock, CSessionTestProbe::Channel(s).m_sock.load());
    EXPECT_EQ(token, CSessionTestProbe::Token(s).load());
    EXPECT_EQ(0x77, CSessionTestProbe::SessionId(s).load());
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(s));
    EXPECT_TRUE(peer.ExpectNone(PACK_CONNECT, 300ms));
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    EXPECT_EQ(1, events.Closed());
    EXPECT_EQ(1u, peer.Count(PACK_CLOSE));
}

// --- attached sockets ---

// An attached socket carries an established session whatever its own receive setting:
// messages both ways from several threads at once, then an idle stretch in which the
// worker must not spin (a non-blocking socket never waits in the kernel), then one
// more message each way.
TEST(ConnectAttached, SocketsOfEveryReceiveSettingUnderLoadAndIdle) {
    struct Case {
        const char* name;
        bool nonBlocking;
        int recvTimeoutMs;  // 0: none, a receive waits for ever
    } cases[] = {
        {"non-blocking", true, 0},
        {"receive time-out of 50 ms", false, 50},
        {"no receive time-out", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        peer.Configure(QuickServer());
        EventRecorder events;
        const int fd = OpenLoopbackSocket(c.recvTimeoutMs);
        ASSERT_GE(fd, 0);
        if (c.nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        {
            CSession s;
            s.SessionTimeout(kTestSessionTimeout);
            s.SessionSendTimeOut(8);
            s.SessionSubPackTimeout(100);
            s.SessionSubPackSendTimeout(100);
            events.Install(s);
            ASSERT_EQ(CRudpSession::ESUCCESS, s.Attach(static_cast<unsigned int>(fd), -1));
            ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", peer.Port()));

            // Load: three threads send up while the peer sends down.
            constexpr int kThreads = 3;
            constexpr int kEach = 8;
            std::atomic<int> failures{0};
            std::vector<std::thread> senders;
            for (int t = 0; t < kThreads; ++t) {
                senders.emplace_back([&, t] {
                    for (int k = 0; k < kEach; ++k) {
                        std::vector<char> m = Pattern(3000 + static_cast<size_t>(k), static_cast<unsigned>(t * 100 + k));
                        if (s.SendData(m.data(), static_cast<unsigned int>(m.size())) != CRudpSession::ESUCCESS) ++failures;
                    }
                });
            }
            std::vector<uint32_t> down;
            for (int k = 0; k < kEach; ++k) down.push_back(peer.SendMessage(Pattern(20000, static_cast<unsigned>(900 + k))));
            for (std::thread& t : senders) t.join();
            EXPECT_EQ(0, failures.load());
            size_t up = 0;
            while (up < static_cast<size_t>(kThreads * kEach) && peer.WaitMessage(3000ms).has_value()) ++up;
            EXPECT_EQ(static_cast<size_t>(kThreads * kEach), up);
            for (uint32_t id : down) EXPECT_TRUE(peer.WaitMessageAcked(id, 5000ms));
            EXPECT_TRUE(WaitTrue([&] { return events.DataCount() == static_cast<size_t>(kEach); }, 3000ms));

            // Idle: well under a core's time goes by while nothing comes.
            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            const Clock::time_point idleFrom = Clock::now();
            std::this_thread::sleep_for(1500ms);
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                               ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
            EXPECT_LT(cpu, 0.25 * SecondsBetween(idleFrom, Clock::now())) << "the idle session spins";
            EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(s));

            std::vector<char> last = Pattern(5000, 4242);
            EXPECT_EQ(CRudpSession::ESUCCESS, s.SendData(last.data(), static_cast<unsigned int>(last.size())));
            auto there = peer.WaitMessage(3000ms);
            ASSERT_TRUE(there.has_value());
            EXPECT_TRUE(SameBytes(last, *there));
            const uint32_t id = peer.SendMessage(Pattern(7000, 4343));
            EXPECT_TRUE(peer.WaitMessageAcked(id, 5000ms));
            EXPECT_TRUE(WaitTrue([&] { return events.DataCount() == static_cast<size_t>(kEach + 1); }, 3000ms));
            EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
            EXPECT_EQ(1, events.Closed());
        }
        close(fd);
    }
}

TEST(ConnectAttached, TokenIsCarriedAndSocketSurvivesFailure) {
    TestPeer peer;
    EventRecorder events;
    uint16_t port = 0;
    const int fd = OpenLoopbackSocket(50, &port);
    ASSERT_GE(fd, 0);
    const int other = OpenLoopbackSocket(50);
    ASSERT_GE(other, 0);
    const size_t socketsBefore = CountOpenSockets();
    {
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        events.Install(s);
        ASSERT_EQ(CRudpSession::ESUCCESS, s.Attach(static_cast<unsigned int>(fd), 4242));
        ConnectCall call(s, peer.Port());
        auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
        ASSERT_TRUE(req.has_value());
        EXPECT_EQ(4242, req->token);
        EXPECT_EQ(port, req->FromPort());
        EXPECT_EQ(socketsBefore, CountOpenSockets()) << "Connect created a socket although one is attached";
        ASSERT_EQ(1u, events.ConnectCalls().size());
        EXPECT_EQ(4242, events.ConnectCalls()[0].token);

        // While the worker runs, the socket stays as it is.
        EXPECT_EQ(CRudpSession::ESTATE, s.Attach(static_cast<unsigned int>(other), 7));
        EXPECT_EQ(CRudpSession::ESTATE, s.Dettach());
        EXPECT_EQ(fd, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_TRUE(CSessionTestProbe::Channel(s).m_attached.load());
        EXPECT_EQ(4242, CSessionTestProbe::Token(s).load());

        ASSERT_TRUE(peer.Reset(1, -1));
        auto rc = call.Wait(3000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::EHANDSHAKE, *rc);
        EXPECT_FALSE(call.WorkerRunningAtReturn());
        EXPECT_TRUE(FdIsOpen(fd));
        EXPECT_EQ(fd, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_EQ(4242, CSessionTestProbe::Token(s).load());
        EXPECT_EQ(0, events.Closed());

        EXPECT_EQ(CRudpSession::ESUCCESS, s.Dettach());
        EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_FALSE(CSessionTestProbe::Channel(s).m_attached.load());
    }
    EXPECT_TRUE(FdIsOpen(fd));
    EXPECT_TRUE(FdIsOpen(other));
    close(fd);
    close(other);
}

TEST(ConnectAttached, DrawnTokenAndRefusalsWhileTheWorkerRuns) {
    TestPeer peer;
    peer.Configure(ServerBehaviour::WellBehaved(0x3A));
    EventRecorder events;
    uint16_t port = 0;
    const int fd = OpenLoopbackSocket(50, &port);
    ASSERT_GE(fd, 0);
    {
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        events.Install(s);
        ASSERT_EQ(CRudpSession::ESUCCESS, s.Attach(static_cast<unsigned int>(fd), -1));
        ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", peer.Port()));
        auto req = peer.WaitFor(PACK_CONNECT, 100ms);
        ASSERT_TRUE(req.has_value());
        EXPECT_GE(req->token, 0);
        EXPECT_LE(req->token, 32767);
        EXPECT_EQ(CSessionTestProbe::Token(s).load(), req->token);
        EXPECT_EQ(port, req->FromPort());

        EXPECT_EQ(CRudpSession::ECONNECTED, s.Connect("127.0.0.1", peer.Port()));
        EXPECT_EQ(CRudpSession::ESTATE, s.Attach(static_cast<unsigned int>(fd), 5));
        EXPECT_EQ(CRudpSession::ESTATE, s.Dettach());
        EXPECT_EQ(fd, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(s));
        EXPECT_TRUE(peer.ExpectNone(PACK_CONNECT, 300ms));

        EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
        EXPECT_EQ(1, events.Closed());
        EXPECT_EQ(fd, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_TRUE(FdIsOpen(fd));
        EXPECT_EQ(-1, CSessionTestProbe::Token(s).load());
    }
    EXPECT_TRUE(FdIsOpen(fd));
    close(fd);
}

namespace {

// Stands in for an ended worker whose thread has not been reaped yet: it ends once
// released (bounded).
uint32_t EndWhenReleased(void* arg) {
    auto* release = static_cast<std::atomic<bool>*>(arg);
    for (int i = 0; i < 5000 && !release->load(); ++i) SleepMs(1);
    return 0;
}

}  // namespace

// A Connect in progress owns the choice of socket from its start, also before its
// worker runs (here while it reaps the thread of the previous worker): Attach and
// Dettach are refused meanwhile and change nothing.
TEST(ConnectAttached, AttachAndDettachAreRefusedWhileConnectIsInProgress) {
    for (bool attachedBefore : {false, true}) {
        SCOPED_TRACE(attachedBefore ? "attached socket" : "own socket");
        TestPeer peer;
        peer.Configure(ServerBehaviour::WellBehaved(0x51));
        uint16_t appPort = 0;
        const int app = OpenLoopbackSocket(50, &appPort);
        const int other = OpenLoopbackSocket(50);
        ASSERT_GE(app, 0);
        ASSERT_GE(other, 0);
        // A token that a drawn one (0 to 32767) never equals.
        constexpr int kRefusedToken = 0x12345;
        {
            CSession s;
            s.SessionTimeout(kTestSessionTimeout);
            if (attachedBefore) {
                ASSERT_EQ(CRudpSession::ESUCCESS, s.Attach(static_cast<unsigned int>(app), -1));
            }
            std::atomic<bool> release{false};
            ThreadHandle previous = kNoThread;
            ASSERT_EQ(0, StartThread(&previous, &EndWhenReleased, &release));
            CSessionTestProbe::Thread(s) = previous;
            ConnectCall call(s, peer.Port());
            ASSERT_TRUE(WaitTrue([&] { return CSessionTestProbe::Connecting(s).load(); }, 2000ms));
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(CSessionTestProbe::WorkerRunning(s).load());
            EXPECT_EQ(CRudpSession::ESTATE, s.Attach(static_cast<unsigned int>(other), kRefusedToken));
            EXPECT_EQ(CRudpSession::ESTATE, s.Dettach());
            release = true;
            auto rc = call.Wait(3000ms);
            ASSERT_TRUE(rc.has_value());
            EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
            auto req = peer.WaitFor(PACK_CONNECT, 100ms);
            ASSERT_TRUE(req.has_value());
            EXPECT_EQ(attachedBefore, req->FromPort() == appPort) << "the request left from another socket";
            EXPECT_NE(LocalPort(other), req->FromPort());
            EXPECT_EQ(attachedBefore, CSessionTestProbe::Channel(s).m_attached.load());
            EXPECT_NE(kRefusedToken, CSessionTestProbe::Token(s).load());
            EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
            EXPECT_EQ(attachedBefore ? app : -1, CSessionTestProbe::Channel(s).m_sock.load());
            EXPECT_EQ(CRudpSession::ESUCCESS, s.Dettach());
        }
        EXPECT_TRUE(FdIsOpen(app));
        EXPECT_TRUE(FdIsOpen(other));
        close(app);
        close(other);
    }
}

// DirectSendTo on the application's thread while the worker ends and closes its own
// socket, with other sockets opened meanwhile that may take its descriptor number: every
// datagram leaves from the session's socket, or the call fails with ESENDTO. The thread
// sanitizer build also sees a send and the close of one descriptor that do not exclude
// each other.
TEST(ConnectResources, DirectSendToWhileTheWorkerClosesItsSocket) {
    constexpr int kRounds = 10;
    uint16_t targetPort = 0;
    const int target = OpenLoopbackSocket(50, &targetPort);
    ASSERT_GE(target, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(targetPort);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestPeer peer;
        peer.Configure(AcceptOnly());
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", peer.Port()));
        const uint16_t sessionPort = LocalPort(CSessionTestProbe::Channel(s).m_sock.load());
        std::atomic<bool> stop{false};
        std::atomic<bool> stopReading{false};
        std::atomic<int> failed{0};
        std::atomic<int> foreign{0};
        // Reads while the round runs: left unread, the target's buffer would fill within
        // the first milliseconds and drop every datagram sent after the socket's close.
        auto readTarget = [&](int flags) {
            char buf[16];
            sockaddr_in from;
            socklen_t fl = sizeof(from);
            if (recvfrom(target, buf, sizeof(buf), flags, reinterpret_cast<sockaddr*>(&from), &fl) < 0) return false;
            if (ntohs(from.sin_port) != sessionPort) ++foreign;
            return true;
        };
        std::thread reader([&] {
            for (int i = 0; i < 1000000 && !stopReading.load(); ++i) (void)readTarget(0);  // each waits 50 ms at most
        });
        std::thread sender([&] {
            for (int i = 0; i < 200000 && !stop.load(); ++i) {
                const char byte = static_cast<char>(i);
                if (CSessionTestProbe::Channel(s).DirectSendTo(&byte, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) !=
                    CRudpSession::ESUCCESS) {
                    ++failed;
                }
            }
        });
        std::thread reuser([&] {
            for (int i = 0; i < 20000 && !stop.load(); ++i) {
                const int fd = OpenLoopbackSocket(1);
                if (fd >= 0) close(fd);
            }
        });
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(peer.Reset(1, 0x5E55));
        EXPECT_TRUE(WaitWorkerEnded(s, 3000ms));
        EXPECT_TRUE(WaitTrue([&] { return failed.load() > 0; }, 2000ms)) << "DirectSendTo still sent after the end";
        stop = true;
        sender.join();
        reuser.join();
        stopReading = true;
        reader.join();
        for (int n = 0; n < 1000000 && readTarget(MSG_DONTWAIT); ++n) {
        }
        EXPECT_EQ(0, foreign.load()) << "datagrams of DirectSendTo left from another socket";
    }
    close(target);
}

// --- tokens across connections ---

TEST(ConnectToken, FailedConnectKeepsTokenEndedSessionDrawsANewOne) {
    TestPeer peer;
    peer.Configure(ConfirmCloseOnly());
    EventRecorder events;
    CSession s;
    s.SessionTimeout(kTestSessionTimeout);
    events.Install(s);
    std::vector<PeerPacket> requests;

    auto connectOnce = [&](bool accept, int32_t sid) -> _enErrorCode {
        peer.ClearLog();
        ConnectCall call(s, peer.Port());
        auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
        if (!req) return CRudpSession::ESTATE;
        EXPECT_EQ(CSessionTestProbe::Token(s).load(), req->token);
        requests.push_back(*req);
        if (accept) {
            peer.Accept(req->token, sid);
        } else {
            peer.Reset(1, -1);
        }
        auto rc = call.Wait(3000ms);
        return rc ? *rc : CRudpSession::ESTATE;
    };

    // A failed exchange keeps the token: the next request carries it again.
    ASSERT_EQ(CRudpSession::EHANDSHAKE, connectOnce(false, 0));
    ASSERT_EQ(CRudpSession::ESUCCESS, connectOnce(true, 100));
    EXPECT_EQ(requests[0].token, requests[1].token);

    // Ended by the peer's reset: the identifiers go back to -1.
    ASSERT_TRUE(peer.Reset(1, 100));
    ASSERT_TRUE(events.WaitClosed(1, 3000ms));
    ASSERT_TRUE(WaitWorkerEnded(s, 3000ms));
    EXPECT_EQ(-1, CSessionTestProbe::Token(s).load());
    EXPECT_EQ(-1, CSessionTestProbe::SessionId(s).load());
    EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
    ASSERT_EQ(CRudpSession::ESUCCESS, connectOnce(true, 101));

    // Ended by Close: the same.
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    EXPECT_EQ(2, events.Closed());
    EXPECT_EQ(-1, CSessionTestProbe::Token(s).load());
    ASSERT_EQ(CRudpSession::ESUCCESS, connectOnce(true, 102));

    for (size_t i = 2; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].token, 0);
        EXPECT_LE(requests[i].token, 32767);
    }
    // Drawn anew twice: both equal to the first by chance is a 1 in 2^30 event.
    EXPECT_FALSE(requests[2].token == requests[0].token && requests[3].token == requests[0].token);
    // The packet serials run on across connections.
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_GT(requests[i].serial, requests[i - 1].serial);
}

// --- limits ---

TEST(ConnectTimeout, ZeroSessionTimeoutAllowsAtMostOneRequest) {
    TestPeer peer;
    EventRecorder events;
    CSession s;
    s.SessionTimeout(0);
    events.Install(s);
    ConnectCall call(s, peer.Port());
    auto rc = call.Wait(6000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ETIMEOUT, *rc);
    EXPECT_LT(call.Seconds(), 5.0);
    EXPECT_LE(peer.Count(PACK_CONNECT), 1u);
    EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
    EXPECT_FALSE(call.WorkerRunningAtReturn());
    EXPECT_EQ(0, events.Closed());
}

// --- resources ---

// Each cycle starts a worker and a drain thread and, for its own socket, creates and
// closes one descriptor; none of them may stay behind.
TEST(ConnectResources, RepeatedFailedConnectsLeaveNoThreadOrDescriptor) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || RUDP_TEST_CLANG_SANITIZER
    constexpr int kRefusedCycles = 500;
#else
    constexpr int kRefusedCycles = 1000;
#endif
    constexpr int kResetCycles = 10;
    constexpr int kCyclesPerSession = 50;
    constexpr int kMinimumCycles = 200;
    const auto kBudget = 20s;

    TestPeer peer;
    // The reset cycles: the peer refuses every request at once.
    peer.SetHandler([](TestPeer& p, const PeerPacket& pk) {
        if (pk.kind == PACK_CONNECT) p.Reset(3, -1);
        return true;
    });
    const size_t threads0 = CountThreads();
    const size_t fds0 = CountOpenFds();

    const Clock::time_point start = Clock::now();
    int done = 0;
    bool refuse = false;
    auto refuseProc = [](CRudpSession::_enEventType, void*, int, void* user) -> int {
        return *static_cast<bool*>(user) ? 1 : 0;
    };
    while (done < kRefusedCycles + kResetCycles && Clock::now() - start < kBudget) {
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        s.SetEventProc(CRudpSession::EVENT_CONNECT, refuseProc, &refuse);
        for (int i = 0; i < kCyclesPerSession && done < kRefusedCycles + kResetCycles; ++i, ++done) {
            refuse = done >= kResetCycles;
            _enErrorCode rc = s.Connect("127.0.0.1", peer.Port());
            ASSERT_EQ(refuse ? CRudpSession::ECONNECTREFUSED : CRudpSession::EHANDSHAKE, rc) << "cycle " << done;
            ASSERT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load()) << "cycle " << done;
            ASSERT_FALSE(CSessionTestProbe::WorkerRunning(s).load()) << "cycle " << done;
        }
    }
    EXPECT_GE(done, kMinimumCycles) << "only " << done << " cycles within the time budget";

    const Clock::time_point settle = Clock::now() + 2s;
    while ((CountThreads() != threads0 || CountOpenFds() != fds0) && Clock::now() < settle) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(threads0, CountThreads());
    EXPECT_EQ(fds0, CountOpenFds());
    EXPECT_EQ(static_cast<size_t>(kResetCycles), peer.Count(PACK_CONNECT));
}

// --- the kernel's word on a request: ICMP port unreachable ---

namespace {

// A loopback UDP port that nothing listens on: bound once to learn a free number, then
// closed again, so the kernel answers datagrams to it with ICMP port unreachable.
uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    close(fd);
    return ntohs(a.sin_port);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

// Without the refusal a connect to a closed port waits the whole session time-out.
TEST(ConnectRefused, ClosedPortEndsConnectWithinASecond) {
    // Over IPv4 and over IPv6 (ICMPv6's port unreachable), twice each.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const char* address = attempt < 2 ? "127.0.0.1" : "::1";
        SCOPED_TRACE(std::string(address) + ", attempt " + std::to_string(attempt % 2));
        EventRecorder events;
        CSession s;
        s.SessionTimeout(kTestSessionTimeout);
        events.Install(s);
        ConnectCall call(s, ClosedPort(), address);
        auto rc = call.Wait(9000ms);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(CRudpSession::ECONNECTREFUSED, *rc);
        EXPECT_LT(call.Seconds(), 1.0);
        EXPECT_FALSE(call.WorkerRunningAtReturn());
        EXPECT_EQ(-1, CSessionTestProbe::Channel(s).m_sock.load());
        EXPECT_EQ(CRudpSession::STATE_IDLE, s.GetState());
        EXPECT_EQ(0, events.Closed());
    }
}

// Only an answer about the peer's own address counts: a port unreachable for a
// datagram the application sent elsewhere (DirectSendTo) leaves the exchange running.
TEST(ConnectRefused, UnreachableElsewhereLeavesTheExchangeRunning) {
    TestPeer peer;
    ServerBehaviour confirmsClose = AcceptOnly(0x77);
    confirmsClose.autoAccept = false;
    peer.Configure(confirmsClose);
    EventRecorder events;
    CSession s;
    s.SessionTimeout(kTestSessionTimeout);
    events.Install(s);
    ConnectCall call(s, peer.Port());
    auto req = peer.WaitFor(PACK_CONNECT, 2000ms);
    ASSERT_TRUE(req.has_value());
    const sockaddr_in elsewhere = Loopback(ClosedPort());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(CRudpSession::ESUCCESS,
                  s.DirectSendTo("x", 1, 0, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof(elsewhere)));
    }
    EXPECT_FALSE(call.Returned(300ms));
    ASSERT_TRUE(peer.Accept(req->token, 0x77));
    auto rc = call.Wait(3000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ESUCCESS, *rc);
    EXPECT_EQ(1u, peer.Count(PACK_CONNECT));
    s.Close();
}

// An attached socket is the application's: the library sets nothing on it and reads
// nothing of its errors, so a closed port is found out as before, by the time-out.
TEST(ConnectRefused, AttachedSocketKeepsWaitingForTheTimeOut) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{0, 100 * 1000};
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
    EventRecorder events;
    CSession s;
    s.SessionTimeout(1);
    events.Install(s);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Attach(static_cast<unsigned int>(fd), -1));
    ConnectCall call(s, ClosedPort());
    auto rc = call.Wait(6000ms);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(CRudpSession::ETIMEOUT, *rc);
    EXPECT_GT(call.Seconds(), 2.5);
    int recvErr = 1;
    socklen_t len = sizeof(recvErr);
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_IP, IP_RECVERR, &recvErr, &len));
    EXPECT_EQ(0, recvErr);
    EXPECT_EQ(fd, CSessionTestProbe::Channel(s).m_sock.load());
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Dettach());
    close(fd);
}

// On an established session a port unreachable ends nothing: the kernel's queued
// errors are read and ignored (a transient one on a lossy path must not end it), and
// no later receive fails for them. The session still takes the peer's messages.
TEST(ConnectRefused, UnreachableOnAnEstablishedSessionIsIgnored) {
    LiveSession live(AcceptOnly(0x5E55));
    ASSERT_TRUE(live.Connect());
    const sockaddr_in elsewhere = Loopback(ClosedPort());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(CRudpSession::ESUCCESS,
                  live.s.DirectSendTo("x", 1, 0, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof(elsewhere)));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
    int pending = -1;
    socklen_t len = sizeof(pending);
    ASSERT_EQ(0, getsockopt(live.sock, SOL_SOCKET, SO_ERROR, &pending, &len));
    EXPECT_EQ(0, pending) << "a queued error was left behind for a later receive";
    ASSERT_TRUE(live.peer.SendDataFragment(live.peer.NextSerial(), 0, 1, {'o', 'k'}));
    auto got = live.events.WaitData(2000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((std::vector<char>{'o', 'k'}), *got);
    EXPECT_EQ(0, live.events.Closed());
}
