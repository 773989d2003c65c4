// Reassembly of incoming messages and the pacing of their acknowledgements: the rules
// for every PACK_DATA a session takes in, owned by one run of the established loop (or
// by one session of a server). Knows no socket, thread or clock: the tick count comes in.
#ifndef RUDP_CORE_REASSEMBLY_H
#define RUDP_CORE_REASSEMBLY_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/frame_container.h"
#include "core/outbox.h"
#include "packet/packet.h"

// Guards of a received PACK_DATA (besides negative index and count).
// A 2048-byte receive buffer holds at most 2000 fragment bytes behind the 48-byte header.
constexpr uint32_t kMaxSubPackLen = kRecvBufferSize - kDataHeaderLen;
static_assert(kMaxSubPackLen == 2000 && kMaxSubPackLen >= static_cast<uint32_t>(kMaxFragment),
              "a fragment of the largest size always passes the length guard");
// More fragments than any message of a 32-bit length needs: ceil(2^32 / 1320).
constexpr uint32_t kMaxSubPackCount = 3253764;
static_assert((uint64_t(1) << 32) <= uint64_t(kMaxSubPackCount) * kMaxFragment &&
                  (uint64_t(1) << 32) > uint64_t(kMaxSubPackCount - 1) * kMaxFragment,
              "the count guard is exactly the fragments of the longest message");
// A paced acknowledgement is due after this many fragments taken in.
constexpr int32_t kAckEveryFragments = 20;

// The serial rule for a PACK_DATA of another message than the current one: it is a new
// message when its serial is newer than the last data serial, else a late fragment of an
// older one. The first PACK_DATA of a loop needs a serial above 0 (the last data serial
// starts there); after that the signed 32-bit difference decides, so the rule holds
// across a wrap of the peer's serial.
inline bool IsNewerSerial(uint32_t serial, uint32_t lastSerial, bool anyTakenIn) {
    if (!anyTakenIn) return serial > lastSerial;
    return static_cast<int32_t>(serial - lastSerial) > 0;
}

// The serial rule drops as late every fragment of a message that arrives while the last
// data serial is ahead of it, and one datagram can put it there: a corrupted or forged
// serial far ahead of the peer's, which the peer's own packets then never pass. A real
// peer resends each unacknowledged fragment on its interval, while a late copy of an old
// message comes once or a few times in a moment. So a message whose fragments keep being
// dropped as late, at least kLateDropsToTake times over at least kLateTakeMs, is taken
// in after all. A few message identifiers are watched at once, so that other late copies
// in between do not hide the one that repeats.
//
// What else may start the count again must not be in a forger's reach at a datagram now
// and then: a take-in alone is not (each forged datagram ahead in serial is one). A store
// that is moving is: kMovingTakeIns take-ins within kLateTakeMs, as the fragments of a
// message being received come, forget every watch, so that late copies spread over a
// second while the peer's next message arrives stay dropped. A message delivered lately
// is never taken in again, however long its copies come: the last kDeliveredKept
// identifiers delivered are kept.
constexpr uint32_t kLateDropsToTake = 3;
constexpr uint32_t kLateTakeMs = 1000;
constexpr uint32_t kMovingTakeIns = 8;
constexpr uint32_t kDeliveredKept = 16;

class CLateDrops {
public:
    // A fragment of msgId dropped as late at now: true when it is to be taken in after all.
    bool Overrule(uint32_t msgId, uint32_t now) {
        Watch* oldest = &m_watch[0];
        for (Watch& w : m_watch) {
            if (w.used && w.msgId == msgId) {
                if (w.drops < kLateDropsToTake) ++w.drops;
                return w.drops >= kLateDropsToTake && now - w.first >= kLateTakeMs && !WasDelivered(msgId);
            }
            if (!w.used) {
                oldest = &w;
            } else if (oldest->used && static_cast<int32_t>(w.first - oldest->first) < 0) {
                oldest = &w;
            }
        }
        *oldest = Watch{true, msgId, now, 1};
        return false;
    }
    // A fragment was taken in at now: once the store is moving no drop so far counts.
    void TakenIn(uint32_t now) {
        // The first of the last kMovingTakeIns take-ins, this one included (once there are as many).
        const uint32_t earliest = m_takeIns[m_nextTakeIn];
        const bool full = m_takeInsSeen >= kMovingTakeIns - 1;
        m_takeIns[m_nextTakeIn] = now;
        m_nextTakeIn = (m_nextTakeIn + 1) % (kMovingTakeIns - 1);
        if (!full) {
            ++m_takeInsSeen;
            return;
        }
        if (now - earliest <= kLateTakeMs) {
            for (Watch& w : m_watch) w.used = false;
        }
    }
    // msgId was delivered.
    void Delivered(uint32_t msgId) {
        m_delivered[m_nextDelivered] = msgId;
        m_nextDelivered = (m_nextDelivered + 1) % kDeliveredKept;
        if (m_deliveredSeen < kDeliveredKept) ++m_deliveredSeen;
    }

private:
    bool WasDelivered(uint32_t msgId) const {
        for (uint32_t i = 0; i < m_deliveredSeen; ++i) {
            if (m_delivered[i] == msgId) return true;
        }
        return false;
    }

    struct Watch {
        bool used;
        uint32_t msgId;
        uint32_t first;  // tick count of the first drop watched
        uint32_t drops;
    };
    Watch m_watch[4] = {};
    // Ticks of the last kMovingTakeIns - 1 take-ins, oldest at m_nextTakeIn once full.
    uint32_t m_takeIns[kMovingTakeIns - 1] = {};
    uint32_t m_nextTakeIn = 0;
    uint32_t m_takeInsSeen = 0;
    uint32_t m_delivered[kDeliveredKept] = {};
    uint32_t m_nextDelivered = 0;
    uint32_t m_deliveredSeen = 0;
};

