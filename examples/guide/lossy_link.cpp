// The guide's chapters on lossy links and statistics: short resend and acknowledgement
// intervals for a link that loses datagrams, and the session's statistics afterwards.
//   lossy_link PORT    against rudp-peer --echo --loss-in 0.1 --loss-out 0.1
//                                --resend-ms 10 --ack-pace-ms 2 --port PORT
#include <rudp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

struct Echo {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<char> bytes;
    bool received = false;
};

static int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
    Echo* echo = static_cast<Echo*>(user);
    CRudpSession::_stData* msg = static_cast<CRudpSession::_stData*>(data);
    std::lock_guard<std::mutex> guard(echo->lock);
    echo->bytes.assign(msg->data, msg->data + msg->len);
    echo->received = true;
    echo->arrived.notify_one();
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    CRudpSession session;
    Echo echo;
    session.SetEventProc(CRudpSession::EVENT_DATA, OnData, &echo);
    // A lost fragment waits for the resend interval, a lost acknowledgement for the next
    // paced one: shorten both (the peer is told the same). Keep the resend interval above
    // the round trip and the acknowledgement pace below it.
    session.SessionSubPackSendTimeout(10);  // resend unacknowledged fragments after 10 ms
    session.SessionSubPackTimeout(2);       // acknowledge incoming fragments every 2 ms
    if (session.Connect("127.0.0.1", static_cast<unsigned short>(std::atoi(argv[1]))) != CRudpSession::ESUCCESS)
        return 1;

    std::vector<char> message(1024 * 1024);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + (i >> 10));
    const auto start = std::chrono::steady_clock::now();
    CRudpSession::_enErrorCode rc = session.SendData(message.data(), static_cast<unsigned int>(message.size()));
    bool intact = false;
    {
        std::unique_lock<std::mutex> guard(echo.lock);
        echo.arrived.wait_for(guard, std::chrono::seconds(30), [&] { return echo.received; });
        intact = echo.received && echo.bytes == message;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    CRudpSession::_stStats st;
    if (session.GetStats(&st, sizeof(st)) != CRudpSession::ESUCCESS) return 1;
    std::printf("1 MB and its echo in %.1f ms\n", ms);
    std::printf("resent %llu of %llu fragments, rtt %.3f ms\n", st.fragmentsResent, st.fragmentsSent, st.srttUs / 1e3);
    session.Close();
    // The counters keep their values after the session has ended, until the next Connect.
    CRudpSession::_stStats closed;
    session.GetStats(&closed, sizeof(closed));
    std::printf("after Close: %llu messages sent, %llu delivered\n", closed.messagesSent, closed.messagesDelivered);
    return rc == CRudpSession::ESUCCESS && intact && st.fragmentsSent >= 795 && closed.messagesSent == 1 ? 0 : 1;
}
