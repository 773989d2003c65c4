// The extended group (rudp-bench --only extended): the work where one message in flight,
// a fixed resend interval and a fixed connect repeat cost most, each row run twice, once
// as a legacy session (SessionExtensions(0)) and once asking for every extension
// (SessionExtensions(EXT_ALL), the note saying what Extensions() reported), beside ENet
// doing the same work in the same run:
//   - 10,000 messages of 64 B posted, then Flush, on loopback;
//   - 200 small messages through the relay adding 10 ms each way (the relay measured
//     alone first), and 100 with 5 % loss as well;
//   - a 4-fragment message whose second fragment the relay drops once: the time to
//     recover, in round trips through the same relay;
//   - 1 MB and 20 MB at 1 % and 10 % loss;
//   - two sessions sharing one bottleneck;
//   - a Connect whose first request the relay drops;
//   - 100,000 lines of standard input through rudp-send.
// The library's receiving end is a CRudpServer of this process (one loop), except for
// rudp-send, which talks to rudp-peer; ENet's hosts are in this process too, so the CPU
// of both ends is the process's (less the relay thread's) on both sides.
#include "extended.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "rudp.h"
#include "rudp_server.h"

extern char** environ;

namespace rudp_bench {

// ---------------------------------------------------------------------------------------
// What both sides of the group share

CRelayPinger::CRelayPinger(const RelayDirection& dir) : m_relay(dir, dir, kRelaySeed + 1) {}

CRelayPinger::~CRelayPinger() {
    m_relay.Stop();
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_echo >= 0) close(m_echo);
    if (m_client >= 0) close(m_client);
}

