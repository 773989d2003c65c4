// rudp-fleet-client: many library clients through one address, as behind a UDP load
// balancer, for tools/fleet.sh.
//
//   rudp-fleet-client [--clients N] [--messages M] [--size BYTES] [--token-base T]
//                     [--deadline S] --stopped FILE HOST PORT
//
// Each client opens its own socket (so its address and port are its own), connects
// with its own token (T + its number; T + 10000 + its number when it connects again),
// sends M messages of BYTES bytes and checks every echo. Then it holds its session:
// the even-numbered clients are busy (a small message every 200 ms, each echo checked),
// the odd-numbered ones idle (keep-alives only). Once every client holds its session the
// program prints "ready" and waits for FILE to appear: the script has stopped a server
// then, and FILE holds how many clients that server had. Those clients' sessions end
// (a busy one as soon as a message is not acknowledged within the send time-out of 2 s,
// an idle one at the liveness limit); each connects again with a new socket, sends M
// messages again and checks the echoes. When as many as FILE said have done so (or the
// deadline passed), every client closes and one line per client and a summary follow:
//
//   client 7 token 1007 idle: first ok; ended 30412 ms after the stop (ETIMEOUT), token 10007 ok 30420 ms after the stop
//
// Exit status 0 when every echo was intact and every ended session connected again.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rudp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    unsigned clients = 200;
    unsigned messages = 5;
    unsigned size = 3000;
    int tokenBase = 1000;
    unsigned deadlineS = 90;
    std::string stopped;
    std::string host;
    unsigned short port = 0;
};

Options g_opt;
std::atomic<unsigned> g_holding{0};   // clients whose first exchange is done
std::atomic<int> g_expected{-1};      // clients of the stopped server (-1: not stopped yet)
std::atomic<unsigned> g_reconnected{0};
std::atomic<bool> g_finish{false};
Clock::time_point g_stopAt;           // when the stop was seen
std::mutex g_stopLock;

double MsSinceStop(Clock::time_point t) {
    std::lock_guard<std::mutex> g(g_stopLock);
    return std::chrono::duration<double, std::milli>(t - g_stopAt).count();
}

std::string Message(unsigned client, unsigned k, size_t size) {
    std::string m(size, '\0');
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<char>((i * 131 + client * 7 + k * 13) & 0xFF);
    return m;
}

// The end reason as the report names it: the code for the ones a lost server gives.
std::string CodeName(CRudpSession::_enErrorCode rc) {
    if (rc == CRudpSession::ETIMEOUT) return "ETIMEOUT";
    if (rc == CRudpSession::ESTATE) return "ESTATE";
    return CRudpSession::ResultText(rc);
}

