// The receiving message window: where a fragment belongs (old, in the window, ahead),
// the stores within their bounds, the sender's base, delivery in order.
#include "core/message_window.h"

#include <new>

#include "core/reassembly.h"
#include "packet/extension.h"
#include "packet/packed.h"

namespace {

// Rounds up to a power of two so that identifier & (size - 1) picks the slot, also across a wrap
// of the identifiers: 5 messages give a ring of 8 and a mask of 7.
uint32_t RingSize(uint32_t messages) {
    uint32_t size = 1;
    while (size < messages) size <<= 1;
    return size;
}

// Signed distance from b to a in identifier space (a wrap of the 32-bit identifiers does no harm).
int64_t Ahead(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

// The initializers rely on the declaration order: the mask comes from the clamped m_messages, both
// rings from the mask. m_old starts out all skipped, so an identifier below the first window is
// stale, not acknowledged.
CMessageWindow::CMessageWindow(uint32_t messages, uint32_t bytes, uint32_t maxMessageBytes)
    : m_messages(messages == 0 ? 1 : (messages > kExtMaxWindowMessages ? kExtMaxWindowMessages : messages)),
      m_bytes(bytes),
      m_maxMessage(maxMessageBytes),
      m_mask(RingSize(m_messages) - 1),
      m_slots(m_mask + 1),
      m_old(m_mask + 1, kSkippedMark) {}

CMessageWindow::~CMessageWindow() {
    for (Slot& s : m_slots) delete s.store;
}

_enWindowTake CMessageWindow::TakeFragment(uint32_t msgId, int32_t index, int32_t count, const char* bytes,
                                           uint32_t len, uint32_t base, uint32_t now, bool room) {
    const _enWindowTake outcome = Take(msgId, index, count, bytes, len, base, now, room);
    ++m_counts[outcome];
    return outcome;
}

_enWindowTake CMessageWindow::TakeData(const CPackReader& pack, uint32_t now, bool room) {
    // The length is tested first, before the header fields are read; the sum is 64-bit so that a
    // large SubLen cannot wrap.
    if (pack.Length() < kDataHeaderLen || pack.PackType() != PACK_DATA ||
        static_cast<int64_t>(kDataHeaderLen) + pack.SubLen() > pack.Length()) {
        ++m_counts[WINDOW_MALFORMED];
        return WINDOW_MALFORMED;
    }
    return TakeFragment(pack.MsgId(), pack.SubIndex(), pack.SubCount(), pack.SubData(), pack.SubLen(), SendBase(pack),
                        now, room);
}

_enWindowTake CMessageWindow::TakePacked(const CPackReader& pack, uint32_t now, bool room) {
    CPackedReader r(pack);
    if (!r.Valid() || r.Kind() != PACK_PACKED_DATA) {
        ++m_counts[WINDOW_MALFORMED];
        return WINDOW_MALFORMED;
    }
    const uint32_t base = SendBase(pack);
    // Each message is judged on its own, so earlier ones may be stored although the last is
    // refused; m_counts has them all.
    _enWindowTake last = WINDOW_MALFORMED;
    PackedMessage m;
    while (r.Next(&m)) last = TakeFragment(m.msgId, 0, 1, m.bytes, m.len, base, now, room);
    return last;
}

_enWindowTake CMessageWindow::Take(uint32_t msgId, int32_t index, int32_t count, const char* bytes, uint32_t len,
                                   uint32_t base, uint32_t now, bool room) {
    // The guards of every PACK_DATA, and the sender's own window: it sends only
    // identifiers in [base, base + messages).
    if (index < 0 || count < 0 || len > kMaxSubPackLen || static_cast<uint32_t>(count) > kMaxSubPackCount ||
        msgId - base >= m_messages) {
        // The unsigned difference refuses both sides: base 10 and identifier 9 give 0xFFFFFFFF.
        // Returning this early keeps a malformed fragment from starting or moving the window.
        return WINDOW_MALFORMED;
    }
    // The window starts at the base, not at this fragment's identifier: with base 100 and
    // identifier 103, messages 100 to 102 can still arrive and be delivered first.
    if (!m_started) {
        m_started = true;
        m_next = m_base = base;
    }
    // Must come before rel is computed, since it may move m_next and free stores.
    NoteBase(base, now);

    const int64_t rel = Ahead(msgId, m_next);
    if (rel < 0) {
        const uint32_t delivered = m_old[msgId & m_mask];
        if (rel < -static_cast<int64_t>(m_messages) || delivered == kSkippedMark) return WINDOW_STALE;
        if (delivered != 0 && static_cast<uint32_t>(index) >= delivered) return WINDOW_MALFORMED;
        if (m_due.size() >= kMaxDueAcks) return WINDOW_NO_ROOM;
        Due(msgId, delivered == 0 ? kNoIndex : static_cast<uint32_t>(index));
        return WINDOW_OLD;
    }
    // Possible while a complete message holds m_next back: with 4 messages, next 10 and base 12,
    // identifier 15 passes the guard but would share the slot of 11.
    if (rel >= m_messages) return WINDOW_AHEAD;
    if (m_due.size() >= kMaxDueAcks) return WINDOW_NO_ROOM;

    Slot& slot = SlotOf(msgId);
    const bool head = msgId == m_next;
    const bool fresh = slot.store == nullptr;
    if (fresh) {
        // An empty message or one of one fragment is complete with this fragment.
        if (head && !room && count <= 1) return WINDOW_NO_ROOM;
        slot.store = new (std::nothrow) CFrameContainer(static_cast<uint32_t>(count), m_maxMessage);
        if (slot.store == nullptr) return WINDOW_NO_ROOM;
        ++m_held;
    }
    CFrameContainer& s = *slot.store;
    const uint32_t at = static_cast<uint32_t>(index);
    // Undoes a store that this fragment created but did not fill, such as index 5 of count 2, so
    // that a refused fragment does not fix the message's count. It leaves s dangling, so return
    // right after it.
    auto dropFresh = [&]() {
        if (!fresh || s.Received() != 0 || s.Count() == 0) return;
        delete slot.store;
        slot.store = nullptr;
        --m_held;
    };
    if (s.Count() == 0) {  // an empty message: complete, acknowledged with no index
        Due(msgId, kNoIndex);
        return fresh ? WINDOW_TAKEN : WINDOW_REPEAT;
    }
    if (at >= s.Count()) {  // another count than the message's first fragment said
        dropFresh();
        return WINDOW_MALFORMED;
    }
    if (s.IsPresent(at)) {
        Due(msgId, at);
        return WINDOW_REPEAT;
    }
    const bool completes = s.Received() + 1 == s.Count();
    const uint64_t cost = static_cast<uint64_t>(len) + kHeldFragmentOverhead;
    // The next message is left out of the shared bound; otherwise the stores behind it could use
    // up the bytes and block the one message that lets the window move. AddFrame stands last in
    // the test because it changes the store.
    const uint64_t others = m_heldCost - SlotOf(m_next).cost;  // what the stores behind the next one hold
    if ((head && completes && !room) || (!head && others + cost > m_bytes) ||
        s.AddFrame(index, bytes, len) != 0) {
        dropFresh();
        return WINDOW_NO_ROOM;
    }
    Recount(slot);
    Due(msgId, at);
    return WINDOW_TAKEN;
}

// Replaces the slot's old share of the total: 500 held with a slot going from 200 to 350 gives
// 650. A slot without a store counts 0.
void CMessageWindow::Recount(Slot& slot) {
    const uint64_t cost = slot.store == nullptr ? 0 : slot.store->HeldCost();
    m_heldCost = m_heldCost - slot.cost + cost;
    slot.cost = cost;
}

void CMessageWindow::Due(uint32_t msgId, uint32_t index) {
    try {
        m_due.emplace_back(msgId, index);
    } catch (const std::bad_alloc&) {
        // Not acknowledged this time: the sender's resend brings another chance.
    }
}

// Before the first fragment m_next and m_base have no meaning to measure a base against.
void CMessageWindow::TakeBase(uint32_t base, uint32_t now) {
    if (m_started) NoteBase(base, now);
}

void CMessageWindow::NoteBase(uint32_t base, uint32_t now) {
    if (Ahead(base, m_base) <= 0) return;
    if (Ahead(base, m_next) > m_messages) {
        // Far ahead: taken once it keeps coming.
        if (m_farSeen == 0) m_farSince = now;
        // Far bases at ticks 0, 300 and 600 are not enough; another at 1000 is taken. They need
        // not be equal, and any Retire starts the count again.
        if (++m_farSeen < kFarBaseRepeats || now - m_farSince < kFarBaseMs) return;
    }
    m_farSeen = 0;
    m_base = base;
    Advance();
}

// Stops at a complete message even below the base; TakeReady calls it again once that one is
// delivered.
void CMessageWindow::Advance() {
    uint32_t steps = 0;
    while (Ahead(m_base, m_next) > 0) {
        Slot& slot = SlotOf(m_next);
        if (slot.store != nullptr && slot.store->IsComplete()) return;  // delivered first
        // Bounds the loop however far the base is: with 4 messages, next 10 and base 1000, 10 to
        // 13 are retired singly and the last 986 skipped in one step.
        if (++steps > m_messages) {
            // Nothing held in the whole window: the rest of the way at once.
            m_skipped += static_cast<uint32_t>(m_base - m_next);
            m_next = m_base;
            std::fill(m_old.begin(), m_old.end(), kSkippedMark);
            return;
        }
        Retire(m_next, kSkippedMark);
        ++m_skipped;
    }
}

// Expects msgId to be m_next. The count left in m_old decides how a late resend is answered:
// acknowledged again, or dropped if skipped.
void CMessageWindow::Retire(uint32_t msgId, uint32_t deliveredCount) {
    Slot& slot = SlotOf(msgId);
    if (slot.store != nullptr) {
        delete slot.store;
        slot.store = nullptr;
        --m_held;
        Recount(slot);
    }
    m_old[msgId & m_mask] = deliveredCount;
    m_next = msgId + 1;
    m_farSeen = 0;
}

bool CMessageWindow::TakeReady(WindowDelivery* out) {
    if (!m_started) return false;
    Slot& slot = SlotOf(m_next);
    if (slot.store == nullptr || !slot.store->IsComplete()) return false;
    CFrameContainer& s = *slot.store;
    int32_t len = 0;
    char* data = s.TakeMessage(&len);
    // Nothing has changed yet, so the message stays next for a later call.
    if (data == nullptr) return false;
    out->msgId = m_next;
    out->data = data;
    out->len = len;
    // Count() is read before Retire deletes the store; s must not be used afterwards.
    Retire(m_next, s.Count());
    // The base may have passed messages waiting behind this one: after 10 with base 13, an
    // incomplete 11 is skipped and a complete 12 is next.
    Advance();
    return true;
}
