// The receiving side of the extended mode's message window (EXT_MESSAGE_WINDOW): a
// bounded set of reassembly stores keyed by message identifier, the messages handed to
// the driver in the order they were sent, each once. Knows no socket, thread or clock:
// the tick count comes in, and what happened is given back (acknowledgements due,
// messages ready) for the driver to take; it calls nobody.
//
// The window is [next, next + messages): next is the oldest identifier neither
// delivered nor given up on. The sender's base (packed.h, kOffSendBase) that every data
// packet carries sets where it starts and tells which messages the sender gave up on.
// Each fragment that arrives (again) is acknowledged by its own index, so a lost
// acknowledgement is repaired by the resend it brings; one of a message delivered lately
// is acknowledged again. Nothing of a message skipped (given up by the sender) or older
// than the window is ever acknowledged, and nothing held is dropped unless the sender's
// base has passed it while it is incomplete.
#ifndef RUDP_CORE_MESSAGE_WINDOW_H
#define RUDP_CORE_MESSAGE_WINDOW_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/frame_container.h"
#include "packet/packet.h"

// What became of one fragment (a PACK_DATA, or one message of a PACK_PACKED_DATA).
enum _enWindowTake {
    WINDOW_TAKEN,      // stored: acknowledgement due
    WINDOW_REPEAT,     // held already: acknowledged again
    WINDOW_OLD,        // of a message delivered lately: acknowledged again
    WINDOW_STALE,      // older than the window, or of a message skipped: dropped, no answer
    WINDOW_AHEAD,      // at or beyond next + messages: dropped, no answer
    WINDOW_NO_ROOM,    // past the bytes bound, or completing the next message while the
                       // driver has no room: left as if it never came, no answer
    WINDOW_MALFORMED,  // fails a guard, or its identifier lies outside [base, base + messages)
    WINDOW_OUTCOMES
};

// A message handed to the driver: a malloc'd block of len bytes (at least one byte
// allocated) that the driver frees with free().
struct WindowDelivery {
    uint32_t msgId;
    char* data;
    int32_t len;
};

// A base more than a window ahead of next is taken only once it keeps coming: at least
// kFarBaseRepeats times over at least kFarBaseMs, as a real sender that gave up on more
// than a window while none of its data came through sends it with every packet. One
// forged or corrupted datagram cannot move the window far.
constexpr uint32_t kFarBaseRepeats = 3;
constexpr uint32_t kFarBaseMs = 1000;
// Acknowledgements due between two takes are bounded; past the bound the fragment is
// left as if it never came (WINDOW_NO_ROOM): the sender's resend brings it back.
constexpr size_t kMaxDueAcks = 4096;
// The index of the acknowledgement of an empty message: an entry of no indices.
constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

class CMessageWindow final {
public:
    // A window of messages (at least 1) identifiers; the stores of messages behind the
    // next one hold at most bytes in all, the next one at most maxMessageBytes, each
    // counted with its bookkeeping (CFrameContainer::HeldCost).
    CMessageWindow(uint32_t messages, uint32_t bytes, uint32_t maxMessageBytes = kMaxHeldBytes);
    ~CMessageWindow();
    CMessageWindow(const CMessageWindow&) = delete;
    CMessageWindow& operator=(const CMessageWindow&) = delete;

    // One fragment of msgId (index of count fragments, len bytes that stay the caller's)
    // from a packet that carried the sender's base, at tick now. room: whether the driver
    // can take another message now; while it cannot, the fragment that would complete the
    // next message is not taken. Counted in Count(outcome).
    _enWindowTake TakeFragment(uint32_t msgId, int32_t index, int32_t count, const char* bytes, uint32_t len,
                               uint32_t base, uint32_t now, bool room = true);
    // A well-formed PACK_DATA of the session (its fragment must lie within the datagram).
    _enWindowTake TakeData(const CPackReader& pack, uint32_t now, bool room = true);
    // A PACK_PACKED_DATA of the session: each of its messages as fragment 0 of 1; a
    // datagram that is not valid as a whole is dropped (one WINDOW_MALFORMED). The outcome
    // of its last message.
    _enWindowTake TakePacked(const CPackReader& pack, uint32_t now, bool room = true);

