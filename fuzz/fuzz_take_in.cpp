// Taking in PACK_DATA: reassembly, delivery and the acknowledgements it sends, driven
// by a script of fragments against a session with no socket (its send filter records
// every PACK_ACK and refuses it).
//
// Script: base serial (u32), then operations until the input ends:
//   0 fragment: sel, index, count, extra, lenMode, offset (u8 each) [, raw index u32]
//     [, raw count u32]; msgId one of four, fragment bytes that name the fragment
//   1 repeat: which (u8) earlier fragment, the same bytes and serial again
//   2 raw: bytes (u16 length, at most 2000) behind a PACK_DATA header of the session,
//     with a message id of their own; offset (u8)
//   3 forged: a fragment as in 0, then its serial (u32)
//
// Oracles: a message is delivered at most once (while serials are honest) and only
// with every fragment, in index order, each with the bytes that arrived for it, the
// first copy when a fragment came twice; a run of fragments of one message that holds
// every index delivers it; every acknowledgement lists, in ascending order and without
// repeats, only indices of fragments that were handed over within a count the message
// claimed; the acknowledgements sent with a delivery list every fragment of it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "client/session.h"
#include "core/reassembly.h"
#include "packet/packet.h"
#include "support/session_probe.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::ScriptWriter;

namespace {

constexpr int32_t kSessionId = 0x5E55;
constexpr uint32_t kRawMsgIdBase = 0xD0000000u;
constexpr size_t kMaxOps = 512;
constexpr uint32_t kTagBytes = 8;  // tag, index: the front of every scripted fragment

// What the session did during one TakeInData, in order.
struct Event {
    bool isData;
    uint32_t msgId;                // PACK_ACK
    std::vector<uint32_t> entries; // PACK_ACK
    std::vector<char> message;     // EVENT_DATA
};
std::vector<Event> g_events;

int OnSendFilter(CRudpSession::_enEventType, void* data, int, void*) {
    auto* rec = static_cast<CRudpSession::_stSendFilter*>(data);
    Check(rec->len >= kHeaderLen && rec->len <= kLargePackBuffer, "a sent packet fits its 2048-byte buffer");
    CPackReader r(rec->pack, rec->len);
    Check(r.IsWellFormed() && r.SessionId() == kSessionId, "a sent packet is well formed and of the session");
    Check(r.PackType() == PACK_ACK, "taking in sends nothing but PACK_ACK");
    Event e{false, GetU32(rec->pack + kOffMsgId), {}, {}};
    for (uint32_t i = 0; i < r.AckCount(); ++i) e.entries.push_back(r.AckEntry(i));
    g_events.push_back(e);
    return 1;  // nothing leaves: there is no socket
}

int OnData(CRudpSession::_enEventType, void* data, int, void*) {
    auto* rec = static_cast<CRudpSession::_stData*>(data);
    Check(rec->len >= 0 && (rec->len == 0 || rec->data != nullptr), "a delivered message has bytes");
    g_events.push_back(Event{true, 0, {}, std::vector<char>(rec->data, rec->data + rec->len)});
    return 0;
}

CSession& Session() {
    static CSession* s = [] {
        CSession* fresh = new CSession;
        CSessionTestProbe::SessionId(*fresh) = kSessionId;
        // Paced acknowledgements by count alone, so a run does not depend on the clock.
        CSessionTestProbe::SubPackTimeoutSetting(*fresh) = 0x7FFFFFFFu;
        fresh->SetEventProc(CRudpSession::EVENT_SENDFILTER, &OnSendFilter, nullptr);
        fresh->SetEventProc(CRudpSession::EVENT_DATA, &OnData, nullptr);
        return fresh;
    }();
    return *s;
}

// One scripted fragment as handed over: what the library must keep of it.
struct Sent {
    uint32_t msgId;
    int32_t index;
    int32_t count;
    std::vector<char> bytes;  // the whole datagram
    std::vector<char> kept;   // its fragment bytes, when its length field is within it
    bool raw;
};

std::vector<char> FragmentBytes(uint32_t tag, int32_t index, size_t n) {
    std::vector<char> b(n);
    PutU32(b.data(), tag);
    PutI32(b.data() + 4, index);
    for (size_t i = kTagBytes; i < n; ++i) b[i] = static_cast<char>(tag * 31u + i);
    return b;
}

std::vector<char> DataPacket(uint32_t serial, uint32_t msgId, int32_t index, int32_t count, uint32_t lenField,
                             const std::vector<char>& body) {
    std::vector<char> p(kDataHeaderLen + body.size(), 0);
    CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
    b.serial = serial;
    b.sessionId = kSessionId;
    b.BuildData(msgId, index, count, static_cast<uint32_t>(body.size()), body.data());
    PutU32(p.data() + kOffSubLen, lenField);  // the length field may lie
    return p;
}

// The scripted peer sends its messages one after the other, as a real one does: every
// fragment of a message carries a serial above those of all earlier messages, and
// anything sent may arrive again later. Forged serials and raw fragments step outside
// that, and the oracles that rest on it are then left out.
class Run {
public:
    Run(uint32_t serial, uint32_t msgId) : m_serial(serial), m_nextMsgId(msgId), m_st(TickCount()) {}

