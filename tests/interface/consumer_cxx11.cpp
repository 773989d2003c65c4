// A program as a user writes it first, built as C++11 with -pedantic against the public
// headers and the library: the server's results by the server's own name (compared,
// switched on, bound to references, their addresses taken), and SendData with constant
// data (RUDP_CONST_SENDDATA, defined by the build). Exits 0 when every check holds, else prints the first that failed.
#include <cstdio>
#include <string>
#include <vector>

#include "rudp.h"
#include "rudp_server.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "consumer_cxx11: %s\n", what);
    ++failures;
}

// Takes its argument by reference, as containers and test macros do.
bool SameRef(const CRudpServer::_enErrorCode& a, const CRudpSession::_enErrorCode& b) { return a == b; }

const char* Spelled(CRudpServer::_enErrorCode rc) {
    switch (rc) {
    case CRudpServer::ESUCCESS:
        return "success";
    case CRudpServer::EINVALIDPARAM:
        return "invalid parameter";
    case CRudpSession::ESTATE:
        return "state";
    default:
        return "other";
    }
}

} // namespace

int main() {
    // Every value under both names, by address: the library defines each constant.
    struct Row {
        const CRudpServer::_enErrorCode* server;
        CRudpSession::_enErrorCode client;
    };
    const Row rows[] = {
        {&CRudpServer::ESUCCESS, CRudpSession::ESUCCESS},
        {&CRudpServer::EINVALIDEVENT, CRudpSession::EINVALIDEVENT},
        {&CRudpServer::ECONNECTED, CRudpSession::ECONNECTED},
        {&CRudpServer::ECREATESOCKET, CRudpSession::ECREATESOCKET},
        {&CRudpServer::ECREATETHREAD, CRudpSession::ECREATETHREAD},
        {&CRudpServer::EBINDSOCKET, CRudpSession::EBINDSOCKET},
        {&CRudpServer::EINVALIDPARAM, CRudpSession::EINVALIDPARAM},
        {&CRudpServer::EALLOCBUFFER, CRudpSession::EALLOCBUFFER},
        {&CRudpServer::ESENDTO, CRudpSession::ESENDTO},
        {&CRudpServer::ENOMEMORY, CRudpSession::ENOMEMORY},
        {&CRudpServer::ESENDREFUSED, CRudpSession::ESENDREFUSED},
        {&CRudpServer::ERECVFROM, CRudpSession::ERECVFROM},
        {&CRudpServer::EREJECTED, CRudpSession::EREJECTED},
        {&CRudpServer::ETIMEOUT, CRudpSession::ETIMEOUT},
        {&CRudpServer::ECONNECTREFUSED, CRudpSession::ECONNECTREFUSED},
        {&CRudpServer::EHANDSHAKE, CRudpSession::EHANDSHAKE},
        {&CRudpServer::ESTATE, CRudpSession::ESTATE},
        {&CRudpServer::EQUEUEFULL, CRudpSession::EQUEUEFULL},
    };
    static_assert(sizeof(rows) / sizeof(rows[0]) == CRudpSession::EQUEUEFULL + 1, "a row for every result code");
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        Check(*rows[i].server == rows[i].client && static_cast<int>(rows[i].client) == static_cast<int>(i),
              "a server result differs from the client's of the same name");
        Check(SameRef(*rows[i].server, rows[i].client), "a server result bound to a reference differs");
    }
    static_assert(CRudpServer::ETIMEOUT == CRudpSession::ETIMEOUT, "usable in constant expressions");

    // The server's own results, named either way.
    CRudpServer server;
    const CRudpServer::_enErrorCode listen = server.Listen("not-an-address", 0);
    Check(listen == CRudpServer::EINVALIDPARAM && listen == CRudpSession::EINVALIDPARAM,
          "Listen on a bad address is not EINVALIDPARAM under both names");
    Check(std::string(Spelled(listen)) == "invalid parameter", "a switch on CRudpServer results missed its case");
    std::vector<CRudpServer::_enErrorCode> seen;
    seen.push_back(CRudpServer::ESUCCESS);
    seen.push_back(server.Stop());
    Check(seen[0] == seen[1], "Stop of a server that does not listen is not CRudpServer::ESUCCESS");
    // The switches both ends share, with the same types.
    server.SessionLossDetection(false);
    server.SessionSendWindow(0ul);
    void (CRudpServer::*serverLoss)(bool) = &CRudpServer::SessionLossDetection;
    void (CRudpSession::*clientLoss)(bool) = &CRudpSession::SessionLossDetection;
    void (CRudpSession::*clientWindow)(unsigned long) = &CRudpSession::SessionSendWindow;
    Check(serverLoss != nullptr && clientLoss != nullptr && clientWindow != nullptr, "a shared setter has no address");
    CRudpSession::_enErrorCode asClient = CRudpServer::ESTATE;
    Check(asClient == CRudpSession::ESTATE, "a server result does not assign to the client's type");
    int connected = -1;
    Check(server.Connect("127.0.0.1", 9, &connected, 100) == CRudpServer::ESTATE && connected == -1,
          "Connect of a server that does not listen is not ESTATE");

    // SendData with constant data compiles and takes the same path as with char*.
    CRudpSession session;
    Check(session.SendData("literal", 7) == CRudpSession::ESTATE, "SendData of a literal before Connect is not ESTATE");
    const std::string text("from a string");
    Check(session.SendData(text.c_str(), static_cast<unsigned int>(text.size())) == CRudpSession::ESTATE,
          "SendData of const data before Connect is not ESTATE");
    Check(session.SendData(nullptr, 0) == CRudpSession::ESTATE, "SendData(nullptr, 0) before Connect is not ESTATE");
    session.SessionSendWindow(64ul);
    char byte = 0;
    Check(session.SendData(&byte, 1) == CRudpSession::ESTATE, "SendData of char* before Connect is not ESTATE");

    if (failures == 0) std::printf("consumer_cxx11: all checks hold\n");
    return failures == 0 ? 0 : 1;
}
