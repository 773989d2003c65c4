// The library against the reference peer: SendData back to back and with pauses, an
// idle session, a SendData that gets no acknowledgement, and messages from the peer.
#include "library.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace rudp_bench {

// Measures what sending and receiving through a library session cost in time and CPU. Each of the
// two Run functions starts its own peer process and keeps one Client, whose session is reused from
// row to row; after a failure the session is dropped and Ensure connects a new one for the next
// row. Messages from the peer arrive through OnData, which records them in an Inbox under its lock
// and wakes the thread waiting there. The client is dropped before the peer is stopped, so that
// the peer is still there to answer the close.
const char* ErrorName(int code) {
    // The position in the table is the code, so the order must match the library's codes and the
    // bound below must grow with the table. Code 13 gives ETIMEOUT; -1 and 17 give "?".
    static const char* const names[] = {
        "ESUCCESS",      "EINVALIDEVENT", "ECONNECTED",      "ECREATESOCKET", "ECREATETHREAD", "EBINDSOCKET",
        "EINVALIDPARAM", "EALLOCBUFFER",  "ESENDTO",         "ENOMEMORY",     "ESENDREFUSED",  "ERECVFROM",
        "EREJECTED",     "ETIMEOUT",      "ECONNECTREFUSED", "EHANDSHAKE",    "ESTATE"};
    return code >= 0 && code <= 16 ? names[code] : "?";
}

std::string ResultText(const char* what, int code) {
    return std::string(what) + " returned " + ErrorName(code) + " (" + std::to_string(code) + ")";
}

int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
    // Taken before the lock, so that a wait for the lock does not count as transfer time.
    const double t = Now();
    Inbox* inbox = static_cast<Inbox*>(user);
    const CRudpSession::_stData* d = static_cast<const CRudpSession::_stData*>(data);
    {
        std::lock_guard<std::mutex> guard(inbox->lock);
        ++inbox->count;
        inbox->lastTime = t;
        inbox->lastLen = d->len;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a lock
    // still held here.
    inbox->arrived.notify_all();
    return 0;
}

bool Client::Ensure(std::string* error) {
    // An existing session is taken as usable without a check, which is why callers must call Drop
    // after a failed exchange.
    if (m_session != nullptr) return true;
    m_session.reset(new CRudpSession);
    m_session->SessionTimeout(5);  // bounds the connect and the close exchange
    if (m_inbox != nullptr) m_session->SetEventProc(CRudpSession::EVENT_DATA, OnData, m_inbox);
    // Runs after the default time-out is set, so it can override it, and before Connect, so its
    // settings apply to the connect too.
    if (m_configure) m_configure(*m_session);
    const CRudpSession::_enErrorCode rc = m_session->Connect("127.0.0.1", m_port);
    if (rc != CRudpSession::ESUCCESS) {
        *error = ResultText("Connect", rc);
        // Without this reset the next Ensure would find a session and report success although it
        // never connected.
        m_session.reset();
        return false;
    }
    return true;
}

// Does nothing without a session, so an explicit Drop followed by the destructor's is harmless.
// The result of Close is ignored because the session is discarded anyway.
void Client::Drop() {
    if (m_session == nullptr) return;
    m_session->Close();
    m_session.reset();
}

Row LibRow(const std::string& name, size_t size, const std::string& note) {
    return MakeRow("rudp", name, size, "process", note);
}

std::string BothEnds::Note(const char* selfRole, const char* peerRole) const {
    if (bytes <= 0) return "";
    const double mb = bytes / (1024.0 * 1024.0);
    char text[200];
    snprintf(text, sizeof(text), "CPU per MB: %s end %.2f ms (this process), %s end %.2f ms (rudp-peer)", selfRole,
             1e3 * self / mb, peerRole, 1e3 * peer / mb);
    return text;
}