    void Fragment(FuzzInput& in, bool forged) {
        const uint8_t sel = in.U8(), idx = in.U8(), cnt = in.U8(), extra = in.U8(), lenMode = in.U8();
        const size_t offset = in.U8() % 64;
        const uint32_t rawIndex = (sel & 0x80) ? in.U32() : 0;
        const uint32_t rawCount = (sel & 0x40) ? in.U32() : 0;
        if ((sel & 1) != 0 || !m_haveMessage) {
            m_cur = Message();
            m_cur.id = m_nextMsgId++;
            m_cur.count = (sel & 0x40) ? static_cast<int32_t>(rawCount) : cnt % 9;
            m_haveMessage = true;
        }
        const int32_t index = (sel & 0x80) ? static_cast<int32_t>(rawIndex) : idx % 8;
        const int32_t count = (sel & 0x20) ? static_cast<int32_t>(cnt) - 64 : m_cur.count;
        const size_t size = kTagBytes + extra % 64;
        const uint32_t lenField = (lenMode & 1) ? kTagBytes + (lenMode >> 1) % (size + 16) : static_cast<uint32_t>(size);
        const uint32_t serial = forged ? in.U32() : m_serial++;
        if (forged) m_honest = false;
        if ((sel & 0xE0) != 0 || lenField != size || m_cur.count > 8) m_cur.plain = false;

        Sent s{m_cur.id, index, count, DataPacket(serial, m_cur.id, index, count, lenField, FragmentBytes(++m_tag, index, size)),
               {}, false};
        if (lenField <= size) s.kept.assign(s.bytes.begin() + kDataHeaderLen, s.bytes.begin() + kDataHeaderLen + lenField);
        if (index >= 0 && index < m_cur.count && m_cur.first.count(index) == 0) m_cur.first[index] = m_tag;
        m_byTag[m_tag] = m_sent.size();
        m_sent.push_back(s);
        HandOver(m_sent.back(), offset);
    }

    void Repeat(FuzzInput& in) {
        const uint8_t which = in.U8();
        if (m_sent.empty()) return;
        HandOver(m_sent[which % m_sent.size()], 0);
    }

    void Raw(FuzzInput& in) {
        const std::vector<char> body = in.Bytes(kMaxSubPackLen);
        const size_t offset = in.U8() % 64;
        const uint32_t serial = in.U32();
        // The raw bytes from offset 32 on, behind a header that passes the loop's tests.
        std::vector<char> p(std::max<size_t>(kOffMsgId + body.size(), kDataHeaderLen), 0);
        if (!body.empty()) memcpy(p.data() + kOffMsgId, body.data(), body.size());
        CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
        b.serial = serial;
        b.BuildHeader(PACK_DATA);
        PutI32(p.data() + kOffSessionId, kSessionId);
        PutU32(p.data() + kOffMsgId, kRawMsgIdBase | (GetU32(p.data() + kOffMsgId) & 0xFF));
        m_honest = false;
        Sent s{GetU32(p.data() + kOffMsgId), GetI32(p.data() + kOffSubIndex), GetI32(p.data() + kOffSubCount), p, {}, true};
        HandOver(s, offset);
    }

private:
    struct Message {
        uint32_t id = 0;
        int32_t count = 0;
        std::map<int32_t, uint32_t> first;  // index -> tag of its first copy
        bool plain = true;                  // every fragment as a real peer sends it
        bool delivered = false;
    };

