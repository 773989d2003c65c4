// The queues of a session on the scripted peer: PostData, Flush and Receive with their
// results, the order of posted and sent messages, the receive queue holding back the
// peer, the session's state and end reason, the result texts and the log procedure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/live_session.h"

namespace {

using namespace rudp_test;
using namespace std::chrono_literals;
typedef CRudpSession R;

std::string Text(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// A session on a well-behaved peer that acknowledges what it is sent.
struct Acked : LiveSession {
    Acked() : LiveSession(QuickServer()) {}
};

// A session on a well-behaved peer whose first lost fragment is sent again only after a
// second: time enough, even on a loaded machine, to post what must be in line before the
// first message is acknowledged.
struct SlowResend : LiveSession {
    static Intervals Slow() {
        Intervals iv;
        iv.subPackSendTimeout = 1000;
        return iv;
    }
    SlowResend() : LiveSession(QuickServer(), Slow()) {
        peer.AddFault({Direction::kIn, PACK_DATA, 0, FaultAction::kDrop});
    }
};

// A session on a peer that accepts and never acknowledges data.
struct Unacked : LiveSession {
    Unacked() : LiveSession(AcceptOnly()) {}
};

// ---------------------------------------------------------------- PostData

TEST(PostData, ResultsOfTheCall) {
    {
        CSession idle;
        EXPECT_EQ(R::ESTATE, idle.PostData("x", 1)) << "not connected";
    }
    Unacked live;
    ASSERT_TRUE(live.Connect());
    live.s.SessionQueueLimits(100, 0);
    const std::vector<char> sixty(60, 'x');
    struct Row {
        const char* name;
        const char* data;
        unsigned int length;
        R::_enErrorCode result;
        unsigned long long queuedBytes;  // after the call
    };
    const Row rows[] = {
        {"null data with a length", nullptr, 5, R::EINVALIDPARAM, 0},
        {"larger than the limit", sixty.data(), 101, R::EQUEUEFULL, 0},
        {"fits", sixty.data(), 60, R::ESUCCESS, 60},
        // Behind the unacknowledged message: an empty one first in line would be done
        // at once (nothing goes on the wire for it) and leave the count.
        {"null data, length 0", nullptr, 0, R::ESUCCESS, 60},
        {"would pass the limit", sixty.data(), 41, R::EQUEUEFULL, 60},
        {"fills it exactly", sixty.data(), 40, R::ESUCCESS, 100},
        {"one byte more", sixty.data(), 1, R::EQUEUEFULL, 100},
        {"empty messages still fit", sixty.data(), 0, R::ESUCCESS, 100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.result, live.s.PostData(r.data, r.length));
        EXPECT_EQ(r.queuedBytes, StatsOf(live.s).sendQueueBytes);
    }
    // Posting never waited on the peer, which acknowledges nothing.
    EXPECT_EQ(4u, StatsOf(live.s).sendQueueMessages);
    ASSERT_EQ(R::ESUCCESS, live.s.Close());
    EXPECT_EQ(R::ESTATE, live.s.PostData("x", 1)) << "after the end";
    const R::_stStats st = StatsOf(live.s);
    EXPECT_EQ(4u, st.sendQueueDropped) << "the close dropped what was queued";
    EXPECT_EQ(0u, st.sendQueueMessages);
    EXPECT_EQ(0u, st.sendQueueBytes);
}

// The caller's buffer is its own again once PostData returns: the message goes out (and
// is sent again, its first fragment lost) as it was at the call, though the buffer was
// overwritten and freed at once. A sanitizer build catches any read of the freed bytes.
TEST(PostData, TheMessageIsTheBytesAtTheCallWhateverTheBufferHoldsAfter) {
    SlowResend live;
    ASSERT_TRUE(live.Connect());
    const std::vector<unsigned> sizes = {1, 1320, 9 * 1320 + 77};
    for (unsigned i = 0; i < sizes.size(); ++i) {
        std::vector<char>* buffer = new std::vector<char>(Pattern(sizes[i], i + 3));
        ASSERT_EQ(R::ESUCCESS, live.s.PostData(buffer->data(), sizes[i]));
        std::fill(buffer->begin(), buffer->end(), '\0');
        delete buffer;
    }
    EXPECT_EQ(R::ESUCCESS, live.s.Flush(10000));
    for (unsigned i = 0; i < sizes.size(); ++i) {
        auto m = live.peer.WaitMessage(2000ms);
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(SameBytes(Pattern(sizes[i], i + 3), *m)) << "message " << i;
    }
}

// ---------------------------------------------------------------- Flush

TEST(Flush, WaitsForEveryMessagePostedBeforeIt) {
    Acked live;
    ASSERT_TRUE(live.Connect());
    EXPECT_EQ(R::ESUCCESS, live.s.Flush(0)) << "nothing posted";
    for (unsigned i = 0; i < 20; ++i) {
        const std::vector<char> m = Pattern(100 + 700 * i, i);  // up to 11 fragments
        ASSERT_EQ(R::ESUCCESS, live.s.PostData(m.data(), static_cast<unsigned>(m.size())));
    }
    EXPECT_EQ(R::ESUCCESS, live.s.Flush(10000));
    const R::_stStats st = StatsOf(live.s);
    EXPECT_EQ(0u, st.sendQueueMessages);
    EXPECT_EQ(0u, st.sendQueueBytes);
    EXPECT_EQ(20u, st.messagesSent);
    for (unsigned i = 0; i < 20; ++i) {
        auto m = live.peer.WaitMessage(2000ms);
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(SameBytes(Pattern(100 + 700 * i, i), *m)) << "message " << i;
    }
}

TEST(Flush, TimesOutWhileThePeerIsSilentAndTheQueueGoesOn) {
    Unacked live;
    ASSERT_TRUE(live.Connect());
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("abc", 3));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(R::ETIMEOUT, live.s.Flush(100));
    EXPECT_GE(SecondsBetween(t0, Clock::now()), 0.09);
    EXPECT_EQ(1u, StatsOf(live.s).sendQueueMessages);
    // The message is still resent; acknowledged by hand, the next Flush succeeds.
    auto frag = live.peer.WaitFor(PACK_DATA, 2000ms);
    ASSERT_TRUE(frag.has_value());
    ASSERT_TRUE(live.peer.SendAck(frag->msgId, {0}));
    EXPECT_EQ(R::ESUCCESS, live.s.Flush(3000));
}

TEST(Flush, ReturnsEstateWhenTheSessionEndsFirst) {
    Unacked live;
    ASSERT_TRUE(live.Connect());
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("abc", 3));
    std::thread reset([&] {
        std::this_thread::sleep_for(100ms);
        live.peer.Reset(1, live.sessionId);
    });
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(R::ESTATE, live.s.Flush(10000));
    EXPECT_LT(SecondsBetween(t0, Clock::now()), 5.0);
    reset.join();
    EXPECT_TRUE(live.events.WaitClosed(1, 3000ms));
    EXPECT_EQ(R::ESTATE, live.s.Flush(0)) << "its message was dropped";
    EXPECT_EQ(R::ESTATE, live.s.EndReason());
    EXPECT_EQ(R::STATE_CLOSED, live.s.GetState());
}

