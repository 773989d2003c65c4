// A facade made while no memory can be had: nothing throws, and the facade behaves as a
// closed session whose calls fail cleanly. This executable replaces the global
// allocation functions (support/failing_allocation.h), so that a test can make them fail
// on its own thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "rudp.h"
#include "support/failing_allocation.h"

namespace {

using rudp_test::NoMemory;
typedef CRudpSession R;

int Proc(R::_enEventType, void*, int, void*) { return 0; }

// Every call of a facade without a session, and the result it gives.
void ExpectEveryCallFailsCleanly(CRudpSession& f) {
    const int app = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(app, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte = 'x';
    EXPECT_EQ(R::ENOMEMORY, f.Connect("127.0.0.1", 9));
    EXPECT_EQ(R::ENOMEMORY, f.Attach(static_cast<unsigned int>(app), 5));
    EXPECT_EQ(R::ENOMEMORY, f.SetEventProc(R::EVENT_DATA, Proc, nullptr));
    EXPECT_EQ(R::ESTATE, f.SendData(&byte, 1));
    EXPECT_EQ(R::ESENDTO, f.DirectSendTo(&byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
    EXPECT_EQ(R::ESUCCESS, f.Dettach());
    EXPECT_EQ(R::ESUCCESS, f.Close());
    f.SessionTimeout(5);
    f.SessionSendTimeOut(5);
    f.SessionSubPackTimeout(100);
    f.SessionSubPackSendTimeout(100);
    f.SessionLossDetection(false);
    f.SessionLossDetection(true);
    f.SessionQueueLimits(1, 1);
    f.SetLogProc(nullptr, nullptr);
    EXPECT_EQ(R::ESTATE, f.SendData(&byte, 1));
    EXPECT_EQ(R::ESTATE, f.PostData(&byte, 1));
    EXPECT_EQ(R::ESUCCESS, f.Flush(10));
    unsigned int len = 0;
    EXPECT_EQ(R::ESTATE, f.Receive(&byte, 1, &len, 10));
    EXPECT_EQ(R::STATE_IDLE, f.GetState());
    EXPECT_EQ(R::ESUCCESS, f.EndReason());
    EXPECT_STREQ("unknown result", R::ResultText(static_cast<R::_enErrorCode>(99)));
    close(app);
}

}  // namespace

TEST(FacadeWithoutMemory, ConstructionDoesNotThrowAndEveryCallFailsCleanly) {
    std::optional<CRudpSession> f;
    bool threw = false;
    {
        NoMemory none;
        try {
            f.emplace();
        } catch (...) {
            threw = true;
        }
    }
    ASSERT_FALSE(threw) << "the constructor threw";
    ASSERT_TRUE(f.has_value());
    ExpectEveryCallFailsCleanly(*f);

    // Copies and assignments of it are facades without a session too, and a facade that
    // had a session lets go of it when one without is assigned to it.
    CRudpSession copy(*f);
    ExpectEveryCallFailsCleanly(copy);
    CRudpSession assigned;
    EXPECT_EQ(R::ESUCCESS, assigned.SetEventProc(R::EVENT_DATA, Proc, nullptr));
    assigned = *f;
    ExpectEveryCallFailsCleanly(assigned);
    CRudpSession working;
    copy = working;
    EXPECT_EQ(R::ESUCCESS, copy.SetEventProc(R::EVENT_DATA, Proc, nullptr));
    f.reset();
}