    void HandOver(const Sent& s, size_t offset) {
        char* buffer = static_cast<char*>(malloc(kRecvBufferSize));
        Check(buffer != nullptr, "a receive buffer");
        if (offset + s.bytes.size() > kRecvBufferSize) offset = 0;
        memcpy(buffer + offset, s.bytes.data(), s.bytes.size());
        CPackReader pack(buffer + offset, static_cast<int>(s.bytes.size()));
        // The established loop hands over only well-formed packets of the session.
        if (!pack.IsWellFormed()) {
            free(buffer);
            return;
        }
        if (s.index >= 0) {
            m_given[s.msgId].insert(s.index);
            if (s.count > 0) m_widest[s.msgId] = std::max(m_widest[s.msgId], s.count);
        }

        g_events.clear();
        CSessionTestProbe::TakeInData(Session(), m_st, pack);
        free(buffer);  // the store keeps copies of what it holds
        bool delivered = false;
        std::set<uint32_t> ackedBeforeData;
        for (const Event& e : g_events) {
            if (!e.isData) {
                CheckAck(e);
                if (!delivered) ackedBeforeData.insert(e.entries.begin(), e.entries.end());
                continue;
            }
            Check(!delivered, "one fragment completes at most one message");
            delivered = true;
            if (!s.raw) CheckDelivery(s, e.message, ackedBeforeData);
        }

        if (!m_honest || !m_haveMessage) return;
        if (delivered) {
            Check(s.msgId == m_cur.id, "a late fragment of an earlier message delivers nothing");
            Check(!m_cur.delivered, "a message is delivered at most once");
            m_cur.delivered = true;
        }
        if (m_cur.plain && static_cast<int32_t>(m_cur.first.size()) == m_cur.count) {
            Check(m_cur.delivered, "a message whose every fragment arrived is delivered");
        }
    }

    void CheckAck(const Event& e) {
        Check(e.entries.size() <= kMaxAckEntries, "one PACK_ACK lists at most kMaxAckEntries entries (1368 bytes)");
        for (size_t i = 1; i < e.entries.size(); ++i) {
            Check(e.entries[i - 1] < e.entries[i], "acknowledged indices ascend without repeats");
        }
        for (uint32_t index : e.entries) {
            Check(index <= INT32_MAX && m_given[e.msgId].count(static_cast<int32_t>(index)) != 0,
                  "an acknowledged index is one of a fragment handed over");
            Check(static_cast<int64_t>(index) < m_widest[e.msgId], "an acknowledged index lies inside the message");
        }
    }

    void CheckDelivery(const Sent& last, const std::vector<char>& message, const std::set<uint32_t>& acked) {
        // Walk the message fragment by fragment: each names itself.
        size_t at = 0;
        int32_t k = 0;
        std::vector<uint32_t> tags;
        while (at < message.size()) {
            Check(message.size() - at >= kTagBytes, "a delivered fragment is whole");
            const uint32_t tag = GetU32(message.data() + at);
            auto it = m_byTag.find(tag);
            Check(it != m_byTag.end(), "a delivered fragment is one that was handed over");
            const Sent& s = m_sent[it->second];
            Check(s.msgId == last.msgId, "a delivered fragment belongs to the message delivered");
            Check(s.index == k, "fragments are delivered in index order, none missing");
            Check(!s.kept.empty() && message.size() - at >= s.kept.size() &&
                      memcmp(message.data() + at, s.kept.data(), s.kept.size()) == 0,
                  "a delivered fragment has the bytes that arrived");
            at += s.kept.size();
            tags.push_back(tag);
            ++k;
        }
        for (int32_t i = 0; i < k; ++i) Check(acked.count(static_cast<uint32_t>(i)) != 0, "the delivery acknowledges every fragment");
        Check(acked.size() == static_cast<size_t>(k), "the delivery acknowledges nothing beyond the message");
        if (!m_honest || !m_cur.plain || last.msgId != m_cur.id) return;
        Check(k == m_cur.count, "a message has as many fragments as it claims");
        for (int32_t i = 0; i < k; ++i) Check(m_cur.first[i] == tags[static_cast<size_t>(i)], "the first copy of a fragment is kept");
    }