// ---------------------------------------------------------------- a message that cannot be built

// EVENT_RESERVE: the call numbered refuseAt (0-based, counted from the registration)
// gets the headroom `refused`, every other one none. Calls on a thread that set
// t_uncounted (one in SendData, which builds its own fragments) are not counted.
struct RefuseOneReserve {
    std::atomic<int> calls{0};
    int refuseAt = -1;
    int32_t refused = -1;
    static inline thread_local bool t_uncounted = false;
    static int Proc(R::_enEventType, void* data, int, void* user) {
        RefuseOneReserve* r = static_cast<RefuseOneReserve*>(user);
        const int call = t_uncounted ? -1 : r->calls++;
        *static_cast<int32_t*>(data) = call == r->refuseAt ? r->refused : 0;
        return 0;
    }
};

// Whether a PACK_DATA carrying these bytes reached the peer.
bool OnTheWire(const TestPeer& peer, const std::string& text) {
    for (const PeerPacket& p : OfKind(peer.Received(), PACK_DATA)) {
        if (Text(p.payload) == text) return true;
    }
    return false;
}

// The second of three messages cannot be built on the worker. Leaving it out would hand
// the peer the third as if nothing were missing, so the session ends as with an
// undeliverable message: the peer is reset, nothing behind the message goes out, and
// Flush reports the loss. The first message's first fragment is lost on its way, so all
// three are in line before the worker builds the second (SlowResend).
TEST(SendQueue, AMessageThatCannotBeBuiltEndsTheSessionAndNothingBehindItGoesOut) {
    struct Row {
        const char* name;
        int32_t refused;   // headroom EVENT_RESERVE gives for the second message
        bool thirdBySend;  // the third message by SendData on a thread of its own
    };
    const Row rows[] = {
        {"headroom refused, a posted message behind it", -1, false},
        {"headroom past the largest buffer, a posted message behind it", INT32_MAX - 100, false},
        {"headroom refused, a SendData behind it", -1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SlowResend live;
        ASSERT_TRUE(live.Connect());
        RefuseOneReserve reserve;
        reserve.refuseAt = 1;  // call 0 is the first message's one fragment
        reserve.refused = r.refused;
        live.s.SetEventProc(R::EVENT_RESERVE, &RefuseOneReserve::Proc, &reserve);
        ASSERT_EQ(R::ESUCCESS, live.s.PostData("one", 3));
        ASSERT_EQ(R::ESUCCESS, live.s.PostData("two", 3));
        std::atomic<int> sent{-1};
        std::thread sender;
        if (r.thirdBySend) {
            sender = std::thread([&] {
                RefuseOneReserve::t_uncounted = true;
                char three[] = "three";
                sent = live.s.SendData(three, 5);
            });
        } else {
            ASSERT_EQ(R::ESUCCESS, live.s.PostData("three", 5));
        }
        EXPECT_EQ(R::ESTATE, live.s.Flush(5000)) << "a message posted before it was never sent";
        if (sender.joinable()) sender.join();
        if (r.thirdBySend) {
            EXPECT_EQ(R::ESTATE, sent.load()) << "its turn never came";
        }
        ASSERT_TRUE(live.events.WaitClosed(1, 5000ms));
        EXPECT_EQ(R::EALLOCBUFFER, live.s.EndReason());
        EXPECT_EQ(R::STATE_CLOSED, live.s.GetState());
        auto reset = live.peer.WaitFor(PACK_RESET, 2000ms);
        ASSERT_TRUE(reset.has_value());
        EXPECT_EQ(1, reset->resetCode);

        auto first = live.peer.WaitMessage(2000ms);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ("one", Text(*first));
        EXPECT_EQ(1u, live.peer.MessagesDelivered());
        EXPECT_FALSE(OnTheWire(live.peer, "two"));
        EXPECT_FALSE(OnTheWire(live.peer, "three")) << "nothing behind the lost message";
        const R::_stStats st = StatsOf(live.s);
        EXPECT_EQ(1u, st.messagesSent);
        EXPECT_EQ(r.thirdBySend ? 1u : 2u, st.sendQueueDropped);
        EXPECT_EQ(0u, st.sendQueueMessages);
        EXPECT_EQ(0u, st.sendQueueBytes);
        EXPECT_EQ(R::ESTATE, live.s.Flush(0)) << "after the end, too";
        EXPECT_EQ(R::ESTATE, live.s.PostData("four", 4));
    }
}

// The only message posted cannot be built; a Flush called once the worker has given it
// up reports the loss as well.
TEST(SendQueue, AFlushAfterTheLossReportsIt) {
    Acked live;
    ASSERT_TRUE(live.Connect());
    RefuseOneReserve reserve;
    reserve.refuseAt = 0;
    live.s.SetEventProc(R::EVENT_RESERVE, &RefuseOneReserve::Proc, &reserve);
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("one", 3));
    ASSERT_TRUE(WaitTrue([&] { return StatsOf(live.s).sendQueueMessages == 0; }, 5000ms));
    EXPECT_EQ(1u, StatsOf(live.s).sendQueueDropped);
    EXPECT_EQ(R::ESTATE, live.s.Flush(1000));
    EXPECT_TRUE(live.events.WaitClosed(1, 5000ms));
    EXPECT_EQ(R::EALLOCBUFFER, live.s.EndReason());
    EXPECT_FALSE(OnTheWire(live.peer, "one"));
}