bool CRelayPinger::Start(std::string* error) {
    m_echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (m_echo < 0 || m_client < 0 || bind(m_echo, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        *error = std::string("ping sockets: ") + strerror(errno);
        return false;
    }
    SetRecvTimeout(m_echo, 0.05);  // only so that the thread sees the stop flag
    m_thread = std::thread([this] {
        char buf[256];
        while (!m_stop.load()) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = recvfrom(m_echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n > 0) (void)sendto(m_echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    });
    if (!m_relay.Start(LocalPort(m_echo), error)) return false;
    sockaddr_in to = Loopback(m_relay.Port());
    if (connect(m_client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        *error = std::string("ping connect: ") + strerror(errno);
        return false;
    }
    SetRecvTimeout(m_client, 0.2);
    return true;
}

double CRelayPinger::Ping() {
    const uint32_t id = m_next++;
    char msg[kPingSize] = {};
    PutWord(msg, id);
    const double t0 = Now();
    for (int attempt = 0; attempt < 5; ++attempt) {
        (void)send(m_client, msg, sizeof(msg), 0);
        char back[kPingSize];
        for (;;) {
            const ssize_t n = recv(m_client, back, sizeof(back), 0);
            if (n < 0) break;  // 200 ms without it: send again
            if (n >= 4 && GetWord(back) == id) return Now() - t0;
        }
    }
    return -1;
}

namespace {

constexpr uint32_t kPackMagic = 0xFF9A1234u;
constexpr uint32_t kPackConnect = 1;
constexpr uint32_t kPackData = 4;
constexpr size_t kHeaderSize = 32;
constexpr size_t kKindOffset = 28;
constexpr size_t kIndexOffset = 36;  // subPackIndex of PACK_DATA

uint32_t LittleEndianWord(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

uint32_t LibraryKind(const char* p, size_t n) {
    return n >= kHeaderSize && LittleEndianWord(p) == kPackMagic ? LittleEndianWord(p + kKindOffset) : 0;
}

}  // namespace

bool LibraryConnectRequest(const char* p, size_t n) { return LibraryKind(p, n) == kPackConnect; }

bool LibrarySecondFragment(const char* p, size_t n) {
    return n >= kIndexOffset + 4 && LibraryKind(p, n) == kPackData && LittleEndianWord(p + kIndexOffset) == 1;
}

CLossyRelay::DropRule DropOnceWhenArmed(std::atomic<bool>* armed, bool (*match)(const char*, size_t)) {
    return [armed, match](int direction, const char* p, size_t n) {
        if (direction != 0 || !armed->load() || !match(p, n)) return false;
        bool expected = true;
        return armed->compare_exchange_strong(expected, false);
    };
}

std::string PathText(const RelayDirection& dir) {
    std::string text;
    char b[96];
    if (dir.rateBitsPerSecond > 0) {
        snprintf(b, sizeof(b), "%g Mbit/s, %g ms queue, ", dir.rateBitsPerSecond / 1e6, dir.queueMs);
        text += b;
    }
    snprintf(b, sizeof(b), "%g ms each way", dir.delayMs);
    text += dir.delayMs > 0 ? b : "no delay";
    if (dir.loss > 0) {
        snprintf(b, sizeof(b), ", %g %% loss each way", dir.loss * 100.0);
        text += b;
    }
    return text;
}

std::string FlowShareText(double a, double b, const RelayDirection& dir) {
    char text[200];
    snprintf(text, sizeof(text), "share: %.2f and %.2f MB/s, the smaller %.0f %% of the larger; together %.0f %% of the link",
             a, b, 100.0 * std::min(a, b) / std::max(1e-9, std::max(a, b)),
             100.0 * (a + b) * 8e6 / std::max(1.0, dir.rateBitsPerSecond));
    return text;
}

namespace {

// ---------------------------------------------------------------------------------------
// The library's side

struct Mode {
    const char* name;
    unsigned int wanted;  // SessionExtensions
};
constexpr Mode kModes[] = {{"legacy", 0}, {"extended", CRudpSession::EXT_ALL}};

int Runs(const Settings& cfg) { return cfg.quick ? 1 : 3; }

// The large messages at loss: a legacy 20 MB message at 10 % loss takes seconds when a
// resent fragment is lost again at its tail, so the cap allows a few of them.
Budget LossyBudget(const Settings& cfg) {
    return cfg.quick ? Budget{0.3, 3, 3.0, 1000, 1} : Budget{1.0, 5, 15.0, 1000, 1};
}

void AddNote(Row& r, const std::string& note) {
    if (!note.empty()) r.note = r.note.empty() ? note : r.note + "; " + note;
}

std::string Fmt(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[256];
    snprintf(buf, sizeof(buf), fmt, a, b, c);
    return buf;
}

// What the sessions of a row agreed on, as the note gives it: each value Extensions()
// reported once its Connect returned.
class CAgreed {
public:
    explicit CAgreed(unsigned int wanted) : m_wanted(wanted) {}
    void Saw(const CRudpSession& s) { m_seen.insert(s.Extensions()); }
    std::string Text() const {
        std::string seen;
        for (unsigned int v : m_seen) seen += (seen.empty() ? "" : ",") + std::to_string(v);
        if (m_wanted == 0) return "SessionExtensions(0): Extensions() " + seen;
        std::string text = "SessionExtensions(" + std::to_string(m_wanted) + "): Extensions() " + seen;
        if (m_seen.size() == 1 && *m_seen.begin() == 0) text += " (ran as legacy)";
        return text;
    }

private:
    unsigned int m_wanted;
    std::set<unsigned int> m_seen;
};

// The receiving end of the library's rows: a CRudpServer of this process on one loop
// that counts complete messages.
class CReceiver {
public:
    bool Start(std::string* error) {
        m_server.Loops(1);
        m_server.SetEventProc(CRudpServer::EVENT_DATA, &CReceiver::OnData, this);
        if (m_server.Listen("127.0.0.1", 0) != CRudpServer::ESUCCESS) {
            *error = "CRudpServer::Listen failed";
            return false;
        }
        return true;
    }
    ~CReceiver() { (void)m_server.Stop(); }
    uint16_t Port() const { return m_server.Port(); }
    uint64_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_count;
    }
    // Message bytes taken in so far, per session identifier.
    std::map<int, uint64_t> BytesBySession() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bytes;
    }
    // Until count messages have come in all, at most seconds.
    bool WaitFor(uint64_t count, double seconds) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_arrived.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return m_count >= count; });
    }

private:
    static int OnData(CRudpServer::_enEventType, void* data, int, void* user) {
        CReceiver* self = static_cast<CReceiver*>(user);
        const auto* d = static_cast<const CRudpServer::_stData*>(data);
        {
            std::lock_guard<std::mutex> guard(self->m_lock);
            ++self->m_count;
            self->m_bytes[d->sessionId] += static_cast<uint64_t>(d->len);
        }
        self->m_arrived.notify_all();
        return 0;
    }

    CRudpServer m_server;
    std::mutex m_lock;  // guards m_count and m_bytes
    std::condition_variable m_arrived;
    uint64_t m_count = 0;
    std::map<int, uint64_t> m_bytes;
};

