// Waiting without polling: the worker's wait for a datagram or a wake-up honours the
// socket's own settings, and the condition and wake-up primitives behind it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "client/session.h"
#include "support/session_probe.h"

namespace {

typedef std::chrono::steady_clock Clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int BoundSocket(sockaddr_in* addr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(*addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len);
    return fd;
}

void SetRecvTimeout(int fd, int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// A session whose socket is a loopback test socket, with a second socket to send from.
struct WaitFixture : ::testing::Test {
    void SetUp() override {
        sockaddr_in unused;
        m_fd = BoundSocket(&m_addr);
        m_other = BoundSocket(&unused);
        ASSERT_GE(m_fd, 0);
        ASSERT_GE(m_other, 0);
    }
    void TearDown() override {
        CSessionTestProbe::Wakeup(m_session).Close();
        CSessionTestProbe::Channel(m_session).m_sock = -1;
        close(m_fd);
        close(m_other);
    }
    void UseSocket(bool attached) {
        CSessionTestProbe::Channel(m_session).m_sock = m_fd;
        CSessionTestProbe::Channel(m_session).m_attached = attached;
    }
    void SendToSession() {
        char byte = 1;
        sendto(m_other, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr));
    }

    CSession m_session;
    sockaddr_in m_addr{};
    int m_fd = -1;
    int m_other = -1;
};

TEST_F(WaitFixture, OwnSocketWaitsItsReceiveTimeOut) {
    UseSocket(false);
    auto start = Clock::now();
    EXPECT_EQ(0, CSessionTestProbe::Channel(m_session).WaitForDatagram());
    long long ms = MsSince(start);
    EXPECT_GE(ms, kOwnSocketRecvTimeoutMs - 20);
    EXPECT_LT(ms, kOwnSocketRecvTimeoutMs + 700);
}

TEST_F(WaitFixture, AttachedSocketKeepsItsOwnSettings) {
    UseSocket(true);
    SetRecvTimeout(m_fd, 80);
    auto start = Clock::now();
    EXPECT_EQ(0, CSessionTestProbe::Channel(m_session).WaitForDatagram());
    long long ms = MsSince(start);
    EXPECT_GE(ms, 70);
    EXPECT_LT(ms, 300) << "an attached socket's own 80 ms receive time-out bounds the wait";

}

// A non-blocking socket has no receive time-out to honour: the wait sleeps until it is
// readable, up to the caller's deadline, instead of coming back at once to be polled.
TEST_F(WaitFixture, NonBlockingAttachedSocketSleepsUntilReadableOrTheDeadline) {
    UseSocket(true);
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    auto start = Clock::now();
    EXPECT_EQ(0, CSessionTestProbe::Channel(m_session).WaitForDatagram(100));
    long long ms = MsSince(start);
    EXPECT_GE(ms, 90) << "came back before the deadline";
    EXPECT_LT(ms, 1000);

    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SendToSession();
    });
    start = Clock::now();
    EXPECT_EQ(1, CSessionTestProbe::Channel(m_session).WaitForDatagram(5000));
    EXPECT_LT(MsSince(start), 2500) << "a datagram ends the wait";
    sender.join();
    char buf[16];
    ASSERT_EQ(1, recv(m_fd, buf, sizeof(buf), 0));
    // Still non-blocking for the receive itself.
    EXPECT_EQ(-1, recv(m_fd, buf, sizeof(buf), 0));
}

TEST_F(WaitFixture, DatagramOrWakeUpEndsTheWait) {
    UseSocket(true);
    SetRecvTimeout(m_fd, 0);  // a receive that never times out: only a datagram or a wake-up ends it
    CSessionTestProbe::Wakeup(m_session).Open();

    SendToSession();
    EXPECT_EQ(1, CSessionTestProbe::Channel(m_session).WaitForDatagram());
    char buf[16];
    ASSERT_EQ(1, recv(m_fd, buf, sizeof(buf), 0));

    std::thread waker([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CSessionTestProbe::Wakeup(m_session).Signal();
    });
    auto start = Clock::now();
    EXPECT_EQ(2, CSessionTestProbe::Channel(m_session).WaitForDatagram());
    EXPECT_LT(MsSince(start), 2000);
    waker.join();

    // The signal was consumed: the next wait times out again (own socket: 330 ms).
    CSessionTestProbe::Channel(m_session).m_attached = false;
    EXPECT_EQ(0, CSessionTestProbe::Channel(m_session).WaitForDatagram());
}

// The shorter of the caller's limit and the socket's own time-out bounds the wait.
TEST_F(WaitFixture, AttachedSocketWaitsTheShorterOfLimitAndOwnTimeOut) {
    UseSocket(true);
    SetRecvTimeout(m_fd, 50);
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        SendToSession();
    });
    EXPECT_EQ(1, CSessionTestProbe::Channel(m_session).WaitForDatagram(5000));
    sender.join();
    char buf[16];
    ASSERT_EQ(1, recv(m_fd, buf, sizeof(buf), 0));

    auto start = Clock::now();
    EXPECT_EQ(0, CSessionTestProbe::Channel(m_session).WaitForDatagram(1000));
    EXPECT_LT(MsSince(start), 500);
}

TEST_F(WaitFixture, ClosedSocketIsAHardError) {
    CSessionTestProbe::Channel(m_session).m_sock = 1000000;  // no such descriptor
    CSessionTestProbe::Channel(m_session).m_attached = true;
    EXPECT_EQ(-1, CSessionTestProbe::Channel(m_session).WaitForDatagram());
}

TEST(Condition, BroadcastWakesAWaiterAndTheTimeOutBoundsTheWait) {
    CMutex lock;
    CCondition cond;
    bool ready = false;

    auto start = Clock::now();
    {
        CLockGuard guard(lock);
        cond.Wait(lock, 60);
    }
    long long idle = MsSince(start);
    EXPECT_GE(idle, 50);
    EXPECT_LT(idle, 1000);

    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        CLockGuard guard(lock);
        ready = true;
        cond.Broadcast();
    });
    start = Clock::now();
    {
        CLockGuard guard(lock);
        while (!ready && MsSince(start) < 5000) cond.Wait(lock, 5000);
        EXPECT_TRUE(ready);
    }
    EXPECT_LT(MsSince(start), 4000) << "woken by the broadcast, not by the 5 s time-out";
    signaller.join();
}

TEST(Wakeup, SignalsOnlyWhileOpenAndDrainConsumesThem) {
    CWakeup wake;
    EXPECT_EQ(-1, wake.Fd());
    wake.Signal();  // closed: nothing to signal, no crash
    wake.Open();
    ASSERT_GE(wake.Fd(), 0);
    wake.Signal();
    wake.Signal();
    uint64_t pending = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(pending)), read(wake.Fd(), &pending, sizeof(pending)));
    EXPECT_EQ(2u, pending);
    wake.Signal();
    wake.Drain();
    EXPECT_EQ(-1, read(wake.Fd(), &pending, sizeof(pending))) << "drained";
    wake.Close();
    EXPECT_EQ(-1, wake.Fd());
}

}  // namespace
