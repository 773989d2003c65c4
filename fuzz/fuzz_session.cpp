// A whole session under a script of operations: a connected session (its own worker,
// an attached loopback socket) and a scripted peer on loopback that acknowledges every
// fragment it gets. The script delivers crafted datagrams from the peer or from a
// stranger, through or without a receive filter that moves or cuts them, drops the
// library's fragments at the peer, repeats, sends messages of the library's own and
// lets time pass. At the end a fresh message must still arrive, once and intact, and
// one of the library's own must still be acknowledged, unless a datagram of the
// script could end the session (then it must have ended, and cleanly).
//
// Script: session id (u32), then operations until the input ends or 48 have run:
//   0 datagram from the peer, 1 from a stranger: kind (u8) and its fields
//   2 raw datagram from the peer: bytes (u16 length, at most 2100)
//   3 receive filter: mode (u8), amount (u16)
//   4 the peer drops the next n (u8) fragments
//   5 the last datagram again, n (u8) times
//   6 the library sends a message of n (u16) bytes on one of two sending threads, if one
//     is free, without waiting for it
//   7 time passes: n (u8) ms, at most 7
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "session/session.h"
#include "wire/packet.h"
#include "support/session_probe.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::ScriptWriter;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr size_t kMaxOps = 48;
constexpr size_t kFinalLength = 3000;  // three fragments
constexpr uint32_t kFinalPeerLength = 1500;

int LoopbackSocket(sockaddr_in* addr, int recvTimeoutMs) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0, "a loopback socket");
    socklen_t len = sizeof(local);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
    timeval tv{0, recvTimeoutMs * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int size = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (addr != nullptr) *addr = local;
    return s;
}

// Bytes in front of every datagram that the peer and the stranger send, for a receive
// filter that moves the packet forward; the filter's settings.
std::atomic<int> g_prefix{0};
std::atomic<int> g_filterMode{0};  // 0 none, 1 pass, 2 move by the prefix, 3 cut, 4 anything
std::atomic<int> g_filterAmount{0};

// The scripted peer: its socket, a stranger's, and a thread that acknowledges every
// fragment of the library and checks the fragments of the final message.
struct Peer {
    int sock = -1;
    int stranger = -1;
    sockaddr_in addr{};
    std::atomic<int> drop{0};
    std::atomic<bool> finalArmed{false};
    std::atomic<uint32_t> finalMsgId{0};
    std::mutex lock;  // guards finalSeen
    std::set<int32_t> finalSeen;
    std::thread* thread = nullptr;

    Peer() {
        sock = LoopbackSocket(&addr, 20);
        stranger = LoopbackSocket(nullptr, 20);
        thread = new std::thread([this] { Loop(); });  // lives as long as the process
    }