std::unique_ptr<CRudpSession> NewSession(unsigned int wanted) {
    std::unique_ptr<CRudpSession> s(new CRudpSession);
    s->SessionTimeout(10);  // bounds the connect (three legacy repeats) and the close
    s->SessionExtensions(wanted);
    return s;
}

// Connects s to port; false with *error set.
bool ConnectTo(CRudpSession& s, uint16_t port, std::string* error) {
    const CRudpSession::_enErrorCode rc = s.Connect("127.0.0.1", port);
    if (rc == CRudpSession::ESUCCESS) return true;
    *error = ResultText("Connect", rc);
    return false;
}

CRudpSession::_stStats Stats(const CRudpSession& s) {
    CRudpSession::_stStats st{};
    (void)s.GetStats(&st, sizeof(st));
    return st;
}

double CpuLess(const CLossyRelay* relay) {
    return CpuSeconds(RUSAGE_SELF) - (relay != nullptr ? relay->CpuSeconds() : 0.0);
}

std::string BatchName(int count) {
    return std::to_string(count) + " x 64 B";
}

// count messages of 64 B posted back to back on a fresh session, then Flush; timed from
// the first PostData until Flush returned and the receiver has every message, one sample
// per run. Through the relay when relayed.
void LibraryBatch(const Settings& cfg, const Mode& mode, const RelayDirection* relayed, int count,
                  const std::string& condition, std::vector<Row>& rows) {
    Row r = MakeRow("extended", "rudp " + std::string(mode.name) + ", " + BatchName(count) + " PostData + Flush",
                    static_cast<size_t>(count) * kSmallMessage, "both ends less relay", condition);
    r.condition = condition;
    r.enetPeer = "ENet " + BatchName(count) + " reliable, all delivered";
    Progress(r.name + ", " + condition);
    CReceiver receiver;
    std::unique_ptr<CLossyRelay> relay;
    if (receiver.Start(&r.error) && relayed != nullptr) {
        relay.reset(new CLossyRelay(*relayed, *relayed, kRelaySeed));
        if (!relay->Start(receiver.Port(), &r.error)) relay.reset();
    }
    CAgreed agreed(mode.wanted);
    std::string calls;
    uint64_t datagrams = 0, packed = 0, resent = 0;
    char msg[kSmallMessage] = {};
    for (int run = 0; run < Runs(cfg) && r.error.empty(); ++run) {
        std::unique_ptr<CRudpSession> s = NewSession(mode.wanted);
        if (!ConnectTo(*s, relay != nullptr ? relay->Port() : receiver.Port(), &r.error)) break;
        agreed.Saw(*s);
        const uint64_t target = receiver.Count() + static_cast<uint64_t>(count);
        const double cpu0 = CpuLess(relay.get());
        const double t0 = Now();
        for (int i = 0; i < count && r.error.empty(); ++i) {
            msg[0] = static_cast<char>(i);
            const CRudpSession::_enErrorCode rc = s->PostData(msg, sizeof(msg));
            if (rc != CRudpSession::ESUCCESS) r.error = ResultText("PostData", rc);
        }
        const double posted = Now() - t0;
        const CRudpSession::_enErrorCode rc = s->Flush(60000);
        if (r.error.empty() && rc != CRudpSession::ESUCCESS) r.error = ResultText("Flush", rc);
        if (r.error.empty() && !receiver.WaitFor(target, 10.0)) r.error = "the receiver did not get every message";
        const double t1 = Now();
        const double cpu = CpuLess(relay.get()) - cpu0;
        const CRudpSession::_stStats st = Stats(*s);
        s->Close();
        if (!r.error.empty()) break;
        r.samples.push_back(t1 - t0);
        r.cpu += cpu;
        datagrams += st.datagramsSent;
        packed += st.packedMessagesSent;
        resent += st.fragmentsResent;
        calls += (calls.empty() ? "" : ", ") + TimeText(posted);
    }
    if (!r.samples.empty()) {
        const double messages = double(count) * double(r.samples.size());
        AddNote(r, "the calls alone: " + calls);
        AddNote(r, Fmt("%.3f datagrams sent per message, %.0f packed messages, %.0f fragments resent (all runs)",
                       double(datagrams) / messages, double(packed), double(resent)));
    }
    AddNote(r, agreed.Text());
    if (relay != nullptr) AddRelayNote(r, *relay);
    rows.push_back(r);
}