    // The sender's base from a packet that carries no data (a keep-alive of a windowed
    // session), so that messages it gave up on are skipped also when nothing follows them.
    void TakeBase(uint32_t base, uint32_t now);

    // Hands over the next message when it is complete: true and *out set, or false (none
    // ready, or short of memory: it stays, and a later call tries again).
    bool TakeReady(WindowDelivery* out);
    // The acknowledgements due since the last call, one call of send(msgId, n, list) per
    // message in identifier order (n = 0 for an empty message),
    // each index once, ascending; then none is due.
    template <class Send>
    void TakeAcks(Send send);

    bool Started() const { return m_started; }
    uint32_t Next() const { return m_next; }
    uint32_t Messages() const { return m_messages; }
    // Stores held (at most Messages()) and what they hold, bookkeeping included.
    uint32_t Held() const { return m_held; }
    uint64_t HeldCost() const { return m_heldCost; }
    uint64_t Count(_enWindowTake outcome) const { return m_counts[outcome]; }
    // Messages given up by the sender and dropped incomplete (or never seen).
    uint64_t Skipped() const { return m_skipped; }

private:
    struct Slot {
        CFrameContainer* store = nullptr;
        uint64_t cost = 0;  // its HeldCost as last counted
    };
    static constexpr uint32_t kSkippedMark = 0xFFFFFFFFu;

    _enWindowTake Take(uint32_t msgId, int32_t index, int32_t count, const char* bytes, uint32_t len, uint32_t base,
                       uint32_t now, bool room);
    Slot& SlotOf(uint32_t msgId) { return m_slots[msgId & m_mask]; }
    void NoteBase(uint32_t base, uint32_t now);
    // Skips what lies below the base and is not complete, up to the first complete message.
    void Advance();
    void Retire(uint32_t msgId, uint32_t deliveredCount);
    void Due(uint32_t msgId, uint32_t index);
    void Recount(Slot& slot);

    uint32_t m_messages;
    uint32_t m_bytes;
    uint32_t m_maxMessage;
    uint32_t m_mask;              // ring size (a power of two, at least m_messages) - 1
    std::vector<Slot> m_slots;    // stores of [next, next + messages), by identifier & mask
    std::vector<uint32_t> m_old;  // for [next - messages, next): fragments of a delivered
                                  // message, or kSkippedMark
    bool m_started = false;
    uint32_t m_next = 0;
    uint32_t m_base = 0;  // the latest base taken, never behind next
    uint32_t m_held = 0;
    uint64_t m_heldCost = 0;
    // A far base waiting for its confirmation.
    uint32_t m_farSeen = 0;
    uint32_t m_farSince = 0;
    std::vector<std::pair<uint32_t, uint32_t>> m_due;  // (msgId, index) acknowledgements due
    std::vector<uint32_t> m_list;                      // TakeAcks' list of one message
    uint64_t m_counts[WINDOW_OUTCOMES] = {};
    uint64_t m_skipped = 0;
};

template <class Send>
void CMessageWindow::TakeAcks(Send send) {
    if (m_due.empty()) return;
    // By signed distance from next: identifiers due lie within a few windows of it.
    const uint32_t next = m_next;
    std::sort(m_due.begin(), m_due.end(), [next](const std::pair<uint32_t, uint32_t>& a,
                                                 const std::pair<uint32_t, uint32_t>& b) {
        const int32_t da = static_cast<int32_t>(a.first - next), db = static_cast<int32_t>(b.first - next);
        if (da != db) return da < db;
        return a.second < b.second;
    });
    size_t i = 0;
    while (i < m_due.size()) {
        const uint32_t msgId = m_due[i].first;
        m_list.clear();
        for (; i < m_due.size() && m_due[i].first == msgId; ++i) {
            const uint32_t index = m_due[i].second;
            if (index != kNoIndex && (m_list.empty() || m_list.back() != index)) m_list.push_back(index);
        }
        send(msgId, static_cast<uint32_t>(m_list.size()), m_list.data());
    }
    m_due.clear();
}

#endif  // RUDP_CORE_MESSAGE_WINDOW_H
