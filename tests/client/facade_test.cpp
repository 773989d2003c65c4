// The exported facade on an idle session, and the session record behind it: fields
// of a new session, the event table, the serial counters, the setters, Attach and
// Dettach, and Connect's refusals that happen before any socket exists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rudp.h"
#include "client/session.h"
#include "support/session_probe.h"

namespace {

typedef CRudpSession R;
typedef std::chrono::steady_clock Clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int OpenFdCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1; // the directory's own descriptor
}

bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A UDP socket on 127.0.0.1 with a short receive time-out.
struct LoopSocket {
    int fd = -1;
    sockaddr_in addr{};
    LoopSocket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~LoopSocket() {
        if (fd >= 0) close(fd);
    }
    LoopSocket(const LoopSocket&) = delete;
    LoopSocket& operator=(const LoopSocket&) = delete;
    // The payload of the next datagram and its sender's port, or "" when none came.
    std::string Recv(uint16_t* fromPort) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return "";
        char buf[256];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return "";
        *fromPort = ntohs(from.sin_port);
        return std::string(buf, static_cast<size_t>(n));
    }
};

struct Call {
    int count = 0;
    R::_enEventType kind = static_cast<R::_enEventType>(-1);
    void* data = nullptr;
    int len = -1;
    void* user = nullptr;
};

Call g_calls[kEventKinds];

int Record(R::_enEventType kind, void* data, int len, void* user) {
    const int k = static_cast<int>(kind);
    if (k >= 0 && k < kEventKinds) {
        g_calls[k].count++;
        g_calls[k].kind = kind;
        g_calls[k].data = data;
        g_calls[k].len = len;
        g_calls[k].user = user;
    }
    return 100 + k;
}

int Other(R::_enEventType, void*, int, void*) { return -7; }

void ResetCalls() {
    for (Call& c : g_calls) c = Call();
}

uint32_t PackSerial(CSession& s) {
    CLockGuard g(CSessionTestProbe::CounterLock(s));
    return CSessionTestProbe::PackSerial(s);
}

void SetCounters(CSession& s, uint32_t pack, uint32_t msg) {
    CLockGuard g(CSessionTestProbe::CounterLock(s));
    CSessionTestProbe::PackSerial(s) = pack;
    CSessionTestProbe::MsgSerial(s) = msg;
}

} // namespace

// ------------------------------------------------------------------ the facade

TEST(Facade, NewFacadeAnswersAtOnce) {
    CRudpSession f;
    char byte = 'x';
    EXPECT_EQ(f.SendData(nullptr, 0), R::ESTATE);
    EXPECT_EQ(f.SendData(&byte, 1), R::ESTATE);
    const auto start = Clock::now();
    EXPECT_EQ(f.Close(), R::ESUCCESS);
    EXPECT_EQ(f.Close(), R::ESUCCESS);
    EXPECT_LT(MsSince(start), 1000) << "Close of an idle session must not wait";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(f.DirectSendTo("abc", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), R::ESENDTO);
    EXPECT_EQ(f.Dettach(), R::ESUCCESS);
    f.SessionTimeout(5);
    f.SessionSendTimeOut(5);
    f.SessionSubPackTimeout(100);
    f.SessionSubPackSendTimeout(100);
    f.SessionLossDetection(false);
    f.SessionLossDetection(true);
    EXPECT_EQ(f.SendData(&byte, 1), R::ESTATE);
}

TEST(Facade, SetEventProcKinds) {
    CRudpSession f;
    for (int k : {-1, 7, INT_MIN, INT_MAX, 100}) {
        EXPECT_EQ(f.SetEventProc(static_cast<R::_enEventType>(k), Record, nullptr), R::EINVALIDEVENT) << k;
    }
    for (int k = 0; k < kEventKinds; ++k) {
        EXPECT_EQ(f.SetEventProc(static_cast<R::_enEventType>(k), Record, nullptr), R::ESUCCESS) << k;
        EXPECT_EQ(f.SetEventProc(static_cast<R::_enEventType>(k), nullptr, nullptr), R::ESUCCESS) << k;
    }
}