void EnetBatch(const RelayDirection* relayed, int count, int runs, const std::string& condition, std::vector<Row>& rows) {
    Row r = MakeRow("extended", "ENet " + BatchName(count) + " reliable, all delivered",
                    static_cast<size_t>(count) * kSmallMessage, "both ends less relay", "");
    r.condition = condition;
    Progress(r.name + ", " + condition);
    RunEnetBatch(relayed, count, kSmallMessage, runs, r);
    AddNote(r, "one peer; enet_peer_send x " + std::to_string(count) +
                   ", then serviced until the server host has all and nothing is unacknowledged");
    rows.push_back(r);
}

// The relay alone on the relayed rows' path: 200 datagrams of 64 B to an echo thread
// through it, all sent back to back, until every echo is back (the floor of the 200
// small messages), and a burst of 20,000 for its rate.
void RelayAlone(const Settings& cfg, const RelayDirection& dir, std::vector<Row>& rows) {
    Row r = MakeRow("extended", "UDP 200 x 64 B + echo each, through the relay", 200 * kSmallMessage, "client thread",
                    PathText(dir));
    r.condition = PathText(dir);
    Progress(r.name);
    const int echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    std::atomic<bool> stop{false};
    std::thread echoThread;
    CLossyRelay relay(dir, dir, kRelaySeed);
    if (echo < 0 || fd < 0 || bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        r.error = std::string("UDP sockets: ") + strerror(errno);
    } else {
        SetBuffers(echo, 8 << 20);
        SetBuffers(fd, 8 << 20);
        SetRecvTimeout(echo, 0.05);
        echoThread = std::thread([&] {
            char buf[256];
            while (!stop.load()) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof(from);
                const ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n > 0) (void)sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        });
        sockaddr_in to{};
        if (relay.Start(LocalPort(echo), &r.error)) {
            to = Loopback(relay.Port());
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) r.error = strerror(errno);
        }
        SetRecvTimeout(fd, 0.5);
        uint32_t next = 1;
        // n datagrams back to back; returns (seconds to the last echo, echoes back).
        const auto burst = [&](int n) {
            const uint32_t first = next;
            next += static_cast<uint32_t>(n);
            char msg[kSmallMessage] = {};
            const double t0 = Now();
            for (int i = 0; i < n; ++i) {
                PutWord(msg, first + static_cast<uint32_t>(i));
                (void)send(fd, msg, sizeof(msg), 0);
            }
            int back = 0;
            double last = t0;
            char in[kSmallMessage];
            while (back < n) {
                const ssize_t got = recv(fd, in, sizeof(in), 0);
                if (got < 0) break;  // 500 ms without an echo: the rest is lost
                const uint32_t id = GetWord(in);
                if (got >= 4 && id >= first && id < first + static_cast<uint32_t>(n)) {
                    ++back;
                    last = Now();
                }
            }
            return std::make_pair(last - t0, back);
        };
        for (int run = 0; run < Runs(cfg) && r.error.empty(); ++run) {
            const double cpu0 = CpuSeconds(RUSAGE_THREAD);
            const auto got = burst(200);
            if (got.second < 200) {
                r.error = std::to_string(200 - got.second) + " of 200 echoes missing";
                break;
            }
            r.samples.push_back(got.first);
            r.cpu += CpuSeconds(RUSAGE_THREAD) - cpu0;
        }
        if (r.error.empty()) {
            const RelayCounters before = relay.Counters();
            const auto got = burst(20000);
            const RelayCounters after = relay.Counters();
            const double forwarded = double(after.forwarded[0] + after.forwarded[1] - before.forwarded[0] - before.forwarded[1]);
            AddNote(r, Fmt("the relay's limit: a burst of 20,000 forwarded %.0f datagrams/s both ways together "
                           "(%.0f of 20,000 echoed)",
                           forwarded / std::max(1e-9, got.first - 2.0 * dir.delayMs / 1000.0), double(got.second)));
        }
    }
    relay.Stop();
    stop = true;
    if (echoThread.joinable()) echoThread.join();
    if (echo >= 0) close(echo);
    if (fd >= 0) close(fd);
    rows.push_back(r);
}