// A close request can be taken before the established-session loop has begun: the
// queue ends with the established state all the same (here stored by hand, with no
// worker), so a Flush does not wait for a session that is gone and nothing posted to it
// is left in line for the next one.
TEST(SendQueue, TheQueueEndsWithTheEstablishedState) {
    CSession s;
    CSessionTestProbe::StoreState(s, SESSION_ESTABLISHED);
    ASSERT_EQ(R::ESUCCESS, s.PostData("one", 3));
    CSessionTestProbe::StoreState(s, SESSION_CLOSE);
    EXPECT_EQ(R::ESTATE, s.Flush(100));
    R::_stStats st = StatsOf(s);
    EXPECT_EQ(1u, st.sendQueueDropped);
    EXPECT_EQ(0u, st.sendQueueMessages);
    EXPECT_EQ(R::ESTATE, s.PostData("two", 3));
    CSessionTestProbe::StoreState(s, SESSION_ESTABLISHED);
    EXPECT_EQ(R::ESUCCESS, s.Flush(0)) << "nothing of the last session waits";
    EXPECT_EQ(0u, StatsOf(s).sendQueueMessages);
    {
        CLockGuard guard(CSessionTestProbe::SendLock(s));
        EXPECT_TRUE(CSessionTestProbe::Posted(s).empty());
    }
    CSessionTestProbe::StoreState(s, SESSION_IDLE);
}

