// A whole established session under a script of operations, in virtual time: the
// session core as the worker drives it, every datagram of the peer taken in through the
// channel's own receive checks (receive filter, sender, magic, length, session), and a
// scripted peer that acknowledges every fragment of the library it gets. The script
// delivers crafted datagrams from the peer or from a stranger, through or without a
// receive filter that moves or cuts them, drops the library's fragments at the peer,
// repeats, sends messages of the library's own and lets time pass (tens of seconds, so
// keep-alive, liveness and resends all run). No socket, thread or sleep.
//
// Oracles: the session ends only as the rules say (PACK_RESET code 1 or PACK_CLOSE of
// the session that passed the checks, or 30 s of silence), and an ended session's close
// exchange still ends; otherwise a fresh message of the peer still arrives once and
// intact, every message of the library in flight and a fresh one are acknowledged with
// every fragment reaching the peer intact, and the close exchange is confirmed. Every
// acknowledgement lists ascending indices.
//
// Script: session id (u32), then operations until the input ends or 64 have run:
//   0 datagram from the peer, 1 from a stranger: kind (u8) and its fields
//   2 raw datagram from the peer: bytes (u16 length, at most 2100)
//   3 receive filter: mode (u8), amount (u16)
//   4 the peer drops the next n (u8) fragments
//   5 the last datagram again, n (u8) times
//   6 the library sends a message of n (u16) bytes, if none is in flight
//   7 time passes: n (u16) ms, up to 150 s in all
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "core/session_core.h"
#include "socket/channel.h"
#include "packet/packet.h"

using rudp_fuzz::Check;
using rudp_fuzz::FuzzInput;
using rudp_fuzz::ScriptWriter;

namespace {

constexpr size_t kMaxOps = 64;
constexpr size_t kFinalLength = 3000;  // three fragments
constexpr uint32_t kFinalPeerLength = 1500;
// Virtual time costs nothing, but every resend pass is work: intervals long enough that
// a script's time is spent in few passes, and a bound on the time a script may pass.
constexpr uint32_t kResendMs = 100;
constexpr uint32_t kAckPaceMs = 50;
constexpr uint32_t kMaxScriptMs = 150000;
// Where the virtual clock starts: close to the wrap, so long scripts run across it.
constexpr uint32_t kStartTick = 0xFFFFFFFFu - 20000u;

std::vector<char> Pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 7 + seed * 131 + (i >> 8));
    return v;
}

sockaddr_in Address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Could these bytes, at any offset a filter may move to, end the session?
bool CouldEnd(const std::vector<char>& d, int32_t id) {
    for (size_t off = 0; off + kHeaderLen <= d.size() && off < 80; ++off) {
        for (int cut = 0; cut < 64 && static_cast<int>(d.size() - off) - cut >= kHeaderLen; ++cut) {
            CPackReader c(d.data() + off, static_cast<int>(d.size() - off) - cut);
            if (!c.IsWellFormed() || c.SessionId() != id) continue;
            if (c.PackType() == PACK_CLOSE) return true;
            if (c.PackType() == PACK_RESET && c.ResetCode() == 1) return true;
        }
    }
    return false;
}

// The session under the script: its core, its channel's receive checks, the virtual
// clock, and the peer's side of the wire.
class Run final : public IChannelHost {
public:
    explicit Run(int32_t id) : m_id(id), m_channel(*this) {
        m_channel.m_peerAddr = Address(40000);
        m_core.settings.subPackSendTimeoutMs = kResendMs;
        m_core.settings.subPackTimeoutMs = kAckPaceMs;
        m_core.settings.sessionTimeoutS = 30;
        m_core.Establish(m_now);
        m_lastHeard = m_now;
    }
    ~Run() {
        m_core.ReleaseTask();
    }