    uint32_t m_serial;
    uint32_t m_nextMsgId;
    CReassembly m_st;
    uint32_t m_tag = 0;
    std::vector<Sent> m_sent;
    std::map<uint32_t, size_t> m_byTag;
    std::map<uint32_t, std::set<int32_t>> m_given;  // msgId -> indices handed over
    std::map<uint32_t, int32_t> m_widest;           // msgId -> largest count claimed
    bool m_honest = true;
    bool m_haveMessage = false;
    Message m_cur;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // Serials stay below 2^31, where no comparison of serials is in doubt. The message
    // identifiers keep clear of those of the raw fragments.
    const uint32_t serial = 1 + in.U32() % 0x40000000u;
    uint32_t msgId = in.U32();
    if (msgId >= kRawMsgIdBase - 0x10000u && msgId < kRawMsgIdBase + 0x10000u) msgId -= 0x20000u;
    Run run(serial, msgId);
    for (size_t op = 0; op < kMaxOps && !in.Empty(); ++op) {
        switch (in.U8() % 4) {
        case 0: run.Fragment(in, false); break;
        case 1: run.Repeat(in); break;
        case 2: run.Raw(in); break;
        case 3: run.Fragment(in, true); break;
        }
    }
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    // A fragment; sel bit 0 starts the next message, of count `count`.
    auto frag = [](ScriptWriter& w, uint8_t sel, uint8_t index, uint8_t count, uint8_t extra) {
        w.U8(0).U8(sel).U8(index).U8(count).U8(extra).U8(0).U8(0);
    };
    {  // three fragments in the order 2, 0, 1
        ScriptWriter w;
        w.U32(100).U32(0xFFFFFFFFu);
        frag(w, 1, 2, 3, 20);
        frag(w, 0, 0, 3, 20);
        frag(w, 0, 1, 3, 20);
        seeds.push_back(w.Out());
    }
    {  // a repeat, a newer message replacing an incomplete one, a late fragment
        ScriptWriter w;
        w.U32(5000).U32(40);
        frag(w, 1, 0, 2, 1);
        w.U8(1).U8(0);
        frag(w, 1, 1, 4, 60);
        frag(w, 0, 0, 4, 0);
        w.U8(1).U8(0);
        frag(w, 0, 2, 4, 3);
        frag(w, 0, 3, 4, 3);
        seeds.push_back(w.Out());
    }
    {  // an empty message, then 25 fragments of an eight-fragment one (pacing)
        ScriptWriter w;
        w.U32(7).U32(1);
        frag(w, 1, 0, 0, 0);
        frag(w, 1, 0, 8, 0);
        for (uint8_t i = 1; i < 25; ++i) frag(w, 0, static_cast<uint8_t>(i % 8), 8, i);
        seeds.push_back(w.Out());
    }
    {  // a forged serial, then a raw fragment
        ScriptWriter w;
        w.U32(1).U32(9);
        w.U8(3).U8(1).U8(0).U8(1).U8(0).U8(0).U8(0).U32(0xFFFFFFFFu);
        std::vector<char> raw(16, 0);
        PutU32(raw.data() + 8, 1);   // count
        PutU32(raw.data() + 12, 0);  // length
        w.U8(2).Bytes(raw).U8(0).U32(0x7FFFFFFFu);
        seeds.push_back(w.Out());
    }
    return seeds;
}