TEST(Facade, ConnectRefusesUnusableAddresses) {
    CRudpSession f;
    const int fdsBefore = OpenFdCount();
    for (const char* text : {static_cast<const char*>(nullptr), "255.255.255.255", "not an address", ""}) {
        SCOPED_TRACE(text ? text : "(null)");
        const auto start = Clock::now();
        EXPECT_EQ(f.Connect(text, 1), R::EINVALIDPARAM);
        EXPECT_LT(MsSince(start), 2000);
    }
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "a refused Connect left a socket open";
    EXPECT_EQ(f.Close(), R::ESUCCESS);
}

// Copies and assignment share one session; the session goes with the last facade.
// The attached socket makes the sharing visible: DirectSendTo of any facade naming
// the session sends from it. The sanitizer build catches double frees and leaks.
TEST(Facade, CopiesShareOneSession) {
    LoopSocket mine;   // attached to the session
    LoopSocket target; // receives what DirectSendTo sends
    ASSERT_GE(mine.fd, 0);
    ASSERT_GE(target.fd, 0);
    const uint16_t minePort = ntohs(mine.addr.sin_port);
    auto send = [&](CRudpSession& f, const char* text) {
        return f.DirectSendTo(text, static_cast<int>(strlen(text)), 0, reinterpret_cast<const sockaddr*>(&target.addr),
                              sizeof(target.addr));
    };
    auto expectArrives = [&](const char* text) {
        uint16_t port = 0;
        EXPECT_EQ(target.Recv(&port), text);
        EXPECT_EQ(port, minePort);
    };

    CRudpSession a;
    ASSERT_EQ(a.Attach(static_cast<unsigned int>(mine.fd), -1), R::ESUCCESS);
    {
        CRudpSession b(a);
        ASSERT_EQ(send(b, "from copy"), R::ESUCCESS);
        expectArrives("from copy");
    } // destroying the copy leaves the session alone
    ASSERT_EQ(send(a, "after copy"), R::ESUCCESS);
    expectArrives("after copy");

    CRudpSession c;       // its own session, released by the assignment
    CRudpSession d;
    d = c = a;            // the chain returns the assigned facade
    ASSERT_EQ(send(c, "via c"), R::ESUCCESS);
    expectArrives("via c");
    ASSERT_EQ(send(d, "via d"), R::ESUCCESS);
    expectArrives("via d");

    CRudpSession& alias = a;
    a = alias; // self-assignment
    ASSERT_EQ(send(a, "self"), R::ESUCCESS);
    expectArrives("self");

    // One session: forgetting the socket through one facade forgets it for all.
    EXPECT_EQ(c.Dettach(), R::ESUCCESS);
    EXPECT_EQ(send(a, "gone"), R::ESENDTO);
    EXPECT_EQ(send(d, "gone"), R::ESENDTO);
    EXPECT_TRUE(FdOpen(mine.fd)) << "Dettach closed the application's socket";

    // A facade assigned away from a shared session leaves the others working.
    CRudpSession fresh;
    c = fresh;
    EXPECT_EQ(a.Attach(static_cast<unsigned int>(mine.fd), -1), R::ESUCCESS);
    ASSERT_EQ(send(d, "still shared"), R::ESUCCESS);
    expectArrives("still shared");
    EXPECT_EQ(send(c, "fresh has none"), R::ESENDTO);
    EXPECT_EQ(a.Dettach(), R::ESUCCESS);
}

// ------------------------------------------------------------------ the record