    // --- the script's operations ---
    void Datagram(FuzzInput& in, bool stranger) {
        const uint8_t kind = in.U8(), sel = in.U8();
        int32_t id = m_id;
        if (sel % 8 == 1) id = static_cast<int32_t>(static_cast<uint32_t>(m_id) + 1u);
        if (sel % 8 == 2) id = -1;
        std::vector<char> p(kLargePackBuffer, 0);
        CRudpPackBuilder b(p.data(), kLargePackBuffer);
        b.sessionId = id;
        b.serial = m_serial;
        int len = 0;
        switch (kind % 9) {
        case 0: {
            // A fragment of the current crafted message or of a new one, honest or with a
            // serial a little off, of its own length field or not.
            const uint8_t f = in.U8();
            if ((f & 1) != 0 || m_msgId == 0) m_msgId = 0x1000 + m_nextMsg++;
            const int32_t count = (f & 0x40) ? static_cast<int32_t>(in.U32()) : in.U8() % 5;
            const int32_t index = (f & 0x20) ? static_cast<int32_t>(in.U32()) : in.U8() % 5;
            uint32_t serial = m_serial++;
            if (f & 0x10) {
                // A serial of the script's choosing. One that counts as newer (a positive
                // signed difference) moves the peer's counter past it, across the wrap too.
                const int32_t delta = static_cast<int32_t>(in.U32());
                serial += static_cast<uint32_t>(delta);
                if (delta > 0) m_serial = serial + 1;
            }
            b.serial = serial;
            std::vector<char> body = in.Bytes(1400);
            len = b.BuildData(m_msgId, index, count, static_cast<uint32_t>(body.size()), body.data());
            if (f & 0x08) PutU32(p.data() + kOffSubLen, in.U32());
            break;
        }
        case 1: {
            // An acknowledgement of the library's message in flight, or of another one.
            const uint8_t f = in.U8();
            uint32_t msgId = in.U32();
            if ((f & 1) == 0) msgId = m_libMsgId - 1;
            std::vector<uint32_t> entries(in.U8() % 16);
            for (uint32_t& e : entries) e = (f & 2) ? in.U32() : in.U8() % 8;
            len = b.BuildAck(msgId, static_cast<uint32_t>(entries.size()), entries.data());
            break;
        }
        case 2: len = b.BuildKeepAlive(); break;
        case 3: len = b.BuildReset(in.U8() % 4); break;
        case 4: len = b.BuildClose(); break;
        case 5: len = b.BuildCloseAck(); break;
        case 6:
            b.token = static_cast<int32_t>(in.U32());
            len = b.BuildConnect();
            break;
        case 7:
            b.BuildHeader(PACK_ACCEPT);
            PutI32(p.data() + kOffSessionId, id);
            len = kHeaderLen + 4;
            break;
        case 8:
            b.BuildHeader(9 + in.U8());
            PutI32(p.data() + kOffSessionId, id);
            len = kHeaderLen + in.U8() % 8;
            break;
        }
        // Cut short now and then, to every length below its kind's minimum.
        const uint8_t cut = in.U8();
        if ((cut & 0x80) != 0) len = cut % (len + 1);
        p.resize(static_cast<size_t>(len));
        Send(p, stranger);
    }

    void Raw(FuzzInput& in) { Send(in.Bytes(2100), false); }

    void Filter(FuzzInput& in) {
        m_filterMode = in.U8() % 5;
        m_filterAmount = in.U16();
        m_prefix = m_filterMode == 2 ? m_filterAmount % 17 : 0;
    }

    void Drop(FuzzInput& in) { m_drop = in.U8() % 8; }

    void Repeat(FuzzInput& in) {
        const int n = in.U8() % 8;
        for (int i = 0; i < n && !m_last.empty(); ++i) Send(m_last, m_lastStranger);
    }

    void SendMessage(FuzzInput& in) {
        const size_t n = in.U16() % 6000;
        if (m_task != nullptr || Ended()) return;
        StartMessage(Pattern(n, 3));
    }

    void Pass(FuzzInput& in) {
        const uint32_t ms = in.U16();
        if (m_elapsed < kMaxScriptMs) Pump(ms < kMaxScriptMs - m_elapsed ? ms : kMaxScriptMs - m_elapsed);
    }