// One message of four fragments per sample, the relay dropping its second fragment once
// on the way out; SendData timed to its return; pingSamples are raw round trips through
// a relay of the same path, one before each message (x ping: the round trips it took).
void LibraryLostFragment(const Settings& cfg, const Mode& mode, const RelayDirection& dir, std::vector<Row>& rows) {
    Row r = MakeRow("extended", "rudp " + std::string(mode.name) + ", 4-fragment SendData, one fragment lost",
                    kFourFragments, "both ends less relay", "");
    r.condition = PathText(dir);
    r.enetPeer = "ENet 4-fragment packet + answer, one fragment lost";
    r.pingRatio = true;
    Progress(r.name);
    CReceiver receiver;
    std::atomic<bool> armed{false};
    CLossyRelay relay(dir, dir, kRelaySeed);
    relay.DropIf(DropOnceWhenArmed(&armed, LibrarySecondFragment));
    CRelayPinger pinger(dir);
    std::unique_ptr<CRudpSession> s = NewSession(mode.wanted);
    CAgreed agreed(mode.wanted);
    if (receiver.Start(&r.error) && relay.Start(receiver.Port(), &r.error) && pinger.Start(&r.error) &&
        ConnectTo(*s, relay.Port(), &r.error)) {
        agreed.Saw(*s);
        std::vector<char> msg(kFourFragments, 'x');
        int dropped = 0;
        const int runs = cfg.quick ? 2 : 5;
        for (int run = 0; run < runs; ++run) {
            const double ping = pinger.Ping();
            if (ping < 0) {
                r.error = "no raw round trip through the relay";
                break;
            }
            r.pingSamples.push_back(ping);
            armed = true;
            const double cpu0 = CpuLess(&relay);
            const double t0 = Now();
            const CRudpSession::_enErrorCode rc = s->SendData(msg.data(), static_cast<unsigned>(msg.size()));
            const double t1 = Now();
            if (rc != CRudpSession::ESUCCESS) {
                r.error = ResultText("SendData", rc);
                break;
            }
            r.samples.push_back(t1 - t0);
            r.cpu += CpuLess(&relay) - cpu0;
            dropped += armed.load() ? 0 : 1;
            armed = false;
            SleepSeconds(0.05);  // the last acknowledgements settle before the next message
        }
        const CRudpSession::_stStats st = Stats(*s);
        AddNote(r, Fmt("fragment 1 of %.0f messages dropped once by the relay; %.0f fragments resent; "
                       "x ping: round trips through it",
                       double(dropped), double(st.fragmentsResent)));
        s->Close();
    }
    AddNote(r, agreed.Text());
    relay.Stop();
    rows.push_back(r);
}

// A fresh session's Connect whose first PACK_CONNECT the relay drops, until it returns.
void LibraryLostConnect(const Settings& cfg, const Mode& mode, std::vector<Row>& rows) {
    Row r = MakeRow("extended", "rudp " + std::string(mode.name) + ", Connect, first request lost", 0,
                    "both ends less relay", "");
    r.condition = "no delay, first request dropped";
    r.enetPeer = "ENet connect, first request lost";
    Progress(r.name);
    CReceiver receiver;
    std::atomic<bool> armed{false};
    CLossyRelay relay(RelayDirection{}, RelayDirection{}, kRelaySeed);
    relay.DropIf(DropOnceWhenArmed(&armed, LibraryConnectRequest));
    CAgreed agreed(mode.wanted);
    int dropped = 0;
    if (receiver.Start(&r.error) && relay.Start(receiver.Port(), &r.error)) {
        for (int run = 0; run < Runs(cfg); ++run) {
            std::unique_ptr<CRudpSession> s = NewSession(mode.wanted);
            armed = true;
            const double cpu0 = CpuLess(&relay);
            const double t0 = Now();
            if (!ConnectTo(*s, relay.Port(), &r.error)) break;
            r.samples.push_back(Now() - t0);
            r.cpu += CpuLess(&relay) - cpu0;
            dropped += armed.load() ? 0 : 1;
            armed = false;
            agreed.Saw(*s);
            s->Close();
        }
    }
    AddNote(r, Fmt("a fresh session each time; its first PACK_CONNECT dropped (%.0f of %.0f)", double(dropped),
                   double(r.samples.size())));
    AddNote(r, agreed.Text());
    relay.Stop();
    rows.push_back(r);
}

