// A client that speaks the protocol by hand on its own loopback UDP socket: it builds
// each datagram itself, sends it to one port on 127.0.0.1 and reads what comes back,
// so that a test can send what the library never would.
//
//   rudp_test::RawClient c(server.Port());
//   const int32_t id = c.Open(77);                 // connect, and the accepted identifier
//   c.Send(c.Data(id, 1, 0, 1, "abc"));
//   rudp_test::Packet ack;
//   ASSERT_TRUE(c.ReceiveKind(PACK_ACK, &ack, 1000));
#ifndef RUDP_TESTS_SUPPORT_RAW_CLIENT_H
#define RUDP_TESTS_SUPPORT_RAW_CLIENT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "packet/packet.h"

namespace rudp_test {

// A datagram as it arrived, and its words by offset.
struct Packet {
    std::vector<char> bytes;
    uint32_t U32(int off) const { return GetU32(bytes.data() + off); }
    int32_t I32(int off) const { return GetI32(bytes.data() + off); }
    // The packet kind, or 0 for a datagram shorter than the header.
    uint32_t Kind() const { return bytes.size() >= kHeaderLen ? U32(kOffPackType) : 0; }
    int32_t Session() const { return I32(kOffSessionId); }
    // The fragment indexes of a PACK_ACK.
    std::vector<uint32_t> AckList() const {
        std::vector<uint32_t> out;
        for (size_t at = kOffAckList; at + 4 <= bytes.size(); at += 4) out.push_back(U32(static_cast<int>(at)));
        return out;
    }
};

class RawClient {
    using Clock = std::chrono::steady_clock;

public:
    explicit RawClient(uint16_t peerPort) {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(peerPort);
    }
    ~RawClient() { close(sock); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The port this client's socket is bound to.
    uint16_t LocalPort() const {
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        EXPECT_EQ(0, getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len));
        return ntohs(local.sin_port);
    }

    void Send(const std::vector<char>& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)));
    }
    // The next datagram within ms, or false.
    bool Receive(Packet* out, int ms) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char buf[4096];
        const ssize_t n = recv(sock, buf, sizeof(buf), 0);
        if (n < 0) return false;
        out->bytes.assign(buf, buf + n);
        return true;
    }
    // The next packet of the kind within ms, skipping others.
    bool ReceiveKind(uint32_t kind, Packet* out, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left = MsLeft(end);
            if (left <= 0 || !Receive(out, left)) return false;
            if (out->Kind() == kind) return true;
        }
    }
    // Everything that arrives within ms.
    std::vector<Packet> Collect(int ms) {
        std::vector<Packet> out;
        Packet p;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left = MsLeft(end);
            if (left <= 0 || !Receive(&p, left)) return out;
            out.push_back(p);
        }
    }

    // A PACK_CONNECT with the token, zero-padded to padTo bytes.
    std::vector<char> Connect(int32_t token, size_t padTo = 36) {
        std::vector<char> b(padTo < 36 ? 36 : padTo, 0);
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = serial++;
        pb.token = token;
        pb.BuildConnect();
        return b;
    }
    // Connects; the identifier the other end assigned, or -1 when no accept came.
    int32_t Open(int32_t token) {
        Send(Connect(token));
        Packet p;
        if (!ReceiveKind(PACK_ACCEPT, &p, 1000)) return -1;
        EXPECT_EQ(token, p.I32(kOffToken));
        return p.Session();
    }
    // PACK_KEEPALIVE, PACK_CLOSE, PACK_CLOSEACK or PACK_RESET (with code) for session id.
    std::vector<char> Control(uint32_t kind, int32_t id, int32_t code = 1) {
        std::vector<char> b(64, 0);
        CRudpPackBuilder pb(b.data(), 64);
        pb.serial = serial++;
        pb.sessionId = id;
        int len = 0;
        switch (kind) {
        case PACK_KEEPALIVE: len = pb.BuildKeepAlive(); break;
        case PACK_CLOSE: len = pb.BuildClose(); break;
        case PACK_CLOSEACK: len = pb.BuildCloseAck(); break;
        case PACK_RESET: len = pb.BuildReset(code); break;
        default: ADD_FAILURE() << "no such control packet " << kind;
        }
        b.resize(static_cast<size_t>(len));
        return b;
    }
    // One fragment of message msgId; withSerial, when not 0, in place of the next serial.
    std::vector<char> Data(int32_t id, uint32_t msgId, int32_t index, int32_t count, const std::string& body,
                           uint32_t withSerial = 0) {
        std::vector<char> b(kDataHeaderLen + body.size(), 0);
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = withSerial != 0 ? withSerial : serial++;
        pb.sessionId = id;
        pb.BuildData(msgId, index, count, static_cast<uint32_t>(body.size()), body.data());
        return b;
    }
    std::vector<char> Ack(int32_t id, uint32_t msgId, const std::vector<uint32_t>& list) {
        std::vector<char> b(kAckHeaderLen + 4 * list.size(), 0);
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = serial++;
        pb.sessionId = id;
        pb.BuildAck(msgId, static_cast<uint32_t>(list.size()), list.data());
        return b;
    }

    int sock = -1;
    sockaddr_in peer{};
    uint32_t serial = 100;  // of the next datagram built

private:
    // Milliseconds until end, 0 or less once it has passed.
    static int MsLeft(Clock::time_point end) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    }
};

}  // namespace rudp_test

#endif  // RUDP_TESTS_SUPPORT_RAW_CLIENT_H
