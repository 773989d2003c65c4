// The guide's chapter on threads and event procedures: four threads send on one session,
// the EVENT_DATA procedure hands each echo to the main thread through a guarded queue,
// and a procedure's own SendData is refused with ESTATE.
//   threads PORT      against rudp-peer --echo --port PORT
#include <rudp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the procedures share with the application's threads: guarded by its own lock,
// since EVENT_DATA runs on the session's worker.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::string> messages;
    CRudpSession* session = nullptr;
    int nestedSend = -1;  // what SendData returned inside the procedure
};

static int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
    Inbox* inbox = static_cast<Inbox*>(user);
    CRudpSession::_stData* msg = static_cast<CRudpSession::_stData*>(data);
    // Never SendData on the procedure's own session: it could not end, so it is refused.
    char reply[] = "x";
    int rc = inbox->session->SendData(reply, 1);
    std::lock_guard<std::mutex> guard(inbox->lock);
    inbox->nestedSend = rc;
    inbox->messages.emplace_back(msg->data, msg->len);  // copy: the buffer is the library's
    inbox->arrived.notify_one();
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    CRudpSession session;
    Inbox inbox;
    inbox.session = &session;
    session.SetEventProc(CRudpSession::EVENT_DATA, OnData, &inbox);
    if (session.Connect("127.0.0.1", static_cast<unsigned short>(std::atoi(argv[1]))) != CRudpSession::ESUCCESS)
        return 1;

    // SendData may be called from several threads at once; the session sends one message
    // at a time and each call returns when its own message is acknowledged.
    const int kThreads = 4, kEach = 5;
    const size_t kTotal = kThreads * kEach;
    std::vector<std::thread> senders;
    std::mutex failLock;
    int failures = 0;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&session, &failLock, &failures, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string text = "thread " + std::to_string(t) + " message " + std::to_string(i);
                if (session.SendData(&text[0], static_cast<unsigned int>(text.size())) != CRudpSession::ESUCCESS) {
                    std::lock_guard<std::mutex> guard(failLock);
                    ++failures;
                }
            }
        });
    }
    for (std::thread& s : senders) s.join();

    size_t echoes = 0;
    {
        std::unique_lock<std::mutex> guard(inbox.lock);
        inbox.arrived.wait_for(guard, std::chrono::seconds(10),
                               [&] { return inbox.messages.size() == kTotal; });
        echoes = inbox.messages.size();
    }
    session.Close();
    std::printf("%zu echoes of %zu messages, %d failed; SendData inside EVENT_DATA returned %d (ESTATE is %d)\n",
                echoes, kTotal, failures, inbox.nestedSend, CRudpSession::ESTATE);
    return echoes == kTotal && failures == 0 && inbox.nestedSend == CRudpSession::ESTATE ? 0 : 1;
}