TEST(SessionRecord, NewSessionFields) {
    std::vector<std::unique_ptr<CSession>> sessions;
    for (int i = 0; i < 6; ++i) {
        sessions.emplace_back(new CSession);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::set<uint32_t> packSerials;
    for (auto& p : sessions) {
        CSession& s = *p;
        EXPECT_EQ(CSessionTestProbe::SessionId(s).load(), -1);
        EXPECT_EQ(CSessionTestProbe::Token(s).load(), -1);
        EXPECT_EQ(CSessionTestProbe::Channel(s).m_sock.load(), -1);
        EXPECT_EQ(CSessionTestProbe::Thread(s), kNoThread);
        EXPECT_EQ(CSessionTestProbe::SessionTimeoutSetting(s).load(), 30u);
        EXPECT_EQ(CSessionTestProbe::SendTimeoutSetting(s).load(), 10u);
        EXPECT_EQ(CSessionTestProbe::SubPackTimeoutSetting(s).load(), 500u);
        EXPECT_EQ(CSessionTestProbe::SubPackSendTimeoutSetting(s).load(), 500u);
        EXPECT_EQ(CSessionTestProbe::State(s), SESSION_IDLE);
        EXPECT_EQ(CSessionTestProbe::ConnectResult(s).load(), R::ESUCCESS);
        EXPECT_EQ(CSessionTestProbe::SendTask(s), nullptr);
        EXPECT_FALSE(CSessionTestProbe::Channel(s).m_attached.load());
        EXPECT_FALSE(CSessionTestProbe::WorkerRunning(s).load());
        EXPECT_FALSE(CSessionTestProbe::StopWorkerFlag(s).load());
        EXPECT_FALSE(CSessionTestProbe::StopDrain(s).load());
        for (int k = 0; k < kEventKinds; ++k) EXPECT_EQ(CSessionTestProbe::EventProcs(s)[k].proc, nullptr);
        const sockaddr_in zero{};
        EXPECT_EQ(memcmp(&CSessionTestProbe::Channel(s).m_peerAddr, &zero, sizeof(zero)), 0);
        {
            CLockGuard g(CSessionTestProbe::CounterLock(s));
            EXPECT_LE(CSessionTestProbe::PackSerial(s), 32767u);
            EXPECT_LE(CSessionTestProbe::MsgSerial(s), 32767u);
            packSerials.insert(CSessionTestProbe::PackSerial(s));
        }
        EXPECT_EQ(CSessionTestProbe::FireEvent(s, R::EVENT_RESERVE, nullptr, 4), 0);
    }
    EXPECT_GT(packSerials.size(), 1u) << "sessions created apart start from the same serial: the seed is not used";

    // The constructor seeds afresh: its counters do not continue this thread's sequence.
    SeedRandom(12345);
    const uint32_t next0 = static_cast<uint32_t>(DrawRandom());
    const uint32_t next1 = static_cast<uint32_t>(DrawRandom());
    SeedRandom(12345);
    CSession unseeded;
    CLockGuard g(CSessionTestProbe::CounterLock(unseeded));
    EXPECT_FALSE(CSessionTestProbe::PackSerial(unseeded) == next0 && CSessionTestProbe::MsgSerial(unseeded) == next1)
        << "the counters were drawn without seeding the generator";
}

TEST(SessionRecord, SetEventProcTableAndFireEvent) {
    ResetCalls();
    CSession s;
    int users[kEventKinds];
    for (int k = 0; k < kEventKinds; ++k) {
        ASSERT_EQ(s.SetEventProc(static_cast<R::_enEventType>(k), Record, &users[k]), R::ESUCCESS);
    }
    EventEntry before[kEventKinds];
    memcpy(before, CSessionTestProbe::EventProcs(s), sizeof(before));
    const int32_t sidBefore = CSessionTestProbe::SessionId(s).load();

    // Kinds out of range change nothing, including what lies next to the table.
    int stranger = 0;
    for (int k : {-1, 7, 8, INT_MIN, INT_MAX}) {
        ASSERT_EQ(s.SetEventProc(static_cast<R::_enEventType>(k), Other, &stranger), R::EINVALIDEVENT) << k;
    }
    EXPECT_EQ(memcmp(before, CSessionTestProbe::EventProcs(s), sizeof(before)), 0) << "an invalid kind changed the table";
    EXPECT_EQ(CSessionTestProbe::SessionId(s).load(), sidBefore);

    // Each kind reaches its own procedure with the stored kind, the record, its size
    // and its own user pointer; the procedure's result comes back.
    for (int k = 0; k < kEventKinds; ++k) {
        SCOPED_TRACE(k);
        int record = 0;
        ASSERT_EQ(CSessionTestProbe::FireEvent(s, static_cast<R::_enEventType>(k), &record, 12 + k), 100 + k);
        EXPECT_EQ(g_calls[k].count, 1);
        EXPECT_EQ(static_cast<int>(g_calls[k].kind), k);
        EXPECT_EQ(g_calls[k].data, &record);
        EXPECT_EQ(g_calls[k].len, 12 + k);
        EXPECT_EQ(g_calls[k].user, &users[k]);
    }
    EXPECT_EQ(CSessionTestProbe::FireEvent(s, R::EVENT_CLOSED, nullptr, 0), 105);
    EXPECT_EQ(g_calls[R::EVENT_CLOSED].data, nullptr);
    EXPECT_EQ(g_calls[R::EVENT_CLOSED].len, 0);

    // Re-registering replaces procedure and user together.
    ASSERT_EQ(s.SetEventProc(R::EVENT_DATA, Other, &stranger), R::ESUCCESS);
    EXPECT_EQ(CSessionTestProbe::FireEvent(s, R::EVENT_DATA, nullptr, 8), -7);
    EXPECT_EQ(g_calls[R::EVENT_DATA].count, 1);

    // A null procedure unregisters: 0, nothing called, the record untouched.
    for (int k = 0; k < kEventKinds; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(s.SetEventProc(static_cast<R::_enEventType>(k), nullptr, &users[k]), R::ESUCCESS);
        int record = 0x5A5A;
        const int countBefore = g_calls[k].count;
        EXPECT_EQ(CSessionTestProbe::FireEvent(s, static_cast<R::_enEventType>(k), &record, 4), 0);
        EXPECT_EQ(g_calls[k].count, countBefore);
        EXPECT_EQ(record, 0x5A5A);
    }
}

TEST(SessionRecord, SerialCountersAreConsecutiveWrapAndIndependent) {
    CSession s;
    SetCounters(s, 0xFFFFFFFEu, 41);
    EXPECT_EQ(CSessionTestProbe::NextPackSerial(s), 0xFFFFFFFEu);
    EXPECT_EQ(CSessionTestProbe::NextMsgId(s), 41u);
    EXPECT_EQ(CSessionTestProbe::NextPackSerial(s), 0xFFFFFFFFu);
    EXPECT_EQ(CSessionTestProbe::NextPackSerial(s), 0u);
    EXPECT_EQ(CSessionTestProbe::NextPackSerial(s), 1u);
    EXPECT_EQ(CSessionTestProbe::NextMsgId(s), 42u);

    SetCounters(s, 7, 0xFFFFFFFFu);
    EXPECT_EQ(CSessionTestProbe::NextMsgId(s), 0xFFFFFFFFu);
    EXPECT_EQ(CSessionTestProbe::NextMsgId(s), 0u);
    EXPECT_EQ(CSessionTestProbe::NextPackSerial(s), 7u);

    // Two threads drawing at once never get the same serial and skip none.
    const uint32_t first = 0xFFFFF000u;
    SetCounters(s, first, 0);
    const int kEach = 5000;
    std::vector<uint32_t> got[2];
    std::thread t0([&] {
        for (int i = 0; i < kEach; ++i) got[0].push_back(CSessionTestProbe::NextPackSerial(s));
    });
    std::thread t1([&] {
        for (int i = 0; i < kEach; ++i) got[1].push_back(CSessionTestProbe::NextPackSerial(s));
    });
    t0.join();
    t1.join();
    std::set<uint32_t> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    ASSERT_EQ(all.size(), static_cast<size_t>(2 * kEach));
    for (int i = 0; i < 2 * kEach; ++i) EXPECT_EQ(all.count(first + static_cast<uint32_t>(i)), 1u);
    EXPECT_EQ(PackSerial(s), first + 2u * kEach);
}

TEST(SessionRecord, SettersStoreAndClampSeconds) {
    const unsigned long kHuge = static_cast<unsigned long>(-1);
    const struct {
        unsigned long given;
        uint32_t stored;
    } seconds[] = {{0, 0}, {5, 5}, {4294967ul, 4294967u}, {4294968ul, 4294967u}, {kHuge, 4294967u}};
    CSession s;
    for (const auto& r : seconds) {
        SCOPED_TRACE(r.given);
        s.SessionTimeout(r.given);
        s.SessionSendTimeOut(r.given);
        EXPECT_EQ(CSessionTestProbe::SessionTimeoutSetting(s).load(), r.stored);
        EXPECT_EQ(CSessionTestProbe::SendTimeoutSetting(s).load(), r.stored);
    }
    for (unsigned long ms : {0ul, 1ul, 100ul, 500ul, 60000ul}) {
        s.SessionSubPackTimeout(ms);
        s.SessionSubPackSendTimeout(ms + 1);
        EXPECT_EQ(CSessionTestProbe::SubPackTimeoutSetting(s).load(), ms);
        EXPECT_EQ(CSessionTestProbe::SubPackSendTimeoutSetting(s).load(), ms + 1);
    }
}

TEST(SessionRecord, AttachAndDettachTouchOnlyTheFields) {
    LoopSocket app;
    ASSERT_GE(app.fd, 0);
    CSession s;
    ASSERT_EQ(s.Attach(static_cast<unsigned int>(app.fd), 1234), R::ESUCCESS);
    EXPECT_EQ(CSessionTestProbe::Channel(s).m_sock.load(), app.fd);
    EXPECT_EQ(CSessionTestProbe::Token(s).load(), 1234);
    EXPECT_TRUE(CSessionTestProbe::Channel(s).m_attached.load());
    CSessionTestProbe::Channel(s).CloseOwnSocket(); // an attached socket is the application's
    EXPECT_EQ(CSessionTestProbe::Channel(s).m_sock.load(), app.fd);
    EXPECT_TRUE(FdOpen(app.fd));

    ASSERT_EQ(s.Dettach(), R::ESUCCESS);
    EXPECT_EQ(CSessionTestProbe::Channel(s).m_sock.load(), -1);
    EXPECT_FALSE(CSessionTestProbe::Channel(s).m_attached.load());
    EXPECT_EQ(CSessionTestProbe::Token(s).load(), 1234) << "Dettach keeps the token";
    EXPECT_TRUE(FdOpen(app.fd)) << "Dettach closed the socket";

    ASSERT_EQ(s.Attach(static_cast<unsigned int>(app.fd), -1), R::ESUCCESS);
    EXPECT_EQ(CSessionTestProbe::Token(s).load(), -1);
    ASSERT_EQ(s.Dettach(), R::ESUCCESS);

    // An own socket is closed and forgotten.
    int own = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(own, 0);
    CSessionTestProbe::Channel(s).m_sock = own;
    CSessionTestProbe::Channel(s).CloseOwnSocket();
    EXPECT_EQ(CSessionTestProbe::Channel(s).m_sock.load(), -1);
    EXPECT_FALSE(FdOpen(own));
}

TEST(SessionRecord, CreateSocketMakesABoundDatagramSocket) {
    CSession s;
    int sock = -1;
    ASSERT_EQ(CSessionTestProbe::Channel(s).CreateSocket(&sock), R::ESUCCESS);
    ASSERT_GE(sock, 0);
    int type = 0;
    socklen_t len = sizeof(type);
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    sockaddr_in local{};
    len = sizeof(local);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_family, AF_INET);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(local.sin_port, 0) << "not bound";
    timeval tv{};
    len = sizeof(tv);
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    const long ms = tv.tv_sec * 1000 + tv.tv_usec / 1000;
    EXPECT_GE(ms, 320);
    EXPECT_LE(ms, 340);
    int rcvbuf = 0;
    len = sizeof(rcvbuf);
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
    EXPECT_GE(rcvbuf, kOwnSocketRecvBuffer);
    close(sock);

    // No descriptor left to take: the socket cannot be created.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowestFree = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sock = 12345;
    const R::_enErrorCode rc = CSessionTestProbe::Channel(s).CreateSocket(&sock);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(rc, R::ECREATESOCKET);
    EXPECT_EQ(sock, -1);
}