// ---------------------------------------------------------------- empty messages

// One step of a row: a posted message, or one sent by SendData (on a thread of its own
// when it is the first step, so that it is on its way while the rest are posted).
struct Step {
    enum Kind { kPost, kSend } kind;
    std::string text;
};

// Nothing goes on the wire for an empty message: it is done at once, and what follows it
// goes out at once too, not at the next datagram or keep-alive (10 s). The first
// message's first fragment is lost, so the rest are in line before it is acknowledged.
TEST(QueueOrder, EmptyMessagesDoNotHoldBackWhatFollows) {
    const Step::Kind P = Step::kPost;
    const Step::Kind S = Step::kSend;
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"A, 1 empty, B", {{P, "A"}, {P, ""}, {P, "B"}}},
        {"A, 2 empty, B", {{P, "A"}, {P, ""}, {P, ""}, {P, "B"}}},
        {"A, 3 empty, B", {{P, "A"}, {P, ""}, {P, ""}, {P, ""}, {P, "B"}}},
        {"empty first, then A, 1 empty, B", {{P, ""}, {P, "A"}, {P, ""}, {P, "B"}}},
        {"SendData A on its way, 1 empty, B", {{S, "A"}, {P, ""}, {P, "B"}}},
        {"A, 1 empty, SendData B", {{P, "A"}, {P, ""}, {S, "B"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Acked live;
        live.peer.AddFault({Direction::kIn, PACK_DATA, 0, FaultAction::kDrop});
        ASSERT_TRUE(live.Connect());
        const Clock::time_point t0 = Clock::now();
        std::thread first;
        std::atomic<int> firstResult{-1};
        std::vector<std::string> want;
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const Step& step = r.steps[i];
            std::string text = step.text;
            if (!text.empty()) want.push_back(text);
            if (step.kind == P) {
                ASSERT_EQ(R::ESUCCESS, live.s.PostData(text.data(), static_cast<unsigned>(text.size())));
            } else if (i == 0) {
                first = std::thread([&live, &firstResult, text]() mutable {
                    firstResult = live.s.SendData(&text[0], static_cast<unsigned>(text.size()));
                });
                ASSERT_TRUE(live.peer.WaitFor(PACK_DATA, 2000ms).has_value()) << "on its way";
            } else {
                EXPECT_EQ(R::ESUCCESS, live.s.SendData(&text[0], static_cast<unsigned>(text.size())));
            }
        }
        EXPECT_EQ(R::ESUCCESS, live.s.Flush(2000));
        const double took = SecondsBetween(t0, Clock::now());
        if (first.joinable()) {
            first.join();
            EXPECT_EQ(R::ESUCCESS, firstResult.load());
        }
        EXPECT_LT(took, 2.5) << "far below the keep-alive";
        for (const std::string& w : want) {
            auto m = live.peer.WaitMessage(2000ms);
            ASSERT_TRUE(m.has_value()) << w;
            EXPECT_EQ(w, Text(*m));
        }
        const R::_stStats st = StatsOf(live.s);
        EXPECT_EQ(r.steps.size(), st.messagesSent);
        EXPECT_EQ(0u, st.sendQueueMessages);
    }
}

