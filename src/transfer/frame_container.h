// Reassembly store of one incoming message.
#ifndef RUDP_TRANSFER_FRAME_CONTAINER_H
#define RUDP_TRANSFER_FRAME_CONTAINER_H

#include <cstdint>

class CFrameContainer {
public:
    explicit CFrameContainer(uint32_t count);
    virtual ~CFrameContainer();
    CFrameContainer(const CFrameContainer&) = delete;
    CFrameContainer& operator=(const CFrameContainer&) = delete;

    // Takes ownership of buffer (released with free()), in which packet lies.
    // 0 when stored or already present (a duplicate is released at once); -1 when the
    // index is negative or not below the count (released at once), or when it
    // cannot be stored for want of memory (released at once).
    int AddFrame(int32_t index, char* buffer, const char* packet);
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

private:
    struct Impl;
    Impl* m_frames;
    uint32_t m_count;
    uint32_t m_received;
    int32_t m_delivered;
};

#endif  // RUDP_TRANSFER_FRAME_CONTAINER_H
