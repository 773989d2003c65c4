// TCP request and answer: one connection, TCP_NODELAY on both ends, a 4-byte length and
// the message, answered with 8 bytes once the server thread has read all of it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"

namespace rudp_bench {
namespace {

// send may take only part of the buffer, so this goes on until all is written. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// True only when all n bytes have arrived, and at once for n = 0. A closed connection, an error or
// a receive time-out gives false.
bool ReadAll(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

void NoDelay(int fd) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}
}  // namespace

// Client and server are two threads of this process, joined by one loopback connection that serves
// every message size in turn.
void RunTcp(const Settings& cfg, std::vector<Row>& rows) {
    std::vector<Row> mine = RowsPerSize("tcp", "TCP request + answer", "4 B length + message, 8 B back");
    mine.front().pingRatio = true;  // 64 B: one round trip, beside the raw one
    auto failAll = [&](const std::string& why) { FailRows(mine, rows, why); };

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0) {
        failAll(std::string("TCP listen: ") + strerror(errno));
        if (lfd >= 0) close(lfd);
        return;
    }
    const uint16_t port = LocalPort(lfd);

    // The server: reads one length-prefixed message after the other and answers each
    // with 8 bytes, until the client goes away.
    std::thread server([lfd] {
        pollfd p{lfd, POLLIN, 0};
        // Limits the wait to 5 s, so the thread ends by itself, and join returns, if the client
        // never connects.
        if (poll(&p, 1, 5000) <= 0) return;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        NoDelay(fd);
        std::vector<char> buf;
        for (;;) {
            char head[4];
            // The usual way out: the client closes its socket and the read of the next length
            // fails.
            if (!ReadAll(fd, head, 4)) break;
            const uint32_t len = GetWord(head);
            buf.resize(len);
            if (!ReadAll(fd, buf.data(), len)) break;
            char answer[8] = {};
            // The answer repeats the length in its first 4 bytes; the other 4 stay zero.
            PutWord(answer, len);
            if (!WriteAll(fd, answer, sizeof(answer))) break;
        }
        close(fd);
    });

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = Loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        failAll(std::string("TCP connect: ") + strerror(errno));
        if (fd >= 0) close(fd);
        server.join();
        close(lfd);
        return;
    }
    NoDelay(fd);
    // A receive waiting longer than 5 s fails, so a silent server ends the measurement with an
    // error instead of hanging it.
    timeval tv{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    bool broken = false;
    MeasureOnOneConnection(mine, rows, broken, [&](Row& r) {
        Progress("TCP request + answer, " + SizeText(r.size));
        // Length and message share one buffer, so they go out in one send where the socket takes
        // it all.
        std::vector<char> msg(4 + r.size, 'x');
        PutWord(msg.data(), static_cast<uint32_t>(r.size));
        // RUSAGE_THREAD counts the CPU of this client thread alone, without the server thread.
        Measure(r, cfg.stream, RUSAGE_THREAD, [&](double* sample, std::string* err) {
            char answer[8];
            const double t0 = Now();
            if (!WriteAll(fd, msg.data(), msg.size()) || !ReadAll(fd, answer, sizeof(answer))) {
                *err = std::string("TCP: ") + (errno != 0 ? strerror(errno) : "closed");
                // After a failed round the stream may hold part of a message or a late answer, so
                // MeasureOnOneConnection is told through this flag.
                broken = true;
                return false;
            }
            *sample = Now() - t0;
            return true;
        });
    });
    // Has to come before the join: the server thread leaves its loop only when it sees the
    // connection end.
    close(fd);
    server.join();
    close(lfd);
}

}  // namespace rudp_bench