// Several threads post messages and empty ones in turn, while the first message is on
// its way (its first fragment lost): every thread's messages arrive in its order, and the
// empty ones never hold the line until the keep-alive.
TEST(QueueOrder, SeveralThreadsPostingEmptyMessagesBetweenTheirOwn) {
    Acked live;
    live.peer.AddFault({Direction::kIn, PACK_DATA, 0, FaultAction::kDrop});
    ASSERT_TRUE(live.Connect());
    constexpr int kThreads = 3;
    constexpr int kEach = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    const Clock::time_point t0 = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string m = i % 2 == 0 ? std::to_string(t) + ":" + std::to_string(i) : std::string();
                if (live.s.PostData(m.data(), static_cast<unsigned>(m.size())) != R::ESUCCESS) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(R::ESUCCESS, live.s.Flush(5000));
    EXPECT_LT(SecondsBetween(t0, Clock::now()), 6.0) << "far below one keep-alive per empty message";
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach / 2; ++n) {
        auto m = live.peer.WaitMessage(2000ms);
        ASSERT_TRUE(m.has_value()) << "message " << n;
        const std::string s = Text(*m);
        const int t = std::stoi(s.substr(0, s.find(':')));
        const int i = std::stoi(s.substr(s.find(':') + 1));
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(next[static_cast<size_t>(t)], i) << "thread " << t;
        next[static_cast<size_t>(t)] = i + 2;
    }
    EXPECT_EQ(static_cast<unsigned long long>(kThreads * kEach), StatsOf(live.s).messagesSent);
}

// ---------------------------------------------------------------- order

// One thread: posted messages and a SendData between them go out in call order, and
// SendData returns only after the messages posted before it were acknowledged.
TEST(QueueOrder, PostedAndSentMessagesGoOutInCallOrder) {
    Acked live;
    ASSERT_TRUE(live.Connect());
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("one", 3));
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("two", 3));
    char three[] = "three";
    ASSERT_EQ(R::ESUCCESS, live.s.SendData(three, 5));
    EXPECT_EQ(0u, StatsOf(live.s).sendQueueMessages) << "both posted ones were acknowledged first";
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("four", 4));
    ASSERT_EQ(R::ESUCCESS, live.s.Flush(5000));
    for (const char* want : {"one", "two", "three", "four"}) {
        auto m = live.peer.WaitMessage(2000ms);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(want, Text(*m));
    }
}

// Several threads, each posting and sending in turn: every message arrives once, and
// each thread's messages arrive in the order it called.
TEST(QueueOrder, SeveralThreadsKeepTheirOwnOrder) {
    Acked live;
    ASSERT_TRUE(live.Connect());
    constexpr int kThreads = 4;
    constexpr int kEach = 30;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string m = std::to_string(t) + ":" + std::to_string(i) + std::string(static_cast<size_t>(i * 97), 'p');
                const R::_enErrorCode rc = i % 3 == 2 ? live.s.SendData(&m[0], static_cast<unsigned>(m.size()))
                                                      : live.s.PostData(m.data(), static_cast<unsigned>(m.size()));
                if (rc != R::ESUCCESS) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_EQ(R::ESUCCESS, live.s.Flush(10000));
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto m = live.peer.WaitMessage(2000ms);
        ASSERT_TRUE(m.has_value()) << "message " << n;
        const std::string s = Text(*m);
        const int t = std::stoi(s.substr(0, s.find(':')));
        const int i = std::stoi(s.substr(s.find(':') + 1));
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(next[static_cast<size_t>(t)], i) << "thread " << t;
        next[static_cast<size_t>(t)] = i + 1;
    }
    EXPECT_EQ(static_cast<unsigned long long>(kThreads * kEach), StatsOf(live.s).messagesSent);
}

// ---------------------------------------------------------------- Receive