namespace {

// Vetoes every outgoing datagram while the flag is set.
int OnSendFilter(CRudpSession::_enEventType, void*, int, void* user) {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

// SendData against a discarding peer: back to back, with a pause, blocked, and idle.
void RunLibrarySend(const Settings& cfg, std::vector<Row>& rows) {
    std::vector<Row> b2b, paused;
    for (size_t size : kSizes) {
        b2b.push_back(LibRow("rudp SendData, back to back", size, "discard peer"));
        b2b.back().enetPeer = "ENet reliable + answer";
        b2b.back().pingRatio = size == kPingSize;
        paused.push_back(LibRow("rudp SendData, 50 ms pause", size, "CPU includes the pauses"));
    }
    Row blocked = LibRow("rudp SendData blocked, no ack", 64, "");
    Row idle = LibRow("rudp idle session", 0, "");

    PeerProcess peer;
    std::string error;
    if (!peer.Start(cfg.peerPath, {"--discard"}, &error)) {
        std::vector<Row> all = b2b;
        all.insert(all.end(), paused.begin(), paused.end());
        all.push_back(blocked);
        all.push_back(idle);
        FailRows(all, rows, error);
        return;
    }
    Inbox inbox;
    Client client(peer.Port(), &inbox);
    std::vector<char> msg(kSizes[3], 'x');

    auto sendCase = [&](Row& r, const Budget& b, double pause) {
        if (!client.Ensure(&r.error)) return;
        // Each end's CPU over the SendData calls alone (warm-ups included), per MB sent.
        BothEnds ends;
        Measure(r, b, RUSAGE_SELF, [&](double* sample, std::string* err) {
            const double c0 = CpuSeconds(RUSAGE_SELF), p0 = peer.CpuSeconds();
            const double t0 = Now();
            const CRudpSession::_enErrorCode rc = client.Session().SendData(msg.data(), static_cast<unsigned>(r.size));
            *sample = Now() - t0;
            ends.self += CpuSeconds(RUSAGE_SELF) - c0;
            ends.peer += peer.CpuSeconds() - p0;
            ends.bytes += static_cast<double>(r.size);
            if (rc != CRudpSession::ESUCCESS) {
                *err = ResultText("SendData", rc) + " after " + std::to_string(*sample) + " s";
                return false;
            }
            if (pause > 0) SleepSeconds(pause);
            return true;
        });
        if (pause == 0 && r.size >= (1u << 20)) {
            const std::string note = ends.Note("sending", "receiving");
            r.note = r.note.empty() ? note : r.note + "; " + note;
        }
        if (!r.error.empty()) client.Drop();  // the next case connects afresh
    };

    for (Row& r : b2b) {
        Progress("library SendData back to back, " + SizeText(r.size));
        sendCase(r, cfg.message, 0);
        rows.push_back(r);
    }
    for (Row& r : paused) {
        Progress("library SendData with 50 ms pauses, " + SizeText(r.size));
        sendCase(r, cfg.paused, 0.05);
        rows.push_back(r);
    }

    Progress("library idle session");
    if (client.Ensure(&idle.error)) {
        SleepSeconds(0.2);
        // One keep-alive period (10 s): the session's keep-alive and the peer's are in it once.
        const double c0 = CpuSeconds(RUSAGE_SELF), w0 = Now();
        SleepSeconds(10.0);
        const double c1 = CpuSeconds(RUSAGE_SELF), w1 = Now();
        idle.corePercent = 100.0 * (c1 - c0) / (w1 - w0);
        char note[96];
        snprintf(note, sizeof(note), "established, keep-alives only, %.1f s", w1 - w0);
        idle.note = note;
    }
    rows.push_back(idle);

    // Every datagram is vetoed, so nothing is acknowledged; the CPU is taken over a window
    // well inside the send time-out (10 s). Then the veto ends and the next resend completes it.
    Progress("library SendData blocked without acknowledgement");
    if (client.Ensure(&blocked.error)) {
        std::atomic<bool> veto{true};
        client.Session().SetEventProc(CRudpSession::EVENT_SENDFILTER, OnSendFilter, &veto);
        double c0 = 0, c1 = 0, w0 = 0, w1 = 0;
        std::thread watch([&] {
            SleepSeconds(0.2);
            c0 = CpuSeconds(RUSAGE_SELF);
            w0 = Now();
            SleepSeconds(cfg.cpuWindow);
            c1 = CpuSeconds(RUSAGE_SELF);
            w1 = Now();
            veto = false;
        });
        const double t0 = Now();
        const CRudpSession::_enErrorCode rc = client.Session().SendData(msg.data(), 64);
        const double t1 = Now();
        watch.join();
        client.Session().SetEventProc(CRudpSession::EVENT_SENDFILTER, nullptr, nullptr);
        blocked.corePercent = 100.0 * (c1 - c0) / (w1 - w0);
        char note[160];
        snprintf(note, sizeof(note), "every datagram vetoed for %.1f s; then %s after %.2f s%s", w1 - w0, ErrorName(rc),
                 t1 - t0, t1 < w1 ? " (returned inside the window!)" : "");
        blocked.note = note;
        if (rc != CRudpSession::ESUCCESS) client.Drop();
    }
    rows.push_back(blocked);
    client.Drop();
    peer.Stop();
}

// Messages from the peer: the peer echoes each message right after it has acknowledged
// the whole of it, so the echo's transfer is the time from SendData's start to EVENT_DATA
// less what SendData itself takes (the median over the same case). The SendData return
// itself is not used as the start: the echo may be delivered before the sending thread
// has woken up.
namespace {
constexpr size_t kSmallEcho = 1024;
constexpr size_t kLargeEcho = 16u << 20;
}  // namespace

void RunLibraryReceive(const Settings& cfg, std::vector<Row>& rows) {
    std::vector<Row> mine;
    // Small echoes arrive while the request's SendData is still returning: the two times
    // overlap, so those rows give the whole round trip (request and echo, beside the
    // ping) instead of a difference.
    for (size_t size : kRecvSizes) {
        const bool small = size <= kSmallEcho;
        mine.push_back(LibRow(small ? "rudp request + echo, round trip" : "rudp peer -> library (echo)", size, ""));
        mine.back().pingRatio = small;
    }
    // The large message in this direction, beside the client-to-server one of the scale rows.
    mine.push_back(LibRow("rudp peer -> library (echo)", kLargeEcho, ""));

    PeerProcess peer;
    std::string error;
    // The server end in its own default form: CRudpServer caps no fragments ahead of
    // their acknowledgement, while the peer's own default (--window 64) would hold a long
    // echo to 64 fragments a round trip and measure that cap instead of the server.
    if (!peer.Start(cfg.peerPath, {"--echo", "--window", "0"}, &error)) {
        FailRows(mine, rows, error);
        return;
    }
    Inbox inbox;
    // The arrival of the echo's first fragment: where the server's sending starts, seen
    // from this end. A receive filter takes it (and hands every datagram on unchanged).
    static std::atomic<double> echoStart{0.0};
    // Where the receiving end waits: on one further echo of each large size (not a
    // measured one: a clock reading per datagram costs this end a few per cent), every
    // fragment's arrival is timed, and the gaps between two longer than kIdleGap (far
    // above this end's work per fragment, about a microsecond) are summed: the time the
    // worker had nothing to take in.
    static std::atomic<bool> watchGaps{false};
    static std::atomic<double> lastArrival{0.0}, idle{0.0};
    static std::atomic<uint64_t> gaps{0};
    constexpr double kIdleGap = 15e-6;
    constexpr uint32_t kPackData = 4;  // the packet kind at byte 28
    const auto firstFragment = [](CRudpSession::_enEventType, void* data, int, void*) -> int {
        const auto* f = static_cast<const CRudpSession::_stRecvFilter*>(data);
        if (f->len < 32 || GetWord(f->data + 28) != kPackData) return 0;
        if (echoStart.load(std::memory_order_relaxed) == 0.0) echoStart.store(Now(), std::memory_order_relaxed);
        if (watchGaps.load(std::memory_order_relaxed)) {
            // Only this procedure (the worker) writes these; the bench reads them once the echo is in.
            const double t = Now();
            const double last = lastArrival.load(std::memory_order_relaxed);
            if (last != 0.0 && t - last > kIdleGap) {
                idle.store(idle.load(std::memory_order_relaxed) + (t - last), std::memory_order_relaxed);
                gaps.store(gaps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            }
            lastArrival.store(t, std::memory_order_relaxed);
        }
        return 0;
    };
    Client client(peer.Port(), &inbox, [&](CRudpSession& s) {
        s.SetEventProc(CRudpSession::EVENT_RECVFILTER, firstFragment, nullptr);
    });
    std::vector<char> msg(kLargeEcho, 'x');
    const Budget large = cfg.quick ? Budget{1.0, 3, 8.0, 1000, 1} : Budget{3.0, 5, 30.0, 1000, 1};

    for (Row& r : mine) {
        Progress("library receiving from the peer, " + SizeText(r.size));
        if (!client.Ensure(&r.error)) {
            rows.push_back(r);
            continue;
        }
        std::vector<double> roundTrips, sendTimes;
        // Each end's CPU from SendData's return to the echo's EVENT_DATA, per MB echoed:
        // the peer sends, this process receives.
        BothEnds ends;
        Measure(r, r.size > kRecvSizes[3] ? large : cfg.message, RUSAGE_SELF, [&](double* sample, std::string* err) {
            uint64_t before;
            {
                std::lock_guard<std::mutex> guard(inbox.lock);
                before = inbox.count;
            }
            echoStart.store(0.0, std::memory_order_relaxed);
            const double t0 = Now();
            const CRudpSession::_enErrorCode rc = client.Session().SendData(msg.data(), static_cast<unsigned>(r.size));
            const double t1 = Now();
            const double c1 = CpuSeconds(RUSAGE_SELF), p1 = peer.CpuSeconds();
            if (rc != CRudpSession::ESUCCESS) {
                *err = ResultText("SendData", rc) + " after " + std::to_string(t1 - t0) + " s";
                return false;
            }
            std::unique_lock<std::mutex> guard(inbox.lock);
            if (!inbox.arrived.wait_for(guard, std::chrono::seconds(10), [&] { return inbox.count > before; })) {
                *err = "no echo within 10 s";
                return false;
            }
            ends.self += CpuSeconds(RUSAGE_SELF) - c1;
            ends.peer += peer.CpuSeconds() - p1;
            ends.bytes += static_cast<double>(r.size);
            if (inbox.lastLen != static_cast<int>(r.size)) {
                *err = "echo of " + std::to_string(inbox.lastLen) + " bytes";
                return false;
            }
            const double first = echoStart.load(std::memory_order_relaxed);
            // The large rows: the echo's first fragment in to its EVENT_DATA, the transfer
            // from the server alone (a difference of medians would count the echo's start
            // while the request's SendData still returns).
            *sample = r.size <= kSmallEcho || first < t0 ? inbox.lastTime - t0 : inbox.lastTime - first;
            roundTrips.push_back(inbox.lastTime - t0);
            sendTimes.push_back(t1 - t0);
            return true;
        });
        const double send = Percentile(sendTimes, 0.5);
        // The further echo with every arrival timed (large rows only).
        char idleNote[160] = "";
        if (r.error.empty() && r.size >= kRecvSizes[3]) {
            idle.store(0.0, std::memory_order_relaxed);
            gaps.store(0, std::memory_order_relaxed);
            lastArrival.store(0.0, std::memory_order_relaxed);
            echoStart.store(0.0, std::memory_order_relaxed);
            uint64_t before;
            {
                std::lock_guard<std::mutex> guard(inbox.lock);
                before = inbox.count;
            }
            watchGaps.store(true, std::memory_order_relaxed);
            const bool sent = client.Session().SendData(msg.data(), static_cast<unsigned>(r.size)) == CRudpSession::ESUCCESS;
            std::unique_lock<std::mutex> guard(inbox.lock);
            const bool in = sent && inbox.arrived.wait_for(guard, std::chrono::seconds(10), [&] { return inbox.count > before; });
            watchGaps.store(false, std::memory_order_relaxed);
            const double first = echoStart.load(std::memory_order_relaxed);
            if (in && first > 0.0 && inbox.lastTime > first) {
                const double span = inbox.lastTime - first;
                snprintf(idleNote, sizeof(idleNote),
                         "receiving end idle %.0f %% of a further echo (%s in %llu gaps over 15 us between fragments, of %s)",
                         100.0 * idle.load(std::memory_order_relaxed) / span, TimeText(idle.load(std::memory_order_relaxed)).c_str(),
                         static_cast<unsigned long long>(gaps.load(std::memory_order_relaxed)), TimeText(span).c_str());
            }
        }
        char note[256];
        if (r.size <= kSmallEcho) {
            snprintf(note, sizeof(note), "SendData start to EVENT_DATA of the echo; SendData %s (median); CPU of both ways",
                     TimeText(send).c_str());
        } else {
            snprintf(note, sizeof(note), "first echo fragment in to EVENT_DATA; round trip %s, SendData %s (medians); CPU includes the request",
                     TimeText(Percentile(roundTrips, 0.5)).c_str(), TimeText(send).c_str());
            r.note = r.note.empty() ? note : r.note + "; " + note;
            snprintf(note, sizeof(note), "%s", ends.Note("receiving", "sending").c_str());
        }
        r.note = r.note.empty() ? note : r.note + "; " + note;
        if (idleNote[0] != 0) r.note += std::string("; ") + idleNote;
        if (!r.error.empty()) client.Drop();
        rows.push_back(r);
    }
    client.Drop();
    peer.Stop();
}

}  // namespace rudp_bench