// Large messages back to back through the lossy relay (no delay), SendData timed.
void LibraryLossy(const Settings& cfg, const Mode& mode, const RelayDirection& dir, const std::vector<size_t>& sizes,
                  std::vector<Row>& rows) {
    std::vector<Row> mine;
    for (size_t size : sizes) {
        mine.push_back(MakeRow("extended", "rudp " + std::string(mode.name) + ", SendData back to back", size,
                               "both ends less relay", ""));
        mine.back().condition = PathText(dir);
        mine.back().enetPeer = "ENet reliable + answer";
    }
    CReceiver receiver;
    CLossyRelay relay(dir, dir, kRelaySeed);
    std::unique_ptr<CRudpSession> s = NewSession(mode.wanted);
    // A message whose resent fragments are lost again waits out backed-off resends: the
    // row times it rather than failing at the default 10 s.
    s->SessionSendTimeOut(60);
    std::string error;
    if (!receiver.Start(&error) || !relay.Start(receiver.Port(), &error) || !ConnectTo(*s, relay.Port(), &error))
        return FailRows(mine, rows, error);
    CAgreed agreed(mode.wanted);
    agreed.Saw(*s);
    const Budget budget = LossyBudget(cfg);
    std::vector<char> msg(sizes.back(), 'x');
    bool broken = false;
    for (Row& r : mine) {
        Progress(r.name + ", " + SizeText(r.size) + ", " + r.condition);
        if (broken) {
            r.error = "the session broke on an earlier row";
            rows.push_back(r);
            continue;
        }
        const CRudpSession::_stStats before = Stats(*s);
        Measure(r, budget, RUSAGE_SELF, [&](double* sample, std::string* err) {
            const double t0 = Now();
            const CRudpSession::_enErrorCode rc = s->SendData(msg.data(), static_cast<unsigned>(r.size));
            *sample = Now() - t0;
            if (rc == CRudpSession::ESUCCESS) return true;
            *err = ResultText("SendData", rc) + " after " + TimeText(*sample);
            broken = true;
            return false;
        }, [&] { return relay.CpuSeconds(); });
        const CRudpSession::_stStats after = Stats(*s);
        const double fragments = double(after.fragmentsSent - before.fragmentsSent);
        AddNote(r, Fmt("%.3f fragments resent per fragment", fragments > 0 ? double(after.fragmentsResent -
                                                                                      before.fragmentsResent) / fragments
                                                                           : 0.0));
        AddNote(r, agreed.Text());
        rows.push_back(r);
    }
    s->Close();
    AddRelayNote(rows.back(), relay);
    relay.Stop();
}

void EnetLossy(const Settings& cfg, const RelayDirection& dir, const std::vector<size_t>& sizes, std::vector<Row>& rows) {
    std::vector<Row> enet;
    for (size_t size : sizes) {
        enet.push_back(MakeRow("extended", "ENet reliable + answer", size, "client thread", ""));
        enet.back().condition = PathText(dir);
    }
    RunEnetRows(cfg, LossyBudget(cfg), &dir, enet, rows);
}

