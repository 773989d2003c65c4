// The send queue when the worker finds no memory for a posted message: as with a refused
// headroom, the session ends and Flush reports the loss. This executable replaces the
// global allocation functions (support/failing_allocation.h), so that an event procedure
// on the worker can make its next allocation of a send task fail.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/failing_allocation.h"
#include "support/live_session.h"
#include "core/send_task.h"

namespace {

using namespace rudp_test;
using namespace std::chrono_literals;
typedef CRudpSession R;

// EVENT_RESERVE on the worker: from the first call on, the worker's next send task
// cannot be had; no headroom.
int FailNextTask(R::_enEventType, void* data, int, void* user) {
    std::atomic<int>* calls = static_cast<std::atomic<int>*>(user);
    if ((*calls)++ == 0) FailNextNothrowAllocation(sizeof(CSendTask));
    *static_cast<int32_t*>(data) = 0;
    return 0;
}

// The second posted message finds no memory for its send task. The first message's first
// fragment is lost and sent again only after a second, so the third is in line before the
// worker comes to the second.
TEST(SendQueueWithoutMemory, AMessageWithoutItsTaskEndsTheSessionAndNothingBehindItGoesOut) {
    Intervals slowResend;
    slowResend.subPackSendTimeout = 1000;
    LiveSession live(QuickServer(), slowResend);
    live.peer.AddFault({Direction::kIn, PACK_DATA, 0, FaultAction::kDrop});
    ASSERT_TRUE(live.Connect());
    std::atomic<int> calls{0};
    live.s.SetEventProc(R::EVENT_RESERVE, &FailNextTask, &calls);
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("one", 3));
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("two", 3));
    ASSERT_EQ(R::ESUCCESS, live.s.PostData("three", 5));
    EXPECT_EQ(R::ESTATE, live.s.Flush(5000));
    ASSERT_TRUE(live.events.WaitClosed(1, 5000ms));
    EXPECT_EQ(R::ENOMEMORY, live.s.EndReason());
    auto reset = live.peer.WaitFor(PACK_RESET, 2000ms);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(1, reset->resetCode);
    auto first = live.peer.WaitMessage(2000ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ("one", std::string(first->begin(), first->end()));
    EXPECT_EQ(1u, live.peer.MessagesDelivered());
    for (const PeerPacket& p : OfKind(live.peer.Received(), PACK_DATA)) {
        EXPECT_EQ("one", std::string(p.payload.begin(), p.payload.end())) << "only the first went out";
    }
    const R::_stStats st = StatsOf(live.s);
    EXPECT_EQ(1u, st.messagesSent);
    EXPECT_EQ(2u, st.sendQueueDropped);
    EXPECT_EQ(0u, st.sendQueueMessages);
    EXPECT_EQ(0u, st.sendQueueBytes);
    EXPECT_EQ(R::ESTATE, live.s.Flush(0));
}

}  // namespace
