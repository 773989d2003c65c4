// Lossy links: a session against the reference peer through a lossy relay, one row
// per condition. Every message of a run of mixed sizes, sent by one thread or by
// several on the same session, reaches the peer once and intact and comes back as its
// echo once and intact; Connect and Close complete with ESUCCESS. A failing row prints
// its seed; RUDP_TEST_SEED replays it (the loss pattern; thread timing stays real).
#ifndef RUDP_TESTS_SESSION_LOSSY_LINK_H
#define RUDP_TESTS_SESSION_LOSSY_LINK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer.h"
#include "rudp.h"
#include "support/live_session.h"
#include "support/lossy_relay.h"
#include "support/test_seed.h"

namespace lossy_link {

using rudp_test::Clock;

struct Condition {
    const char* name;
    rudp_test::LinkImpairment toPeer;
    rudp_test::LinkImpairment toSession;
    std::vector<size_t> sizes;  // sent in this order by each sending thread
    int threads = 1;
    uint32_t seed = 0;          // 0: RUDP_TEST_SEED or a fresh one
};

inline void PrintTo(const Condition& c, std::ostream* os) { *os << c.name; }

inline rudp_test::LinkImpairment Impair(double loss, double duplicate = 0, uint32_t delayMs = 0, uint32_t jitterMs = 0) {
    rudp_test::LinkImpairment i;
    i.loss = loss;
    i.duplicate = duplicate;
    i.delayMs = delayMs;
    i.jitterMs = jitterMs;
    return i;
}

// Echoes that came back, as the library delivered them.
struct Echoes {
    std::mutex lock;
    std::vector<std::vector<char>> messages;
    std::atomic<int> closed{0};
    static int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
        auto* self = static_cast<Echoes*>(user);
        auto* d = static_cast<CRudpSession::_stData*>(data);
        std::lock_guard<std::mutex> g(self->lock);
        self->messages.emplace_back(d->data, d->data + d->len);
        return 0;
    }
    static int OnClosed(CRudpSession::_enEventType, void*, int, void* user) {
        ++static_cast<Echoes*>(user)->closed;
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return messages.size();
    }
};

// Each message names its thread and place, so duplicates and strays are told apart.
inline std::vector<char> Message(int thread, size_t k, size_t size) {
    return rudp_test::Pattern(size, static_cast<unsigned>(thread * 1000 + k + 1));
}

constexpr uint32_t kSessionTimeoutSeconds = 120;