// Two sessions through one bottleneck, each with more queued (PostData) than the window
// can carry: the bytes the receiver took in from each over the window, one row each, and
// the smaller over the larger.
void LibraryTwoFlows(const Settings& cfg, const Mode& mode, const RelayDirection& dir, std::vector<Row>& rows) {
    const double window = TwoFlowWindow(cfg);
    std::vector<Row> mine;
    for (int f = 0; f < 2; ++f) {
        mine.push_back(MakeRow("extended", "rudp " + std::string(mode.name) + ", two flows, flow " + std::to_string(f + 1),
                               0, "both ends less relay", ""));
        mine.back().condition = PathText(dir);
    }
    Progress("rudp " + std::string(mode.name) + ", two flows through one bottleneck");
    CReceiver receiver;
    CLossyRelay relay(dir, dir, kRelaySeed);
    std::unique_ptr<CRudpSession> s[2] = {NewSession(mode.wanted), NewSession(mode.wanted)};
    std::string error;
    if (!receiver.Start(&error) || !relay.Start(receiver.Port(), &error)) return FailRows(mine, rows, error);
    CAgreed agreed(mode.wanted);
    for (auto& one : s) {
        one->SessionSendTimeOut(60);
        if (!ConnectTo(*one, relay.Port(), &error)) return FailRows(mine, rows, error);
        agreed.Saw(*one);
    }
    // Twice what the link carries in the window, for each flow.
    const int messages = static_cast<int>(2.0 * dir.rateBitsPerSecond / 8.0 * window / double(kFlowMessage)) + 1;
    std::vector<char> msg(kFlowMessage, 'x');
    const std::map<int, uint64_t> before = receiver.BytesBySession();
    const double cpu0 = CpuLess(&relay);
    const double t0 = Now();
    for (int i = 0; i < messages && error.empty(); ++i)
        for (auto& one : s) {
            const CRudpSession::_enErrorCode rc = one->PostData(msg.data(), static_cast<unsigned>(msg.size()));
            if (rc != CRudpSession::ESUCCESS) error = ResultText("PostData", rc);
        }
    SleepSeconds(std::max(0.0, t0 + window - Now()));
    const std::map<int, uint64_t> after = receiver.BytesBySession();
    const double wall = Now() - t0;
    const double cpu = CpuLess(&relay) - cpu0;
    std::vector<double> rate;
    for (const auto& one : after) {
        const auto b = before.find(one.first);
        rate.push_back(double(one.second - (b == before.end() ? 0 : b->second)) / 1e6 / wall);
    }
    while (rate.size() < 2) rate.push_back(0.0);  // a flow that delivered nothing
    for (auto& one : s) one->Close();
    for (int f = 0; f < 2; ++f) {
        Row& r = mine[f];
        r.error = error;
        r.size = static_cast<size_t>(rate[f] * 1e6 * wall);
        if (r.size > 0) r.samples.push_back(wall);
        r.cpu = cpu / 2;
        AddNote(r, Fmt("%.2f MB/s taken in by the receiver over %.1f s", rate[f], wall));
    }
    AddNote(mine[1], FlowShareText(rate[0], rate[1], dir));
    AddNote(mine[1], agreed.Text());
    AddRelayNote(mine[1], relay);
    relay.Stop();
    for (Row& r : mine) rows.push_back(r);
}

// rudp-send as a user runs it: 100,000 lines on its standard input (its echoes to
// /dev/null), against rudp-peer --echo; timed from its start to its exit.
void StdinLines(const Settings& cfg, const Mode& mode, std::vector<Row>& rows) {
    constexpr int kLines = 100000;
    Row r = MakeRow("extended", "rudp-send " + std::string(mode.name) + ", 100,000 stdin lines", 0,
                    "rudp-send and rudp-peer", "");
    Progress(r.name);
#ifndef RUDP_BENCH_SEND_PATH
    (void)cfg;
    (void)kLines;
    r.skipped = true;
    r.note = "rudp-send not built (RUDP_BUILD_TOOLS=OFF)";
#else
    const std::string sendPath = RUDP_BENCH_SEND_PATH;
    std::vector<std::string> args = {sendPath, "--quiet"};
    if (mode.wanted != 0) {
        // The option comes with the negotiation; a rudp-send without it runs legacy only.
        FILE* help = popen((sendPath + " --help 2>&1").c_str(), "r");
        std::string text;
        char buf[512];
        while (help != nullptr && fgets(buf, sizeof(buf), help) != nullptr) text += buf;
        if (help != nullptr) pclose(help);
        if (text.find("--extensions") == std::string::npos) {
            r.skipped = true;
            r.note = "this rudp-send has no --extensions";
            rows.push_back(r);
            return;
        }
        args.push_back("--extensions=" + std::to_string(mode.wanted));
    }
    PeerProcess peer;
    if (!peer.Start(cfg.peerPath, {"--echo"}, &r.error)) {
        rows.push_back(r);
        return;
    }
    args.push_back("127.0.0.1");
    args.push_back(std::to_string(peer.Port()));
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += "line " + std::to_string(i) + "\n";
    for (int run = 0; run < Runs(cfg) && r.error.empty(); ++run) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            r.error = std::string("pipe: ") + strerror(errno);
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        rusage before{};
        getrusage(RUSAGE_CHILDREN, &before);
        const double peer0 = peer.CpuSeconds();
        const double t0 = Now();
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        if (spawned != 0) {
            close(in[1]);
            r.error = std::string("posix_spawn: ") + strerror(spawned);
            break;
        }
        // The lines from a thread of their own, so a full pipe never holds the wait.
        std::thread writer([&, fd = in[1]] {
            size_t at = 0;
            while (at < lines.size()) {
                const ssize_t n = write(fd, lines.data() + at, lines.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            close(fd);
        });
        int status = 0;
        bool ended = false;
        for (const double deadline = t0 + 60.0; Now() < deadline;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            SleepSeconds(0.005);
        }
        const double t1 = Now();
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.error = "rudp-send did not end within 60 s";
        }
        writer.join();
        rusage after{};
        getrusage(RUSAGE_CHILDREN, &after);
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
        const double child = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                             seconds(before.ru_stime);
        if (r.error.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
            r.error = "rudp-send exited with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        if (!r.error.empty()) break;
        r.samples.push_back(t1 - t0);
        r.cpu += child + peer.CpuSeconds() - peer0;
    }
    AddNote(r, "timed: start to exit, every echo checked; CPU: rudp-send and rudp-peer");
    peer.Stop();
#endif
    rows.push_back(r);
}

}  // namespace

