// What the targets of the connect and closing exchanges share: a session on a loopback
// socket with no worker, a peer socket and a stranger's socket, the scripted datagrams
// they send before the exchange runs, and a receive filter that moves, cuts, stretches
// or drops each datagram as the script says. Every datagram is queued on the session's
// socket before the exchange begins (loopback delivers within sendto), so a run takes
// no time, and the model below says which of them the exchange gets to see.
#ifndef RUDP_FUZZ_FUZZ_EXCHANGE_H
#define RUDP_FUZZ_FUZZ_EXCHANGE_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "fuzz_support.h"
#include "client/session.h"
#include "core/loopback_session.h"
#include "packet/packet.h"
#include "support/session_probe.h"

namespace rudp_fuzz {

// What the receive filter does to one datagram it sees.
struct FilterStep {
    uint8_t mode = 0;    // 0 pass, 1 move forward, 2 cut the end, 3 stretch past the end, 4 drop
    uint8_t amount = 0;  // bytes moved, cut or stretched by
};

struct Scripted {
    std::vector<char> bytes;
    bool stranger = false;
    FilterStep step;
};

// A session made established by hand on a loopback socket of its own, with its peer's
// socket beside it (the tests' loopback session, without their assertions).
struct Loopback {
    Loopback() {
        libSock = transfer_test::LoopbackSocket(&libAddr);
        peerSock = transfer_test::LoopbackSocket(&peerAddr);
        Check(libSock >= 0 && peerSock >= 0, "loopback sockets");
        s = new CSession();
        Check(s->Attach(static_cast<unsigned int>(libSock), -1) == CRudpSession::ESUCCESS, "attach");
        CSessionTestProbe::Channel(*s).m_peerAddr = peerAddr;
        CSessionTestProbe::SessionId(*s) = transfer_test::kSessionId;
        CSessionTestProbe::StoreState(*s, SESSION_ESTABLISHED);
        // As the worker does: a drain thread that is asked to stop leaves its wait at once.
        CSessionTestProbe::Wakeup(*s).Open();
    }
    ~Loopback() {
        CSessionTestProbe::Wakeup(*s).Close();
        delete s;
        close(libSock);
        close(peerSock);
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;
    // Everything already queued for the peer.
    std::vector<transfer_test::Datagram> Drain() {
        std::vector<transfer_test::Datagram> out;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(peerSock, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0) break;
            transfer_test::Datagram d;
            d.bytes.assign(buf, buf + n);
            out.push_back(d);
        }
        return out;
    }
    CSession* s = nullptr;
    int libSock = -1;
    int peerSock = -1;
    sockaddr_in libAddr;
    sockaddr_in peerAddr;
};

class ExchangeBench {
public:
    explicit ExchangeBench(bool filter) : m_filter(filter) {
        m_stranger = transfer_test::LoopbackSocket(&m_strangerAddr);
        if (filter) ls.s->SetEventProc(CRudpSession::EVENT_RECVFILTER, &ExchangeBench::Filter, this);
    }
    ~ExchangeBench() { close(m_stranger); }
    ExchangeBench(const ExchangeBench&) = delete;
    ExchangeBench& operator=(const ExchangeBench&) = delete;

    // The packet the exchange sees of d, or false when the channel drops it first.
    bool Seen(const Scripted& d, std::vector<char>* packet) const {
        const size_t got = d.bytes.size();
        if (got == 0 || got > static_cast<size_t>(kRecvBufferSize)) return false;
        if (!m_filter) {
            if (d.stranger) return false;
            *packet = d.bytes;
            return true;
        }
        size_t from = 0;
        size_t len = got;
        switch (d.step.mode % 5) {
        case 1:
            from = d.step.amount;
            if (from > got) return false;
            len = got - from;
            break;
        case 2:
            if (d.step.amount >= got) return false;
            len = got - d.step.amount;
            break;
        case 3:
            if (d.step.amount != 0) return false;  // past the bytes received
            break;
        case 4:
            return false;
        default:
            break;
        }
        if (len == 0) return false;
        packet->assign(d.bytes.begin() + static_cast<long>(from), d.bytes.begin() + static_cast<long>(from + len));
        return true;
    }

