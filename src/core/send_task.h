// One outgoing message: its fragments' packet buffers and their acknowledgement.
#ifndef RUDP_CORE_SEND_TASK_H
#define RUDP_CORE_SEND_TASK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/send_window.h"
#include "packet/packet.h"

// Fragments of a message of the given length: ceil(length / 1320), exact for every
// 32-bit length; 0 for an empty message.
uint32_t FragmentCount(uint32_t length);
// How a message of length bytes is cut, at both ends: its fragments of kMaxFragment
// bytes and a last one with the rest.
inline uint32_t FragmentLength(uint32_t index, uint32_t count, uint32_t length) {
    const uint32_t fragment = static_cast<uint32_t>(kMaxFragment);
    return index + 1 < count ? fragment : length - fragment * (count - 1);
}

struct SendSlot {
    int32_t acked;       // set by the worker when the peer acknowledged the fragment
    uint32_t lastSent;   // tick count of the last SendPack; meaningful once sends is above 0
    int32_t packetLen;   // 48 + fragment length
    char* packetStart;   // the packet inside the buffer; a gathered fragment's header alone
    char* bufferStart;   // the buffer: in the adopted arena, else a malloc block the task frees;
                         // null for a gathered fragment
    const char* body;    // a gathered fragment's bytes, a slice of the message; null when
                         // they follow the header in the buffer
    uint32_t sends;      // times handed to SendPack; 0 marks never sent (0 is a tick count too)
    uint64_t firstSentUs; // MicroCount of the first send, for the round-trip estimate
    uint64_t lastSentUs;  // MicroCount of the last send
    uint64_t firstSendNumber; // the task's send count at the first and the last send
    uint64_t lastSendNumber;
    uint32_t lost;        // shown lost by the acknowledgements, out of the flight until sent again
};

// Newest first send (microseconds) among the fragments that an acknowledgement has just
// marked, taken from those sent only once (Karn's rule); newest when slot gives none.
inline uint64_t KarnSendTime(const SendSlot& slot, uint64_t newest) {
    // A fragment sent more than once cannot tell which copy was acknowledged.
    if (slot.sends != 1 || slot.firstSentUs <= newest) return newest;
    return slot.firstSentUs;
}

// A bound of the bytes send passes may hand over, for a peer that has not shown the
// address is its own: each fragment costs its packet length and perPack more (what the
// driver puts in front of it). A fragment beyond what is left waits, and every fragment
// after it, until a pass with more; the pass takes what it hands over off bytes.
struct SendBudget {
    uint64_t bytes = 0;
    uint32_t perPack = 0;
};

class CSendTask final {
public:
    // A task of count zeroed slots. When the slot array cannot be had, m_slots stays
    // null for a non-zero count; IsValid() tells.
    CSendTask(uint32_t count, uint32_t msgId);
    ~CSendTask();
    CSendTask(const CSendTask&) = delete;
    CSendTask& operator=(const CSendTask&) = delete;

    bool IsValid() const { return m_count == 0 || m_slots != nullptr; }
    // Hands the task one block holding the packet buffers of all its slots (from malloc);
    // the task frees it instead of the slots' buffers. ReleaseArena gives it back (null
    // when there is none), with its size, and leaves the slots without buffers.
    void AdoptArena(char* arena, size_t size);
    char* ReleaseArena(size_t* size);
    void SetSlot(uint32_t index, int32_t packetLen, char* bufferStart, char* packetStart);
    // Writes serials first, first + 1, ... into the fragments' packets in index order.
    void SetSerials(uint32_t first);
    // Hands the task the bytes its fragments' bodies are slices of, which it keeps until
    // it is destroyed (a posted message: the caller returned long ago).
    void AdoptBytes(std::vector<char>& bytes) { m_bytes.swap(bytes); }
    // True when every slot is acknowledged (also with none); counts acknowledged slots.
    bool QueryAcked(uint32_t* count, uint32_t* acked) const;

    // Marks one fragment acknowledged (an index not below m_count is ignored): a fragment
    // in flight leaves the flight and opens the session's window cc as its rules say; one
    // sent once brings the resend timer back from its back-off (Karn's rule: its round
    // trip is a sample). True when it was not yet marked. With nowUs (the time of the
    // acknowledgement) and minRttUs (the smallest round trip measured), what it shows of
    // reordering goes to cc (see CCongestion::Reordered and SpuriousResend).
    bool MarkAck(uint32_t index, CCongestion& cc, uint64_t nowUs = 0, uint32_t minRttUs = 0);
    // Every fragment acknowledged through MarkAck; no walk over the slots.
    bool Complete() const { return m_ackedCount == m_count; }

