// Helpers of the server's tests: a server with recording procedures, a library client
// that keeps what arrives, and the raw client of support/raw_client.h.
#ifndef RUDP_TESTS_SERVER_FIXTURE_H
#define RUDP_TESTS_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rudp.h"
#include "rudp_server.h"
#include "support/raw_client.h"
#include "packet/packet.h"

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
    std::string greeting;  // posted to each new session when not empty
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
            const int id = static_cast<CRudpServer::_stSession*>(data)->sessionId;
            {
                std::lock_guard<std::mutex> g(r.lock);
                r.opened.push_back(id);
            }
            if (!r.greeting.empty()) r.server.PostData(id, r.greeting.data(), static_cast<unsigned>(r.greeting.size()));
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

// The server's tests speak to it by hand through the shared raw client.
using rudp_test::Packet;
using rudp_test::RawClient;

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

// Forged connect requests on a thread until Stop: PACK_CONNECTs with random tokens from
// random addresses of 127.0.0.0/16 (IP_PKTINFO picks the source) and the ports of a few
// sockets, as a spoofer's would arrive; nothing answers the accepts.
class ForgedConnects {
public:
    ForgedConnects(uint16_t port, int perSecond) : m_perSecond(perSecond) {
        m_to.sin_family = AF_INET;
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_to.sin_port = htons(port);
        for (int& s : m_socks) {
            s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
        }
    }
    ~ForgedConnects() {
        Stop();
        for (int s : m_socks) close(s);
    }
    ForgedConnects(const ForgedConnects&) = delete;
    ForgedConnects& operator=(const ForgedConnects&) = delete;

    // Sends for at most maxMs, or until Stop.
    void Start(int maxMs) {
        m_thread = std::thread([this, maxMs] { Run(maxMs); });
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Run(int maxMs) {
        uint32_t x = 0x9E3779B9u;
        const auto start = Clock::now();
        const auto end = start + std::chrono::milliseconds(maxMs);
        for (int n = 0; !m_stop && Clock::now() < end; ++n) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            char b[36] = {};
            CRudpPackBuilder pb(b, sizeof(b));
            pb.serial = x;
            pb.token = static_cast<int32_t>(x & 0x7FFF);
            pb.BuildConnect();
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = htonl(0x7F000000u | (1u + (x >> 8) % 0xFFFEu));
            char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            iovec part{b, sizeof(b)};
            msghdr m{};
            m.msg_name = &m_to;
            m.msg_namelen = sizeof(m_to);
            m.msg_iov = &part;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(info));
            memcpy(CMSG_DATA(c), &info, sizeof(info));
            (void)sendmsg(m_socks[n % kSockets], &m, 0);
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * (n + 1) / m_perSecond));
        }
    }

    static constexpr int kSockets = 8;
    int m_socks[kSockets];
    sockaddr_in m_to{};
    const int m_perSecond;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

inline std::string Pattern(size_t n, unsigned salt) {
    std::string m(n, '\0');
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>((i * 31 + salt * 7 + (i >> 11)) & 0xFF);
    return m;
}

}  // namespace server_test

#endif  // RUDP_TESTS_SERVER_FIXTURE_H