inline void RunCondition(const Condition& c) {
    const uint32_t seed = c.seed != 0 ? c.seed : rudp_test::TestSeed();
    SCOPED_TRACE(std::string(c.name) + ", " + rudp_test::SeedNote(seed));
    PeerOptions o;
    o.ackPaceMs = 100;
    o.resendMs = 100;
    o.seed = seed;
    // The session repeats its PACK_CLOSE every 3 s until its time-out; at 30 % loss
    // several repeats in a row can be lost, and a peer that forgot the closed session
    // would never answer again. It lingers as long as the session may ask.
    o.lingerMs = (kSessionTimeoutSeconds + 10) * 1000;
    // The echoes get the session's own send time-out: at 30 % loss each way the echo of
    // 1 MB, whose tail the resend timer repairs, was seen to take from 0.1 s to more than
    // the server's default 10 s, after which the peer ends the session and echoes no more.
    o.sendTimeoutMs = kSessionTimeoutSeconds * 1000;
    CRudpPeer peer(o);
    std::string error;
    ASSERT_TRUE(peer.Start(&error)) << error;
    rudp_test::LossyRelay relay(peer.Port(), c.toPeer, c.toSession, seed);

    Echoes echoes;
    CRudpSession s;
    s.SetEventProc(CRudpSession::EVENT_DATA, &Echoes::OnData, &echoes);
    s.SetEventProc(CRudpSession::EVENT_CLOSED, &Echoes::OnClosed, &echoes);
    s.SessionTimeout(kSessionTimeoutSeconds);  // long enough for many lost connect requests and closes
    s.SessionSendTimeOut(kSessionTimeoutSeconds);
    s.SessionSubPackTimeout(100);
    s.SessionSubPackSendTimeout(100);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect("127.0.0.1", relay.Port()));

    std::vector<std::vector<char>> expected;
    for (int t = 0; t < c.threads; ++t) {
        for (size_t k = 0; k < c.sizes.size(); ++k) {
            if (c.sizes[k] != 0) expected.push_back(Message(t, k, c.sizes[k]));  // nothing of 0 B goes on the wire
        }
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < c.threads; ++t) {
        senders.emplace_back([&, t] {
            for (size_t k = 0; k < c.sizes.size(); ++k) {
                std::vector<char> m = Message(t, k, c.sizes[k]);
                if (s.SendData(m.data(), static_cast<unsigned int>(m.size())) != CRudpSession::ESUCCESS) ++failures;
            }
        });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(0, failures.load()) << "SendData did not succeed for every message";

    // Every echo back, each once and intact: the peer echoes what it assembled.
    EXPECT_TRUE(rudp_test::WaitTrue([&] { return echoes.Count() >= expected.size(); }, std::chrono::seconds(120)))
        << echoes.Count() << " of " << expected.size() << " echoes came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a late duplicate would show now
    {
        // Each thread's own order: a thread sends its next message only once the last is
        // acknowledged, so the peer takes them in, and echoes them, in that order.
        std::lock_guard<std::mutex> g(echoes.lock);
        std::map<std::vector<char>, std::pair<int, size_t>> origin;
        for (int t = 0; t < c.threads; ++t) {
            for (size_t k = 0; k < c.sizes.size(); ++k) {
                if (c.sizes[k] != 0) origin[Message(t, k, c.sizes[k])] = {t, k};
            }
        }
        std::vector<long> lastPlace(static_cast<size_t>(c.threads), -1);
        for (const std::vector<char>& m : echoes.messages) {
            auto it = origin.find(m);
            if (it == origin.end()) continue;  // counted as a stray below
            long& last = lastPlace[static_cast<size_t>(it->second.first)];
            EXPECT_GT(static_cast<long>(it->second.second), last)
                << "thread " << it->second.first << ": message " << it->second.second << " came back after message " << last;
            last = static_cast<long>(it->second.second);
        }
        std::vector<std::vector<char>> got = echoes.messages;
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected.size(), got.size()) << "messages lost or delivered twice";
        EXPECT_TRUE(got == expected) << "an echo differs from every message sent";
    }
    const PeerCounters pc = peer.Counters();
    EXPECT_EQ(expected.size(), pc.messagesIn) << "the peer took in a message twice, or missed one";
    EXPECT_EQ(1u, peer.SessionCount()) << "the peer ended the session before the close (an echo past its send time-out?)";

    const Clock::time_point closing = Clock::now();
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    const double closeSeconds = rudp_test::SecondsBetween(closing, Clock::now());
    // Well before the session time-out: a close that waits it out has lost its answer for good.
    EXPECT_LT(closeSeconds, 60.0) << "Close waited out the session time-out";
    EXPECT_EQ(1, echoes.closed.load());
    const rudp_test::RelayCounters up = relay.ToPeer(), down = relay.ToSession();
    printf("%s: %zu messages each way, %.1f s in all, close %.2f s; relay lost %llu/%llu, duplicated %llu/%llu\n",
           c.name, expected.size(), rudp_test::SecondsBetween(start, Clock::now()), closeSeconds,
           static_cast<unsigned long long>(up.lost), static_cast<unsigned long long>(down.lost),
           static_cast<unsigned long long>(up.duplicated), static_cast<unsigned long long>(down.duplicated));
    if (c.toPeer.loss > 0) {
        EXPECT_GT(up.lost, 0u);
    }
    if (c.toSession.loss > 0) {
        EXPECT_GT(down.lost, 0u);
    }
}

}  // namespace lossy_link

#endif  // RUDP_TESTS_SESSION_LOSSY_LINK_H