    // Sends, in index order, every fragment whose resend timer has passed and then
    // fragments never sent (or shown lost) while the session's window cc has room and its
    // pace allows, handing consecutive ones over as one run: send(packs, n). now is the
    // pass's one reading of the tick count; a fragment is due again when more than its
    // timer (the interval, backed off with m_backoff) has passed since it was sent. Returns the ms
    // until the next resend or paced run falls due, kNoResendDue when none is waiting.
    using SendRun = std::function<void(const OutPack* packs, uint32_t n)>;
    // Each fragment handed over counts one more send in its slot; the first also keeps
    // its time (MicroCount) for the round-trip estimate. m_passNew and m_passResent tell
    // how many of the pass's fragments went out for the first time and again.
    // nowUs (microseconds) is the first sending's time for the round-trip estimate; 0
    // leaves no sample.
    uint32_t SendDue(uint32_t now, uint32_t interval, CCongestion& cc, const SendRun& send, uint64_t nowUs = 0);
    // The same, and with loss.on a fragment whose timer has not passed is taken for lost
    // when kLossAllowance fragments sent after it were acknowledged, provided the measured
    // round trip and its reordering allowance have passed since its last sending; it goes
    // out again as the window lets it. m_passLossResent tells how many of the pass's
    // resends were such. With a budget, the pass stops at the first fragment it cannot
    // afford (m_passHeld); the answer then leaves out the fragments after it.
    // m_passPaced tells that the pace held fragments back.
    uint32_t SendDue(uint32_t now, uint32_t interval, const LossRule& loss, CCongestion& cc, const SendRun& send,
                     SendBudget* budget = nullptr);
    // The resend timer the passes use now: interval, or with m_backoff the interval
    // stretched to cover rttTimerUs (the round trip and its variation, 0 before a
    // sample; see kRttTimerMaxIntervals) and backed off
    // as far as it has (see kBackoffMaxDoublings).
    uint32_t ResendInterval(uint32_t interval, uint64_t rttTimerUs = 0) const;

    uint32_t m_msgId;
    uint32_t m_count;
    SendSlot* m_slots;
    char* m_arena = nullptr;     // the slots' packet buffers in one block, when adopted
    size_t m_arenaSize = 0;
    char* m_headers = nullptr;   // the gathered fragments' headers, kDataHeaderLen each (CutMessage)
    std::vector<char> m_bytes;   // the message's bytes, when the task keeps them (AdoptBytes)
    uint32_t m_ackedCount = 0;   // slots marked through MarkAck
    uint32_t m_inFlight = 0;     // sent at least once, not acknowledged and not shown lost
    uint32_t m_firstUnacked = 0; // no slot below it waits for anything
    uint32_t m_passNew = 0;      // of the last SendDue: fragments sent for the first time
    uint32_t m_passResent = 0;   // of the last SendDue: fragments sent again
    uint32_t m_passLossResent = 0; // of those: sent again on a loss shown by acknowledgements
    uint32_t m_passProbed = 0;   // of those: sent again as a probe of the tail
    uint32_t m_sentOnce = 0;     // slots sent at least once
    uint32_t m_ackedSeen = 0;    // m_ackedCount at the last pass that saw it grow
    uint64_t m_progressUs = 0;   // that pass's time, of the last pass that sent new fragments, or of the last probe
    uint32_t m_probes = 0;       // probes since an acknowledgement last marked more fragments
    CAckOrder m_ackOrder;
    uint32_t m_windowCap = 0;    // most fragments in flight whatever the window says (0: no cap)
    bool m_passHeld = false;     // of the last SendDue: stopped by its budget
    bool m_passPaced = false;    // of the last SendDue: fragments waited for the pace
    bool m_backoff = false;      // the resend timer backs off and covers the round trip
    uint32_t m_backoffDoublings = 0; // of the timer, since the last sample
    uint32_t m_backoffAt = 0;    // tick count of the last doubling
};

// How a message goes on the wire, at both ends: CutMessage cuts the task's message of
// length bytes (data) into its fragments of kMaxFragment bytes and a last one with the
// rest, each a PACK_DATA header of sessionId (serial 0) built into one block of headers
// and, as its body, the slice of data behind it: nothing of the message is copied, so
// data must hold its bytes until the task is destroyed (SendData's caller waits that
// long; a posted message is handed over with AdoptBytes). False when the block of
// headers cannot be had (nothing changed). An empty message has no fragment.
bool CutMessage(CSendTask& task, int32_t sessionId, const char* data, uint32_t length);
// Makes gathered fragment index whole where a procedure needs the datagram in one buffer
// (a send filter, headroom in front of it): its packet copied to packetStart, which lies
// in bufferStart's buffer with room for kLargePackBuffer bytes behind it.
void PlaceWhole(CSendTask& task, uint32_t index, char* bufferStart, char* packetStart);
// The serial block of a message, the one place it is drawn: the fragments take next,
// next + 1, ... in index order, so every packet of the message is newer than what was
// sent before it; returns the counter's next value behind the block.
uint32_t TakeSerialBlock(CSendTask& task, uint32_t next);
// The slot as one OutPack, whole or gathered.
inline OutPack SlotPack(const SendSlot& slot) {
    OutPack p{slot.bufferStart, slot.packetStart, slot.packetLen};
    p.body = slot.body;
    return p;
}

#endif // RUDP_CORE_SEND_TASK_H
