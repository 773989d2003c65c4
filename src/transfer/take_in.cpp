// Taking in one PACK_DATA: guards, the serial rule for a new message, storing the
// fragment, delivery of a complete message and the pacing of acknowledgements.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "session/session.h"
#include "transfer/reassembly.h"

namespace {

void NoteRecent(CReassembly& st, uint32_t index) {
    if (std::find(st.recent.begin(), st.recent.end(), index) != st.recent.end()) return;
    try {
        st.recent.push_back(index);
    } catch (const std::bad_alloc&) {
        // Left out of the next paced acknowledgement; the peer's resend brings it back.
    }
}

}  // namespace

void CSession::PacedAck(CReassembly& st) {
    uint32_t list[kMaxAckEntries];
    const uint32_t n = PacedAckList(*st.store, st.recent, list);
    (void)m_channel.SendAck(st.msgId, n, list);
}

void CSession::TakeInData(CReassembly& st, const CPackReader& pack) {
    if (pack.Length() < kDataHeaderLen) {  // the loop checks this; never read past the datagram
        return;
    }
    const uint32_t serial = pack.Serial();
    const uint32_t msgId = pack.MsgId();
    const int32_t index = pack.SubIndex();
    const int32_t count = pack.SubCount();
    const uint32_t len = pack.SubLen();

    // Guards: a packet that fails one is dropped with no answer and no pacing.
    const bool bad = index < 0 || count < 0 ||                                      // no such fragment
                     len > kMaxSubPackLen ||                                        // cannot fit a receive buffer
                     static_cast<int64_t>(kDataHeaderLen) + len > pack.Length() ||  // runs past the datagram
                     static_cast<uint32_t>(count) > kMaxSubPackCount;               // more than any message needs
    if (bad) {
        m_stats.Add(CSessionStats::kDroppedMalformed);
        return;
    }

    if (st.store == nullptr || msgId != st.msgId) {
        // Not above the last data serial: a late fragment of an older message.
        if (!IsNewerSerial(serial, st.lastSerial, st.anyTakenIn) && !st.late.Overrule(msgId, TickCount())) {
            m_stats.Add(CSessionStats::kDroppedLate);
            return;
        }
        CFrameContainer* fresh = new (std::nothrow) CFrameContainer(static_cast<uint32_t>(count));
        if (fresh == nullptr) {
                return;
        }
        delete st.store;
        st.store = fresh;
        st.msgId = msgId;
        st.recent.clear();
        // What came in for the replaced store is gone with it: only this message's
        // fragments count towards its next paced acknowledgement.
        st.sinceAck = 0;
    }

    st.lastSerial = serial;
    st.anyTakenIn = true;
    st.late.TakenIn();
    ++st.sinceAck;

    CFrameContainer& store = *st.store;
    (void)store.AddFrame(index, pack.SubData(), len);  // the store keeps a copy of the bytes
    if (static_cast<uint32_t>(index) < store.Count() && store.IsPresent(static_cast<uint32_t>(index))) {
        NoteRecent(st, static_cast<uint32_t>(index));
    }

    if (store.IsComplete() && !store.IsDelivered()) {
        // Short of memory the message stays undelivered and unacknowledged: the
        // peer's resend brings another try.
        char* message = store.Assemble();
        if (message == nullptr) return;
        ForEachAckPiece(store, [&](const uint32_t* list, uint32_t n) { (void)m_channel.SendAck(st.msgId, n, list); });
        CRudpSession::_stData rec;
        rec.data = message;
        rec.len = store.TotalLength();
        (void)FireEvent(CRudpSession::EVENT_DATA, &rec, sizeof(rec));
        m_stats.Add(CSessionStats::kMessagesDelivered);
        store.MarkDelivered();
        free(message);
    }

    if (PacedAckDue(TickCount(), static_cast<int32_t>(m_subPackTimeout.load()), st.ackTime, st.sinceAck)) {
        PacedAck(st);
        st.recent.clear();
    }
}