// The pacing rule, for a fragment just taken in (sinceAck already counts it): an
// acknowledgement is due when more than pace ms have passed since ackTime (a signed
// difference, so a tick count below ackTime makes one due too), or at the 20th
// fragment since the last one. Restarts ackTime and sinceAck when one is due.
inline bool PacedAckDue(uint32_t now, int32_t pace, uint32_t& ackTime, int32_t& sinceAck) {
    bool due = false;
    const int32_t d = static_cast<int32_t>(now - ackTime);
    if (d > pace || d < 0) {
        ackTime = now;
        sinceAck = 0;
        due = true;
    }
    if (sinceAck >= kAckEveryFragments) {
        sinceAck = 0;
        ackTime = now;
        due = true;
    }
    return due;
}

// Every held index, ascending, in pieces that each fit one PACK_ACK: calls
// send(list, n) once per piece, and once with n = 0 when nothing is held.
template <class Send>
void ForEachAckPiece(const CFrameContainer& store, Send send) {
    uint32_t list[kMaxAckEntries];
    uint32_t n = store.PresentFrom(0, list, kMaxAckEntries);
    send(list, n);
    while (n == kMaxAckEntries && list[n - 1] != 0xFFFFFFFFu) {
        n = store.PresentFrom(list[n - 1] + 1, list, kMaxAckEntries);
        if (n == 0) break;
        send(list, n);
    }
}

// A paced acknowledgement, in pieces of kMaxAckEntries: all that is held while the
// legacy rules list it in one (up to kLegacyAckEntries), beyond that what came in since
// the previous one (recent, sorted here), so its cost stays bounded however large the
// message. Calls send(list, n) once per piece (once with n = 0 when nothing is listed).
template <class Send>
void ForEachPacedAckPiece(const CFrameContainer& store, std::vector<uint32_t>& recent, Send send) {
    if (store.Received() <= kLegacyAckEntries) {
        ForEachAckPiece(store, send);
        return;
    }
    std::sort(recent.begin(), recent.end());
    const uint32_t total = static_cast<uint32_t>(recent.size());
    uint32_t from = 0;
    do {
        const uint32_t n = std::min(total - from, kMaxAckEntries);
        send(recent.data() + from, n);
        from += n;
    } while (from < total);
}

// The reassembly state of one direction of a session, and the taking-in of PACK_DATA.
struct CReassembly {
    // ackTime starts at now; maxHeldBytes bounds the fragment bytes one message may hold.
    explicit CReassembly(uint32_t now, uint32_t maxHeldBytes = kMaxHeldBytes) : ackTime(now), maxHeld(maxHeldBytes) {}
    ~CReassembly() { delete store; }
    CReassembly(const CReassembly&) = delete;
    CReassembly& operator=(const CReassembly&) = delete;

    // Takes in one well-formed PACK_DATA of the session at tick now, pacing its
    // acknowledgements by pace ms: the guards (a packet failing one is dropped and
    // counted as malformed, with no answer and no pacing), the serial rule for a new
    // message, storing a copy of the fragment, delivery of a complete message (after an
    // acknowledgement of all of it) and the paced acknowledgement, all written to out.
    // While room is false the fragment that would complete a message is left as if it
    // never came (see CSessionCore::room). pack stays the caller's.
    void TakeIn(const CPackReader& pack, uint32_t now, int32_t pace, bool room, COutbox& out);

    // Prompt acknowledgements (prompt: a session with adaptive timers, whose peer times
    // its resends from the round trip and needs clean samples): the acknowledgement of a
    // taken-in fragment is not left to the pace but comes after the batch of datagrams
    // that brought it. TakeIn notes what came (the completion of a message is answered at
    // once, as always) and AckPending tells; FlushAck, which the core's OnTick calls once
    // the driver is done with its batch (NextDueMs says 0), sends one PACK_ACK (in
    // pieces of kMaxAckEntries) of the fragments taken in since
    // the last acknowledgement, or, where the pace says one is due, all that the paced
    // acknowledgement lists (so a lost prompt one is repaired within 20 fragments). A
    // batch that reaches kMaxAckEntries is answered at once.
    bool AckPending() const { return fullDue || !batch.empty(); }
    void FlushAck(COutbox& out);

    CFrameContainer* store = nullptr;  // the message being received
    uint32_t msgId = 0xFFFFFFFFu;      // its identifier (-1 before the first)
    uint32_t lastSerial = 0;           // serial of the last PACK_DATA taken in
    bool anyTakenIn = false;           // whether one has been taken in yet
    uint32_t ackTime;                  // when the last paced PACK_ACK was due
    int32_t sinceAck = 0;              // PACK_DATA taken in since then
    uint32_t maxHeld;                  // bound of a store's fragment bytes
    // Indices taken in since the last paced acknowledgement (bounded by the pacing),
    // acknowledged on their own once the store holds more than one PACK_ACK can list.
    std::vector<uint32_t> recent;
    // Messages dropped as late lately, and what may overrule the drop.
    CLateDrops late;
    // Prompt acknowledgements: on or off, the indices taken in since the last
    // acknowledgement (each once, at most kMaxAckEntries), and whether the pace asked for
    // the full one meanwhile.
    bool prompt = false;
    std::vector<uint32_t> batch;
    bool fullDue = false;
};

#endif // RUDP_CORE_REASSEMBLY_H
