// The guide's first program: connect, send one message, wait for its echo, close.
//   first_program [PORT]      against rudp-peer --port PORT (default 9000)
#include <rudp.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

static std::atomic<bool> g_echoed(false);

// Runs on the session's worker thread, once per complete message from the peer.
static int OnData(CRudpSession::_enEventType, void* data, int, void*) {
    CRudpSession::_stData* msg = static_cast<CRudpSession::_stData*>(data);
    std::printf("received %d bytes: %.*s\n", msg->len, msg->len, msg->data);
    g_echoed = true;  // copy what you keep: the buffer goes away when this returns
    return 0;
}

int main(int argc, char** argv) {
    unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 9000);
    CRudpSession session;
    session.SetEventProc(CRudpSession::EVENT_DATA, OnData, nullptr);
    if (session.Connect("127.0.0.1", port) != CRudpSession::ESUCCESS) return 1;
    char hello[] = "hello";
    // Blocks until the peer has acknowledged every fragment.
    CRudpSession::_enErrorCode rc = session.SendData(hello, static_cast<unsigned int>(std::strlen(hello)));
    for (int i = 0; i < 500 && !g_echoed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    session.Close();  // close exchange; returns when the worker has ended
    return rc == CRudpSession::ESUCCESS && g_echoed ? 0 : 1;
}