    void Finish() {
        m_filterMode = 0;
        m_prefix = 0;
        m_drop = 0;
        if (!Ended()) Pump(kResendMs * 4);  // what the peer acknowledges comes back
        if (Ended()) {
            FinishEnded();
            return;
        }
        // The message in flight, if any, is acknowledged once the peer drops nothing.
        if (m_task != nullptr) {
            PumpUntil([&] { return m_task == nullptr || Ended(); }, 5000);
            if (Ended()) {
                FinishEnded();
                return;
            }
            Check(m_task == nullptr, "a message of the library in flight is acknowledged once nothing is lost");
        }
        PeerMessage(Pattern(kFinalPeerLength, 11));
        if (Ended()) {
            FinishEnded();
            return;
        }
        LibraryMessage();
        // The closing side: PACK_CLOSE, confirmed by the peer's PACK_CLOSEACK.
        m_core.End();
        m_core.BeginClose(m_now);
        Drain();
        Check(m_closes == 1, "a close sends PACK_CLOSE");
        Check(TakeInPeer(ControlPacket(PACK_CLOSEACK, 0)) == CORE_CONFIRMED, "PACK_CLOSEACK confirms the close");
    }

    // --- the outbox's driver: what the core sends, as the peer sees it ---
    void Drain() { DrainOutbox(m_core.Out(), *this); }
    void SendControl(_enPackType kind, int32_t resetCode) {
        if (kind == PACK_CLOSEACK) ++m_closeAcks;
        if (kind == PACK_CLOSE) ++m_closes;
        if (kind == PACK_KEEPALIVE) ++m_keepAlives;
        if (kind == PACK_RESET) Check(resetCode == 1, "the library sends only resets of code 1");
    }
    void SendControlWithBase(_enPackType kind, uint32_t) { SendControl(kind, 0); }
    void SendAck(uint32_t msgId, uint32_t n, const uint32_t* list) {
        Check(n <= kMaxAckEntries, "an acknowledgement fits one packet");
        for (uint32_t i = 1; i < n; ++i) Check(list[i - 1] < list[i], "an acknowledgement lists ascending indices");
        if (msgId == m_freshMsgId) {
            for (uint32_t i = 0; i < n; ++i) m_freshAcked.insert(list[i]);
        }
    }
    void SendFragments(const OutPack* packs, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            Check(packs[i].len >= kDataHeaderLen && packs[i].len <= kLargePackBuffer, "a fragment fits its packet part");
            char whole[kLargePackBuffer];
            CopyPacket(packs[i], whole);
            CPackReader r(whole, packs[i].len);
            Check(r.IsWellFormed() && r.PackType() == PACK_DATA && r.SessionId() == m_id, "a fragment of the library is a PACK_DATA of the session");
            Check(kDataHeaderLen + static_cast<int64_t>(r.SubLen()) == r.Length(), "a fragment of the library is as long as it says");
            Check(r.MsgId() == m_task->m_msgId, "only the message in flight is sent");
            const size_t at = static_cast<size_t>(r.SubIndex()) * kMaxFragment;
            Check(r.SubIndex() >= 0 && at + r.SubLen() <= m_message.size() &&
                      memcmp(r.SubData(), m_message.data() + at, r.SubLen()) == 0,
                  "a fragment leaves intact");
            m_reached.insert(r.SubIndex());
            if (m_drop > 0) {
                --m_drop;
                continue;
            }
            // The peer acknowledges what it got, a moment later.
            std::vector<char> ack(kAckHeaderLen + 4, 0);
            CRudpPackBuilder b(ack.data(), static_cast<int>(ack.size()));
            b.serial = 1;
            b.sessionId = m_id;
            const uint32_t entry = static_cast<uint32_t>(r.SubIndex());
            b.BuildAck(r.MsgId(), 1, &entry);
            m_toLibrary.push_back(ack);
        }
    }
    void SendPacked(uint32_t, const char*, int) { Check(false, "a session of the legacy rules sends no packed datagram"); }
    bool DeliverBlock(char* data, int32_t len) {
        Check(len >= 0 && data != nullptr, "a delivery has its bytes");
        m_delivered.emplace_back(data, data + len);
        return false;
    }
    void Count(CStatCounters::Counter counter, uint64_t n) { m_counts[counter] += n; }
    void RttUpdated(const RttEstimate&) {}

    // --- IChannelHost: the channel's receive checks ---
    int ChannelEvent(_enEventType kind, void* data, int, bool* called) override {
        if (called != nullptr) *called = false;
        if (kind != CRudpSession::EVENT_RECVFILTER || m_filterMode == 0) return 0;
        if (called != nullptr) *called = true;
        auto* rec = static_cast<CRudpSession::_stRecvFilter*>(data);
        const int amount = m_filterAmount;
        switch (m_filterMode) {
        case 2:
            rec->data += m_prefix;
            rec->len -= m_prefix;
            break;
        case 3: rec->len -= amount % 64; break;
        case 4:  // a filter that hands on whatever it likes
            rec->data = rec->buf + (amount & 0xFFF) - 0x100;
            rec->len = static_cast<int16_t>(amount * 977);
            rec->drop = (amount & 0x8000) != 0;
            return (amount & 0x4000) != 0 ? 1 : 0;
        default: break;
        }
        return 0;
    }
    bool HasChannelEvent(_enEventType) override { return m_filterMode != 0; }
    uint32_t ChannelSerial() override { return m_libSerial++; }
    int32_t ChannelSessionId() override { return m_id; }
    void ChannelCount(CStatCounters::Counter counter, uint64_t n) override { m_counts[counter] += n; }
    CWakeup& ChannelWakeup() override { return m_wakeup; }

