// Helpers of the server's tests: a server with recording procedures, and a client that
// speaks the protocol by hand on a loopback socket.
#ifndef RUDP_TESTS_SERVER_FIXTURE_H
#define RUDP_TESTS_SERVER_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rudp.h"
#include "rudp_server.h"
#include "wire/packet.h"

namespace server_test {

using Clock = std::chrono::steady_clock;

inline bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the server's procedures saw, and what they do: echo each message (PostData),
// refuse tokens listed in refuse.
struct Recorder {
    std::mutex lock;
    std::vector<int> opened;
    std::map<int, int> closed;  // session -> reason
    std::vector<std::pair<int, std::string>> messages;
    std::vector<int> refuse;
    std::atomic<bool> refuseAll{false};
    std::atomic<int> sentOk{0}, sentDropped{0};
    std::atomic<int> inProcedureSend{-100};
    bool echo = true;
    // Last, so it stops (and its procedures end) before the rest goes.
    CRudpServer server;

    // Raw clients never answer a close: Stop waits a short while only, unless a test
    // sets its own bound.
    Recorder() { server.StopTimeout(300); }

    static int OnEvent(CRudpServer::_enEventType kind, void* data, int, void* user) {
        Recorder& r = *static_cast<Recorder*>(user);
        switch (kind) {
        case CRudpServer::EVENT_CONNECT: {
            auto* c = static_cast<CRudpServer::_stConnect*>(data);
            if (r.refuseAll) return 1;
            std::lock_guard<std::mutex> g(r.lock);
            for (int t : r.refuse) {
                if (t == c->token) return 1;
            }
            return 0;
        }
        case CRudpServer::EVENT_SESSION: {
            std::lock_guard<std::mutex> g(r.lock);
            r.opened.push_back(static_cast<CRudpServer::_stSession*>(data)->sessionId);
            return 0;
        }
        case CRudpServer::EVENT_DATA: {
            auto* d = static_cast<CRudpServer::_stData*>(data);
            {
                std::lock_guard<std::mutex> g(r.lock);
                r.messages.emplace_back(d->sessionId, std::string(d->data, static_cast<size_t>(d->len)));
            }
            // SendData could never end here: the loop waits for this procedure.
            r.inProcedureSend = r.server.SendData(d->sessionId, d->data, static_cast<unsigned>(d->len));
            if (r.echo) r.server.PostData(d->sessionId, d->data, static_cast<unsigned>(d->len));
            return 0;
        }
        case CRudpServer::EVENT_CLOSED: {
            auto* c = static_cast<CRudpServer::_stClosed*>(data);
            std::lock_guard<std::mutex> g(r.lock);
            r.closed[c->sessionId] = c->reason;
            return 0;
        }
        case CRudpServer::EVENT_SENT:
            if (static_cast<CRudpServer::_stSent*>(data)->result == CRudpSession::ESUCCESS) {
                ++r.sentOk;
            } else {
                ++r.sentDropped;
            }
            return 0;
        case CRudpServer::EVENT_SENDFILTER:
        case CRudpServer::EVENT_RECVFILTER:
            return 0;
        }
        return 0;
    }

