// A CSession made established by hand, with no worker: its socket and a peer socket
// on 127.0.0.1, so a test plays the worker and reads what the session sends.
#ifndef RUDP_TESTS_TRANSFER_LOOPBACK_SESSION_H
#define RUDP_TESTS_TRANSFER_LOOPBACK_SESSION_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "client/session.h"
#include "core/send_task.h"
#include "packet/packet.h"
#include "support/session_probe.h"

namespace transfer_test {

constexpr int32_t kSessionId = 0x00C0FFEE;

inline int LoopbackSocket(sockaddr_in* addr) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr->sin_port = 0;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0) return -1;
    socklen_t len = sizeof(*addr);
    getsockname(s, reinterpret_cast<sockaddr*>(addr), &len);
    timeval tv{0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
}

// A decoded datagram from the session.
struct Datagram {
    std::vector<char> bytes;
    uint32_t U32(int offset) const { return GetU32(bytes.data() + offset); }
    bool IsPacket(uint32_t kind) const {
        return bytes.size() >= kHeaderLen && U32(kOffMagic) == PACK_MAGIC && U32(kOffPackType) == kind &&
               static_cast<int32_t>(U32(kOffSessionId)) == kSessionId;
    }
    // Entries of a well-formed PACK_ACK.
    std::vector<uint32_t> AckList() const {
        std::vector<uint32_t> out;
        for (size_t at = kOffAckList; at + 4 <= bytes.size(); at += 4) out.push_back(U32(static_cast<int>(at)));
        return out;
    }
};

class LoopbackSession {
public:
    LoopbackSession() {
        libSock = LoopbackSocket(&libAddr);
        peerSock = LoopbackSocket(&peerAddr);
        EXPECT_GE(libSock, 0);
        EXPECT_GE(peerSock, 0);
        s = new CSession();
        EXPECT_EQ(CRudpSession::ESUCCESS, s->Attach(static_cast<unsigned int>(libSock), -1));
        CSessionTestProbe::Channel(*s).m_peerAddr = peerAddr;
        CSessionTestProbe::SessionId(*s) = kSessionId;
        CSessionTestProbe::StoreState(*s, SESSION_ESTABLISHED);
    }
    ~LoopbackSession() {
        delete s;
        close(libSock);
        close(peerSock);
    }
    LoopbackSession(const LoopbackSession&) = delete;
    LoopbackSession& operator=(const LoopbackSession&) = delete;

    // The next datagram to the peer within timeoutMs; false when none came.
    bool Receive(Datagram* out, int timeoutMs) {
        pollfd p{peerSock, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        char buf[4096];
        ssize_t n = recv(peerSock, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) return false;
        out->bytes.assign(buf, buf + n);
        return true;
    }
    // Everything already queued for the peer (loopback delivers before sendto returns).
    std::vector<Datagram> Drain() {
        std::vector<Datagram> out;
        Datagram d;
        while (Receive(&d, 0)) out.push_back(d);
        return out;
    }
    bool Pending() {
        char c;
        return recv(peerSock, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

    CSession* s = nullptr;
    int libSock = -1;
    int peerSock = -1;
    sockaddr_in libAddr;
    sockaddr_in peerAddr;
};

}  // namespace transfer_test

#endif  // RUDP_TESTS_TRANSFER_LOOPBACK_SESSION_H
