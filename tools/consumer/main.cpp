// Uses the installed headers and library: a session that is not connected refuses to
// send, and an address that is not dotted IPv4 is refused before anything is sent; a
// server that does not listen reports no port and refuses the same address.
#include <cstdio>

#include "rudp.h"
#include "rudp_server.h"

int main() {
    CRudpSession session;
    char byte = 0;
    CRudpSession::_enErrorCode send = session.SendData(&byte, 1);
    CRudpSession::_enErrorCode connect = session.Connect("not-an-address", 9);
    CRudpSession::_enErrorCode event = session.SetEventProc(static_cast<CRudpSession::_enEventType>(7), nullptr, nullptr);
    CRudpServer server;
    CRudpSession::_enErrorCode listen = server.Listen("not-an-address", 0);
    if (send != CRudpSession::ESTATE || connect != CRudpSession::EINVALIDPARAM || event != CRudpSession::EINVALIDEVENT ||
        listen != CRudpSession::EINVALIDPARAM || server.Port() != 0) {
        fprintf(stderr, "consumer: unexpected results %d %d %d %d\n", send, connect, event, listen);
        return 1;
    }
    printf("consumer: librudp works (SendData before Connect gives ESTATE; the server refuses a bad address)\n");
    return 0;
}
