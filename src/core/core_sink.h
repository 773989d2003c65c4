// What the protocol core gives back to whoever drives it: the datagrams to send, the
// messages to hand to the application, the counts for the statistics. The core calls
// these on the driver's thread in the middle of its own work and takes no lock around
// them; a driver calls the core only where an application procedure may run.
#ifndef RUDP_CORE_CORE_SINK_H
#define RUDP_CORE_CORE_SINK_H

#include <cstdint>

#include "core/rtt.h"
#include "base/counters.h"
#include "packet/packet.h"

class ICoreSink {
public:
    // A control packet of the session: PACK_KEEPALIVE, PACK_CLOSE, PACK_CLOSEACK, or
    // PACK_RESET with resetCode. Failures are the driver's to ignore.
    virtual void SendControl(_enPackType kind, int32_t resetCode) = 0;
    // A PACK_ACK of msgId listing n entries (at most kMaxAckEntries).
    virtual void SendAck(uint32_t msgId, uint32_t n, const uint32_t* list) = 0;
    // Fragments of the outgoing message, in order: n built packets.
    virtual void SendFragments(const OutPack* packs, uint32_t n) = 0;
    // Whether Deliver wants the message's bytes; without, it gets data null and the length.
    virtual bool WantsMessageBytes() { return true; }
    // A complete incoming message of len bytes (data null when WantsMessageBytes is
    // false), valid only during the call.
    virtual void Deliver(const char* data, int32_t len) = 0;
    // The same for a message whose bytes are wanted, in a malloc'd block of len bytes
    // (at least one byte allocated) that the driver may keep: true when it kept it, and
    // then frees it with free() itself; false leaves it to the core, which frees it once
    // the call has returned. By default the message is passed to Deliver.
    virtual bool DeliverBlock(char* block, int32_t len) {
        Deliver(block, len);
        return false;
    }
    // Whether the driver can take a complete message now. While it cannot, the fragment
    // that would complete a message (a new one of one fragment included) is left as if it
    // never came: not stored, not acknowledged, no pacing; the peer's resend brings it
    // back, and it is taken in once the driver has room again. Nothing is lost.
    virtual bool RoomForMessage() { return true; }
    virtual void Count(CStatCounters::Counter counter, uint64_t n) = 0;
    // The tick count once a call of the sink made just before has returned (it may have
    // run an application procedure): what the core times the next step from. A driver
    // in virtual time returns now.
    virtual uint32_t NowAfterCall(uint32_t now) { return now; }
    // The round-trip estimate after a new sample (Karn's rule: fragments sent once only).
    virtual void RttUpdated(const RttEstimate& estimate) { (void)estimate; }

protected:
    ~ICoreSink() = default;
};

#endif  // RUDP_CORE_CORE_SINK_H