private:
    bool Ended() const { return m_ended != CORE_NOTHING; }

    static std::vector<char> ControlPacket(uint32_t kind, int32_t code) {
        std::vector<char> p(kHeaderLen + 4, 0);
        CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
        b.serial = 5;
        b.sessionId = 0;
        p.resize(static_cast<size_t>(kind == PACK_RESET ? b.BuildReset(code) : b.BuildCloseAck()));
        return p;
    }

    // One datagram of the peer (or of a stranger) on its way to the session: with the
    // framing prefix, through the receive filter, the sender check and the packet checks,
    // to the core. What it led to.
    CoreEvent TakeInDatagram(const std::vector<char>& bytes, bool stranger) {
        // As in a receive batch, the buffer holds what earlier datagrams left behind them.
        char* buf = m_buffer;
        const size_t prefix = static_cast<size_t>(m_prefix);
        const size_t got = prefix + bytes.size();
        memset(buf, 'p', prefix);
        if (!bytes.empty() && prefix < sizeof(m_buffer)) memcpy(buf + prefix, bytes.data(), std::min(bytes.size(), sizeof(m_buffer) - prefix));
        sockaddr_in from = Address(stranger ? 40001 : 40000);
        char* data = nullptr;
        const int len = m_channel.AcceptDatagram(buf, kRecvBufferSize, static_cast<long>(got), &data,
                                                 reinterpret_cast<sockaddr*>(&from), sizeof(from));
        if (len <= 0) return CORE_NOTHING;
        const CPackReader pack(data, len);
        Check(data >= buf && data + len <= buf + std::min(got, sizeof(m_buffer)), "the packet lies inside the bytes received");
        if (m_channel.CheckPacket(pack, RECV_OWN) != RECV_PACKET) return CORE_NOTHING;
        if (Ended()) return CORE_NOTHING;
        m_lastHeard = m_now;
        const CoreEvent e = m_core.OnPacket(pack, m_now, Us());
        Drain();
        AfterEvent(e, &pack);
        return e;
    }

    CoreEvent TakeInPeer(const std::vector<char>& bytes) {
        std::vector<char> p = bytes;
        if (p.size() >= kHeaderLen) PutI32(p.data() + kOffSessionId, m_id);
        char buf[kRecvBufferSize] = {};
        memcpy(buf, p.data(), p.size());
        const CPackReader pack(buf, static_cast<int>(p.size()));
        const CoreEvent e = m_core.OnPacket(pack, m_now, Us());
        Drain();
        return e;
    }

    void AfterEvent(CoreEvent e, const CPackReader* pack) {
        switch (e) {
        case CORE_SEND_COMPLETE:
            Check(m_task != nullptr && m_task->Complete(), "a complete message is complete");
            m_core.ReleaseTask();
            m_task.reset();
            break;
        case CORE_RESET:
            Check(pack != nullptr && pack->PackType() == PACK_RESET && pack->ResetCode() == 1, "only PACK_RESET code 1 ends the session");
            Check(m_couldEnd, "a datagram that could end the session was on its way");
            m_ended = e;
            break;
        case CORE_PEER_CLOSED:
            Check(pack != nullptr && pack->PackType() == PACK_CLOSE, "only PACK_CLOSE begins the answering side");
            Check(m_closeAcks == 1, "PACK_CLOSE is answered with PACK_CLOSEACK at once");
            Check(m_couldEnd, "a datagram that could end the session was on its way");
            m_ended = e;
            break;
        case CORE_SILENT:
            Check(m_now - m_lastHeard > SilentAfterMs(kLivenessMs), "the session falls silent only after the liveness limit and its margin");
            m_ended = e;
            break;
        case CORE_NOTHING:
            break;
        case CORE_UNDELIVERED:
        case CORE_CONFIRMED:
        case CORE_CLOSE_GAVE_UP:
        case CORE_PEERCLOSE_OVER:
        case CORE_LINGER_OVER:
            Check(false, "an established session reports no close exchange");
            break;
        }
    }

    void Send(const std::vector<char>& d, bool stranger) {
        if (CouldEnd(d, m_id) && (!stranger || m_filterMode != 0)) m_couldEnd = true;
        // A filter that hands on whatever it likes may hand on anything.
        if (m_filterMode == 4) m_couldEnd = true;
        m_last = d;
        m_lastStranger = stranger;
        TakeInDatagram(d, stranger);
    }

    uint64_t Us() const { return static_cast<uint64_t>(m_elapsed) * 1000; }

    // The worker's passes over ms of virtual time: timers, the send pass, and what the
    // peer sends back, each pass at the next deadline.
    void Pump(uint32_t ms) {
        const uint32_t end = m_elapsed + ms;
        while (!Ended()) {
            Step();
            if (Ended() || m_elapsed >= end) break;
            uint32_t wait = m_core.NextDueMs(m_now);
            if (!m_toLibrary.empty()) wait = 1;
            if (wait == 0) wait = 1;
            if (wait > end - m_elapsed) wait = end - m_elapsed;
            m_now += wait;
            m_elapsed += wait;
        }
    }

    template <class Pred>
    void PumpUntil(Pred done, uint32_t limitMs) {
        for (uint32_t spent = 0; spent < limitMs && !done(); spent += kResendMs) Pump(kResendMs);
    }

    void Step() {
        const CoreEvent e = m_core.OnTick(m_now);
        Drain();
        AfterEvent(e, nullptr);
        if (Ended()) return;
        m_core.SendDue(m_now, Us());
        Drain();
        std::deque<std::vector<char>> back;
        back.swap(m_toLibrary);
        for (const auto& p : back) {
            if (Ended()) break;
            TakeInDatagram(p, false);
        }
    }

    void StartMessage(const std::vector<char>& m) {
        m_message = m;
        const uint32_t count = static_cast<uint32_t>((m.size() + kMaxFragment - 1) / kMaxFragment);
        m_task.reset(new CSendTask(count, m_libMsgId++));
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = static_cast<size_t>(i) * kMaxFragment;
            const uint32_t len = static_cast<uint32_t>(std::min<size_t>(kMaxFragment, m.size() - at));
            char* buf = static_cast<char*>(calloc(kLargePackBuffer, 1));
            CRudpPackBuilder b(buf, kLargePackBuffer);
            b.serial = m_libSerial++;
            b.sessionId = m_id;
            m_task->SetSlot(i, b.BuildData(m_task->m_msgId, static_cast<int32_t>(i), static_cast<int32_t>(count), len, m.data() + at), buf, buf);
        }
        m_reached.clear();
        if (count == 0) {
            m_task.reset();  // complete at once: nothing to send
            return;
        }
        m_core.AdoptTask(m_task.get());
    }

    void FinishEnded() {
        if (m_ended == CORE_PEER_CLOSED) {
            // The answering side repeats PACK_CLOSEACK until the peer's PACK_RESET code 1.
            Check(m_core.Phase() == CORE_PEERCLOSE, "the client answers the peer's close as the answering side");
            const int before = m_closeAcks;
            const CoreEvent e = m_core.OnTick(m_now);
            Drain();
            Check(e == CORE_NOTHING && m_closeAcks == before + 1, "the answering side answers at once");
            Check(TakeInPeer(ControlPacket(PACK_RESET, 1)) == CORE_PEERCLOSE_OVER, "PACK_RESET code 1 ends the answering side");
        }
    }

    // A message of the peer's own, resent until it is delivered. The script may have
    // handed the session serials this harness does not follow, so the message is tried
    // with serials a quarter of the circle apart: one of them is newer, by the wrap rule,
    // than whatever the session took in.
    void PeerMessage(const std::vector<char>& m) {
        bool got = false;
        for (int attempt = 0; attempt < 4 && !got && !Ended(); ++attempt) {
            m_freshMsgId = 0x1000 + m_nextMsg++;
            m_freshAcked.clear();
            m_serial += attempt == 0 ? 0u : 0x40000000u;
            std::vector<std::vector<char>> packets;
            for (uint32_t i = 0; i * kMaxFragment < m.size(); ++i) {
                const uint32_t len = static_cast<uint32_t>(std::min<size_t>(kMaxFragment, m.size() - i * kMaxFragment));
                std::vector<char> p(kDataHeaderLen + len, 0);
                CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
                b.serial = m_serial++;
                b.sessionId = m_id;
                b.BuildData(m_freshMsgId, static_cast<int32_t>(i), 2, len, m.data() + i * kMaxFragment);
                packets.push_back(p);
            }
            for (int round = 0; round < 3 && !got && !Ended(); ++round) {
                for (const auto& p : packets) TakeInDatagram(p, false);
                got = Delivered(m) > 0;
                Pump(kAckPaceMs + 1);
            }
            if (got) {
                Check(m_freshAcked.size() == 2, "the delivered message is acknowledged in full");
                // A resend after delivery must not deliver it again.
                for (const auto& p : packets) TakeInDatagram(p, false);
            }
        }
        if (Ended()) return;
        Check(got, "a fresh message of the peer arrives intact after the script");
        Check(Delivered(m) == 1, "the fresh message is delivered exactly once");
    }

    size_t Delivered(const std::vector<char>& m) const {
        return static_cast<size_t>(std::count(m_delivered.begin(), m_delivered.end(), m));
    }

    void LibraryMessage() {
        StartMessage(Pattern(kFinalLength, 7));
        PumpUntil([&] { return m_task == nullptr || Ended(); }, 2000);
        Check(!Ended(), "the session lives while it exchanges messages");
        Check(m_task == nullptr, "a fresh message of the library is acknowledged after the script");
        Check(m_reached.size() == 3, "every fragment of it reached the peer");
    }

    int32_t m_id;
    char m_buffer[kRecvBufferSize] = {};
    CWakeup m_wakeup;
    CDatagramChannel m_channel;
    CSessionCore m_core;
    uint32_t m_now = kStartTick;
    uint32_t m_elapsed = 0;
    uint32_t m_lastHeard = 0;
    CoreEvent m_ended = CORE_NOTHING;
    // The peer's side.
    uint32_t m_serial = 1;
    uint32_t m_msgId = 0;
    uint32_t m_nextMsg = 0;
    int m_drop = 0;
    std::deque<std::vector<char>> m_toLibrary;
    std::vector<char> m_last;
    bool m_lastStranger = false;
    bool m_couldEnd = false;
    int m_filterMode = 0;
    int m_filterAmount = 0;
    int m_prefix = 0;
    uint32_t m_freshMsgId = 0xFFFFFFFFu;
    std::set<uint32_t> m_freshAcked;
    // The library's side.
    uint32_t m_libSerial = 100;
    uint32_t m_libMsgId = 0x77000000u;
    std::unique_ptr<CSendTask> m_task;
    std::vector<char> m_message;
    std::set<int32_t> m_reached;
    std::vector<std::vector<char>> m_delivered;
    int m_closeAcks = 0;
    int m_closes = 0;
    int m_keepAlives = 0;
    uint64_t m_counts[CStatCounters::kCounters] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    int32_t id = static_cast<int32_t>(in.U32());
    if (id == -1) id = 0x5E55;
    Run run(id);
    for (size_t op = 0; op < kMaxOps && !in.Empty(); ++op) {
        switch (in.U8() % 8) {
        case 0: run.Datagram(in, false); break;
        case 1: run.Datagram(in, true); break;
        case 2: run.Raw(in); break;
        case 3: run.Filter(in); break;
        case 4: run.Drop(in); break;
        case 5: run.Repeat(in); break;
        case 6: run.SendMessage(in); break;
        case 7: run.Pass(in); break;
        }
    }
    run.Finish();
    return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    auto fragment = [](ScriptWriter& w, uint8_t op, uint8_t f, uint8_t count, uint8_t index, size_t n) {
        w.U8(op).U8(0).U8(0).U8(f).U8(count).U8(index).Bytes(std::vector<char>(n, 'd')).U8(0);
    };
    {  // a message of the peer in two fragments, one of the library, keep-alive, time
        ScriptWriter w;
        w.U32(77);
        fragment(w, 0, 1, 2, 1, 100);
        fragment(w, 0, 0, 2, 0, 1320);
        w.U8(6).U16(2700);
        w.U8(0).U8(2).U8(0).U8(0);
        w.U8(7).U16(500);
        seeds.push_back(w.Out());
    }
    {  // a filter that moves the packet, drops at the peer, a repeat, a stranger
        ScriptWriter w;
        w.U32(0x12345678u);
        w.U8(3).U8(2).U16(8);
        w.U8(4).U8(3);
        w.U8(6).U16(1000);
        fragment(w, 0, 1, 1, 0, 10);
        w.U8(5).U8(3);
        fragment(w, 1, 1, 1, 0, 10);
        w.U8(3).U8(0).U16(0);
        w.U8(7).U16(100);
        seeds.push_back(w.Out());
    }
    {  // forged serials for new messages, acknowledgement floods, a cut packet
        ScriptWriter w;
        w.U32(5);
        // Two serials far ahead, the second past the wrap; then one far behind.
        for (uint32_t delta : {0x7FFFFFF0u, 0x7FFFFFF0u, 0xFFFFFF00u}) {
            w.U8(0).U8(0).U8(0).U8(0x11).U8(2).U8(0).U32(delta).Bytes(std::vector<char>(5, 'x')).U8(0);
        }
        w.U8(6).U16(5000);
        for (int i = 0; i < 4; ++i) {
            w.U8(0).U8(1).U8(0).U8(0).U32(0).U8(15);
            for (int e = 0; e < 15; ++e) w.U8(static_cast<uint8_t>(e));
            w.U8(0);
        }
        w.U8(0).U8(3).U8(0).U8(2).U8(0x80 | 20);
        seeds.push_back(w.Out());
    }
    {  // long silences: keep-alives across the wrap, then the liveness limit
        ScriptWriter w;
        w.U32(9);
        w.U8(7).U16(25000);
        w.U8(0).U8(2).U8(0).U8(0);  // a keep-alive of the peer
        w.U8(7).U16(29000);
        w.U8(7).U16(2000);
        seeds.push_back(w.Out());
    }
    {  // the peer closes; a reset of code 1 in a second script
        ScriptWriter w;
        w.U32(11);
        w.U8(6).U16(100);
        w.U8(0).U8(4).U8(0).U8(0);
        seeds.push_back(w.Out());
        ScriptWriter r;
        r.U32(12);
        r.U8(0).U8(3).U8(0).U8(1).U8(0);
        seeds.push_back(r.Out());
    }
    return seeds;
}
