// A windowed library client (EXT_MESSAGE_WINDOW agreed) against the library server on
// loopback: posted messages leave several at once, each settled on its own in the order
// of posting; a close answers those still in flight; several posting threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packet/packed.h"
#include "server/server_fixture.h"
#include "support/lossy_relay.h"

using namespace server_test;

namespace {

constexpr unsigned int kWindow = CRudpSession::EXT_MESSAGE_WINDOW;

// What the server's receive filter saw of the client's PACK_DATA: the widest gap between
// a fragment's message and the base it carried (the oldest message of the client not
// acknowledged when it left); 0 while the client has one message in flight at a time.
// With drop set it drops every PACK_DATA, counting the messages it saw.
struct DataWatch {
    std::mutex lock;
    uint32_t widest = 0;
    std::vector<uint32_t> ids;
    std::atomic<bool> drop{false};
    static int OnFilter(CRudpServer::_enEventType kind, void* data, int, void* user) {
        if (kind != CRudpServer::EVENT_RECVFILTER) return 0;
        DataWatch& w = *static_cast<DataWatch*>(user);
        const auto& f = *static_cast<CRudpSession::_stRecvFilter*>(data);
        if (f.len < kDataHeaderLen || GetU32(f.data + kOffPackType) != PACK_DATA) return 0;
        const uint32_t id = GetU32(f.data + kOffMsgId);
        const uint32_t base = GetU32(f.data + kOffSendBase);
        std::lock_guard<std::mutex> g(w.lock);
        if (id - base > w.widest && id - base < 0x80000000u) w.widest = id - base;
        if (w.ids.empty() || w.ids.back() != id) w.ids.push_back(id);
        return w.drop ? 1 : 0;
    }
    uint32_t Widest() {
        std::lock_guard<std::mutex> g(lock);
        return widest;
    }
    size_t Distinct() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<uint32_t> s = ids;
        std::sort(s.begin(), s.end());
        return static_cast<size_t>(std::unique(s.begin(), s.end()) - s.begin());
    }
};

CRudpSession::_stStats StatsOf(CRudpSession& s) {
    CRudpSession::_stStats st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(CRudpSession::ESUCCESS, s.GetStats(&st, sizeof(st)));
    return st;
}

// A server that keeps what it gets (no echo) and watches the client's data.
struct Pair {
    Recorder server;
    DataWatch watch;
    LibClient client;
    void Open(unsigned int wanted) {
        server.echo = false;
        server.Listen();
        ASSERT_EQ(CRudpSession::ESUCCESS, server.server.SetEventProc(CRudpServer::EVENT_RECVFILTER, &DataWatch::OnFilter, &watch));
        client.session.SessionExtensions(wanted);
        ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Connect("127.0.0.1", server.server.Port()));
        ASSERT_EQ(wanted, client.session.Extensions());
    }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> g(server.lock);
        std::vector<std::string> got;
        for (const auto& m : server.messages) got.push_back(m.second);
        return got;
    }
};

}  // namespace

