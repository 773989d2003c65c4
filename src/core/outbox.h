// COutbox: what a call of the protocol core leaves for its driver. The core runs no
// code of the driver's: it writes here what to send (in order), what to hand to the
// application, the counts and the round-trip estimate, and returns. The driver empties
// it after each call (DrainOutbox), and only then run the filters, the sends and the
// application's procedures. Its storage grows to the largest call seen and is kept, so
// a session in its steady state allocates nothing per datagram.
#ifndef RUDP_CORE_OUTBOX_H
#define RUDP_CORE_OUTBOX_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/counters.h"
#include "core/rtt.h"
#include "packet/packet.h"

// One thing to do, in the order the core asked for it.
struct CoreOut {
    enum Kind : uint8_t {
        OUT_CONTROL,    // a control packet: pack (PACK_KEEPALIVE, PACK_CLOSE, PACK_CLOSEACK,
                        // PACK_RESET with code), built and stamped by the driver; with n 1
                        // a PACK_KEEPALIVE of a windowed session, the sender's window base
                        // (msgId) in its first reserved word
        OUT_ACK,        // a PACK_ACK of msgId listing n entries from first in the outbox's list
        OUT_FRAGMENTS,  // n built fragments from first in the outbox's runs: one run
        OUT_DELIVER,    // a complete message of len bytes in block (malloc'd; null for none)
        OUT_PACKED      // a built packed datagram (kind in code: PACK_PACKED_DATA or PACK_PACKED_ACK) of n
                        // bytes from first in the outbox's bytes, its serial and session
                        // identifier left for the driver to stamp
    };
    Kind kind;
    _enPackType pack;
    int32_t code;
    uint32_t msgId;
    uint32_t first;
    uint32_t n;
    char* block;
    int32_t len;
};

class COutbox {
public:
    COutbox() = default;
    ~COutbox() { Clear(); }
    COutbox(const COutbox&) = delete;
    COutbox& operator=(const COutbox&) = delete;

    // --- what the core writes ---
    void Control(_enPackType pack, int32_t code = 0) { Push(CoreOut{CoreOut::OUT_CONTROL, pack, code, 0, 0, 0, nullptr, 0}); }
    // A control packet that carries the sender's window base (EXT_MESSAGE_WINDOW).
    void ControlWithBase(_enPackType pack, uint32_t base) {
        Push(CoreOut{CoreOut::OUT_CONTROL, pack, 0, base, 0, 1, nullptr, 0});
    }
    void Ack(uint32_t msgId, uint32_t n, const uint32_t* list) {
        const uint32_t first = static_cast<uint32_t>(m_ackEntries.size());
        if (!Append(m_ackEntries, list, n)) return;
        Push(CoreOut{CoreOut::OUT_ACK, PACK_ACK, 0, msgId, first, n, nullptr, 0});
    }
    void Fragments(const OutPack* packs, uint32_t n) {
        const uint32_t first = static_cast<uint32_t>(m_packs.size());
        if (!Append(m_packs, packs, n)) return;
        Push(CoreOut{CoreOut::OUT_FRAGMENTS, PACK_DATA, 0, 0, first, n, nullptr, 0});
    }
    // A packed datagram of len bytes (packet/packed.h), copied here.
    void Packed(uint32_t kind, const char* datagram, int len) {
        if (len <= 0) return;
        const uint32_t first = static_cast<uint32_t>(m_bytes.size());
        if (!Append(m_bytes, datagram, static_cast<uint32_t>(len))) return;
        Push(CoreOut{CoreOut::OUT_PACKED, PACK_DATA, static_cast<int32_t>(kind), 0, first, static_cast<uint32_t>(len), nullptr, 0});
    }
    // The outbox owns block until the driver takes it.
    void Deliver(char* block, int32_t len) { Push(CoreOut{CoreOut::OUT_DELIVER, PACK_DATA, 0, 0, 0, 0, block, len}); }
    void Count(CStatCounters::Counter counter, uint64_t n) {
        if (n == 0) return;
        m_counts[counter] += n;
        m_counted = true;
    }
    void Rtt(const RttEstimate& estimate) {
        m_rtt = estimate;
        m_rttNew = true;
    }

