// The guide's chapter on sending and receiving: an empty message, a message of 3 MB
// with a send time-out procedure that keeps a moving transfer going, and the echoes.
//   messages PORT      against rudp-peer --echo --port PORT
#include <rudp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

struct Echoes {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::vector<char>> messages;
};

static int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
    Echoes* echoes = static_cast<Echoes*>(user);
    CRudpSession::_stData* msg = static_cast<CRudpSession::_stData*>(data);
    std::lock_guard<std::mutex> guard(echoes->lock);
    echoes->messages.emplace_back(msg->data, msg->data + msg->len);
    echoes->arrived.notify_one();
    return 0;
}

// Raised on the thread in SendData each SessionSendTimeOut while the message is not yet
// acknowledged: keep waiting as long as acknowledgements still come in.
struct Progress {
    unsigned lastAcked = 0;
};

static int OnSendTimeout(CRudpSession::_enEventType, void* data, int, void* user) {
    Progress* progress = static_cast<Progress*>(user);
    CRudpSession::_stSendTimeout* t = static_cast<CRudpSession::_stSendTimeout*>(data);
    if (t->retryCount == 0) progress->lastAcked = 0;  // a new message
    std::printf("%u of %u fragments acknowledged\n", t->ackedCount, t->totalCount);
    t->goOn = t->ackedCount > progress->lastAcked;  // 0: SendData gives up with ETIMEOUT
    progress->lastAcked = t->ackedCount;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    CRudpSession session;
    Echoes echoes;
    Progress progress;
    session.SetEventProc(CRudpSession::EVENT_DATA, OnData, &echoes);
    session.SetEventProc(CRudpSession::EVENT_SENDTIMEOUT, OnSendTimeout, &progress);
    session.SessionSendTimeOut(1);  // ask every second instead of after 10 s
    if (session.Connect("127.0.0.1", static_cast<unsigned short>(std::atoi(argv[1]))) != CRudpSession::ESUCCESS)
        return 1;

    // An empty message has no fragments: nothing is sent, nothing arrives at the peer,
    // and SendData returns ESUCCESS at once. The peer has nothing to echo either.
    char nothing = 0;
    CRudpSession::_enErrorCode empty = session.SendData(&nothing, 0);

    // Any length: 3 MB are 2384 fragments of at most 1320 bytes, one message at the peer.
    std::vector<char> big(3 * 1024 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 12));
    CRudpSession::_enErrorCode sent = session.SendData(big.data(), static_cast<unsigned int>(big.size()));

    bool intact = false;
    {
        std::unique_lock<std::mutex> guard(echoes.lock);
        echoes.arrived.wait_for(guard, std::chrono::seconds(30), [&] { return !echoes.messages.empty(); });
        intact = echoes.messages.size() == 1 && echoes.messages[0] == big;  // the empty one got no echo
    }
    session.Close();
    std::printf("empty message: %d, 3 MB message: %d, echo intact: %s\n", empty, sent, intact ? "yes" : "no");
    return empty == CRudpSession::ESUCCESS && sent == CRudpSession::ESUCCESS && intact ? 0 : 1;
}