class Client {
public:
    explicit Client(unsigned index) : m_index(index), m_busy(index % 2 == 0) {
        m_session.SetEventProc(CRudpSession::EVENT_DATA, &Client::OnEvent, this);
        m_session.SetEventProc(CRudpSession::EVENT_CLOSED, &Client::OnEvent, this);
        // A SendData of the exchanges waits up to five send time-outs (a busy machine);
        // a posted message is held to one, which is how a lost server shows.
        m_session.SetEventProc(CRudpSession::EVENT_SENDTIMEOUT, &Client::OnEvent, this);
        m_session.SessionSendTimeOut(2);
        m_session.SessionTimeout(10);
        m_session.SessionSubPackTimeout(50);
        m_session.SessionSubPackSendTimeout(200);
    }
    ~Client() {
        if (m_sock >= 0) close(m_sock);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Run();
    void Report(FILE* out) const;
    bool Good() const { return m_firstOk && m_corrupt == 0 && (!m_ended || m_againOk); }
    bool Ended() const { return m_ended; }
    bool Busy() const { return m_busy; }
    double EndedMs() const { return m_endedMs; }
    double AgainMs() const { return m_againMs; }
    unsigned Corrupt() const { return m_corrupt; }

private:
    static int OnEvent(CRudpSession::_enEventType kind, void* data, int, void* user) {
        Client& c = *static_cast<Client*>(user);
        std::lock_guard<std::mutex> g(c.m_lock);
        if (kind == CRudpSession::EVENT_SENDTIMEOUT) {
            auto* t = static_cast<CRudpSession::_stSendTimeout*>(data);
            t->goOn = t->retryCount < 4 ? 1 : 0;
            return 0;
        }
        if (kind == CRudpSession::EVENT_DATA) {
            auto* d = static_cast<CRudpSession::_stData*>(data);
            c.m_echoes.emplace_back(d->data, static_cast<size_t>(d->len));
        } else if (kind == CRudpSession::EVENT_CLOSED) {
            c.m_closedAt = Clock::now();
            c.m_closed = true;
        }
        c.m_wake.notify_all();
        return 0;
    }
    // A new socket of its own (a new port: a new place in the balancer's hash), and the
    // session attached to it with token; then Connect.
    bool Open(int token);
    // M messages, each echoed intact within 10 s.
    bool Exchange(unsigned salt);
    // The next echo within ms; false when none came.
    bool NextEcho(std::string* echo, int ms);

    const unsigned m_index;
    const bool m_busy;
    CRudpSession m_session;
    int m_sock = -1;
    int m_token = 0;
    int m_token2 = 0;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::string> m_echoes;
    bool m_closed = false;
    Clock::time_point m_closedAt;
    bool m_firstOk = false;
    bool m_ended = false;
    bool m_againOk = false;
    double m_endedMs = 0;
    double m_againMs = 0;
    unsigned m_corrupt = 0;
    CRudpSession::_enErrorCode m_endReason = CRudpSession::ESUCCESS;
};

bool Client::Open(int token) {
    // The socket goes only once the session has let go of it: Dettach waits for an
    // ending worker (ESTATE until it has ended).
    for (int i = 0; i < 500 && m_session.Dettach() != CRudpSession::ESUCCESS; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_sock >= 0) close(m_sock);
    m_sock = -1;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* to = nullptr;
    if (getaddrinfo(g_opt.host.c_str(), nullptr, &hints, &to) != 0 || to == nullptr) return false;
    m_sock = socket(to->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    freeaddrinfo(to);
    if (m_sock < 0) return false;
    timeval tv{0, 200 * 1000};
    setsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = false;
        m_echoes.clear();
    }
    if (m_session.Attach(static_cast<unsigned>(m_sock), token) != CRudpSession::ESUCCESS) return false;
    return m_session.Connect(g_opt.host.c_str(), g_opt.port) == CRudpSession::ESUCCESS;
}

bool Client::NextEcho(std::string* echo, int ms) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_wake.wait_for(g, std::chrono::milliseconds(ms), [&] { return !m_echoes.empty() || m_closed; })) return false;
    if (m_echoes.empty()) return false;
    *echo = std::move(m_echoes.front());
    m_echoes.pop_front();
    return true;
}

bool Client::Exchange(unsigned salt) {
    for (unsigned k = 0; k < g_opt.messages; ++k) {
        std::string m = Message(m_index, salt + k, g_opt.size);
        if (m_session.SendData(&m[0], static_cast<unsigned>(m.size())) != CRudpSession::ESUCCESS) return false;
        std::string echo;
        if (!NextEcho(&echo, 10000)) return false;
        if (echo != m) {
            ++m_corrupt;
            return false;
        }
    }
    return true;
}

void Client::Run() {
    const auto deadline = Clock::now() + std::chrono::seconds(g_opt.deadlineS);
    m_token = g_opt.tokenBase + static_cast<int>(m_index);
    m_firstOk = Open(m_token) && Exchange(0);
    ++g_holding;
    if (!m_firstOk) return;

    // Hold the session until it ends or the program finishes; a busy client keeps
    // posting, each echo checked in order.
    std::deque<std::string> posted;
    unsigned k = 1000;
    auto nextPost = Clock::now();
    while (!g_finish.load() && Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            while (!m_echoes.empty()) {
                if (posted.empty() || m_echoes.front() != posted.front()) ++m_corrupt;
                if (!posted.empty()) posted.pop_front();
                m_echoes.pop_front();
            }
            if (m_closed) break;
        }
        if (m_busy && g_holding.load() == g_opt.clients && Clock::now() >= nextPost) {
            std::string m = Message(m_index, k++, 64);
            if (m_session.PostData(m.data(), static_cast<unsigned>(m.size())) == CRudpSession::ESUCCESS) posted.push_back(m);
            nextPost += std::chrono::milliseconds(200);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_closed) return;  // still held: the program finishes
    }
    m_ended = true;
    m_endReason = m_session.EndReason();
    m_endedMs = MsSinceStop(m_closedAt);
    // Connect again, on a new socket: a few tries, each with a new token, within the deadline.
    for (int attempt = 0; attempt < 5 && Clock::now() < deadline && !m_againOk; ++attempt) {
        m_token2 = g_opt.tokenBase + 10000 + static_cast<int>(m_index) + attempt * 20000;
        m_againOk = Open(m_token2) && Exchange(100);
    }
    m_againMs = MsSinceStop(Clock::now());
    if (m_againOk) ++g_reconnected;
}