    void SendFrom(int from, const std::vector<char>& packet, const sockaddr_in& to) {
        std::vector<char> d(static_cast<size_t>(g_prefix.load()), 'p');
        d.insert(d.end(), packet.begin(), packet.end());
        (void)sendto(from, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    void Loop() {
        char buf[4096];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            ssize_t n = recvfrom(sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            CPackReader r(buf, static_cast<int>(n));
            if (!r.IsWellFormed() || r.PackType() != PACK_DATA) continue;
            const uint32_t msgId = GetU32(buf + kOffMsgId);
            const int32_t index = GetI32(buf + kOffSubIndex);
            const uint32_t len = GetU32(buf + kOffSubLen);
            Check(kDataHeaderLen + static_cast<int64_t>(len) == n, "a fragment of the library is as long as it says");
            if (drop.load() > 0) {
                --drop;
                continue;
            }
            if (finalArmed.load() && msgId == finalMsgId.load()) {
                const std::vector<char> want = Pattern(kFinalLength, 7);
                Check(index >= 0 && static_cast<size_t>(index) * kMaxFragment + len <= want.size() &&
                          memcmp(buf + kOffSubData, want.data() + static_cast<size_t>(index) * kMaxFragment, len) == 0,
                      "the final message leaves intact");
                std::lock_guard<std::mutex> g(lock);
                finalSeen.insert(index);
            }
            std::vector<char> ack(kAckHeaderLen + 4, 0);
            CRudpPackBuilder b(ack.data(), static_cast<int>(ack.size()));
            b.serial = 1;
            b.sessionId = r.SessionId();
            const uint32_t entry = static_cast<uint32_t>(index);
            b.BuildAck(msgId, 1, &entry);
            SendFrom(sock, ack, from);
        }
    }

    static std::vector<char> Pattern(size_t n, unsigned seed) {
        std::vector<char> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 7 + seed * 131 + (i >> 8));
        return v;
    }
};

Peer& ThePeer() {
    static Peer* p = new Peer;
    return *p;
}

// What the session delivered.
std::mutex g_dataLock;
std::vector<std::vector<char>> g_data;
std::atomic<int> g_closed{0};

int OnData(CRudpSession::_enEventType, void* data, int, void*) {
    auto* rec = static_cast<CRudpSession::_stData*>(data);
    std::lock_guard<std::mutex> g(g_dataLock);
    g_data.emplace_back(rec->data, rec->data + rec->len);
    return 0;
}

int OnClosed(CRudpSession::_enEventType, void*, int, void*) {
    ++g_closed;
    return 0;
}

int OnRecvFilter(CRudpSession::_enEventType, void* data, int, void*) {
    auto* rec = static_cast<CRudpSession::_stRecvFilter*>(data);
    const int amount = g_filterAmount.load();
    switch (g_filterMode.load()) {
    case 2: {
        const int prefix = g_prefix.load();
        rec->data += prefix;
        rec->len -= prefix;
        break;
    }
    case 3: rec->len -= amount % 64; break;
    case 4:  // a filter that hands on whatever it likes
        rec->data = rec->buf + (amount & 0xFFF) - 0x100;
        rec->len = static_cast<int16_t>(amount * 977);
        rec->drop = (amount & 0x8000) != 0;
        return (amount & 0x4000) != 0 ? 1 : 0;
    default: break;
    }
    return 0;
}

// Could these bytes, at any offset a filter may move to, end the session?
bool CouldEnd(const std::vector<char>& d, int32_t id) {
    for (size_t off = 0; off + kHeaderLen <= d.size() && off < 80; ++off) {
        CPackReader r(d.data() + off, static_cast<int>(d.size() - off));
        for (int cut = 0; cut < 64 && r.Length() - cut >= kHeaderLen; ++cut) {
            CPackReader c(d.data() + off, r.Length() - cut);
            if (!c.IsWellFormed() || c.SessionId() != id) continue;
            if (c.PackType() == PACK_CLOSE) return true;
            if (c.PackType() == PACK_RESET && GetI32(d.data() + off + kOffResetCode) == 1) return true;
        }
    }
    return false;
}

class Run {
public:
    explicit Run(int32_t id) : m_peer(ThePeer()), m_id(id) {
        m_libSock = LoopbackSocket(&m_libAddr, 5);
        m_s = new CSession;
        m_s->Attach(static_cast<unsigned int>(m_libSock), -1);
        CSessionTestProbe::Channel(*m_s).m_peerAddr = m_peer.addr;
        CSessionTestProbe::SessionId(*m_s) = id;
        m_s->SessionSubPackSendTimeout(10);
        m_s->SessionSubPackTimeout(20);
        m_s->SessionSendTimeOut(1);
        m_s->SetEventProc(CRudpSession::EVENT_DATA, &OnData, nullptr);
        m_s->SetEventProc(CRudpSession::EVENT_CLOSED, &OnClosed, nullptr);
        CSessionTestProbe::ResetWorkerFlags(*m_s);
        CSessionTestProbe::StoreState(*m_s, SESSION_ESTABLISHED);
        ThreadHandle h = kNoThread;
        Check(StartThread(&h, &CSessionTestProbe::SessionProc, m_s) == 0, "the worker starts");
        CSessionTestProbe::Thread(*m_s) = h;
    }