    void Register() {
        const CRudpServer::_enEventType kinds[] = {CRudpServer::EVENT_CONNECT, CRudpServer::EVENT_SESSION,
                                                   CRudpServer::EVENT_DATA, CRudpServer::EVENT_CLOSED,
                                                   CRudpServer::EVENT_SENT};
        for (auto k : kinds) EXPECT_EQ(CRudpSession::ESUCCESS, server.SetEventProc(k, &OnEvent, this));
    }
    // Short intervals, so the timing paths run within a test.
    void Listen() {
        Register();
        server.SessionSubPackTimeout(50);
        server.SessionSubPackSendTimeout(50);
        server.SessionCloseWait(200);
        server.SessionLinger(1000);
        ASSERT_EQ(CRudpSession::ESUCCESS, server.Listen("127.0.0.1", 0));
        ASSERT_NE(0, server.Port());
    }
    size_t Messages() {
        std::lock_guard<std::mutex> g(lock);
        return messages.size();
    }
    int ClosedReason(int id) {
        std::lock_guard<std::mutex> g(lock);
        auto it = closed.find(id);
        return it == closed.end() ? -1 : it->second;
    }
    size_t ClosedCount() {
        std::lock_guard<std::mutex> g(lock);
        return closed.size();
    }
    CRudpServer::_stServerStats Totals() {
        CRudpServer::_stServerStats t;
        memset(&t, 0, sizeof(t));
        server.GetServerStats(&t, sizeof(t));
        return t;
    }
};

struct Packet {
    std::vector<char> bytes;
    uint32_t Kind() const { return bytes.size() >= kHeaderLen ? GetU32(bytes.data() + kOffPackType) : 0; }
    int32_t Session() const { return GetI32(bytes.data() + kOffSessionId); }
    int32_t Word(int off) const { return GetI32(bytes.data() + off); }
};

// A client that speaks the protocol by hand.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(port);
    }
    ~RawClient() { close(sock); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(const std::vector<char>& b) {
        ASSERT_EQ(static_cast<ssize_t>(b.size()),
                  sendto(sock, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)));
    }
    bool Receive(Packet* out, int ms) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char buf[4096];
        const ssize_t n = recv(sock, buf, sizeof(buf), 0);
        if (n < 0) return false;
        out->bytes.assign(buf, buf + n);
        return true;
    }
    bool ReceiveKind(uint32_t kind, Packet* out, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || !Receive(out, left)) return false;
            if (out->Kind() == kind) return true;
        }
    }
    std::vector<char> Connect(int32_t token, size_t padTo = 36) {
        std::vector<char> b(padTo < 36 ? 36 : padTo, 0);
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = serial++;
        pb.token = token;
        pb.BuildConnect();
        return b;
    }
    std::vector<char> Control(uint32_t kind, int32_t id, int32_t code = 1) {
        std::vector<char> b(64, 0);
        CRudpPackBuilder pb(b.data(), 64);
        pb.serial = serial++;
        pb.sessionId = id;
        int len = 0;
        if (kind == PACK_KEEPALIVE) len = pb.BuildKeepAlive();
        if (kind == PACK_CLOSE) len = pb.BuildClose();
        if (kind == PACK_CLOSEACK) len = pb.BuildCloseAck();
        if (kind == PACK_RESET) len = pb.BuildReset(code);
        b.resize(static_cast<size_t>(len));
        return b;
    }
    std::vector<char> Data(int32_t id, uint32_t msgId, int32_t index, int32_t count, const std::string& body) {
        std::vector<char> b(kDataHeaderLen + body.size(), 0);
        CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
        pb.serial = serial++;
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
    // Connects; the identifier, or -1 when no accept came.
    int32_t Open(int32_t token) {
        Send(Connect(token));
        Packet p;
        if (!ReceiveKind(PACK_ACCEPT, &p, 1000)) return -1;
        EXPECT_EQ(token, p.Word(kOffToken));
        return p.Session();
    }

    int sock = -1;
    sockaddr_in peer{};
    uint32_t serial = 100;
};

// A library client that keeps what arrives.
struct LibClient {
    CRudpSession session;
    std::mutex lock;
    std::vector<std::string> messages;
    std::atomic<int> closed{0};
    static int OnEvent(CRudpSession::_enEventType kind, void* data, int, void* user) {
        LibClient& c = *static_cast<LibClient*>(user);
        if (kind == CRudpSession::EVENT_DATA) {
            auto* d = static_cast<CRudpSession::_stData*>(data);
            std::lock_guard<std::mutex> g(c.lock);
            c.messages.emplace_back(d->data, static_cast<size_t>(d->len));
        } else if (kind == CRudpSession::EVENT_CLOSED) {
            ++c.closed;
        }
        return 0;
    }
    LibClient() {
        session.SetEventProc(CRudpSession::EVENT_DATA, &OnEvent, this);
        session.SetEventProc(CRudpSession::EVENT_CLOSED, &OnEvent, this);
        session.SessionSubPackTimeout(50);
        session.SessionSubPackSendTimeout(50);
        session.SessionSendTimeOut(20);
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return messages.size();
    }
};

inline std::string Pattern(size_t n, unsigned salt) {
    std::string m(n, '\0');
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>((i * 31 + salt * 7 + (i >> 11)) & 0xFF);
    return m;
}

}  // namespace server_test

#endif  // RUDP_TESTS_SERVER_FIXTURE_H