    // Queues every datagram on the session's socket, in order. The filter's steps for
    // them are in place before the first is sent (a drain thread may be reading).
    void SendAll(const std::vector<Scripted>& all) {
        {
            std::lock_guard<std::mutex> g(m_stepsLock);
            for (const Scripted& d : all) {
                if (d.bytes.size() != 0 && d.bytes.size() <= static_cast<size_t>(kRecvBufferSize)) m_steps.push_back(d.step);
            }
        }
        for (const Scripted& d : all) {
            const int from = d.stranger ? m_stranger : ls.peerSock;
            (void)sendto(from, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&ls.libAddr),
                         sizeof(ls.libAddr));
        }
    }

    Loopback ls;

private:
    static int Filter(CRudpSession::_enEventType, void* data, int, void* user) {
        ExchangeBench* b = static_cast<ExchangeBench*>(user);
        auto* rec = static_cast<CRudpSession::_stRecvFilter*>(data);
        FilterStep step;
        {
            std::lock_guard<std::mutex> g(b->m_stepsLock);
            Check(!b->m_steps.empty(), "the filter sees only the datagrams sent");
            step = b->m_steps.front();
            b->m_steps.pop_front();
        }
        switch (step.mode % 5) {
        case 1:
            rec->data = rec->buf + step.amount;
            rec->len -= step.amount;
            break;
        case 2:
            rec->len -= step.amount;
            break;
        case 3:
            rec->len += step.amount;
            break;
        case 4:
            rec->drop = true;
            break;
        default:
            break;
        }
        return 0;
    }

    bool m_filter;
    int m_stranger = -1;
    sockaddr_in m_strangerAddr;
    std::mutex m_stepsLock;  // the filter may run on the connect exchange's drain thread
    std::deque<FilterStep> m_steps;
};

// A packet of kind with the given session identifier, serial and body words, cut to len
// bytes when len is shorter than what was built (a length of 0 keeps it whole).
inline std::vector<char> Packet(uint32_t kind, int32_t sessionId, uint32_t serial, uint32_t word0, uint32_t word1,
                                size_t cutTo) {
    std::vector<char> p(kDataHeaderLen, 0);
    CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
    b.serial = serial;
    b.sessionId = sessionId;
    b.token = static_cast<int32_t>(word0);
    int len = b.BuildKeepAlive();
    PutU32(p.data() + kOffPackType, kind);
    PutU32(p.data() + 32, word0);
    PutU32(p.data() + 36, word1);
    len = MinPackLen(kind) > len ? MinPackLen(kind) : len;
    if (len > static_cast<int>(p.size())) len = static_cast<int>(p.size());
    p.resize(static_cast<size_t>(len));
    if (cutTo != 0 && cutTo < p.size()) p.resize(cutTo);
    return p;
}

// One scripted datagram from the input: kind and fields, noise, or a stranger's; then
// the filter's step for it.
inline Scripted ReadDatagram(FuzzInput& in, int32_t sessionId, uint32_t token) {
    Scripted d;
    const uint8_t op = in.U8();
    const uint32_t serial = in.U32();
    switch (op % 4) {
    case 0: {  // a packet of the session (or of none, for the accept window)
        const uint32_t kind = 1 + in.U8() % 9;
        const uint8_t sel = in.U8();
        const int32_t id = (sel & 1) != 0 ? sessionId : static_cast<int32_t>(in.U32());
        const uint32_t w0 = (sel & 2) != 0 ? token : ((sel & 4) != 0 ? 1u : in.U32());
        d.bytes = Packet(kind, id, serial, w0, in.U32(), in.U8() % 50);
        break;
    }
    case 1:  // noise, sometimes behind a magic word
        d.bytes = in.Bytes(2100);
        if ((serial & 1) != 0 && d.bytes.size() >= 4) PutU32(d.bytes.data(), PACK_MAGIC);
        break;
    case 2:  // a packet from a stranger's port
        d.bytes = Packet(1 + in.U8() % 8, sessionId, serial, token, 1, 0);
        d.stranger = true;
        break;
    default:  // an empty datagram
        break;
    }
    d.step.mode = in.U8();
    d.step.amount = in.U8() % 64;
    return d;
}

}  // namespace rudp_fuzz

#endif  // RUDP_FUZZ_FUZZ_EXCHANGE_H