TEST(Receive, ResultsOfTheCall) {
    char buf[64];
    unsigned int len = 0;
    {
        CSession idle;
        idle.SessionQueueLimits(1 << 20, 1 << 20);
        EXPECT_EQ(R::ESTATE, idle.Receive(buf, sizeof(buf), &len, 0)) << "never connected";
    }
    Acked live;
    live.s.SetEventProc(R::EVENT_DATA, nullptr, nullptr);
    ASSERT_TRUE(live.Connect());
    EXPECT_EQ(R::ESTATE, live.s.Receive(buf, sizeof(buf), &len, 0)) << "queue off";
    live.s.SessionQueueLimits(1 << 20, 1 << 20);
    EXPECT_EQ(R::EINVALIDPARAM, live.s.Receive(nullptr, sizeof(buf), &len, 0));
    EXPECT_EQ(R::EINVALIDPARAM, live.s.Receive(buf, sizeof(buf), nullptr, 0));
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(R::ETIMEOUT, live.s.Receive(buf, sizeof(buf), &len, 100));
    EXPECT_GE(SecondsBetween(t0, Clock::now()), 0.09);

    const std::vector<char> big = Pattern(40, 1);
    live.peer.SendMessage(big);
    ASSERT_TRUE(WaitTrue([&] { return StatsOf(live.s).receiveQueueMessages == 1; }, 3000ms));
    ASSERT_TRUE(live.peer.SendDataFragment(0x7777, 0, 0, {}));  // an empty message
    ASSERT_TRUE(WaitTrue([&] { return StatsOf(live.s).receiveQueueMessages == 2; }, 3000ms));
    EXPECT_EQ(40u, StatsOf(live.s).receiveQueueBytes);
    len = 0;
    EXPECT_EQ(R::EINVALIDPARAM, live.s.Receive(buf, 39, &len, 0)) << "buffer too small";
    EXPECT_EQ(40u, len) << "the size needed";
    EXPECT_EQ(R::ESUCCESS, live.s.Receive(buf, 40, &len, 0)) << "the message stayed first";
    EXPECT_TRUE(SameBytes(big, std::vector<char>(buf, buf + len)));
    EXPECT_EQ(R::ESUCCESS, live.s.Receive(buf, 0, &len, 0));
    EXPECT_EQ(0u, len) << "the empty message";
    const R::_stStats st = StatsOf(live.s);
    EXPECT_EQ(0u, st.receiveQueueMessages);
    EXPECT_EQ(0u, st.receiveQueueBytes);
    EXPECT_EQ(2u, st.messagesDelivered);
}

// Messages taken in before the end can still be taken after it; then ESTATE.
TEST(Receive, MessagesTakenInBeforeTheEndOutlastIt) {
    Acked live;
    live.s.SetEventProc(R::EVENT_DATA, nullptr, nullptr);
    live.s.SessionQueueLimits(1 << 20, 1 << 20);
    ASSERT_TRUE(live.Connect());
    for (char c : {'a', 'b'}) {
        const uint32_t id = live.peer.SendMessage(std::vector<char>{c});
        ASSERT_TRUE(live.peer.WaitMessageAcked(id, 3000ms));
    }
    char buf[16];
    unsigned int len = 0;
    ASSERT_EQ(R::ESUCCESS, live.s.Receive(buf, sizeof(buf), &len, 1000));
    EXPECT_EQ('a', buf[0]);
    live.peer.SendClose();
    ASSERT_TRUE(live.events.WaitClosed(1, 5000ms));
    ASSERT_EQ(R::ESUCCESS, live.s.Receive(buf, sizeof(buf), &len, 1000)) << "after the end";
    EXPECT_EQ('b', buf[0]);
    EXPECT_EQ(R::ESTATE, live.s.Receive(buf, sizeof(buf), &len, 1000));
    EXPECT_EQ(R::ESUCCESS, live.s.EndReason()) << "the peer's close exchange";
    EXPECT_EQ(R::STATE_CLOSED, live.s.GetState());
}

// A Receive waiting on an empty queue when the session ends returns ESTATE at once.
TEST(Receive, AWaitingReceiveEndsWithTheSession) {
    Acked live;
    live.s.SetEventProc(R::EVENT_DATA, nullptr, nullptr);
    live.s.SessionQueueLimits(1 << 20, 1 << 20);
    ASSERT_TRUE(live.Connect());
    std::thread reset([&] {
        std::this_thread::sleep_for(100ms);
        live.peer.Reset(1, live.sessionId);
    });
    char buf[16];
    unsigned int len = 0;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(R::ESTATE, live.s.Receive(buf, sizeof(buf), &len, 20000));
    EXPECT_LT(SecondsBetween(t0, Clock::now()), 5.0);
    reset.join();
}

// ---------------------------------------------------------------- from procedures

struct InProcedure {
    CSession* s = nullptr;
    std::atomic<int> post{-1}, flush{-1}, receive{-1}, send{-1};
    std::atomic<unsigned long long> deliveredSeen{0};
    static int Proc(R::_enEventType kind, void* data, int, void* user) {
        InProcedure* p = static_cast<InProcedure*>(user);
        if (kind != R::EVENT_DATA) return 0;
        const R::_stData* d = static_cast<const R::_stData*>(data);
        p->deliveredSeen = StatsOf(*p->s).messagesDelivered;
        char buf[8];
        unsigned int len = 0;
        p->post = p->s->PostData(d->data, static_cast<unsigned>(d->len));
        p->flush = p->s->Flush(1000);
        p->receive = p->s->Receive(buf, sizeof(buf), &len, 1000);
        char x = 'x';
        p->send = p->s->SendData(&x, 1);
        return 0;
    }
};