// Many posted messages and a Flush: each delivered once and in order, several in flight
// in a windowed session and one at a time in a legacy one; a SendData after them goes
// last; every message counted sent once.
TEST(WindowedClientServer, PostedMessagesLeaveSeveralAtOnceAndArriveOnceInOrder) {
    struct Row {
        const char* name;
        unsigned int wanted;
        bool severalInFlight;  // the data carries the base, which lags behind
    };
    const Row rows[] = {
        {"windowed", kWindow, true},
        {"everything agreed", CRudpSession::EXT_ALL, true},
        {"legacy", 0, false},
    };
    constexpr int kCount = 300;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        p.Open(r.wanted);
        std::vector<std::string> sent;
        for (int i = 0; i < kCount; ++i) {
            // Some of several fragments, and empty ones among them.
            std::string m = i % 50 == 7 ? std::string() : "m" + std::to_string(i) + std::string(i % 25 == 3 ? 3000 : 60, 'x');
            sent.push_back(m);
            ASSERT_EQ(CRudpSession::ESUCCESS, p.client.session.PostData(m.data(), static_cast<unsigned>(m.size())));
        }
        ASSERT_EQ(CRudpSession::ESUCCESS, p.client.session.Flush(20000));
        std::string last = "after the posted ones";
        ASSERT_EQ(CRudpSession::ESUCCESS, p.client.session.SendData(&last[0], static_cast<unsigned>(last.size())));
        sent.push_back(last);
        // Nothing goes on the wire for an empty message: the server sees the rest.
        std::vector<std::string> expected;
        for (const std::string& m : sent) {
            if (!m.empty()) expected.push_back(m);
        }
        ASSERT_TRUE(WaitFor([&] { return p.server.Messages() >= expected.size(); }, 10000));
        EXPECT_EQ(expected, p.Received());
        const CRudpSession::_stStats st = StatsOf(p.client.session);
        EXPECT_EQ(static_cast<unsigned long long>(sent.size()), st.messagesSent);
        EXPECT_EQ(0u, st.sendQueueMessages);
        EXPECT_EQ(0u, st.sendQueueBytes);
        EXPECT_EQ(0u, st.sendQueueDropped);
        // A legacy datagram carries no base (its reserved bytes stay zero).
        if (r.severalInFlight) {
            EXPECT_GE(p.watch.Widest(), 1u) << "a message left before the one ahead of it was acknowledged";
        }
        EXPECT_EQ(CRudpSession::ESUCCESS, p.client.session.Close());
    }
}

// A close while several posted messages are in flight (the server drops every one):
// the close answers them all, dropped, and a waiting Flush with ESTATE.
TEST(WindowedClientServer, ACloseAnswersEveryMessageInFlight) {
    Pair p;
    p.Open(kWindow);
    p.watch.drop = true;
    constexpr int kCount = 6;
    for (int i = 0; i < kCount; ++i) {
        const std::string m = "held " + std::to_string(i);
        ASSERT_EQ(CRudpSession::ESUCCESS, p.client.session.PostData(m.data(), static_cast<unsigned>(m.size())));
    }
    ASSERT_TRUE(WaitFor([&] { return p.watch.Distinct() >= 2; }, 5000)) << "several in flight";
    std::atomic<int> flushed{-1};
    std::thread flusher([&] { flushed = p.client.session.Flush(30000); });
    // The flusher waits (nothing is acknowledged) until the close answers it.
    EXPECT_FALSE(WaitFor([&] { return flushed.load() != -1; }, 200));
    EXPECT_EQ(CRudpSession::ESUCCESS, p.client.session.Close());
    flusher.join();
    EXPECT_EQ(CRudpSession::ESTATE, flushed.load());
    const CRudpSession::_stStats st = StatsOf(p.client.session);
    EXPECT_EQ(0u, st.messagesSent);
    EXPECT_EQ(static_cast<unsigned long long>(kCount), st.sendQueueDropped);
    EXPECT_EQ(0u, st.sendQueueMessages);
    EXPECT_EQ(0u, st.sendQueueBytes);
    EXPECT_EQ(0u, p.server.Messages());
}

// Several threads post at once: every message arrives once, each thread's in its order.
TEST(WindowedClientServer, SeveralPostingThreads) {
    Pair p;
    p.Open(kWindow);
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string m = std::to_string(t) + ":" + std::to_string(i);
                if (p.client.session.PostData(m.data(), static_cast<unsigned>(m.size())) != CRudpSession::ESUCCESS) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_EQ(CRudpSession::ESUCCESS, p.client.session.Flush(20000));
    ASSERT_TRUE(WaitFor([&] { return p.server.Messages() >= static_cast<size_t>(kThreads * kEach); }, 10000));
    const std::vector<std::string> got = p.Received();
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), got.size());
    std::vector<int> next(kThreads, 0);
    for (const std::string& m : got) {
        const size_t colon = m.find(':');
        ASSERT_NE(std::string::npos, colon) << m;
        const int t = std::stoi(m.substr(0, colon));
        ASSERT_TRUE(t >= 0 && t < kThreads) << m;
        EXPECT_EQ(next[static_cast<size_t>(t)], std::stoi(m.substr(colon + 1))) << m;
        ++next[static_cast<size_t>(t)];
    }
    EXPECT_EQ(static_cast<unsigned long long>(kThreads * kEach), StatsOf(p.client.session).messagesSent);
    EXPECT_EQ(CRudpSession::ESUCCESS, p.client.session.Close());
}

