// One session's message transfer: reassembly and acknowledgement of what the client
// sends, following the library's own rules, and the echo of each complete message.
#include <algorithm>
#include <cstdlib>

#include "peer_internal.h"
#include "platform/platform.h"
#include "transfer/reassembly.h"

namespace {

// What the library's reassembly rules give back to one session of the peer.
class CPeerTakeIn final : public ICoreSink {
public:
    CPeerTakeIn(CRudpPeer::State& st, PeerSession& s, uint32_t now) : m_st(st), m_s(s), m_now(now) {}
    void SendControl(_enPackType kind, int32_t resetCode) override { m_st.SendControl(m_s, kind, resetCode, m_now); }
    void SendAck(uint32_t msgId, uint32_t n, const uint32_t* list) override { m_st.SendAck(m_s, msgId, n, list, m_now); }
    void SendFragments(const OutPack*, uint32_t) override {}
    // Nothing is done with a discarded message's bytes: only its length counts.
    bool WantsMessageBytes() override { return m_st.options.echo; }
    void Deliver(const char* data, int32_t len) override {
        std::vector<char> message;
        if (data != nullptr) message.assign(data, data + len);
        m_st.Deliver(m_s, std::move(message), static_cast<size_t>(len), m_now);
    }
    void Count(CStatCounters::Counter counter, uint64_t n) override {
        if (counter == CStatCounters::kDroppedMalformed) m_st.counters.ignored += n;
    }

private:
    CRudpPeer::State& m_st;
    PeerSession& m_s;
    uint32_t m_now;
};

std::unique_ptr<EchoMessage> BuildEcho(CRudpPeer::State& st, PeerSession& s, const std::vector<char>& message) {
    std::unique_ptr<EchoMessage> m(new EchoMessage);
    m->msgId = s.nextMsgId++;
    const size_t total = message.size();
    const uint32_t count = static_cast<uint32_t>((total + kMaxFragment - 1) / kMaxFragment);
    // An empty message still needs one datagram: a PACK_DATA of count 0, which the
    // library takes as complete at once and acknowledges with an empty list.
    m->empty = count == 0;
    m->fragments.resize(count == 0 ? 1 : count);
    for (uint32_t i = 0; i < m->fragments.size(); ++i) {
        const size_t at = static_cast<size_t>(i) * kMaxFragment;
        const uint32_t len = count == 0 ? 0 : static_cast<uint32_t>(std::min<size_t>(kMaxFragment, total - at));
        std::vector<char>& p = m->fragments[i].packet;
        p.assign(kDataHeaderLen + len, 0);
        CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
        b.serial = st.NextSerial(s);
        b.sessionId = s.id;
        b.BuildData(m->msgId, static_cast<int32_t>(i), static_cast<int32_t>(count), len,
                    len != 0 ? message.data() + at : nullptr);
    }
    return m;
}

} // namespace

void CRudpPeer::State::TakeInData(PeerSession& s, const CPackReader& pack, uint32_t now) {
    if (s.in == nullptr) return;
    // After the last message that closeAfter allows, the session only finishes its
    // echoes and closes: nothing more is taken in or acknowledged.
    if (options.closeAfter != 0 && s.delivered >= options.closeAfter) {
        ++counters.ignored;
        return;
    }
    CPeerTakeIn sink(*this, s, now);
    s.in->TakeIn(pack, now, static_cast<int32_t>(options.ackPaceMs), sink);
}

void CRudpPeer::State::Deliver(PeerSession& s, std::vector<char>&& message, size_t bytes, uint32_t now) {
    ++s.delivered;
    if (s.delivered == options.closeAfter) s.lastAllowedAt = now;
    ++counters.messagesIn;
    counters.bytesIn += bytes;
    Log(s, "message %llu received, %zu bytes", static_cast<unsigned long long>(s.delivered), bytes);
    if (!options.echo) return;
    if (s.queuedBytes + message.size() > options.maxQueuedBytes) {
        ++counters.echoesDropped;
        Log(s, "echo queue full, message %llu not echoed", static_cast<unsigned long long>(s.delivered));
        return;
    }
    s.queuedBytes += message.size();
    s.queue.push_back(PeerSession::QueuedEcho{s.delivered, std::move(message)});
    PumpEcho(s, now);
}

void CRudpPeer::State::MarkAcked(PeerSession& s, const CPackReader& pack, uint32_t now) {
    EchoMessage* m = s.current.get();
    if (m == nullptr || pack.MsgId() != m->msgId) return;
    if (m->empty) {
        // Any acknowledgement of the empty message completes it.
        if (!m->fragments[0].acked) {
            m->fragments[0].acked = true;
            ++m->acked;
            if (m->outstanding != 0) --m->outstanding;
        }
    } else {
        const uint32_t n = pack.AckCount();
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t index = pack.AckEntry(i);
            if (index >= m->fragments.size()) break;  // the walk stops, as in the library
            EchoFragment& f = m->fragments[index];
            if (f.acked) continue;
            f.acked = true;
            ++m->acked;
            if (f.sent && m->outstanding != 0) --m->outstanding;
        }
    }
    PumpEcho(s, now);
}

void CRudpPeer::State::PumpEcho(PeerSession& s, uint32_t now) {
    if (s.state != PEER_ESTABLISHED) return;
    if (s.current != nullptr && s.current->acked == s.current->fragments.size()) {
        ++counters.messagesEchoed;
        Log(s, "echo of message %llu acknowledged", static_cast<unsigned long long>(s.current->number));
        s.current.reset();
    }
    if (s.current == nullptr) {
        if (s.queue.empty()) return;
        s.queuedBytes -= s.queue.front().bytes.size();
        s.current = BuildEcho(*this, s, s.queue.front().bytes);
        s.current->number = s.queue.front().number;
        s.queue.pop_front();
    }
    EchoMessage& m = *s.current;
    const uint32_t window = options.sendWindow;
    std::vector<const std::vector<char>*> due;
    for (EchoFragment& f : m.fragments) {
        if (f.acked) continue;
        if (f.sent) {
            if (!Elapsed(now, f.lastSent, options.resendMs)) continue;
            ++counters.fragmentsResent;
        } else {
            if (window != 0 && m.outstanding >= window) continue;
            f.sent = true;
            ++m.outstanding;
        }
        f.lastSent = now;
        due.push_back(&f.packet);
    }
    if (!due.empty()) SendRun(s, due, now);
}
