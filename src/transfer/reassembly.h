// State of the incoming-message reassembly, owned by one run of the established loop.
#ifndef RUDP_TRANSFER_REASSEMBLY_H
#define RUDP_TRANSFER_REASSEMBLY_H

#include <cstdint>
#include <vector>

#include "transfer/frame_container.h"

// Guards of a received PACK_DATA (besides negative index and count).
// A 2048-byte receive buffer holds at most 2000 fragment bytes behind the 48-byte header.
constexpr uint32_t kMaxSubPackLen = 2000;
// More fragments than any message of a 32-bit length needs: ceil(2^32 / 1320).
constexpr uint32_t kMaxSubPackCount = 3253764;
// A paced acknowledgement is due after this many fragments taken in.
constexpr int32_t kAckEveryFragments = 20;

struct CReassembly {
    explicit CReassembly(uint32_t now) : ackTime(now) {}
    ~CReassembly() { delete store; }
    CReassembly(const CReassembly&) = delete;
    CReassembly& operator=(const CReassembly&) = delete;

    CFrameContainer* store = nullptr;  // the message being received
    uint32_t msgId = 0xFFFFFFFFu;      // its identifier (-1 before the first)
    uint32_t lastSerial = 0;           // serial of the last PACK_DATA taken in
    uint32_t ackTime;                  // when the last paced PACK_ACK was due
    int32_t sinceAck = 0;              // PACK_DATA taken in since then
    // Indices taken in since the last paced acknowledgement (bounded by the pacing),
    // acknowledged on their own once the store holds more than one PACK_ACK can list.
    std::vector<uint32_t> recent;
};

#endif // RUDP_TRANSFER_REASSEMBLY_H