void Client::Report(FILE* out) const {
    fprintf(out, "client %u token %d %s: first %s", m_index, m_token, m_busy ? "busy" : "idle", m_firstOk ? "ok" : "FAILED");
    if (m_ended) {
        fprintf(out, "; ended %.0f ms after the stop (%s), token %d %s %.0f ms after the stop", m_endedMs,
                CodeName(m_endReason).c_str(), m_token2, m_againOk ? "ok" : "FAILED", m_againMs);
    }
    if (m_corrupt != 0) fprintf(out, "; %u echoes NOT intact", m_corrupt);
    fprintf(out, "\n");
}

bool ParseArgs(int argc, char** argv) {
    int at = 1;
    auto number = [&](unsigned long max, unsigned long* out) {
        if (at + 1 >= argc) return false;
        char* end = nullptr;
        *out = strtoul(argv[at + 1], &end, 10);
        ++at;
        return end != argv[at] && *end == '\0' && *out <= max;
    };
    std::vector<std::string> positional;
    for (; at < argc; ++at) {
        const std::string a = argv[at];
        unsigned long v = 0;
        if (a == "--clients" && number(5000, &v) && v > 0) {
            g_opt.clients = static_cast<unsigned>(v);
        } else if (a == "--messages" && number(1000, &v)) {
            g_opt.messages = static_cast<unsigned>(v);
        } else if (a == "--size" && number(1u << 24, &v) && v > 0) {
            g_opt.size = static_cast<unsigned>(v);
        } else if (a == "--token-base" && number(1000000, &v)) {
            g_opt.tokenBase = static_cast<int>(v);
        } else if (a == "--deadline" && number(3600, &v) && v > 0) {
            g_opt.deadlineS = static_cast<unsigned>(v);
        } else if (a == "--stopped" && at + 1 < argc) {
            g_opt.stopped = argv[++at];
        } else if (a.compare(0, 2, "--") != 0) {
            positional.push_back(a);
        } else {
            fprintf(stderr, "rudp-fleet-client: bad option or value: %s\n", a.c_str());
            return false;
        }
    }
    unsigned long port = 0;
    if (positional.size() != 2 || g_opt.stopped.empty() || (port = strtoul(positional[1].c_str(), nullptr, 10)) == 0 ||
        port > 65535) {
        fprintf(stderr, "usage: rudp-fleet-client [--clients N] [--messages M] [--size BYTES] [--token-base T] "
                        "[--deadline S] --stopped FILE HOST PORT\n");
        return false;
    }
    g_opt.host = positional[0];
    g_opt.port = static_cast<unsigned short>(port);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseArgs(argc, argv)) return 2;
    const auto deadline = Clock::now() + std::chrono::seconds(g_opt.deadlineS);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < g_opt.clients; ++i) clients.emplace_back(new Client(i));
    for (unsigned i = 0; i < g_opt.clients; ++i) threads.emplace_back([&clients, i] { clients[i]->Run(); });

    while (g_holding.load() < g_opt.clients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    printf("ready: %u clients hold a session\n", g_opt.clients);
    fflush(stdout);
    // The stop: FILE appears, holding the number of the stopped server's clients.
    while (Clock::now() < deadline) {
        struct stat st;
        if (stat(g_opt.stopped.c_str(), &st) == 0) {
            {
                std::lock_guard<std::mutex> g(g_stopLock);
                g_stopAt = Clock::now();
            }
            int n = -1;
            // The script writes the file in one go; a short read is tried again.
            for (int tries = 0; tries < 100 && n < 0; ++tries) {
                if (FILE* f = fopen(g_opt.stopped.c_str(), "r")) {
                    if (fscanf(f, "%d", &n) != 1) n = -1;
                    fclose(f);
                }
                if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            g_expected = n;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (Clock::now() < deadline && (g_expected.load() < 0 || g_reconnected.load() < static_cast<unsigned>(g_expected.load()))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_finish = true;
    for (auto& t : threads) t.join();

    unsigned good = 0, ended = 0, corrupt = 0;
    double busyMax = 0, idleMax = 0;
    for (const auto& c : clients) {
        c->Report(stdout);
        if (c->Good()) ++good;
        corrupt += c->Corrupt();
        if (c->Ended()) {
            ++ended;
            double& m = c->Busy() ? busyMax : idleMax;
            m = std::max(m, c->AgainMs());
        }
    }
    printf("fleet: %u clients, %u good, %u ended and connected again (%d expected), %u echoes not intact; "
           "back on a server within %.0f ms (busy) and %.0f ms (idle) of the stop\n",
           g_opt.clients, good, g_reconnected.load(), g_expected.load(), corrupt, busyMax, idleMax);
    // Each client closes with the close exchange as its facade goes.
    clients.clear();
    const bool ok = good == g_opt.clients && corrupt == 0 && g_expected.load() >= 0 &&
                    ended == static_cast<unsigned>(g_expected.load()) && g_reconnected.load() == ended;
    return ok ? 0 : 1;
}