    ~Run() {
        for (auto& f : m_sending) {
            if (f.valid()) f.wait();
        }
        delete m_s;
        close(m_libSock);
        g_filterMode = 0;
        g_prefix = 0;
        m_peer.drop = 0;
        m_peer.finalArmed = false;
        std::lock_guard<std::mutex> g(g_dataLock);
        g_data.clear();
        g_closed = 0;
    }

    void Datagram(FuzzInput& in, bool stranger) {
        const uint8_t kind = in.U8(), sel = in.U8();
        int32_t id = m_id;
        if (sel % 8 == 1) id = static_cast<int32_t>(static_cast<uint32_t>(m_id) + 1u);
        if (sel % 8 == 2) id = -1;
        std::vector<char> p(kLargePackBuffer, 0);
        CRudpPackBuilder b(p.data(), kLargePackBuffer);
        b.sessionId = id;
        b.serial = m_serial;
        int len = 0;
        switch (kind % 9) {
        case 0: {
            // A fragment of the current crafted message or of a new one, honest or with a
            // serial a little off, of its own length field or not.
            const uint8_t f = in.U8();
            if ((f & 1) != 0 || m_msgId == 0) m_msgId = 0x1000 + m_nextMsg++;
            const int32_t count = (f & 0x40) ? static_cast<int32_t>(in.U32()) : in.U8() % 5;
            const int32_t index = (f & 0x20) ? static_cast<int32_t>(in.U32()) : in.U8() % 5;
            uint32_t serial = m_serial++;
            if (f & 0x10) {
                // A serial of the script's choosing. One that counts as newer (a positive
                // signed difference) moves the peer's counter past it, across the wrap too;
                // one that counts as older leaves the counter alone.
                const int32_t delta = static_cast<int32_t>(in.U32());
                serial += static_cast<uint32_t>(delta);
                if (delta > 0) m_serial = serial + 1;
            }
            b.serial = serial;
            std::vector<char> body = in.Bytes(1400);
            len = b.BuildData(m_msgId, index, count, static_cast<uint32_t>(body.size()), body.data());
            if (f & 0x08) PutU32(p.data() + kOffSubLen, in.U32());
            break;
        }
        case 1: {
            // An acknowledgement of the library's message in flight, or of another one.
            const uint8_t f = in.U8();
            uint32_t msgId = in.U32();
            if ((f & 1) == 0) {
                CLockGuard g(CSessionTestProbe::CounterLock(*m_s));
                msgId = CSessionTestProbe::MsgSerial(*m_s) - 1;
            }
            std::vector<uint32_t> entries(in.U8() % 16);
            for (uint32_t& e : entries) e = (f & 2) ? in.U32() : in.U8() % 8;
            len = b.BuildAck(msgId, static_cast<uint32_t>(entries.size()), entries.data());
            break;
        }
        case 2: len = b.BuildKeepAlive(); break;
        case 3: len = b.BuildReset(in.U8() % 4); break;
        case 4: len = b.BuildClose(); break;
        case 5: len = b.BuildCloseAck(); break;
        case 6:
            b.token = static_cast<int32_t>(in.U32());
            len = b.BuildConnect();
            break;
        case 7:
            b.BuildHeader(PACK_ACCEPT);
            PutI32(p.data() + kOffSessionId, id);
            len = kHeaderLen + 4;
            break;
        case 8:
            b.BuildHeader(9 + in.U8());
            PutI32(p.data() + kOffSessionId, id);
            len = kHeaderLen + in.U8() % 8;
            break;
        }
        // Cut short now and then, to every length below its kind's minimum.
        const uint8_t cut = in.U8();
        if ((cut & 0x80) != 0) len = cut % (len + 1);
        p.resize(static_cast<size_t>(len));
        Send(p, stranger);
    }

    void Raw(FuzzInput& in) { Send(in.Bytes(2100), false); }