TEST(QueueProcedures, PostDataWorksInsideOwnProcedureFlushAndReceiveAreRefused) {
    Acked live;
    InProcedure rec;
    rec.s = &live.s;
    live.s.SetEventProc(R::EVENT_DATA, &InProcedure::Proc, &rec);
    live.s.SessionQueueLimits(1 << 20, 1 << 20);
    ASSERT_TRUE(live.Connect());
    live.peer.SendMessage(std::vector<char>{'e', 'c', 'h', 'o'});
    auto echoed = live.peer.WaitMessage(3000ms);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ("echo", Text(*echoed));
    // The echo leaves from inside the procedure, which may still be running its calls.
    for (int i = 0; i < 3000 && rec.send.load() == -1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(R::ESUCCESS, rec.post.load());
    EXPECT_EQ(R::ESTATE, rec.flush.load());
    EXPECT_EQ(R::ESTATE, rec.receive.load());
    EXPECT_EQ(R::ESTATE, rec.send.load());
    EXPECT_EQ(1u, rec.deliveredSeen.load()) << "counted before the procedure ran";
}

// ---------------------------------------------------------------- state and end reason

TEST(SessionState, FromIdleThroughEstablishedToClosed) {
    Acked live;
    EXPECT_EQ(R::STATE_IDLE, live.s.GetState());
    EXPECT_EQ(R::ESUCCESS, live.s.EndReason());
    ASSERT_TRUE(live.Connect());
    EXPECT_EQ(R::STATE_ESTABLISHED, live.s.GetState());
    ASSERT_EQ(R::ESUCCESS, live.s.Close());
    EXPECT_EQ(R::STATE_CLOSED, live.s.GetState());
    EXPECT_EQ(R::ESUCCESS, live.s.EndReason()) << "our own close exchange";
    // A failed Connect leaves no session: idle again.
    live.peer.Configure(ServerBehaviour());
    live.s.SessionTimeout(0);
    EXPECT_NE(R::ESUCCESS, live.s.Connect("127.0.0.1", live.peer.Port()));
    EXPECT_EQ(R::STATE_IDLE, live.s.GetState());
}

TEST(SessionState, EndReasonIsSetBeforeEventClosed) {
    struct Seen {
        CSession* s;
        std::atomic<int> reason{-1};
        std::atomic<int> state{-1};
        static int Proc(R::_enEventType kind, void*, int, void* user) {
            Seen* p = static_cast<Seen*>(user);
            if (kind == R::EVENT_CLOSED) {
                p->reason = p->s->EndReason();
                p->state = p->s->GetState();
            }
            return 0;
        }
    };
    Unacked live;
    Seen seen{&live.s};
    live.s.SetEventProc(R::EVENT_CLOSED, &Seen::Proc, &seen);
    ASSERT_TRUE(live.Connect());
    live.peer.Reset(1, live.sessionId);
    ASSERT_TRUE(WaitTrue([&] { return seen.reason.load() != -1; }, 3000ms));
    EXPECT_EQ(R::ESTATE, seen.reason.load()) << "a reset";
    EXPECT_EQ(R::STATE_CLOSED, seen.state.load());
}

// ---------------------------------------------------------------- result texts

TEST(ResultText, EveryResultHasItsOwnTextOthersAreUnknown) {
    std::set<std::string> texts;
    for (int code = R::ESUCCESS; code <= R::EQUEUEFULL; ++code) {
        const char* t = R::ResultText(static_cast<R::_enErrorCode>(code));
        ASSERT_NE(nullptr, t);
        EXPECT_STRNE("unknown result", t) << code;
        EXPECT_TRUE(texts.insert(t).second) << "the text of " << code << " is not its own: " << t;
    }
    for (int code : {-1, 18, 1000}) EXPECT_STREQ("unknown result", R::ResultText(static_cast<R::_enErrorCode>(code)));
    EXPECT_STREQ("send queue full", R::ResultText(R::EQUEUEFULL));
}

// ---------------------------------------------------------------- log procedure

struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
    std::set<std::thread::id> threads;
    static void Proc(const char* line, void* user) {
        LogLines* l = static_cast<LogLines*>(user);
        std::lock_guard<std::mutex> lock(l->mu);
        l->lines.push_back(line);
        l->threads.insert(std::this_thread::get_id());
    }
};