TEST(SessionRecord, ConnectRefusalsLeaveNoSocketAndNoWorker) {
    const int fdsBefore = OpenFdCount();
    CSession s;
    for (const char* text : {static_cast<const char*>(nullptr), "255.255.255.255", "not an address"}) {
        SCOPED_TRACE(text ? text : "(null)");
        EXPECT_EQ(s.Connect(text, 1), R::EINVALIDPARAM);
        EXPECT_EQ(CSessionTestProbe::Channel(s).m_sock.load(), -1);
        EXPECT_EQ(CSessionTestProbe::State(s), SESSION_IDLE);
        EXPECT_FALSE(CSessionTestProbe::WorkerRunning(s).load()) << "a refused Connect left the session looking busy";
    }
    EXPECT_EQ(OpenFdCount(), fdsBefore);
    // The session is still usable: Attach is not refused as if a worker ran.
    LoopSocket app;
    EXPECT_EQ(s.Attach(static_cast<unsigned int>(app.fd), -1), R::ESUCCESS);
    EXPECT_EQ(s.Connect("not an address", 1), R::EINVALIDPARAM);
    EXPECT_EQ(CSessionTestProbe::Channel(s).m_sock.load(), app.fd) << "a refused Connect dropped the attached socket";
    EXPECT_TRUE(FdOpen(app.fd));
    EXPECT_EQ(s.Dettach(), R::ESUCCESS);
}