    void Filter(FuzzInput& in) {
        const uint8_t mode = in.U8() % 5;
        const uint16_t amount = in.U16();
        g_filterAmount = amount;
        g_prefix = mode == 2 ? amount % 17 : 0;
        g_filterMode = mode;
        if (mode != 0) {
            // A stranger's datagram still on its way now passes the filter.
            m_filtered = true;
            if (m_strangerCouldEnd) m_couldEnd = true;
        }
        // A filter that hands on whatever it likes may hand on anything.
        if (mode == 4) m_couldEnd = true;
        m_s->SetEventProc(CRudpSession::EVENT_RECVFILTER, mode == 0 ? nullptr : &OnRecvFilter, nullptr);
    }

    void Drop(FuzzInput& in) { m_peer.drop = in.U8() % 8; }

    void Repeat(FuzzInput& in) {
        const int n = in.U8() % 8;
        for (int i = 0; i < n && !m_last.empty(); ++i) Send(m_last, m_lastStranger);
    }

    // Up to two callers at once, as two threads of an application may send. The op
    // never waits for a caller: a message that is never acknowledged holds its caller
    // for the send time-out, and waiting for each in turn would let one input run for
    // minutes. With both callers busy the op does nothing.
    void SendMessage(FuzzInput& in) {
        const size_t n = in.U16() % 6000;
        for (auto& f : m_sending) {
            if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
            if (f.valid()) CheckSent(f.get());
            f = std::async(std::launch::async, [this, n] {
                std::vector<char> m = Peer::Pattern(n, 3);
                return m_s->SendData(m.data(), static_cast<unsigned int>(m.size()));
            });
            return;
        }
    }

    static void CheckSent(_enErrorCode rc) {
        Check(rc == CRudpSession::ESUCCESS || rc == CRudpSession::ETIMEOUT || rc == CRudpSession::ESTATE,
              "a message in flight ends as sent, timed out, or with the session");
    }

    void Pass(FuzzInput& in) { std::this_thread::sleep_for(Ms(in.U8() % 8)); }

