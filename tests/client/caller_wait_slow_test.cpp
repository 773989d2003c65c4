// A waiting SendData reads the session's socket itself and takes its acknowledgements,
// the worker asleep: everything else it takes off the socket goes to the worker, whose
// thread runs every procedure the header gives it; a close, the peer's or the
// application's, gets the socket back from the caller; and many callers at once, with
// the peer's data coming in and a receive filter coming and going, keep all of that.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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

// The threads a procedure ran on, and the messages EVENT_DATA was given.
struct ProcRecord {
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::vector<std::vector<char>> data;

    static int Proc(CRudpSession::_enEventType kind, void* rec, int, void* user) {
        ProcRecord* r = static_cast<ProcRecord*>(user);
        std::lock_guard<std::mutex> lock(r->mu);
        r->threads.insert(std::this_thread::get_id());
        if (kind == CRudpSession::EVENT_DATA) {
            const auto* d = static_cast<const CRudpSession::_stData*>(rec);
            r->data.emplace_back(d->data, d->data + d->len);
        }
        return 0;
    }
    bool RanOnAny(const std::set<std::thread::id>& ids) {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& id : ids) {
            if (threads.count(id) != 0) return true;
        }
        return false;
    }
    size_t Runs() {
        std::lock_guard<std::mutex> lock(mu);
        return threads.size();
    }
    size_t Messages() {
        std::lock_guard<std::mutex> lock(mu);
        return data.size();
    }
};

// SendData on a thread of its own, whose identifier the test knows.
class Sender {
public:
    Sender(CSession& s, std::vector<char> message) : m_message(std::move(message)) {
        m_result = std::async(std::launch::async, [this, &s] {
            m_id.set_value(std::this_thread::get_id());
            return s.SendData(m_message.data(), static_cast<unsigned int>(m_message.size()));
        });
        m_thread = m_id.get_future().get();
    }
    std::thread::id Thread() const { return m_thread; }
    bool Done(Ms within) { return m_result.wait_for(within) == std::future_status::ready; }
    _enErrorCode Result() { return m_result.get(); }

private:
    std::vector<char> m_message;
    std::promise<std::thread::id> m_id;
    std::thread::id m_thread;
    std::future<_enErrorCode> m_result;
};

// Whether pred holds within timeout, looked at every 2 ms.
template <class Pred>
bool Within(Ms timeout, Pred pred) {
    const Clock::time_point end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

// The peer's message arrives while SendData waits for its acknowledgement. Without a
// receive filter the caller has the socket (it reads), hands the peer's fragments to the
// worker and leaves the socket to it from then on: EVENT_DATA runs there, and the worker
// acknowledges them. With a receive filter the caller leaves the socket to the worker,
// where the filter runs.
TEST(CallerWait, ThePeersPacketsGoToTheWorkerWhileSendDataWaits) {
    const struct {
        const char* name;
        bool filter;
    } rows[] = {
        {"no receive filter: the caller reads", false},
        {"receive filter: the worker reads", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Intervals iv;
        iv.sendTimeout = 10;
        LiveSession live(AcceptOnly(), iv);
        ASSERT_TRUE(live.Connect());
        ProcRecord delivered;
        ProcRecord filtered;
        ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(CRudpSession::EVENT_DATA, &ProcRecord::Proc, &delivered));
        if (row.filter) {
            ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(CRudpSession::EVENT_RECVFILTER, &ProcRecord::Proc, &filtered));
        }

        // The peer does not acknowledge by itself: SendData waits.
        Sender send(live.s, Pattern(64, 1));
        ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, 1, 2000ms));
        const uint32_t msgId = live.peer.Received().back().msgId;
        if (!row.filter) {
            EXPECT_TRUE(Within(2000ms, [&] { return CSessionTestProbe::SocketLent(live.s); })) << "the caller reads";
        } else {
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(CSessionTestProbe::SocketLent(live.s)) << "a receive filter keeps the socket on the worker";
        }

        const std::vector<char> theirs = Pattern(3 * 1320, 2);
        const uint32_t theirId = live.peer.SendMessage(theirs);
        EXPECT_TRUE(live.peer.WaitMessageAcked(theirId, 3000ms)) << live.peer.DescribeLog();
        ASSERT_TRUE(Within(3000ms, [&] { return delivered.Messages() == 1; }));
        {
            std::lock_guard<std::mutex> lock(delivered.mu);
            EXPECT_TRUE(SameBytes(theirs, delivered.data[0]));
        }
        EXPECT_FALSE(send.Done(0ms)) << "still waiting for its acknowledgement";
        // Once the peer sends more than acknowledgements, the worker reads on by itself:
        // nothing piles up for it behind a caller that reads faster than it takes in.
        EXPECT_FALSE(CSessionTestProbe::SocketLent(live.s)) << "the socket is back with the worker";

        ASSERT_TRUE(live.peer.SendAck(msgId, {0}));
        ASSERT_TRUE(send.Done(3000ms));
        EXPECT_EQ(CRudpSession::ESUCCESS, send.Result());
        EXPECT_FALSE(delivered.RanOnAny({send.Thread()})) << "EVENT_DATA runs on the worker";
        if (row.filter) {
            EXPECT_GE(filtered.Runs(), 1u);
            EXPECT_FALSE(filtered.RanOnAny({send.Thread()})) << "EVENT_RECVFILTER runs on the worker";
        }
        EXPECT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(CRudpSession::EVENT_RECVFILTER, nullptr, nullptr));
    }
}