// Trace lines of the session go to its log procedure, from whichever thread writes them,
// and nothing to standard output; without one they go to standard output.
TEST(LogProc, LinesGoToTheProcedureFromEveryThreadAndNotToStandardOutput) {
    CSession s;
    LogLines log;
    s.SetLogProc(&LogLines::Proc, &log);
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) s.Trace("%p line %d.%d", static_cast<void*>(&s), t, i);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(30u, log.lines.size());
    EXPECT_EQ(3u, log.threads.size());
    char want[64];
    snprintf(want, sizeof(want), "%p line 2.9", static_cast<void*>(&s));
    EXPECT_NE(log.lines.end(), std::find(log.lines.begin(), log.lines.end(), std::string(want)));

    s.SetLogProc(nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    s.Trace("plain %d", 7);
    EXPECT_EQ("plain 7\r\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(30u, log.lines.size());
}

// Receive with the receive queue off says why, once per connection, naming the call
// that turns it on; in the shipped build nothing reaches standard output.
TEST(LogProc, ReceiveWithTheQueueOffNamesTheMissingCall) {
    struct Case {
        const char* name;
        bool dataProc;      // an EVENT_DATA procedure registered
        const char* names;  // what the line must name besides SessionQueueLimits
    };
    for (const Case& c : {Case{"no procedure", false, "before Connect"},
                          Case{"EVENT_DATA procedure", true, "remove the EVENT_DATA procedure"}}) {
        SCOPED_TRACE(c.name);
        Acked live;
        if (!c.dataProc) live.s.SetEventProc(R::EVENT_DATA, nullptr, nullptr);
        LogLines log;
        live.s.SetLogProc(&LogLines::Proc, &log);
        ASSERT_TRUE(live.Connect());
        const auto told = [&] {
            std::lock_guard<std::mutex> lock(log.mu);
            return std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
                return l.find("Receive: the receive queue is off") != std::string::npos;
            });
        };
        char buf[16];
        unsigned int len = 0;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(R::ESTATE, live.s.Receive(buf, sizeof(buf), &len, 0));
        EXPECT_EQ(R::ESTATE, live.s.Receive(buf, sizeof(buf), &len, 0));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(1, told()) << "told once, however often Receive is called";
        {
            std::lock_guard<std::mutex> lock(log.mu);
            const auto line = std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
                return l.find("Receive: the receive queue is off") != std::string::npos;
            });
            ASSERT_NE(log.lines.end(), line);
            EXPECT_NE(std::string::npos, line->find("SessionQueueLimits")) << *line;
            EXPECT_NE(std::string::npos, line->find(c.names)) << *line;
        }
#if !(defined(RUDP_TRACE) && RUDP_TRACE)
        EXPECT_EQ("", out);
#endif
        // With a limit, an empty queue on an established session is a plain wait, untold.
        live.s.SessionQueueLimits(1 << 20, 1 << 20);
        EXPECT_EQ(R::ETIMEOUT, live.s.Receive(buf, sizeof(buf), &len, 10));
        EXPECT_EQ(1, told());
    }
}

// Without a log procedure the shipped library prints nothing for it either.
TEST(LogProc, ReceiveWithTheQueueOffPrintsNothingWithoutAProcedure) {
    CSession idle;
    char buf[16];
    unsigned int len = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(R::ESTATE, idle.Receive(buf, sizeof(buf), &len, 0));
    const std::string out = ::testing::internal::GetCapturedStdout();
#if defined(RUDP_TRACE) && RUDP_TRACE
    EXPECT_NE(std::string::npos, out.find("SessionQueueLimits")) << out;
#else
    EXPECT_EQ("", out);
#endif
}

#if defined(RUDP_TRACE) && RUDP_TRACE
// In a library built with its trace lines, Connect's own lines reach the procedure and
// none reaches standard output.
TEST(LogProc, TheTraceBuildsLinesOfAConnectGoToTheProcedure) {
    Acked live;
    LogLines log;
    live.s.SetLogProc(&LogLines::Proc, &log);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(live.Connect());
    ASSERT_EQ(R::ESUCCESS, live.s.Close());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    std::lock_guard<std::mutex> lock(log.mu);
    const auto has = [&](const char* part) {
        return std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("session start connect"));
    EXPECT_TRUE(has("session proc closed")) << "a line of the worker";
    EXPECT_GE(log.threads.size(), 2u);
}
#endif

}  // namespace