    // --- what the driver reads ---
    bool Empty() const { return m_items.empty() && !m_counted && !m_rttNew; }
    const std::vector<CoreOut>& Items() const { return m_items; }
    const uint32_t* AckList(const CoreOut& o) const { return m_ackEntries.data() + o.first; }
    const OutPack* Packs(const CoreOut& o) const { return m_packs.data() + o.first; }
    const char* PackedBytes(const CoreOut& o) const { return m_bytes.data() + o.first; }
    const uint64_t* Counts() const { return m_counted ? m_counts : nullptr; }
    const RttEstimate* NewRtt() const { return m_rttNew ? &m_rtt : nullptr; }
    // Takes a delivery's block: the caller frees it from here on.
    char* TakeBlock(size_t item) {
        char* block = m_items[item].block;
        m_items[item].block = nullptr;
        return block;
    }
    // Exchanges the contents with other's: a driver that calls the core under a lock
    // takes what the call left out under it, and empties it once the lock is given back.
    void Swap(COutbox& other) {
        m_items.swap(other.m_items);
        m_ackEntries.swap(other.m_ackEntries);
        m_packs.swap(other.m_packs);
        m_bytes.swap(other.m_bytes);
        for (int c = 0; c < CStatCounters::kCounters; ++c) {
            const uint64_t n = m_counts[c];
            m_counts[c] = other.m_counts[c];
            other.m_counts[c] = n;
        }
        const bool counted = m_counted;
        m_counted = other.m_counted;
        other.m_counted = counted;
        const RttEstimate rtt = m_rtt;
        m_rtt = other.m_rtt;
        other.m_rtt = rtt;
        const bool rttNew = m_rttNew;
        m_rttNew = other.m_rttNew;
        other.m_rttNew = rttNew;
    }
    // Forgets everything, freeing the blocks not taken; the storage is kept.
    void Clear() {
        for (CoreOut& o : m_items) free(o.block);
        m_items.clear();
        m_ackEntries.clear();
        m_packs.clear();
        m_bytes.clear();
        if (m_counted) {
            for (uint64_t& c : m_counts) c = 0;
            m_counted = false;
        }
        m_rttNew = false;
    }

private:
    template <class T>
    static bool Append(std::vector<T>& to, const T* from, uint32_t n) {
        try {
            to.insert(to.end(), from, from + n);
        } catch (...) {
            return false;  // as in Push
        }
        return true;
    }
    void Push(const CoreOut& o) {
        try {
            m_items.push_back(o);
        } catch (...) {
            // Short of memory the datagram is not sent, as if lost on the way; a block is freed.
            free(o.block);
        }
    }

    std::vector<CoreOut> m_items;
    std::vector<uint32_t> m_ackEntries;
    std::vector<OutPack> m_packs;
    std::vector<char> m_bytes;
    uint64_t m_counts[CStatCounters::kCounters] = {};
    bool m_counted = false;
    RttEstimate m_rtt{};
    bool m_rttNew = false;
};

// Empties box into the driver d, after the core's call: the counts first (so that a
// reader inside a procedure called below sees them), the round-trip estimate, then
// every item in order through d.SendControl(pack, code) (d.SendControlWithBase(pack,
// base) for one that carries the window base), d.SendAck(msgId, n, list),
// d.SendFragments(packs, n), d.SendPacked(kind, datagram, len) (a built packed datagram
// whose serial and session identifier the driver writes, as for a control packet) and
// d.DeliverBlock(block, len) (true: the driver keeps the
// block and frees it itself; block null for a message whose bytes were not kept).
template <class Driver>
void DrainOutbox(COutbox& box, Driver& d) {
    if (const uint64_t* counts = box.Counts()) {
        for (int c = 0; c < CStatCounters::kCounters; ++c) {
            if (counts[c] != 0) d.Count(static_cast<CStatCounters::Counter>(c), counts[c]);
        }
    }
    if (const RttEstimate* rtt = box.NewRtt()) d.RttUpdated(*rtt);
    // By index: the list is not changed while it is emptied (the driver calls no core).
    for (size_t i = 0; i < box.Items().size(); ++i) {
        const CoreOut& o = box.Items()[i];
        switch (o.kind) {
        case CoreOut::OUT_CONTROL:
            if (o.n != 0) {
                d.SendControlWithBase(o.pack, o.msgId);
            } else {
                d.SendControl(o.pack, o.code);
            }
            break;
        case CoreOut::OUT_ACK:
            d.SendAck(o.msgId, o.n, box.AckList(o));
            break;
        case CoreOut::OUT_FRAGMENTS:
            d.SendFragments(box.Packs(o), o.n);
            break;
        case CoreOut::OUT_PACKED:
            d.SendPacked(static_cast<uint32_t>(o.code), box.PackedBytes(o), static_cast<int>(o.n));
            break;
        case CoreOut::OUT_DELIVER: {
            const int32_t len = o.len;
            char* block = box.TakeBlock(i);
            if (!d.DeliverBlock(block, len)) free(block);
            break;
        }
        }
    }
    box.Clear();
}

#endif  // RUDP_CORE_OUTBOX_H
