// A program of the fixed interface that takes SendData's address without naming its
// type: without RUDP_CONST_SENDDATA, the header offers SendData unoverloaded.
#include <type_traits>

#include "rudp.h"

typedef CRudpSession S;
static_assert(std::is_same<decltype(&S::SendData), S::_enErrorCode (S::*)(char*, unsigned int)>::value,
              "SendData is the fixed member alone");

int main() {
    S session;
    const auto send = &S::SendData;
    char byte = 0;
    return (session.*send)(&byte, 1) == S::ESTATE && session.SendData(nullptr, 0) == S::ESTATE ? 0 : 1;
}