    void Finish() {
        g_filterMode = 0;
        g_prefix = 0;
        m_s->SetEventProc(CRudpSession::EVENT_RECVFILTER, nullptr, nullptr);
        m_peer.drop = 0;
        for (auto& f : m_sending) {
            if (f.valid()) CheckSent(f.get());
        }
        // Let the worker take in whatever the script left in its socket (a datagram of
        // length 0 included, which a look at the bytes waiting would not see).
        const Clock::time_point end = Clock::now() + Ms(500);
        char probe = 0;
        while (Clock::now() < end && recv(m_libSock, &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) {
            std::this_thread::sleep_for(Ms(1));
        }
        if (m_couldEnd) {
            // The worker may have read the datagram that ends the session and not yet
            // acted on it: on a loaded machine it can wait for a core for a long while.
            const Clock::time_point until = Clock::now() + Ms(200);
            while (CSessionTestProbe::State(*m_s) == SESSION_ESTABLISHED && Clock::now() < until) {
                std::this_thread::sleep_for(Ms(1));
            }
        }

        if (m_couldEnd && CSessionTestProbe::State(*m_s) != SESSION_ESTABLISHED) {
            // The script ended the session. A PACK_CLOSE leaves the library answering
            // until the peer's reset; either way the worker ends, with one EVENT_CLOSED.
            EndByReset();
            Check(!CSessionTestProbe::WorkerRunning(*m_s).load(), "an ended session's worker ends");
            Check(g_closed.load() == 1, "an ended session raises EVENT_CLOSED once");
            return;
        }
        Check(CSessionTestProbe::State(*m_s) == SESSION_ESTABLISHED, "nothing in the script could end the session, and it goes on");
        // Messages of the script may still be delivered meanwhile; the fresh one is told
        // apart by its bytes.
        const std::vector<char> fresh = Peer::Pattern(kFinalPeerLength, 11);
        PeerMessage(fresh);
        // Its acknowledgements reach the worker after the resends of the peer's message,
        // on the same pair of sockets: once it is sent, those are taken in.
        LibraryMessage();
        Check(Delivered(fresh) == 1, "the fresh message is delivered exactly once");
        EndByReset();
        Check(!CSessionTestProbe::WorkerRunning(*m_s).load(), "a reset of code 1 ends the session");
        Check(g_closed.load() == 1, "EVENT_CLOSED is raised once");
    }

private:
    // Ends the session from the peer's side with PACK_RESET code 1, repeated until the
    // worker has ended (bounded).
    void EndByReset() {
        std::vector<char> reset(kHeaderLen + 4, 0);
        CRudpPackBuilder b(reset.data(), static_cast<int>(reset.size()));
        b.serial = m_serial++;
        b.sessionId = m_id;
        b.BuildReset(1);
        const Clock::time_point stop = Clock::now() + Ms(3000);
        while (CSessionTestProbe::WorkerRunning(*m_s).load() && Clock::now() < stop) {
            m_peer.SendFrom(m_peer.sock, reset, m_libAddr);
            WaitWorker(Ms(20));
        }
    }

    void Send(const std::vector<char>& d, bool stranger) {
        if (CouldEnd(d, m_id)) {
            if (!stranger || m_filtered) m_couldEnd = true;
            if (stranger) m_strangerCouldEnd = true;
        }
        m_last = d;
        m_lastStranger = stranger;
        m_peer.SendFrom(stranger ? m_peer.stranger : m_peer.sock, d, m_libAddr);
    }

    bool WaitWorker(Ms timeout) {
        const Clock::time_point end = Clock::now() + timeout;
        while (CSessionTestProbe::WorkerRunning(*m_s).load()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(Ms(1));
        }
        return true;
    }

    // A message of the peer's own, resent until it is delivered. The script may have
    // handed the session serials this harness does not follow (raw datagrams, packets a
    // filter moved or cut), so the message is tried with serials a quarter of the circle
    // apart: one of them is newer, by the wrap rule, than whatever the session took in.
    void PeerMessage(const std::vector<char>& m) {
        bool got = false;
        for (int attempt = 0; attempt < 4 && !got; ++attempt) {
            const uint32_t msgId = 0x1000 + m_nextMsg++;
            m_serial += attempt == 0 ? 0u : 0x40000000u;
            std::vector<std::vector<char>> packets;
            for (uint32_t i = 0; i * kMaxFragment < m.size(); ++i) {
                const uint32_t len = static_cast<uint32_t>(std::min<size_t>(kMaxFragment, m.size() - i * kMaxFragment));
                std::vector<char> p(kDataHeaderLen + len, 0);
                CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
                b.serial = m_serial++;
                b.sessionId = m_id;
                b.BuildData(msgId, static_cast<int32_t>(i), 2, len, m.data() + i * kMaxFragment);
                packets.push_back(p);
            }
            const Clock::time_point end = Clock::now() + Ms(750);
            while (!got && Clock::now() < end) {
                for (const auto& p : packets) m_peer.SendFrom(m_peer.sock, p, m_libAddr);
                for (int i = 0; i < 20 && !got; ++i) {
                    std::this_thread::sleep_for(Ms(1));
                    got = Delivered(m) > 0;
                }
            }
            if (got) {
                // A resend after delivery must not deliver it again.
                for (const auto& p : packets) m_peer.SendFrom(m_peer.sock, p, m_libAddr);
            }
        }
        Check(got, "a fresh message of the peer arrives intact after the script");
    }

    static size_t Delivered(const std::vector<char>& m) {
        std::lock_guard<std::mutex> g(g_dataLock);
        return static_cast<size_t>(std::count(g_data.begin(), g_data.end(), m));
    }

    void LibraryMessage() {
        std::vector<char> m = Peer::Pattern(kFinalLength, 7);
        {
            CLockGuard g(CSessionTestProbe::CounterLock(*m_s));
            m_peer.finalMsgId = CSessionTestProbe::MsgSerial(*m_s);
        }
        {
            std::lock_guard<std::mutex> g(m_peer.lock);
            m_peer.finalSeen.clear();
        }
        m_peer.finalArmed = true;
        Check(m_s->SendData(m.data(), static_cast<unsigned int>(m.size())) == CRudpSession::ESUCCESS,
              "a fresh message of the library is acknowledged after the script");
        std::lock_guard<std::mutex> g(m_peer.lock);
        Check(m_peer.finalSeen.size() == 3, "every fragment of it reached the peer");
    }

    Peer& m_peer;
    int32_t m_id;
    int m_libSock = -1;
    sockaddr_in m_libAddr{};
    CSession* m_s = nullptr;
    uint32_t m_serial = 1;
    uint32_t m_msgId = 0;
    uint32_t m_nextMsg = 0;
    bool m_couldEnd = false;
    bool m_filtered = false;
    bool m_strangerCouldEnd = false;
    std::vector<char> m_last;
    bool m_lastStranger = false;
    std::future<_enErrorCode> m_sending[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    int32_t id = static_cast<int32_t>(in.U32());
    if (id == -1) id = 0x5E55;
    Run run(id);
    for (size_t op = 0; op < kMaxOps && !in.Empty(); ++op) {
        switch (in.U8() % 8) {
        case 0: run.Datagram(in, false); break;
        case 1: run.Datagram(in, true); break;
        case 2: run.Raw(in); break;
        case 3: run.Filter(in); break;
        case 4: run.Drop(in); break;
        case 5: run.Repeat(in); break;
        case 6: run.SendMessage(in); break;
        case 7: run.Pass(in); break;
        }
    }
    run.Finish();
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    auto fragment = [](ScriptWriter& w, uint8_t op, uint8_t f, uint8_t count, uint8_t index, size_t n) {
        w.U8(op).U8(0).U8(0).U8(f).U8(count).U8(index).Bytes(std::vector<char>(n, 'd')).U8(0);
    };
    {  // a message of the peer in two fragments, one of the library, keep-alive, time
        ScriptWriter w;
        w.U32(77);
        fragment(w, 0, 1, 2, 1, 100);
        fragment(w, 0, 0, 2, 0, 1320);
        w.U8(6).U16(2700);
        w.U8(0).U8(2).U8(0).U8(0);
        w.U8(7).U8(5);
        seeds.push_back(w.Out());
    }
    {  // a filter that moves the packet, drops at the peer, a repeat, a stranger
        ScriptWriter w;
        w.U32(0x12345678u);
        w.U8(3).U8(2).U16(8);
        w.U8(4).U8(3);
        w.U8(6).U16(1000);
        fragment(w, 0, 1, 1, 0, 10);
        w.U8(5).U8(3);
        fragment(w, 1, 1, 1, 0, 10);
        w.U8(3).U8(0).U16(0);
        seeds.push_back(w.Out());
    }
    {  // forged serials for new messages, acknowledgement floods, a cut packet
        ScriptWriter w;
        w.U32(5);
        // Two serials far ahead, the second past the wrap; then one far behind.
        for (uint32_t delta : {0x7FFFFFF0u, 0x7FFFFFF0u, 0xFFFFFF00u}) {
            w.U8(0).U8(0).U8(0).U8(0x11).U8(2).U8(0).U32(delta).Bytes(std::vector<char>(5, 'x')).U8(0);
        }
        w.U8(6).U16(5000);
        for (int i = 0; i < 4; ++i) {
            w.U8(0).U8(1).U8(0).U8(0).U32(0).U8(15);
            for (int e = 0; e < 15; ++e) w.U8(static_cast<uint8_t>(e));
            w.U8(0);
        }
        w.U8(0).U8(3).U8(0).U8(2).U8(0x80 | 20);
        seeds.push_back(w.Out());
    }
    return seeds;
}
