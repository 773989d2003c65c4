// Reassembly store of one incoming message.
#ifndef RUDP_CORE_FRAME_CONTAINER_H
#define RUDP_CORE_FRAME_CONTAINER_H

#include <cstddef>
#include <cstdint>
#include "packet/packet.h"

// Most fragment bytes one message may hold: all of it must fit the length of one EVENT_DATA.
constexpr uint32_t kMaxHeldBytes = 0x7FFFFFFFu;

// Where the store keeps a fragment that came out of order (frame_container.cpp): its
// bytes, index and length, in a chunk of the sorted table of such fragments.
struct CHeldSlot {
    const char* bytes;
    uint32_t index;
    uint32_t len;
};
// Most slots of one chunk; a full chunk is split in two halves.
constexpr uint32_t kSlotsPerChunk = 256;

// One allocation takes at most a size word and an alignment step more than asked.
constexpr size_t kAllocatorSlack = sizeof(size_t) + alignof(std::max_align_t) - 1;
// What a fragment held out of order costs in the table: its slot twice over (a chunk is
// at least half full, and one that grows keeps at most twice the room it uses) and the
// slack of the chunk's allocation, which its first slot pays for.
constexpr uint32_t kHeldIndexShare = static_cast<uint32_t>(2 * sizeof(CHeldSlot) + kAllocatorSlack);
// What every held fragment leaves for the pages its bytes go into: the room a page keeps
// for fragments to come and, for a page of one fragment, its header and allocation slack.
constexpr uint32_t kHeldPageShare = static_cast<uint32_t>(sizeof(void*) + kAllocatorSlack + 1);
// What one held fragment costs besides its bytes, as the store counts it against its
// bound: 87 bytes on a 64-bit system (6.6 % of a full fragment).
constexpr uint32_t kHeldFragmentOverhead = kHeldIndexShare + kHeldPageShare;
static_assert(kHeldFragmentOverhead >= 2 * sizeof(CHeldSlot) && kHeldFragmentOverhead < 256,
              "a held fragment's bookkeeping is counted, and it is small beside a full fragment");
// The bookkeeping allowed for at least this many fragments, so that a short message cut
// finer than this library cuts still completes under a small bound.
constexpr uint32_t kMinHeldFragments = 16;

// What a store bounded to maxBytes fragment bytes may hold in all, bookkeeping included:
// the bytes and the bookkeeping of as many full-size fragments as they fill (of at least
// kMinHeldFragments). A message of maxBytes cut as senders cut it still completes, while
// short fragments are held the fewer: memory stays below maxBytes + 7 % whatever comes
// (besides the store's own fixed part of a few hundred bytes).
constexpr uint64_t HeldCostBound(uint32_t maxBytes) {
    const uint64_t full = (static_cast<uint64_t>(maxBytes) + kMaxFragment - 1) / kMaxFragment;
    return maxBytes + (full < kMinHeldFragments ? kMinHeldFragments : full) * kHeldFragmentOverhead;
}

// The store keeps the fragments that arrive in index order from 0 (the common case) one
// after the other in one block, which then is the message itself: it is handed over
// without a copy. A fragment that comes out of order goes into a page of its own kind and
// a slot of a sorted table of chunks, both created as such fragments arrive; the message
// is then copied once into a new block. Nothing is sized by the count a packet claims, no
// fragment has an allocation of its own, and every block and page is sized within what
// the held fragments are counted at.
class CFrameContainer final {
public:
    // A store for count fragments holding at most maxBytes fragment bytes in all.
    explicit CFrameContainer(uint32_t count, uint32_t maxBytes = kMaxHeldBytes);
    ~CFrameContainer();
    CFrameContainer(const CFrameContainer&) = delete;
    CFrameContainer& operator=(const CFrameContainer&) = delete;

    // Stores a copy of the fragment's len bytes, so a held fragment costs its own bytes
    // and kHeldFragmentOverhead of bookkeeping, never the buffer it arrived in; the caller
    // keeps bytes. 0 when stored or already present (the first copy stays; after delivery
    // every index of the message counts as present); -1 when the index is negative or not
    // below the count, when the held bytes would pass maxBytes or what is held in all
    // HeldCostBound(maxBytes), or for want of memory.
    int AddFrame(int32_t index, const char* bytes, uint32_t len);
    bool IsComplete() const;
    // Sum of the fragments' lengths (kept as they come), or -1 while one is missing (or
    // the sum does not fit a signed 32-bit value) and once the message is delivered.
    int32_t TotalLength() const;
    // A copy of the message in one malloc'd buffer, or null while a fragment is missing,
    // memory is short or the message is delivered. Never null for a complete empty message.
    char* Assemble() const;
    // Whether the complete message lies in the store's own block in index order, so that
    // TakeMessage hands it over without a copy.
    bool InOneBlock() const;
    // Hands the complete message over in one malloc'd block that the caller frees, of
    // *len bytes: the store's own block when InOneBlock, else a copy (Assemble); the
    // store is then delivered (MarkDelivered). Null, with the store unchanged, while a
    // fragment is missing, memory is short or the message is delivered; never null for a
    // complete empty message.
    char* TakeMessage(int32_t* len);
    // Writes up to max indices of stored fragments not below first, ascending, into
    // array and returns how many; allocates nothing. Serves acknowledgements in pieces.
    uint32_t PresentFrom(uint32_t first, uint32_t* array, uint32_t max) const;
    // The message is delivered: its fragments are released, and from then on the store
    // answers as one holding every fragment (for the acknowledgement of a repeat).
    void MarkDelivered();
    bool IsDelivered() const { return m_delivered != 0; }
    bool IsPresent(uint32_t index) const;
    uint32_t Count() const { return m_count; }
    uint32_t Received() const { return m_received; }
    // Fragment bytes held, at most maxBytes; 0 once delivered.
    uint64_t HeldBytes() const;
    // What the held fragments cost, their bytes and bookkeeping, at most
    // HeldCostBound(maxBytes); 0 once delivered.
    uint64_t HeldCost() const;

private:
    struct Impl;
    Impl* m_frames;
    uint32_t m_count;
    uint32_t m_received;
    int32_t m_delivered;
};

#endif  // RUDP_CORE_FRAME_CONTAINER_H
