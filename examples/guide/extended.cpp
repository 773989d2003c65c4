// The guide's chapter 10: the extended mode. A client asks for every extension, first
// of a server in the same process that offers two of them, then of a reference peer
// given on the command line (rudp-peer --extensions none, a server of the plain
// protocol as far as the client can tell). Exits 0 when both sessions agreed what they
// should and echoed every message.
//   extended PORT      against rudp-peer --extensions none --port PORT
#include <rudp.h>
#include <rudp_server.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int OnServerEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
    CRudpServer* server = static_cast<CRudpServer*>(user);
    if (kind == CRudpServer::EVENT_SESSION) {
        CRudpServer::_stSession* s = static_cast<CRudpServer::_stSession*>(data);
        printf("server: session %d agreed on extensions %u\n", s->sessionId, s->extensions);
    } else if (kind == CRudpServer::EVENT_DATA) {
        CRudpServer::_stData* d = static_cast<CRudpServer::_stData*>(data);
        server->PostData(d->sessionId, d->data, static_cast<unsigned>(d->len));
    }
    return 0;
}

std::atomic<int> g_echoes(0);

int OnClientData(CRudpSession::_enEventType, void*, int, void*) {
    ++g_echoes;
    return 0;
}

// Connects, sends ten small messages and waits for their echoes; the extensions agreed
// in *agreed.
bool TryOut(unsigned short port, unsigned int* agreed) {
    CRudpSession session;
    session.SetEventProc(CRudpSession::EVENT_DATA, OnClientData, nullptr);
    // Read at the next Connect; a peer that is not this library takes up nothing.
    session.SessionExtensions(CRudpSession::EXT_ALL);
    if (session.Connect("127.0.0.1", port) != CRudpSession::ESUCCESS) return false;
    *agreed = session.Extensions();
    printf("client: agreed on extensions %u with port %u\n", *agreed, port);
    g_echoes = 0;
    char text[] = "a small message";
    for (int i = 0; i < 10; ++i) {
        if (session.PostData(text, static_cast<unsigned>(strlen(text))) != CRudpSession::ESUCCESS) return false;
    }
    const bool sent = session.Flush(10000) == CRudpSession::ESUCCESS;
    for (int i = 0; i < 500 && g_echoes < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    session.Close();
    return sent && g_echoes == 10;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: extended PORT (of rudp-peer --extensions none)\n");
        return 2;
    }
    CRudpServer server;
    // What this server offers to clients that ask (the default is EXT_ALL; 0: none).
    server.Extensions(CRudpSession::EXT_MESSAGE_WINDOW | CRudpSession::EXT_ADAPTIVE_TIMERS);
    server.SetEventProc(CRudpServer::EVENT_SESSION, OnServerEvent, &server);
    server.SetEventProc(CRudpServer::EVENT_DATA, OnServerEvent, &server);
    if (server.Listen("127.0.0.1", 0) != CRudpServer::ESUCCESS) return 1;

    unsigned int withServer = 0, withPeer = 0;
    const bool ok = TryOut(server.Port(), &withServer) &&
                    TryOut(static_cast<unsigned short>(std::atoi(argv[1])), &withPeer);
    server.Stop();
    const unsigned int both = CRudpSession::EXT_MESSAGE_WINDOW | CRudpSession::EXT_ADAPTIVE_TIMERS;
    return ok && withServer == both && withPeer == 0 ? 0 : 1;
}
