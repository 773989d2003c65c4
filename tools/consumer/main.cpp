// Uses the installed header and library: a session that is not connected refuses to
// send, and an address that is not dotted IPv4 is refused before anything is sent.
#include <cstdio>

#include "rudp.h"

int main() {
    CRudpSession session;
    char byte = 0;
    CRudpSession::_enErrorCode send = session.SendData(&byte, 1);
    CRudpSession::_enErrorCode connect = session.Connect("not-an-address", 9);
    CRudpSession::_enErrorCode event = session.SetEventProc(static_cast<CRudpSession::_enEventType>(7), nullptr, nullptr);
    if (send != CRudpSession::ESTATE || connect != CRudpSession::EINVALIDPARAM || event != CRudpSession::EINVALIDEVENT) {
        fprintf(stderr, "consumer: unexpected results %d %d %d\n", send, connect, event);
        return 1;
    }
    printf("consumer: librudp works (SendData before Connect gives ESTATE)\n");
    return 0;
}
