// One session's message transfer: reassembly and acknowledgement of what the client
// sends, following the library's own rules, and the echo of each complete message.
#include <algorithm>
#include <cstdlib>

#include "peer_internal.h"
#include "platform/platform.h"
#include "transfer/reassembly.h"

namespace {

// Everything held, in PACK_ACK packets of at most 503 entries each.
void AckAll(CRudpPeer::State& st, PeerSession& s, uint32_t now) {
    ForEachAckPiece(*s.store, [&](const uint32_t* list, uint32_t n) { st.SendAck(s, s.curMsgId, n, list, now); });
}

// All that is held while it fits one packet; beyond that what came in since the last one.
void PacedAck(CRudpPeer::State& st, PeerSession& s, uint32_t now) {
    uint32_t list[kMaxAckEntries];
    const uint32_t n = PacedAckList(*s.store, s.recent, list);
    st.SendAck(s, s.curMsgId, n, list, now);
    s.recent.clear();
}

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
    const uint32_t serial = pack.Serial();
    const uint32_t msgId = pack.MsgId();
    const int32_t index = pack.SubIndex();
    const int32_t count = pack.SubCount();
    const uint32_t len = pack.SubLen();

    // The library's guards: such a packet is dropped with no answer and no pacing.
    if (index < 0 || count < 0 || len > kMaxSubPackLen ||
        static_cast<int64_t>(kDataHeaderLen) + len > pack.Length() ||
        static_cast<uint32_t>(count) > kMaxSubPackCount) {
        ++counters.ignored;
        return;
    }
    // After the last message that closeAfter allows, the session only finishes its
    // echoes and closes: nothing more is taken in or acknowledged.
    if (options.closeAfter != 0 && s.delivered >= options.closeAfter) {
        ++counters.ignored;
        return;
    }
    if (s.store == nullptr || msgId != s.curMsgId) {
        // Not above the last data serial: a late fragment of an older message.
        if (!IsNewerSerial(serial, s.lastSerial, s.anyDataTakenIn) && !s.late.Overrule(msgId, now)) return;
        s.store.reset(new CFrameContainer(static_cast<uint32_t>(count)));
        s.curMsgId = msgId;
        s.recent.clear();
    }
    s.lastSerial = serial;
    s.anyDataTakenIn = true;
    s.late.TakenIn();
    ++s.sinceAck;

    CFrameContainer& store = *s.store;
    if (store.HeldBytes() + len <= options.maxHeldBytes) (void)store.AddFrame(index, pack.SubData(), len);
    if (static_cast<uint32_t>(index) < store.Count() && store.IsPresent(static_cast<uint32_t>(index)) &&
        std::find(s.recent.begin(), s.recent.end(), static_cast<uint32_t>(index)) == s.recent.end()) {
        s.recent.push_back(static_cast<uint32_t>(index));
    }

    if (store.IsComplete() && !store.IsDelivered()) {
        if (!options.echo) {
            // Nothing is done with a discarded message's bytes: only its length counts.
            const int32_t total = store.TotalLength();
            if (total >= 0) {
                AckAll(*this, s, now);
                store.MarkDelivered();
                Deliver(s, std::vector<char>(), static_cast<size_t>(total), now);
            }
        } else if (char* assembled = store.Assemble()) {
            const int32_t total = store.TotalLength();
            std::vector<char> message(assembled, assembled + total);
            free(assembled);
            AckAll(*this, s, now);
            store.MarkDelivered();
            Deliver(s, std::move(message), message.size(), now);
        }
    }

    if (PacedAckDue(now, static_cast<int32_t>(options.ackPaceMs), s.ackTime, s.sinceAck)) PacedAck(*this, s, now);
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
