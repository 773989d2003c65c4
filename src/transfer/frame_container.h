// Reassembly store of one incoming message.
#ifndef RUDP_TRANSFER_FRAME_CONTAINER_H
#define RUDP_TRANSFER_FRAME_CONTAINER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "wire/packet.h"

// Most fragment bytes one message may hold: all of it must fit the length of one EVENT_DATA.
constexpr uint32_t kMaxHeldBytes = 0x7FFFFFFFu;

// What one held fragment costs besides its bytes, as the store keeps it (frame_container.cpp):
// its node in the ordered map (three links and a colour word, the key and the std::string)
// and, for bytes that do not fit inside the string, their own allocation with the
// terminator; each of the two allocations takes at most a size word and an alignment step
// more than asked. 119 bytes with the GNU C++ library on a 64-bit system, where a node
// alone takes 80 from malloc.
constexpr size_t kAllocatorSlack = sizeof(size_t) + alignof(std::max_align_t) - 1;
constexpr uint32_t kHeldFragmentOverhead = static_cast<uint32_t>(
    4 * sizeof(void*) + sizeof(std::pair<const uint32_t, std::string>) + kAllocatorSlack + 1 + kAllocatorSlack);
static_assert(kHeldFragmentOverhead >= 4 * sizeof(void*) + sizeof(std::string) && kHeldFragmentOverhead < 256,
              "a held fragment's bookkeeping is counted, and it is small beside a full fragment");
// The bookkeeping allowed for at least this many fragments, so that a short message cut
// finer than this library cuts still completes under a small bound.
constexpr uint32_t kMinHeldFragments = 16;

// What a store bounded to maxBytes fragment bytes may hold in all, bookkeeping included:
// the bytes and the bookkeeping of as many full-size fragments as they fill (of at least
// kMinHeldFragments). A message of maxBytes cut as senders cut it still completes, while
// short fragments are held the fewer: memory stays below maxBytes + 9 % whatever comes.
constexpr uint64_t HeldCostBound(uint32_t maxBytes) {
    const uint64_t full = (static_cast<uint64_t>(maxBytes) + kMaxFragment - 1) / kMaxFragment;
    return maxBytes + (full < kMinHeldFragments ? kMinHeldFragments : full) * kHeldFragmentOverhead;
}

class CFrameContainer {
public:
    // A store for count fragments holding at most maxBytes fragment bytes in all.
    explicit CFrameContainer(uint32_t count, uint32_t maxBytes = kMaxHeldBytes);
    virtual ~CFrameContainer();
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
    // Sum of the fragments' lengths, or -1 while one is missing (or the sum does not
    // fit a signed 32-bit value) and once the message is delivered.
    int32_t TotalLength() const;
    // The message in one malloc'd buffer, or null while a fragment is missing, memory is
    // short or the message is delivered. Never null for a complete empty message.
    char* Assemble() const;
    // Indices of the stored fragments, ascending. With array null a malloc'd array
    // of Received() entries is returned (null when there are none).
    uint32_t* PresentList(uint32_t* n, uint32_t* array) const;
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

#endif  // RUDP_TRANSFER_FRAME_CONTAINER_H
