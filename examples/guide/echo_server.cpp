// The guide's chapter 8: a minimal echo server, and a client of the library that tries
// it out in the same process. Run without arguments: it listens on an ephemeral port
// of 127.0.0.1, echoes one message to its own client, and exits 0 when the echo came.
#include <rudp.h>
#include <rudp_server.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// Every procedure of the server runs on its loop thread: keep them short, and do not
// call SendData or Stop from them. PostData queues a message and returns at once.
int OnServerEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
    CRudpServer* server = static_cast<CRudpServer*>(user);
    if (kind == CRudpServer::EVENT_DATA) {
        CRudpServer::_stData* d = static_cast<CRudpServer::_stData*>(data);
        server->PostData(d->sessionId, d->data, static_cast<unsigned>(d->len));
    } else if (kind == CRudpServer::EVENT_CLOSED) {
        CRudpServer::_stClosed* c = static_cast<CRudpServer::_stClosed*>(data);
        printf("server: session %d ended (reason %d)\n", c->sessionId, c->reason);
    }
    return 0;
}

std::atomic<bool> g_echoed(false);

int OnClientData(CRudpSession::_enEventType, void* data, int, void*) {
    CRudpSession::_stData* d = static_cast<CRudpSession::_stData*>(data);
    printf("client: echo of %d bytes: %.*s\n", d->len, d->len, d->data);
    g_echoed = true;
    return 0;
}

int main() {
    CRudpServer server;
    server.SetEventProc(CRudpServer::EVENT_DATA, OnServerEvent, &server);
    server.SetEventProc(CRudpServer::EVENT_CLOSED, OnServerEvent, &server);
    if (server.Listen("127.0.0.1", 0) != CRudpServer::ESUCCESS) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    printf("server: listening on 127.0.0.1:%u\n", server.Port());

    CRudpSession client;
    client.SetEventProc(CRudpSession::EVENT_DATA, OnClientData, nullptr);
    if (client.Connect("127.0.0.1", server.Port()) != CRudpSession::ESUCCESS) return 1;
    char text[] = "hello, server";
    if (client.SendData(text, static_cast<unsigned>(strlen(text))) != CRudpSession::ESUCCESS) return 1;
    for (int i = 0; i < 500 && !g_echoed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    client.Close();
    server.Stop();
    return g_echoed ? 0 : 1;
}