namespace {

// A loopback address that nothing listens on (a port bound once to learn a free number,
// then closed), so the kernel answers datagrams to it with ICMP port unreachable.
sockaddr_in ClosedLoopbackAddress() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    close(fd);
    return a;
}

// CPU seconds of the whole process so far.
double ProcessCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Port unreachable reports queue on the socket while the caller reads it: the caller's
// wait reads them and sleeps on (no wait that comes back at once for them again), the
// session stays, and no error is left for a later receive; the acknowledgement still
// ends SendData.
TEST(CallerWait, AnUnreachableWhileSendDataReadsIsReadAndIgnored) {
    Intervals iv;
    iv.sendTimeout = 10;
    LiveSession live(AcceptOnly(), iv);
    ASSERT_TRUE(live.Connect());
    Sender send(live.s, Pattern(64, 4));
    ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, 1, 2000ms));
    const uint32_t msgId = live.peer.Received().back().msgId;
    ASSERT_TRUE(Within(2000ms, [&] { return CSessionTestProbe::SocketLent(live.s); }));

    const double cpuBefore = ProcessCpu();
    const sockaddr_in elsewhere = ClosedLoopbackAddress();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(CRudpSession::ESUCCESS,
                  live.s.DirectSendTo("x", 1, 0, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof(elsewhere)));
    }
    std::this_thread::sleep_for(400ms);
    // A wait that came back at once for the reports would burn the 400 ms whole.
    EXPECT_LT(ProcessCpu() - cpuBefore, 0.2) << "a thread spun on the socket's error reports";
    EXPECT_EQ(SESSION_ESTABLISHED, CSessionTestProbe::State(live.s));
    EXPECT_TRUE(CSessionTestProbe::SocketLent(live.s)) << "the caller reads on";
    int pending = -1;
    socklen_t len = sizeof(pending);
    ASSERT_EQ(0, getsockopt(live.sock, SOL_SOCKET, SO_ERROR, &pending, &len));
    EXPECT_EQ(0, pending) << "a queued error was left behind for a later receive";

    ASSERT_TRUE(live.peer.SendAck(msgId, {0}));
    ASSERT_TRUE(send.Done(3000ms));
    EXPECT_EQ(CRudpSession::ESUCCESS, send.Result());
    EXPECT_EQ(0, live.events.Closed());
}

// A close while the caller has the socket: the worker gets it back (the application's
// close), or takes in the PACK_CLOSE the caller handed over (the peer's). Either way the
// session ends within a second, not at the end of SendData's wait, and SendData, whose
// message is no longer sent, ends by its send time-out.
TEST(CallerWait, ACloseWhileSendDataReadsEndsTheSession) {
    enum class Who { kApplication, kPeer };
    for (Who who : {Who::kApplication, Who::kPeer}) {
        SCOPED_TRACE(who == Who::kApplication ? "the application closes" : "the peer closes");
        Intervals iv;
        iv.sendTimeout = 3;
        ServerBehaviour b = AcceptOnly();
        // The peer's close ends with PACK_RESET code 1 once the session answered it.
        b.resetOnCloseAck = true;
        LiveSession live(b, iv);
        ASSERT_TRUE(live.Connect());
        Sender send(live.s, Pattern(64, 3));
        ASSERT_TRUE(live.peer.WaitCount(PACK_DATA, 1, 2000ms));
        ASSERT_TRUE(Within(2000ms, [&] { return CSessionTestProbe::SocketLent(live.s); }));

        const Clock::time_point start = Clock::now();
        if (who == Who::kApplication) {
            EXPECT_EQ(CRudpSession::ESUCCESS, live.s.Close());
            EXPECT_TRUE(live.peer.WaitFor(PACK_CLOSE, 1000ms).has_value());
        } else {
            ASSERT_TRUE(live.peer.SendClose());
            EXPECT_TRUE(live.peer.WaitFor(PACK_CLOSEACK, 1000ms).has_value()) << live.peer.DescribeLog();
        }
        EXPECT_TRUE(live.events.WaitClosed(1, 2000ms));
        EXPECT_LT(SecondsBetween(start, Clock::now()), 1.5);
        EXPECT_FALSE(CSessionTestProbe::SocketLent(live.s));
        ASSERT_TRUE(send.Done(6000ms));
        EXPECT_NE(CRudpSession::ESUCCESS, send.Result());
    }
}

