// Taking in one PACK_DATA: guards, the serial rule for a new message, storing the
// fragment, delivery of a complete message and the pacing of acknowledgements.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/reassembly.h"

namespace {

void NoteRecent(CReassembly& st, uint32_t index) {
    if (std::find(st.recent.begin(), st.recent.end(), index) != st.recent.end()) return;
    try {
        st.recent.push_back(index);
    } catch (const std::bad_alloc&) {
        // Left out of the next paced acknowledgement; the peer's resend brings it back.
    }
}

// A fragment for the next prompt acknowledgement (duplicates too: a resent fragment
// tells that its acknowledgement was lost).
void NoteBatch(CReassembly& st, uint32_t index) {
    if (std::find(st.batch.begin(), st.batch.end(), index) != st.batch.end()) return;
    try {
        st.batch.push_back(index);
    } catch (const std::bad_alloc&) {
        // As in NoteRecent.
    }
}

}  // namespace

void CReassembly::TakeIn(const CPackReader& pack, uint32_t now, int32_t pace, bool room, COutbox& out) {
    if (pack.Length() < kDataHeaderLen) return;  // the receive checks this; never read past the datagram
    const uint32_t serial = pack.Serial();
    const uint32_t packMsgId = pack.MsgId();
    const int32_t index = pack.SubIndex();
    const int32_t count = pack.SubCount();
    const uint32_t len = pack.SubLen();

    // Guards: a packet that fails one is dropped with no answer and no pacing.
    const bool bad = index < 0 || count < 0 ||                                      // no such fragment
                     len > kMaxSubPackLen ||                                        // cannot fit a receive buffer
                     static_cast<int64_t>(kDataHeaderLen) + len > pack.Length() ||  // runs past the datagram
                     static_cast<uint32_t>(count) > kMaxSubPackCount;               // more than any message needs
    if (bad) {
        out.Count(CStatCounters::kDroppedMalformed, 1);
        return;
    }

    if (store == nullptr || packMsgId != msgId) {
        // Not above the last data serial: a late fragment of an older message, unless
        // its message keeps coming (CLateDrops).
        if (!IsNewerSerial(serial, lastSerial, anyTakenIn) && !late.Overrule(packMsgId, now)) {
            out.Count(CStatCounters::kDroppedLate, 1);
            return;
        }
        // A message of one fragment would be complete at once: held back while the
        // driver has no room.
        if (count <= 1 && !room) return;
        CFrameContainer* fresh = new (std::nothrow) CFrameContainer(static_cast<uint32_t>(count), maxHeld);
        if (fresh == nullptr) return;
        delete store;
        store = fresh;
        msgId = packMsgId;
        recent.clear();
        // The replaced message's fragments are not acknowledged any more.
        batch.clear();
        fullDue = false;
        // What came in for the replaced store is gone with it: only this message's
        // fragments count towards its next paced acknowledgement.
        sinceAck = 0;
    } else if (!store->IsDelivered() && store->Received() + 1 == store->Count() &&
             static_cast<uint32_t>(index) < store->Count() && !store->IsPresent(static_cast<uint32_t>(index)) &&
             !room) {
        // The fragment that would complete the message waits for room (see CSessionCore::room).
        return;
    }

    lastSerial = serial;
    anyTakenIn = true;
    late.TakenIn(now);
    ++sinceAck;

    CFrameContainer& s = *store;
    (void)s.AddFrame(index, pack.SubData(), len);  // the store keeps a copy of the bytes
    if (static_cast<uint32_t>(index) < s.Count() && s.IsPresent(static_cast<uint32_t>(index))) {
        NoteRecent(*this, static_cast<uint32_t>(index));
        if (prompt) NoteBatch(*this, static_cast<uint32_t>(index));
    }

    const bool delivering = s.IsComplete() && !s.IsDelivered();
    if (delivering) {
        // Short of memory the message stays undelivered and unacknowledged: the
        // peer's resend brings another try.
        // The message leaves the store as one block: its own when the fragments came in
        // order, else a copy; the store is delivered then and answers as holding all.
        int32_t total = s.TotalLength();
        char* message = s.TakeMessage(&total);
        if (message == nullptr || total < 0) {
            free(message);
            return;
        }
        ForEachAckPiece(s, [&](const uint32_t* list, uint32_t n) { out.Ack(msgId, n, list); });
        // That acknowledgement lists everything: nothing is left for a prompt one.
        batch.clear();
        fullDue = false;
        s.MarkDelivered();
        late.Delivered(msgId);
        out.Count(CStatCounters::kMessagesDelivered, 1);
        // The driver hands it on once the call has returned, after the acknowledgement.
        out.Deliver(message, total);
    }

    if (PacedAckDue(now, pace, ackTime, sinceAck)) {
        if (prompt) {
            // Sent with the batch's acknowledgement, in its place; a completion just
            // answered has listed it all.
            fullDue = !delivering;
        } else {
            ForEachPacedAckPiece(s, recent, [&](const uint32_t* list, uint32_t n) { out.Ack(msgId, n, list); });
            recent.clear();
        }
    }
    if (prompt && batch.size() >= kMaxAckEntries) FlushAck(out);
}

void CReassembly::FlushAck(COutbox& out) {
    if (store != nullptr && fullDue) {
        ForEachPacedAckPiece(*store, recent, [&](const uint32_t* list, uint32_t n) { out.Ack(msgId, n, list); });
        recent.clear();
    } else if (store != nullptr && !batch.empty()) {
        std::sort(batch.begin(), batch.end());
        const uint32_t total = static_cast<uint32_t>(batch.size());
        for (uint32_t from = 0; from < total;) {
            const uint32_t n = std::min(total - from, kMaxAckEntries);
            out.Ack(msgId, n, batch.data() + from);
            from += n;
        }
    }
    batch.clear();
    fullDue = false;
}
