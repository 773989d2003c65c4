// The exchanges around a session's life: Connect, Close, and the first message right
// after Connect, each on a fresh session against rudp-peer (which answers a close at
// once). On the wire each is one or two round trips, so they are compared with the
// UDP ping-pong of the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library.h"

namespace rudp_bench {
namespace {

constexpr uint32_t kPackMagic = 0xFF9A1234u;
constexpr uint32_t kPackCloseAck = 8;
constexpr int kHeaderSize = 32;
constexpr int kKindOffset = 28;

uint32_t LittleEndianWord(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

// Counts the PACK_CLOSEACK datagrams of the peer during a Close (user of OnCloseRecv).
struct CloseWatch {
    sockaddr_in peer{};
    std::atomic<int> closeAcks{0};
};

// EVENT_RECVFILTER procedure: a registered filter takes over the library's sender check,
// so it drops what does not come from the peer, as the library would, and passes the rest.
int OnCloseRecv(CRudpSession::_enEventType, void* data, int, void* user) {
    CRudpSession::_stRecvFilter* f = static_cast<CRudpSession::_stRecvFilter*>(data);
    CloseWatch* watch = static_cast<CloseWatch*>(user);
    const sockaddr_in* from = reinterpret_cast<const sockaddr_in*>(f->from);
    if (f->fromLen < static_cast<int>(sizeof(sockaddr_in)) || from->sin_family != AF_INET ||
        from->sin_port != watch->peer.sin_port || from->sin_addr.s_addr != watch->peer.sin_addr.s_addr) {
        f->drop = true;
        return 0;
    }
    if (f->len >= kHeaderSize && LittleEndianWord(f->data) == kPackMagic &&
        LittleEndianWord(f->data + kKindOffset) == kPackCloseAck) {
        ++watch->closeAcks;
    }
    return 0;
}

std::unique_ptr<CRudpSession> NewSession() {
    std::unique_ptr<CRudpSession> s(new CRudpSession);
    s->SessionTimeout(5);  // bounds the connect and the close exchange
    return s;
}

// A new session connected to the peer; null with *error set if Connect fails.
std::unique_ptr<CRudpSession> Connected(uint16_t port, std::string* error) {
    std::unique_ptr<CRudpSession> s = NewSession();
    const CRudpSession::_enErrorCode rc = s->Connect("127.0.0.1", port);
    if (rc != CRudpSession::ESUCCESS) {
        *error = ResultText("Connect", rc);
        s.reset();
    }
    return s;
}

// One measured exchange against the peer listening on port.
using SessionOnce = std::function<bool(uint16_t port, double* sample, std::string* error)>;

// Runs one row against a peer of its own: the peer keeps every closed session for 10 s
// and takes at most 4096, so one peer per row (and the row's session cap) keeps it below.
void SessionRow(const Settings& cfg, Row& r, std::vector<Row>& rows, const SessionOnce& once) {
    Progress(r.name);
    PeerProcess peer;
    if (peer.Start(cfg.peerPath, {"--discard"}, &r.error)) {
        const uint16_t port = peer.Port();
        Measure(r, cfg.exchange, RUSAGE_SELF,
                [&](double* sample, std::string* error) { return once(port, sample, error); });
        peer.Stop();
    }
    rows.push_back(r);
}

// Many small messages posted from one thread and then flushed: the row times the whole
// work, from the first PostData call until Flush returned (the last message
// acknowledged), one sample per run; the note gives what the calls alone took. Posting
// must not wait on the network, so the calls take a small part of it.
void RunPostRow(const Settings& cfg, std::vector<Row>& rows) {
    const int runs = cfg.quick ? 1 : 3;
    Row r = LibRow(kPostedRow, kPostedMessages * kPingSize,
                   "one thread posts 10,000 x 64 B back to back, then Flush; timed: first call to Flush's return");
    r.enetPeer = kEnetPostedRow;
    Progress(r.name);
    PeerProcess peer;
    if (!peer.Start(cfg.peerPath, {"--discard"}, &r.error)) {
        rows.push_back(r);
        return;
    }
    std::string calls;
    for (int run = 0; run < runs && r.error.empty(); ++run) {
        std::unique_ptr<CRudpSession> s = Connected(peer.Port(), &r.error);
        if (s == nullptr) break;
        char msg[kPingSize] = {};
        const double cpu0 = CpuSeconds(RUSAGE_SELF) + peer.CpuSeconds();
        const double t0 = Now();
        for (int i = 0; i < kPostedMessages; ++i) {
            msg[0] = static_cast<char>(i);
            const CRudpSession::_enErrorCode rc = s->PostData(msg, sizeof(msg));
            if (rc != CRudpSession::ESUCCESS) {
                r.error = ResultText("PostData", rc);
                break;
            }
        }
        const double posted = Now() - t0;
        const CRudpSession::_enErrorCode rc = s->Flush(60000);
        const double acked = Now() - t0;
        const double cpu = CpuSeconds(RUSAGE_SELF) + peer.CpuSeconds() - cpu0;
        if (r.error.empty() && rc != CRudpSession::ESUCCESS) r.error = ResultText("Flush", rc);
        s->Close();
        if (!r.error.empty()) break;
        r.samples.push_back(acked);
        r.cpu += cpu;
        calls += (calls.empty() ? "" : ", ") + TimeText(posted);
    }
    peer.Stop();
    if (r.error.empty()) r.note += "; the calls alone: " + calls + "; CPU: this process and the peer's";
    r.cpuScope = "both ends";
    rows.push_back(r);
}

}  // namespace

void RunLibrarySession(const Settings& cfg, std::vector<Row>& rows) {
    Row connect =
        LibRow("rudp Connect", 0, "fresh session, PACK_CONNECT out, PACK_ACCEPT back; CPU includes the Close");
    Row close =
        LibRow("rudp Close", 0, "right after Connect, answered at once by PACK_CLOSEACK; CPU includes the Connect");
    Row first =
        LibRow("rudp first SendData", kPingSize, "fresh session, right after Connect; CPU includes Connect, Close");
    connect.pingRatio = true;
    close.pingRatio = true;
    first.pingRatio = true;

    SessionRow(cfg, connect, rows, [](uint16_t port, double* sample, std::string* error) {
        std::unique_ptr<CRudpSession> s = NewSession();
        const double t0 = Now();
        const CRudpSession::_enErrorCode rc = s->Connect("127.0.0.1", port);
        *sample = Now() - t0;
        if (rc != CRudpSession::ESUCCESS) {
            *error = ResultText("Connect", rc) + " after " + TimeText(*sample);
            return false;
        }
        s->Close();
        return true;
    });

    SessionRow(cfg, close, rows, [](uint16_t port, double* sample, std::string* error) {
        std::unique_ptr<CRudpSession> s = Connected(port, error);
        if (s == nullptr) return false;
        CloseWatch watch;
        watch.peer = Loopback(port);
        s->SetEventProc(CRudpSession::EVENT_RECVFILTER, OnCloseRecv, &watch);
        const double t0 = Now();
        const CRudpSession::_enErrorCode rc = s->Close();
        *sample = Now() - t0;
        // Close has waited for the worker's end, so the filter runs no more.
        if (rc != CRudpSession::ESUCCESS) {
            *error = ResultText("Close", rc);
            return false;
        }
        if (watch.closeAcks.load() == 0) {
            *error = "Close returned after " + TimeText(*sample) + " without a PACK_CLOSEACK from the peer";
            return false;
        }
        return true;
    });

    SessionRow(cfg, first, rows, [](uint16_t port, double* sample, std::string* error) {
        std::unique_ptr<CRudpSession> s = Connected(port, error);
        if (s == nullptr) return false;
        char msg[kPingSize] = {};
        const double t0 = Now();
        const CRudpSession::_enErrorCode rc = s->SendData(msg, sizeof(msg));
        *sample = Now() - t0;
        if (rc != CRudpSession::ESUCCESS) {
            *error = ResultText("SendData", rc) + " after " + TimeText(*sample);
            return false;
        }
        s->Close();
        return true;
    });

    RunPostRow(cfg, rows);
}

}  // namespace rudp_bench
