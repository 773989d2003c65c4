// Reassembly store of one incoming message.
#ifndef RUDP_TRANSFER_FRAME_CONTAINER_H
#define RUDP_TRANSFER_FRAME_CONTAINER_H

#include <cstdint>

// Most fragment bytes one message may hold: all of it must fit the length of one EVENT_DATA.
constexpr uint32_t kMaxHeldBytes = 0x7FFFFFFFu;

class CFrameContainer {
public:
    // A store for count fragments holding at most maxBytes fragment bytes in all.
    explicit CFrameContainer(uint32_t count, uint32_t maxBytes = kMaxHeldBytes);
    virtual ~CFrameContainer();
    CFrameContainer(const CFrameContainer&) = delete;
    CFrameContainer& operator=(const CFrameContainer&) = delete;

    // Stores a copy of the fragment's len bytes, so a held fragment costs its own bytes
    // and a little bookkeeping, never the buffer it arrived in; the caller keeps bytes.
    // 0 when stored or already present (the first copy stays); -1 when the index is
    // negative or not below the count, when the held bytes would pass maxBytes, or for
    // want of memory.
    int AddFrame(int32_t index, const char* bytes, uint32_t len);
    bool IsComplete() const;
    // Sum of the fragments' lengths, or -1 while one is missing (or the sum does not
    // fit a signed 32-bit value).
    int32_t TotalLength() const;
    // The message in one malloc'd buffer, or null while a fragment is missing or
    // memory is short. Never null for a complete empty message.
    char* Assemble() const;
    // Indices of the stored fragments, ascending. With array null a malloc'd array
    // of Received() entries is returned (null when there are none).
    uint32_t* PresentList(uint32_t* n, uint32_t* array) const;
    // Writes up to max indices of stored fragments not below first, ascending, into
    // array and returns how many; allocates nothing. Serves acknowledgements in pieces.
    uint32_t PresentFrom(uint32_t first, uint32_t* array, uint32_t max) const;
    void MarkDelivered() { m_delivered = 1; }
    bool IsDelivered() const { return m_delivered != 0; }
    bool IsPresent(uint32_t index) const;
    uint32_t Count() const { return m_count; }
    uint32_t Received() const { return m_received; }
    // Fragment bytes held, at most maxBytes.
    uint64_t HeldBytes() const;

private:
    struct Impl;
    Impl* m_frames;
    uint32_t m_count;
    uint32_t m_received;
    int32_t m_delivered;
};

#endif  // RUDP_TRANSFER_FRAME_CONTAINER_H