// Several threads call SendData at once, one message in flight at a time, while the peer
// sends messages of its own and another thread registers and removes a receive filter
// over and over. Every message arrives intact both ways, and no procedure of the worker
// runs on a thread in SendData. Run under TSan, this is the check of the socket's hand-
// over between the caller and the worker.
TEST(CallerWait, ConcurrentSendersWithThePeersDataAndAFilterComingAndGoing) {
    constexpr int kSenders = 4;
    constexpr int kEach = 25;
    constexpr int kTheirs = 30;
    constexpr int kToggles = 300;
    const size_t sizes[] = {64, 1320, 3 * 1320 + 5};

    Intervals iv;
    iv.sendTimeout = 20;
    LiveSession live(QuickServer(), iv);
    ASSERT_TRUE(live.Connect());
    ProcRecord delivered;
    ProcRecord filtered;
    ASSERT_EQ(CRudpSession::ESUCCESS, live.s.SetEventProc(CRudpSession::EVENT_DATA, &ProcRecord::Proc, &delivered));

    std::mutex idsMu;
    std::set<std::thread::id> senderIds;
    std::atomic<int> failures{0};
    std::atomic<bool> sendersDone{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            {
                std::lock_guard<std::mutex> lock(idsMu);
                senderIds.insert(std::this_thread::get_id());
            }
            for (int i = 0; i < kEach; ++i) {
                std::vector<char> m = Pattern(sizes[(t + i) % 3], static_cast<uint32_t>(t * 1000 + i));
                if (live.s.SendData(m.data(), static_cast<unsigned int>(m.size())) != CRudpSession::ESUCCESS) ++failures;
            }
        });
    }
    std::thread toggler([&] {
        for (int i = 0; i < kToggles && !sendersDone.load(); ++i) {
            if (i % 2 == 0) {
                (void)live.s.SetEventProc(CRudpSession::EVENT_RECVFILTER, &ProcRecord::Proc, &filtered);
            } else {
                (void)live.s.SetEventProc(CRudpSession::EVENT_RECVFILTER, nullptr, nullptr);
            }
            std::this_thread::sleep_for(1ms);
        }
        (void)live.s.SetEventProc(CRudpSession::EVENT_RECVFILTER, nullptr, nullptr);
    });
    std::vector<std::vector<char>> theirs;
    std::vector<uint32_t> theirIds;
    for (int i = 0; i < kTheirs; ++i) {
        theirs.push_back(Pattern(sizes[i % 3], static_cast<uint32_t>(90000 + i)));
        theirIds.push_back(live.peer.SendMessage(theirs.back()));
        std::this_thread::sleep_for(1ms);
    }
    for (std::thread& t : senders) t.join();
    sendersDone = true;
    toggler.join();

    EXPECT_EQ(0, failures.load());
    for (uint32_t id : theirIds) EXPECT_TRUE(live.peer.WaitMessageAcked(id, 5000ms)) << "message " << id;
    ASSERT_TRUE(Within(5000ms, [&] { return delivered.Messages() == static_cast<size_t>(kTheirs); }))
        << delivered.Messages() << " of " << kTheirs;
    {
        std::set<std::string> want;
        for (const auto& m : theirs) want.insert(std::string(m.begin(), m.end()));
        std::lock_guard<std::mutex> lock(delivered.mu);
        for (const auto& m : delivered.data) EXPECT_EQ(1u, want.count(std::string(m.begin(), m.end())));
    }
    std::set<std::string> sent;
    for (int t = 0; t < kSenders; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const std::vector<char> m = Pattern(sizes[(t + i) % 3], static_cast<uint32_t>(t * 1000 + i));
            sent.insert(std::string(m.begin(), m.end()));
        }
    }
    for (int i = 0; i < kSenders * kEach; ++i) {
        const std::optional<std::vector<char>> got = live.peer.WaitMessage(2000ms);
        ASSERT_TRUE(got.has_value()) << "message " << i << " of " << kSenders * kEach;
        EXPECT_EQ(1u, sent.erase(std::string(got->begin(), got->end()))) << "a message arrived twice or changed";
    }
    EXPECT_FALSE(delivered.RanOnAny(senderIds)) << "EVENT_DATA ran on a thread in SendData";
    EXPECT_FALSE(filtered.RanOnAny(senderIds)) << "EVENT_RECVFILTER ran on a thread in SendData";
}
