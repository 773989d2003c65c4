// The first burst of a message leaves from the thread that calls SendData or PostData
// while the worker sleeps on: a lost burst is still resent on time (the worker is told
// of the resend deadline), and the worker wakes once per exchange at most, for the
// acknowledgement of a posted message, instead of twice; and the timer of its wake-up, by which the caller
// tells it of an earlier deadline.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/session.h"
#include "packet/packet.h"
#include "support/live_session.h"
#include "support/session_probe.h"

using namespace rudp_test;
using namespace std::chrono_literals;

namespace {


// The times thread tid went to sleep by itself so far (-1 when unknown).
long long SleepsOf(int tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return atoll(line.c_str() + 24);
    }
    return -1;
}

// Connects live and returns the worker's thread id (-1 when it cannot be told).
int ConnectAndFindWorker(LiveSession& live) {
    const std::set<int> before = ThreadIds();
    if (!live.Connect()) return -1;
    std::vector<int> started;
    for (int id : ThreadIds()) {
        if (before.count(id) == 0) started.push_back(id);
    }
    return started.size() == 1 ? started[0] : -1;
}

enum class Call { kSendData, kPostData };

// Sends message the way call says and waits for its acknowledgement.
_enErrorCode SendAndSettle(CSession& s, Call call, std::vector<char>& message, unsigned long ms) {
    if (call == Call::kSendData) return s.SendData(message.data(), static_cast<unsigned int>(message.size()));
    const _enErrorCode posted = s.PostData(message.data(), static_cast<unsigned int>(message.size()));
    if (posted != CRudpSession::ESUCCESS) return posted;
    return s.Flush(ms);
}

}  // namespace

// The peer loses the first burst of a message sent on an idle session, whose worker
// sleeps towards its keep-alive 9.9 s away. The fragments go out again once the resend
// interval (200 ms) has passed, not at the keep-alive, and the message is acknowledged.
TEST(CallerBurst, ALostFirstBurstIsResentOnTime) {
    const struct {
        const char* name;
        Call call;
        size_t length;
    } rows[] = {
        {"SendData, one fragment", Call::kSendData, 64},
        {"SendData, three fragments", Call::kSendData, 3 * kMaxFragment},
        {"PostData, one fragment", Call::kPostData, 64},
        {"PostData, three fragments", Call::kPostData, 3 * kMaxFragment},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Intervals iv;
        iv.subPackSendTimeout = 200;
        LiveSession live(QuickServer(), iv);
        ASSERT_TRUE(live.Connect());
        // The worker settles into its long sleep.
        std::this_thread::sleep_for(300ms);
        const size_t fragments = (row.length + kMaxFragment - 1) / kMaxFragment;
        for (size_t i = 0; i < fragments; ++i) {
            FaultRule lose;
            lose.dir = Direction::kIn;
            lose.kind = PACK_DATA;
            lose.ordinal = i;
            live.peer.AddFault(lose);
        }
        std::vector<char> message = Pattern(row.length, 7);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(CRudpSession::ESUCCESS, SendAndSettle(live.s, row.call, message, 5000));
        const double took = SecondsBetween(start, Clock::now());
        const std::vector<PeerPacket> data = OfKind(live.peer.Received(), PACK_DATA);
        ASSERT_GE(data.size(), 2 * fragments) << live.peer.DescribeLog();
        // The resend of the first fragment after its lost first copy.
        const double gap = SecondsBetween(data[0].at, data[fragments].at);
        EXPECT_EQ(data[0].index, data[fragments].index);
        EXPECT_GE(gap, 0.15) << "the resend interval is kept";
        EXPECT_LT(gap, 2.0) << "resent on its deadline, not at the worker's next keep-alive";
        EXPECT_LT(took, 3.0);
        const std::optional<std::vector<char>> got = live.peer.WaitMessage(1000ms);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(SameBytes(message, *got));
    }
}

// Back-to-back 64-byte exchanges: the caller sends and the worker wakes at most for the
// acknowledgement, so it goes to sleep about once per exchange for a posted message
// (twice when the caller had to wake it to send), and hardly at all for SendData, whose
// caller reads the acknowledgement itself (the worker sleeps through; its timer may wake
// it once per resend interval).
TEST(CallerBurst, TheWorkerSleepsOncePerExchange) {
    constexpr int kExchanges = 400;
    const struct {
        const char* name;
        Call call;
        long long least;
        long long most;
    } rows[] = {
        {"SendData", Call::kSendData, 0, kExchanges / 8},
        {"PostData", Call::kPostData, 1, kExchanges * 3 / 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LiveSession live(QuickServer());
        const int worker = ConnectAndFindWorker(live);
        ASSERT_GT(worker, 0) << "the worker alone was started";
        std::vector<char> message = Pattern(64, 3);
        // Warm-up, and the connect's last steps settle.
        for (int i = 0; i < 20; ++i) ASSERT_EQ(CRudpSession::ESUCCESS, SendAndSettle(live.s, row.call, message, 3000));
        const long long before = SleepsOf(worker);
        ASSERT_GE(before, 0);
        for (int i = 0; i < kExchanges; ++i) ASSERT_EQ(CRudpSession::ESUCCESS, SendAndSettle(live.s, row.call, message, 3000));
        const long long sleeps = SleepsOf(worker) - before;
        EXPECT_LE(sleeps, row.most) << "the worker's sleeps over " << kExchanges << " exchanges";
        EXPECT_GE(sleeps, row.least);
    }
}

namespace {

// Whether fd becomes readable within ms.
bool ReadableWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

// The wake-up's timer goes off by the earliest deadline asked for: a later one leaves
// it as it is, an earlier one brings it forward, and once drained it is unset, so that
// the next deadline sets it again.
TEST(WakeupTimer, KeepsTheEarliestDeadline) {
    CWakeup w;
    w.Open();
    ASSERT_GE(w.TimerFd(), 0);
    EXPECT_FALSE(ReadableWithin(w.TimerFd(), 0)) << "unset after Open";

    const struct {
        const char* name;
        uint32_t first;
        uint32_t second;
        uint32_t due;  // the earlier of the two
    } rows[] = {
        {"a later deadline leaves the earlier one", 200, 5000, 200},
        {"an earlier deadline brings the timer forward", 5000, 200, 200},
        {"due now", 5000, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Clock::time_point start = Clock::now();
        w.WakeWithin(row.first);
        w.WakeWithin(row.second);
        ASSERT_TRUE(ReadableWithin(w.TimerFd(), 3000));
        const double took = SecondsBetween(start, Clock::now());
        EXPECT_GE(took, row.due / 1000.0 * 0.9);
        EXPECT_LT(took, 2.0) << "the later deadline did not replace the earlier one";
        w.DrainTimer();
        EXPECT_FALSE(ReadableWithin(w.TimerFd(), 0));
        // Unset once drained: a later deadline than the one that went off sets it again.
        w.WakeWithin(50);
        EXPECT_TRUE(ReadableWithin(w.TimerFd(), 3000));
        w.DrainTimer();
    }
    w.Close();
    EXPECT_EQ(-1, w.TimerFd());
}