void RunExtendedRows(const Settings& cfg, std::vector<Row>& rows) {
    const int runs = Runs(cfg);
    const bool enet = !cfg.skipEnet;

    // 1. 10,000 messages of 64 B posted, then flushed, on loopback.
    for (const Mode& m : kModes) LibraryBatch(cfg, m, nullptr, kPostedMessages, "loopback", rows);
    if (enet) EnetBatch(nullptr, kPostedMessages, runs, "loopback", rows);

    // 2. 200 small messages through the relay adding 10 ms each way, the relay alone first.
    RelayDirection delayed;
    delayed.delayMs = kExtendedDelayMs;
    RelayAlone(cfg, delayed, rows);
    for (const Mode& m : kModes) LibraryBatch(cfg, m, &delayed, 200, PathText(delayed), rows);
    if (enet) EnetBatch(&delayed, 200, runs, PathText(delayed), rows);

    // 3. 100 messages at 10 ms each way and 5 % loss, default settings.
    RelayDirection lossy = delayed;
    lossy.loss = 0.05;
    for (const Mode& m : kModes) LibraryBatch(cfg, m, &lossy, 100, PathText(lossy), rows);
    if (enet) EnetBatch(&lossy, 100, runs, PathText(lossy), rows);

    // 4. A lost fragment of a 4-fragment message, in round trips of the same path.
    for (const Mode& m : kModes) LibraryLostFragment(cfg, m, delayed, rows);
    if (enet) {
        Row r = MakeRow("extended", "ENet 4-fragment packet + answer, one fragment lost", kFourFragments,
                        "both ends less relay", "");
        r.condition = PathText(delayed);
        Progress(r.name);
        RunEnetLostFragment(delayed, kFourFragments, cfg.quick ? 2 : 5, r);
        rows.push_back(r);
    }

    // 5. 1 MB and 20 MB at 1 % and 10 % loss.
    const std::vector<size_t> large = {1u << 20, 20u << 20};
    for (double loss : {0.01, 0.10}) {
        RelayDirection dir;
        dir.loss = loss;
        for (const Mode& m : kModes) LibraryLossy(cfg, m, dir, large, rows);
        if (enet) EnetLossy(cfg, dir, large, rows);
    }

    // 6. Two sessions through one bottleneck (the path group's 10 Mbit/s link).
    RelayDirection bottleneck;
    bottleneck.rateBitsPerSecond = 10e6;
    bottleneck.delayMs = 10;
    bottleneck.queueMs = 50;
    for (const Mode& m : kModes) LibraryTwoFlows(cfg, m, bottleneck, rows);
    if (enet) {
        Row a = MakeRow("extended", "ENet two peers of one host, peer 1", 0, "both ends less relay", "");
        Row b = MakeRow("extended", "ENet two peers of one host, peer 2", 0, "both ends less relay", "");
        a.condition = b.condition = PathText(bottleneck);
        Progress("ENet two peers through one bottleneck");
        RunEnetTwoFlows(bottleneck, TwoFlowWindow(cfg), a, b);
        rows.push_back(a);
        rows.push_back(b);
    }

    // 7. A lost connect request; 100,000 lines through rudp-send.
    for (const Mode& m : kModes) LibraryLostConnect(cfg, m, rows);
    if (enet) {
        Row r = MakeRow("extended", "ENet connect, first request lost", 0, "both ends less relay", "");
        r.condition = "no delay, first request dropped";
        Progress(r.name);
        RunEnetLostConnect(runs, r);
        rows.push_back(r);
    }
    for (const Mode& m : kModes) StdinLines(cfg, m, rows);
}

}  // namespace rudp_bench
