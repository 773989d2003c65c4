// One outgoing message: its fragments' packet buffers and their acknowledgement.
#ifndef RUDP_TRANSFER_SEND_TASK_H
#define RUDP_TRANSFER_SEND_TASK_H

#include <cstdint>

// Fragments of a message of the given length: ceil(length / 1320), exact for every
// 32-bit length; 0 for an empty message.
uint32_t FragmentCount(uint32_t length);

struct SendSlot {
    int32_t acked;       // set by the worker when the peer acknowledged the fragment
    uint32_t lastSent;   // tick count of the last SendPack; meaningful once sends is above 0
    int32_t packetLen;   // 48 + fragment length
    char* packetStart;   // the packet inside the buffer
    char* bufferStart;   // the buffer from AllocPackBuffer, owned by the task
    uint32_t sends;      // times handed to SendPack; 0 marks never sent (0 is a tick count too)
    uint64_t firstSentUs; // MicroCount of the first send, for the round-trip estimate
};

class CSendTask {
public:
    // A task of count zeroed slots. When the slot array cannot be had, m_slots stays
    // null for a non-zero count; IsValid() tells.
    CSendTask(uint32_t count, uint32_t msgId);
    virtual ~CSendTask();
    CSendTask(const CSendTask&) = delete;
    CSendTask& operator=(const CSendTask&) = delete;

    bool IsValid() const { return m_count == 0 || m_slots != nullptr; }
    void SetSlot(uint32_t index, int32_t packetLen, char* bufferStart, char* packetStart);
    // Writes serials first, first + 1, ... into the fragments' packets in index order.
    void SetSerials(uint32_t first);
    // True when every slot is acknowledged (also with none); counts acknowledged slots.
    bool QueryAcked(uint32_t* count, uint32_t* acked) const;

    uint32_t m_msgId;
    uint32_t m_count;
    SendSlot* m_slots;
};

#endif // RUDP_TRANSFER_SEND_TASK_H
