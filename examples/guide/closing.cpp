// The guide's chapter on closing: Close with the close exchange, connecting the same
// object again, and a session that the peer ends (EVENT_CLOSED, then SendData gives
// ESTATE).
//   closing PORT CLOSING_PORT
//     PORT: rudp-peer --echo; CLOSING_PORT: rudp-peer --echo --close-after 1
#include <rudp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

struct Ended {
    std::mutex lock;
    std::condition_variable changed;
    int closedEvents = 0;
};

// Raised on the worker once per session that ends, whoever ended it.
static int OnClosed(CRudpSession::_enEventType, void*, int, void* user) {
    Ended* ended = static_cast<Ended*>(user);
    std::lock_guard<std::mutex> guard(ended->lock);
    ++ended->closedEvents;
    ended->changed.notify_all();
    return 0;
}

static bool WaitClosed(Ended* ended, int count) {
    std::unique_lock<std::mutex> guard(ended->lock);
    return ended->changed.wait_for(guard, std::chrono::seconds(10), [&] { return ended->closedEvents >= count; });
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
    const unsigned short closingPort = static_cast<unsigned short>(std::atoi(argv[2]));
    CRudpSession session;
    Ended ended;
    session.SetEventProc(CRudpSession::EVENT_CLOSED, OnClosed, &ended);
    char text[] = "one message";

    // 1. The application closes: PACK_CLOSE, the peer's PACK_CLOSEACK, EVENT_CLOSED, and
    //    Close returns once the worker has ended.
    if (session.Connect("127.0.0.1", port) != CRudpSession::ESUCCESS) return 1;
    bool ok = session.SendData(text, sizeof(text) - 1) == CRudpSession::ESUCCESS;
    session.Close();
    ok = WaitClosed(&ended, 1) && ok;

    // 2. The same object connects again, here to a peer that closes after one message.
    if (session.Connect("127.0.0.1", closingPort) != CRudpSession::ESUCCESS) return 1;
    ok = session.SendData(text, sizeof(text) - 1) == CRudpSession::ESUCCESS && ok;
    // The peer ends the session once it has echoed: EVENT_CLOSED tells the application,
    // and from then on SendData returns ESTATE.
    ok = WaitClosed(&ended, 2) && ok;
    CRudpSession::_enErrorCode after = session.SendData(text, sizeof(text) - 1);
    session.Close();  // nothing left to end: returns at once
    std::printf("EVENT_CLOSED %d times; SendData after the peer's close: %d (ESTATE is %d)\n",
                ended.closedEvents, after, CRudpSession::ESTATE);
    return ok && after == CRudpSession::ESTATE ? 0 : 1;
}
