// SendData on an established session whose worker the test plays: it reads the send
// task under m_sendLock, checks the fragment packets and sets their acknowledgements.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback_session.h"
#include "support/session_probe.h"

namespace {

using transfer_test::kSessionId;
using transfer_test::LoopbackSession;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::vector<char> Message(uint32_t length, char salt) {
    std::vector<char> m(length);
    for (uint32_t i = 0; i < length; ++i) m[i] = static_cast<char>(i * 7 + salt + i / 1320);
    return m;
}

// EVENT_RESERVE: counts calls, asks for `headroom`, writes `failValue` on call `failAt`.
struct Reserve {
    std::atomic<int> calls{0};
    int32_t headroom = 0;
    int failAt = -1;
    int32_t failValue = -1;
    static int Proc(_enEventType, void* data, int len, void* user) {
        Reserve* r = static_cast<Reserve*>(user);
        EXPECT_EQ(4, len);
        int call = r->calls++;
        *static_cast<int32_t*>(data) = call == r->failAt ? r->failValue : r->headroom;
        return 0;
    }
};

// The message identifiers consumed by whatever ran since `before` was taken.
uint32_t IdsTakenSince(CSession* s, uint32_t before) { return CSessionTestProbe::NextMsgId(*s) - before - 1; }

// A SendData call on its own thread; joined on destruction, so a failed assertion
// never leaves it running (every call ends by itself within its send time-out).
class AsyncSend {
public:
    AsyncSend(CSession* s, char* data, unsigned length)
        : m_thread([this, s, data, length] { m_result = s->SendData(data, length); }) {}
    ~AsyncSend() { Join(); }
    int Join() {
        if (m_thread.joinable()) m_thread.join();
        return m_result.load();
    }
    int Result() const { return m_result.load(); }  // -1 while the call runs

private:
    std::atomic<int> m_result{-1};
    std::thread m_thread;
};

// Waits (bounded) until a task is current whose msgId is not *skipId; returns it with its msgId.
CSendTask* WaitForTask(CSession* s, const uint32_t* skipId, uint32_t* id, int ms = 3000) {
    const auto start = Clock::now();
    while (MsSince(start) < ms) {
        {
            CLockGuard guard(CSessionTestProbe::SendLock(*s));
            if (CSessionTestProbe::SendTask(*s) != nullptr && (skipId == nullptr || CSessionTestProbe::SendTask(*s)->m_msgId != *skipId)) {
                *id = CSessionTestProbe::SendTask(*s)->m_msgId;
                return CSessionTestProbe::SendTask(*s);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return nullptr;
}

// The packet of a slot in one piece, whether whole in its buffer or gathered.
std::vector<char> PacketOf(const SendSlot& slot) {
    std::vector<char> p(static_cast<size_t>(slot.packetLen));
    CopyPacket(SlotPack(slot), p.data());
    return p;
}

// Checks every fragment packet of the current task against the message; call under
// m_sendLock. Without headroom (and no send filter) a fragment is gathered: its body is
// the caller's own bytes, sliced, not a copy.
void CheckFragments(const CSendTask& task, const std::vector<char>& message, int32_t headroom) {
    const uint32_t n = FragmentCount(static_cast<uint32_t>(message.size()));
    ASSERT_EQ(n, task.m_count);
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const SendSlot& slot = task.m_slots[i];
        const uint32_t len = i + 1 < n ? 1320u : static_cast<uint32_t>(message.size()) - 1320u * (n - 1);
        if (headroom == 0) {
            EXPECT_EQ(nullptr, slot.bufferStart);
            EXPECT_EQ(message.data() + 1320u * i, slot.body);
        } else {
            ASSERT_NE(nullptr, slot.bufferStart);
            EXPECT_EQ(nullptr, slot.body);
            EXPECT_EQ(headroom, slot.packetStart - slot.bufferStart);
        }
        EXPECT_EQ(static_cast<int32_t>(48 + len), slot.packetLen);
        EXPECT_EQ(0, slot.acked);
        const std::vector<char> whole = PacketOf(slot);
        const char* p = whole.data();
        EXPECT_EQ(PACK_MAGIC, GetU32(p + kOffMagic));
        EXPECT_EQ(PACK_VERSION, GetU32(p + kOffVersion));
        EXPECT_EQ(kSessionId, GetI32(p + kOffSessionId));
        EXPECT_EQ(static_cast<uint32_t>(PACK_DATA), GetU32(p + kOffPackType));
        EXPECT_EQ(task.m_msgId, GetU32(p + kOffMsgId));
        EXPECT_EQ(static_cast<int32_t>(i), GetI32(p + kOffSubIndex));
        EXPECT_EQ(static_cast<int32_t>(n), GetI32(p + kOffSubCount));
        EXPECT_EQ(len, GetU32(p + kOffSubLen));
        EXPECT_EQ(0, memcmp(p + kOffSubData, message.data() + 1320u * i, len));
        if (i > 0) {
            // One consecutive block of serials, in fragment order.
            const uint32_t previous = GetU32(task.m_slots[i - 1].packetStart + kOffSerial);
            EXPECT_EQ(previous + 1, GetU32(p + kOffSerial));
        }
    }
}

// Marks acknowledgements as the worker does: through the task, waking the caller once
// the message is complete.
void AckSlots(CSession* s, CSendTask* task, uint32_t from, uint32_t to) {
    {
        CLockGuard guard(CSessionTestProbe::SendLock(*s));
        ASSERT_EQ(task, CSessionTestProbe::SendTask(*s));
        CCongestion cc;
        for (uint32_t i = from; i < to && i < task->m_count; ++i) task->MarkAck(i, cc);
    }
    CSessionTestProbe::SendCond(*s).Broadcast();
}

struct Counter {
    std::atomic<int> calls{0};
    static int Proc(_enEventType, void*, int, void* user) {
        ++static_cast<Counter*>(user)->calls;
        return 0;
    }
};

TEST(SendData, FragmentsAreBuiltAndAcknowledged) {
    for (uint32_t length : {1u, 1320u, 1321u, 2640u, 4000u}) {
        SCOPED_TRACE(length);
        LoopbackSession ls;
        Reserve reserve;
        reserve.headroom = 8;
        Counter timeouts;
        ls.s->SetEventProc(CRudpSession::EVENT_RESERVE, Reserve::Proc, &reserve);
        ls.s->SetEventProc(CRudpSession::EVENT_SENDTIMEOUT, Counter::Proc, &timeouts);
        std::vector<char> message = Message(length, 3);

        AsyncSend sender(ls.s, message.data(), length);
        uint32_t id = 0;
        CSendTask* task = WaitForTask(ls.s, nullptr, &id);
        ASSERT_NE(nullptr, task);
        {
            CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
            CheckFragments(*task, message, 8);
        }
        const uint32_t n = task->m_count;
        EXPECT_EQ(static_cast<int>(n), reserve.calls.load());
        if (n > 1) {
            // All but the last: the call keeps waiting.
            AckSlots(ls.s, task, 0, n - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(-1, sender.Result());
        }
        AckSlots(ls.s, task, n > 1 ? n - 1 : 0, n);
        EXPECT_EQ(CRudpSession::ESUCCESS, sender.Join());
        EXPECT_EQ(0, timeouts.calls.load());
        CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
        EXPECT_EQ(nullptr, CSessionTestProbe::SendTask(*ls.s));
    }
}

// EVENT_RESERVE asking a headroom per call from a repeating list.
struct ReserveList {
    std::atomic<int> calls{0};
    std::vector<int32_t> headrooms;
    static int Proc(_enEventType, void* data, int, void* user) {
        ReserveList* r = static_cast<ReserveList*>(user);
        const int call = r->calls++;
        *static_cast<int32_t*>(data) = r->headrooms[static_cast<size_t>(call) % r->headrooms.size()];
        return 0;
    }
};

// What a fragment's buffer held when each came from AllocPackBuffer on its own: the
// zeroed headroom, the packet, and the zeroed rest of the 2048-byte packet part.
std::vector<char> SeparateBuffer(const SendSlot& slot, uint32_t msgId, uint32_t index, uint32_t count,
                                 const std::vector<char>& message) {
    const size_t headroom = slot.bufferStart == nullptr ? 0 : static_cast<size_t>(slot.packetStart - slot.bufferStart);
    std::vector<char> b(headroom + kLargePackBuffer, 0);
    CRudpPackBuilder builder(b.data() + headroom, kLargePackBuffer);
    builder.serial = GetU32(slot.packetStart + kOffSerial);
    builder.sessionId = kSessionId;
    const uint32_t at = 1320u * index;
    const uint32_t len = std::min<uint32_t>(1320u, static_cast<uint32_t>(message.size()) - at);
    builder.BuildData(msgId, static_cast<int32_t>(index), static_cast<int32_t>(count), len, message.data() + at);
    return b;
}

// With headroom the fragments' buffers come out of one block, kept for the next message
// of the session; every byte a send filter can reach is what separately allocated
// buffers held, also in a block that held a longer message before, and EVENT_RESERVE
// still comes per fragment. Without headroom a fragment is its header and a slice of the
// caller's message: the packet is the same, no buffer holds it.
TEST(SendData, FragmentBuffersHoldWhatSeparateBuffersHeld) {
    struct Msg {
        uint32_t length;
        std::vector<int32_t> headrooms;
        bool reusesBlock;  // fits the block of the message before
    };
    struct Case {
        const char* name;
        std::vector<Msg> messages;
    };
    const Case cases[] = {
        {"one message without headroom", {{4000, {0}, false}}},
        {"a long message, then a shorter one in its block", {{9 * 1320 + 7, {12}, false}, {1321, {0, 5}, true}}},
        {"less headroom, then more in the same block", {{6 * 1320, {3, 40}, false}, {5 * 1320 - 1, {64, 1}, true}}},
        {"a short message, then a longer one in a new block", {{100, {8}, false}, {3 * 1320, {8}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSession ls;
        const char* previousBlock = nullptr;
        char salt = 1;
        for (const Msg& m : c.messages) {
            SCOPED_TRACE(m.length);
            ReserveList reserve;
            reserve.headrooms = m.headrooms;
            ls.s->SetEventProc(CRudpSession::EVENT_RESERVE, ReserveList::Proc, &reserve);
            std::vector<char> message = Message(m.length, salt++);
            AsyncSend sender(ls.s, message.data(), m.length);
            uint32_t id = 0;
            CSendTask* task = WaitForTask(ls.s, nullptr, &id);
            ASSERT_NE(nullptr, task);
            const uint32_t n = FragmentCount(m.length);
            EXPECT_EQ(static_cast<int>(n), reserve.calls.load());
            {
                CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
                ASSERT_EQ(n, task->m_count);
                if (m.reusesBlock) {
                    EXPECT_EQ(previousBlock, task->m_arena);
                }
                const bool gathered = std::all_of(m.headrooms.begin(), m.headrooms.end(), [](int32_t h) { return h == 0; });
                EXPECT_EQ(gathered, task->m_arena == nullptr);
                if (!gathered) previousBlock = task->m_arena;
                for (uint32_t i = 0; i < n; ++i) {
                    SCOPED_TRACE(i);
                    const SendSlot& slot = task->m_slots[i];
                    if (gathered) {
                        EXPECT_EQ(nullptr, slot.bufferStart);
                        EXPECT_EQ(message.data() + 1320u * i, slot.body);
                        const std::vector<char> want = SeparateBuffer(slot, id, i, n, message);
                        EXPECT_EQ(std::vector<char>(want.begin(), want.begin() + slot.packetLen), PacketOf(slot));
                        continue;
                    }
                    EXPECT_EQ(m.headrooms[i % m.headrooms.size()], slot.packetStart - slot.bufferStart);
                    const std::vector<char> want = SeparateBuffer(slot, id, i, n, message);
                    EXPECT_EQ(want, std::vector<char>(slot.bufferStart, slot.bufferStart + want.size()));
                }
            }
            AckSlots(ls.s, task, 0, n);
            EXPECT_EQ(CRudpSession::ESUCCESS, sender.Join());
        }
    }
}

TEST(SendData, FailedBufferReleasesEverythingAndSendsNothing) {
    struct Case {
        const char* name;
        int failAt;
        int32_t value;
    };
    const Case cases[] = {
        {"negative headroom on the first fragment", 0, -1},
        {"negative headroom on the third fragment", 2, -1},
        {"headroom that overflows with the packet part", 1, INT32_MAX - 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSession ls;
        Reserve reserve;
        reserve.headroom = 4;
        reserve.failAt = c.failAt;
        reserve.failValue = c.value;
        ls.s->SetEventProc(CRudpSession::EVENT_RESERVE, Reserve::Proc, &reserve);
        std::vector<char> message = Message(4 * 1320, 1);
        const uint32_t before = CSessionTestProbe::NextMsgId(*ls.s);
        EXPECT_EQ(CRudpSession::EALLOCBUFFER, ls.s->SendData(message.data(), static_cast<unsigned>(message.size())));
        EXPECT_EQ(c.failAt + 1, reserve.calls.load());  // no fragment after the failure
        EXPECT_EQ(1u, IdsTakenSince(ls.s, before));     // the identifier is consumed all the same
        {
            CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
            EXPECT_EQ(nullptr, CSessionTestProbe::SendTask(*ls.s));
        }
        EXPECT_TRUE(ls.Drain().empty());
        // The buffers of the fragments built before the failure are checked by the leak checker.
    }
}

TEST(SendData, TimesOutWithoutProcedure) {
    LoopbackSession ls;
    ls.s->SessionSendTimeOut(1);
    char byte = 'x';
    const auto start = Clock::now();
    AsyncSend sender(ls.s, &byte, 1);
    uint32_t id = 0;
    EXPECT_NE(nullptr, WaitForTask(ls.s, nullptr, &id));
    const int result = sender.Join();
    const int64_t elapsed = MsSince(start);
    EXPECT_EQ(CRudpSession::ETIMEOUT, result);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 6000);
    CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
    EXPECT_EQ(nullptr, CSessionTestProbe::SendTask(*ls.s));
}

// EVENT_SENDTIMEOUT: each call acknowledges some slots (as the worker would, under
// m_sendLock, which SendData must not hold while it raises the event) and answers goOn.
struct TimeoutScript {
    struct Step {
        std::vector<uint32_t> ack;
        int goOn;
    };
    CSession* s = nullptr;
    std::vector<Step> steps;
    std::vector<CRudpSession::_stSendTimeout> seen;
    std::vector<int64_t> at;
    Clock::time_point start = Clock::now();
    static int Proc(_enEventType kind, void* data, int len, void* user) {
        TimeoutScript* t = static_cast<TimeoutScript*>(user);
        EXPECT_EQ(CRudpSession::EVENT_SENDTIMEOUT, kind);
        EXPECT_EQ(static_cast<int>(sizeof(CRudpSession::_stSendTimeout)), len);
        auto* rec = static_cast<CRudpSession::_stSendTimeout*>(data);
        EXPECT_EQ(0, rec->goOn);
        t->seen.push_back(*rec);
        t->at.push_back(MsSince(t->start));
        const size_t call = t->seen.size() - 1;
        if (call >= t->steps.size()) return 0;
        {
            CLockGuard guard(CSessionTestProbe::SendLock(*t->s));
            for (uint32_t i : t->steps[call].ack) CSessionTestProbe::SendTask(*t->s)->m_slots[i].acked = 1;
        }
        rec->goOn = t->steps[call].goOn;
        return 1;  // the result is ignored
    }
};

TEST(SendData, SendTimeoutProcedureDecidesTheWait) {
    struct Case {
        const char* name;
        std::vector<TimeoutScript::Step> steps;
        int result;
        // Expected {ackedCount, retryCount} per call; totalCount is always 3.
        std::vector<std::pair<uint32_t, uint32_t>> calls;
    };
    const Case cases[] = {
        {"go on twice, then give up", {{{2}, 1}, {{0}, 1}, {{}, 0}}, CRudpSession::ETIMEOUT, {{0, 0}, {1, 1}, {2, 2}}},
        {"give up at once", {{{}, 0}}, CRudpSession::ETIMEOUT, {{0, 0}}},
        {"acknowledged during the call", {{{0, 1, 2}, 1}}, CRudpSession::ESUCCESS, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSession ls;
        ls.s->SessionSendTimeOut(0);  // raised as soon as a millisecond has passed
        TimeoutScript script;
        script.s = ls.s;
        script.steps = c.steps;
        ls.s->SetEventProc(CRudpSession::EVENT_SENDTIMEOUT, TimeoutScript::Proc, &script);
        std::vector<char> message = Message(3 * 1320, 2);
        EXPECT_EQ(c.result, ls.s->SendData(message.data(), static_cast<unsigned>(message.size())));
        ASSERT_EQ(c.calls.size(), script.seen.size());
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(3u, script.seen[i].totalCount);
            EXPECT_EQ(c.calls[i].first, script.seen[i].ackedCount);
            EXPECT_EQ(c.calls[i].second, script.seen[i].retryCount);
        }
        CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
        EXPECT_EQ(nullptr, CSessionTestProbe::SendTask(*ls.s));
    }
}

TEST(SendData, SendTimeoutIntervalsRestartAfterEachCall) {
    LoopbackSession ls;
    ls.s->SessionSendTimeOut(1);
    TimeoutScript script;
    script.s = ls.s;
    script.steps = {{{}, 1}, {{}, 0}};
    ls.s->SetEventProc(CRudpSession::EVENT_SENDTIMEOUT, TimeoutScript::Proc, &script);
    char byte = 'y';
    script.start = Clock::now();
    EXPECT_EQ(CRudpSession::ETIMEOUT, ls.s->SendData(&byte, 1));
    ASSERT_EQ(2u, script.at.size());
    EXPECT_GE(script.at[0], 1000);
    EXPECT_GE(script.at[1] - script.at[0], 1000);
    EXPECT_LT(script.at[1], 8000);
    EXPECT_EQ(1u, script.seen[1].retryCount);
}

TEST(SendData, RefusedBeforeAnythingIsTaken) {
    struct Case {
        const char* name;
        int state;
        bool nullData;
        int result;
    };
    const Case cases[] = {
        {"idle", SESSION_IDLE, false, CRudpSession::ESTATE},
        {"connecting", SESSION_WAITACCEPT, false, CRudpSession::ESTATE},
        {"closing", SESSION_CLOSE, false, CRudpSession::ESTATE},
        {"closed", SESSION_CLOSED, false, CRudpSession::ESTATE},
        {"peer closing", SESSION_PEERCLOSE, false, CRudpSession::ESTATE},
        {"not established and null data", SESSION_IDLE, true, CRudpSession::ESTATE},
        {"null data", SESSION_ESTABLISHED, true, CRudpSession::EINVALIDPARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSession ls;
        Reserve reserve;
        ls.s->SetEventProc(CRudpSession::EVENT_RESERVE, Reserve::Proc, &reserve);
        CSessionTestProbe::StoreState(*ls.s, c.state);
        char bytes[16] = {};
        const uint32_t before = CSessionTestProbe::NextMsgId(*ls.s);
        EXPECT_EQ(c.result, ls.s->SendData(c.nullData ? nullptr : bytes, sizeof(bytes)));
        EXPECT_EQ(0u, IdsTakenSince(ls.s, before));
        EXPECT_EQ(0, reserve.calls.load());
        CSessionTestProbe::StoreState(*ls.s, SESSION_ESTABLISHED);
    }
}

TEST(SendData, EmptyMessageWaitsItsTurnAndSendsNothing) {
    for (bool nullData : {false, true}) {
        SCOPED_TRACE(nullData ? "null data" : "data");
        LoopbackSession ls;
        Reserve reserve;
        ls.s->SetEventProc(CRudpSession::EVENT_RESERVE, Reserve::Proc, &reserve);
        CSendTask* earlier = new CSendTask(0, 12345);
        {
            CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
            CSessionTestProbe::SendTask(*ls.s) = earlier;
        }
        char byte = 'z';
        const uint32_t before = CSessionTestProbe::NextMsgId(*ls.s);
        AsyncSend sender(ls.s, nullData ? nullptr : &byte, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(-1, sender.Result());  // still waiting for the earlier message
        {
            CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
            EXPECT_EQ(earlier, CSessionTestProbe::SendTask(*ls.s));
            CSessionTestProbe::SendTask(*ls.s) = nullptr;
        }
        delete earlier;
        EXPECT_EQ(CRudpSession::ESUCCESS, sender.Join());
        EXPECT_EQ(1u, IdsTakenSince(ls.s, before));
        EXPECT_EQ(0, reserve.calls.load());
        EXPECT_TRUE(ls.Drain().empty());
        CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
        EXPECT_EQ(nullptr, CSessionTestProbe::SendTask(*ls.s));
    }
}

TEST(SendData, ConcurrentCallersAreServedOneMessageAtATime) {
    LoopbackSession ls;
    ls.s->SessionSendTimeOut(4);  // a caller that was never served gives up in bounded time
    Reserve reserve;
    ls.s->SetEventProc(CRudpSession::EVENT_RESERVE, Reserve::Proc, &reserve);
    std::vector<char> a = Message(1500, 'a');  // 2 fragments
    std::vector<char> b = Message(3000, 'b');  // 3 fragments
    AsyncSend ta(ls.s, a.data(), static_cast<unsigned>(a.size()));
    AsyncSend tb(ls.s, b.data(), static_cast<unsigned>(b.size()));

    // Both callers have built their fragments before the first is served.
    const auto start = Clock::now();
    while (reserve.calls.load() < 5 && MsSince(start) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(5, reserve.calls.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    uint32_t firstId = 0;
    CSendTask* first = WaitForTask(ls.s, nullptr, &firstId);
    ASSERT_NE(nullptr, first);
    bool firstIsA = false;
    {
        CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
        firstIsA = first->m_count == 2;
        CheckFragments(*first, firstIsA ? a : b, 0);
    }
    uint32_t firstLastSerial = 0;
    {
        CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
        firstLastSerial = GetU32(first->m_slots[first->m_count - 1].packetStart + kOffSerial);
    }
    // While the first message is unacknowledged, the other caller must not install its task.
    const auto window = Clock::now();
    int looks = 0;
    while (MsSince(window) < 200) {
        {
            CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
            ASSERT_EQ(first, CSessionTestProbe::SendTask(*ls.s));
            ASSERT_EQ(firstId, CSessionTestProbe::SendTask(*ls.s)->m_msgId);
        }
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(looks, 10);
    EXPECT_EQ(-1, ta.Result());
    EXPECT_EQ(-1, tb.Result());
    AckSlots(ls.s, first, 0, first->m_count);

    uint32_t secondId = 0;
    CSendTask* second = WaitForTask(ls.s, &firstId, &secondId);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(firstId, secondId);
    {
        CLockGuard guard(CSessionTestProbe::SendLock(*ls.s));
        CheckFragments(*second, firstIsA ? b : a, 0);
        // Built before the first was served, yet numbered after it: serials come at the install.
        EXPECT_EQ(firstLastSerial + 1, GetU32(second->m_slots[0].packetStart + kOffSerial));
    }
    AckSlots(ls.s, second, 0, second->m_count);
    EXPECT_EQ(CRudpSession::ESUCCESS, ta.Join());
    EXPECT_EQ(CRudpSession::ESUCCESS, tb.Join());
}

}  // namespace