// Posted messages in flight that are never acknowledged: the send time-out ends the
// session as undeliverable, and every one of them is dropped.
TEST(WindowedClientServer, TheSendTimeOutEndsTheSessionWithSeveralInFlight) {
    Pair p;
    p.client.session.SessionSendTimeOut(1);
    p.Open(kWindow);
    p.watch.drop = true;
    constexpr int kCount = 4;
    for (int i = 0; i < kCount; ++i) {
        const std::string m = "never acknowledged " + std::to_string(i);
        ASSERT_EQ(CRudpSession::ESUCCESS, p.client.session.PostData(m.data(), static_cast<unsigned>(m.size())));
    }
    EXPECT_EQ(CRudpSession::ESTATE, p.client.session.Flush(15000));
    EXPECT_GE(p.watch.Distinct(), 2u) << "several in flight";
    ASSERT_TRUE(WaitFor([&] { return p.client.closed.load() == 1; }, 5000));
    EXPECT_EQ(CRudpSession::ETIMEOUT, p.client.session.EndReason());
    const CRudpSession::_stStats st = StatsOf(p.client.session);
    EXPECT_EQ(0u, st.messagesSent);
    EXPECT_EQ(static_cast<unsigned long long>(kCount), st.sendQueueDropped);
    EXPECT_EQ(0u, st.sendQueueMessages);
}

// Large messages of SendData back to back with every extension agreed, through a link
// that loses 1 % each way: each one completes, none waits out the send time-out.
// When the caller of SendData still sent and read its own acknowledgement in a windowed
// session, about one run in eight had a message stop after a few hundred of its
// fragments and wait out the time-out.
TEST(WindowedClientServer, LargeSendDataBackToBackThroughALossyLinkAllComplete) {
    Recorder server;
    server.echo = false;
    server.Listen();
    rudp_test::LinkImpairment lossy;
    lossy.loss = 0.01;
    rudp_test::LossyRelay relay(server.server.Port(), lossy, lossy, 4242);
    struct { CRudpSession session; } client;  // the default timers
    client.session.SessionSendTimeOut(10);
    client.session.SessionExtensions(CRudpSession::EXT_ALL);
    ASSERT_EQ(CRudpSession::ESUCCESS, client.session.Connect("127.0.0.1", relay.Port()));
    ASSERT_EQ(static_cast<unsigned>(CRudpSession::EXT_ALL), client.session.Extensions());
    std::vector<char> msg(1 << 20, 'x');
    constexpr int kMessages = 400;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int sent = 0;
    for (; sent < kMessages && std::chrono::steady_clock::now() < until; ++sent) {
        msg[0] = static_cast<char>('a' + sent % 26);
        const CRudpSession::_stStats before = StatsOf(client.session);
        const CRudpSession::_enErrorCode rc = client.session.SendData(msg.data(), static_cast<unsigned>(msg.size()));
        const CRudpSession::_stStats after = StatsOf(client.session);
        ASSERT_EQ(CRudpSession::ESUCCESS, rc)
            << "message " << sent << ": " << after.fragmentsSent - before.fragmentsSent << " fragments sent, "
            << after.fragmentsResent - before.fragmentsResent << " resent, " << after.acksReceived - before.acksReceived
            << " acknowledgements, " << after.datagramsReceived - before.datagramsReceived << " datagrams received";
        std::lock_guard<std::mutex> g(server.lock);
        server.messages.clear();
    }
    EXPECT_GT(sent, 0);
    client.session.Close();
}
