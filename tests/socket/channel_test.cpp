// The datagram channel on real loopback sockets: packet buffers with headroom, the
// filtered send and receive paths, raw sends, the peer address and the control
// packets. The session's socket is a test socket marked as attached, so the
// session never closes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/session.h"
#include "packet/packet.h"
#include "support/session_probe.h"

#if defined(__SANITIZE_ADDRESS__)
// Address sanitizer reports itself by a predefined macro on one compiler family and through
// __has_feature on the other. The __has_feature call sits in an #if of its own because a
// preprocessor that lacks it could not parse the expression, even behind a defined() test.
#define RUDP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUDP_TEST_ASAN 1
#endif
#endif

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;
typedef CRudpSession R;

// Uses the steady clock, so a change of the wall clock during a test can't distort the time bounds
// checked with it. Fractions of a millisecond are cut off.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A UDP socket bound to a loopback address, with a receive time-out.
class LoopSocket {
public:
    // On failure m_fd stays or becomes -1 and the constructor returns quietly, so a test has to
    // check fd() before it relies on the socket.
    explicit LoopSocket(const char* ip = "127.0.0.1", int rcvTimeoutMs = 200, uint16_t port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (m_fd < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr(ip);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        // With port 0 the kernel picks a free port at bind, so the real port must be read back.
        // Tests send to addr(), which would otherwise hold port 0.
        socklen_t len = sizeof(m_addr);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_addr), &len);
        SetTimeout(rcvTimeoutMs);
    }
    ~LoopSocket() {
        if (m_fd >= 0) close(m_fd);
    }
    LoopSocket(const LoopSocket&) = delete;
    LoopSocket& operator=(const LoopSocket&) = delete;

    int fd() const { return m_fd; }
    const sockaddr_in& addr() const { return m_addr; }
    // Splits milliseconds into seconds and microseconds: 200 becomes 0 s and 200000 us, 4000
    // becomes 4 s and 0 us. A value of 0 would mean waiting without limit. The time-out governs
    // blocking receives on the descriptor, not Recv below, which polls first and then reads
    // without blocking.
    void SetTimeout(int ms) {
        timeval tv;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    // True when the kernel took the whole datagram. A length of 0 is valid too: it sends an empty
    // datagram, and sendto's result 0 equals n.
    bool SendTo(const sockaddr_in& to, const void* p, size_t n) const {
        return sendto(m_fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == static_cast<ssize_t>(n);
    }
    bool SendTo(const sockaddr_in& to, const Bytes& b) const { return SendTo(to, b.data(), b.size()); }
    // Waits up to ms for one datagram; false when none came.
    bool Recv(Bytes* out, int ms, sockaddr_in* from = nullptr) const {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is never cut
        // short and the size a test sees is the size that was sent.
        std::vector<uint8_t> buf(70000);
        sockaddr_in f{};
        socklen_t fl = sizeof(f);
        // poll may report a datagram that the kernel then discards, for example on a bad checksum.
        // MSG_DONTWAIT turns that case into a plain false instead of a hang.
        ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&f), &fl);
        if (n < 0) return false;
        // An empty datagram gives n == 0 and still counts as received: the caller gets true and an
        // empty vector. On the false paths neither *out nor *from is written.
        buf.resize(static_cast<size_t>(n));
        *out = buf;
        if (from != nullptr) *from = f;
        return true;
    }

private:
    int m_fd = -1;
    sockaddr_in m_addr{};
};

// Compares field by field rather than with memcmp, so the padding in sin_zero has no say in the
// result.
bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Event procedures as closures: the user pointer is the closure.
typedef std::function<int(_enEventType, void*, int)> Handler;

// Bridges the plain function pointer SetEventProc takes to a closure. The user pointer is the
// address of a Handler in the test, so that Handler must still be alive whenever its event can be
// raised.
int CallHandler(_enEventType kind, void* data, int len, void* user) {
    return (*static_cast<Handler*>(user))(kind, data, len);
}

// Copies the bytes, so the result stays valid after the packet or batch buffer behind p is freed
// or reused.
Bytes Prefix(const char* p, size_t n) { return Bytes(p, p + n); }

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// The allocator may round a request up, so in a normal build this is only a lower bound on what
// was asked for. Under address sanitizer it is the exact requested size.
size_t UsableSize(void* p) { return malloc_usable_size(p); }

// Wires a session to two loopback sockets by writing the channel's fields through
// CSessionTestProbe, without any connection set-up. Members are destroyed in reverse order, so the
// session goes before the sockets it was pointed at, and TearDown has already detached it by then.
class ChannelTest : public ::testing::Test {
protected:
    LoopSocket own;  // the session's socket
    LoopSocket peer; // where m_peerAddr points
    CSession s;
    // Lives as long as the fixture because the pointers Receive hands out, and the ones LastBuffer
    // and LastSender compute, point into it.
    std::unique_ptr<CRecvBatch> batch{new CRecvBatch};

    // A failed assertion in SetUp makes the framework skip the test body, so no test runs with a
    // descriptor of -1 by accident.
    void SetUp() override {
        ASSERT_GE(own.fd(), 0);
        ASSERT_GE(peer.fd(), 0);
        CSessionTestProbe::Channel(s).m_sock = own.fd();
        CSessionTestProbe::Channel(s).m_attached = true;
        CSessionTestProbe::Channel(s).m_peerAddr = peer.addr();
        // Four different bytes, so a swapped byte order would show in the packets. The control
        // packet tests pass the same number to Reference and must change along with it.
        CSessionTestProbe::SessionId(s) = 0x0A0B0C0D;
    }
    // Runs before the members are destroyed, so the session's destructor finds no descriptor and
    // the LoopSocket remains the one owner that closes it.
    void TearDown() override {
        CSessionTestProbe::Channel(s).m_sock = -1;
        CSessionTestProbe::Channel(s).m_attached = false;
    }
    // A null h clears the procedure for that event. The assertion returns from On alone, not from
    // the test that called it, though the failure is still recorded.
    void On(_enEventType kind, Handler* h) { ASSERT_EQ(s.SetEventProc(kind, h ? CallHandler : nullptr, h), R::ESUCCESS); }
    // Takes the counter lock around the write, as PeekSerial does around its read. The value set
    // here is the serial the next control packet carries.
    void SetSerial(uint32_t v) {
        CLockGuard g(CSessionTestProbe::CounterLock(s));
        CSessionTestProbe::PackSerial(s) = v;
    }
    uint32_t PeekSerial() {
        CLockGuard g(CSessionTestProbe::CounterLock(s));
        return CSessionTestProbe::PackSerial(s);
    }
    // The next datagram through the channel's one receive (Receive, no checks), waiting up
    // to waitMs for it (-1: the socket's own receive time-out): its length with *data
    // inside the batch, 0 when nothing came or it was dropped, -1 on a hard error.
    int Receive(char** data, int waitMs = 2000) {
        // Starts as an empty reader. The channel's Receive points it at the datagram when it
        // returns RECV_PACKET, and the length and data are then taken from it.
        CPackReader pack(nullptr, 0);
        const int got = CSessionTestProbe::Channel(s).Receive(*batch, RECV_ANY, &pack, waitMs);
        // Folds the outcomes into one number: a hard error becomes -1 and anything else that isn't
        // a packet becomes 0. *data is written only for a packet, so a caller's preset pointer
        // survives the other outcomes.
        if (got == RECV_ERROR) return -1;
        if (got != RECV_PACKET) return 0;
        *data = const_cast<char*>(pack.Data());
        return pack.Length();
    }
    // The buffer and the sender of the datagram Receive took last.
    char* LastBuffer() const { return batch->buffers[batch->next - 1]; }
    // batch->next is the slot after the one taken last, hence the -1. It must have advanced at
    // least once since the batch was filled, or the index would be negative. The filter closures
    // call these helpers too, which needs next to be advanced before the filter is raised.
    sockaddr* LastSender() const { return reinterpret_cast<sockaddr*>(&batch->from[batch->next - 1]); }
    socklen_t LastSenderLen() const { return batch->msgs[batch->next - 1].msg_hdr.msg_namelen; }
    // A passing check costs the full wait, because silence can't be confirmed earlier. Callers
    // that have just received the expected datagram use a short wait to look for a duplicate.
    void ExpectNothingAt(const LoopSocket& sock, int ms = 150) {
        Bytes got;
        EXPECT_FALSE(sock.Recv(&got, ms)) << "unexpected datagram of " << got.size() << " bytes";
    }
};

} // namespace

// ---------------------------------------------------------------- AllocPackBuffer

TEST_F(ChannelTest, AllocPackBufferHeadroomTable) {
    // The headroom comes from the procedure, so it is untrusted input: negative values and sums
    // beyond the int range must end in EALLOCBUFFER, not in an allocation whose size has wrapped
    // around.
    const struct {
        const char* name;
        bool withProc;
        int headroom;
        int size;
        R::_enErrorCode result;
    } rows[] = {
        {"no procedure", false, 0, 1024, R::ESUCCESS},
        {"procedure leaves 0", true, 0, 1024, R::ESUCCESS},
        {"headroom 16, size 1024", true, 16, 1024, R::ESUCCESS},
        {"headroom 8, size 2048", true, 8, 2048, R::ESUCCESS},
        {"headroom -1", true, -1, 1024, R::EALLOCBUFFER},
        {"headroom INT32_MIN", true, INT_MIN, 1024, R::EALLOCBUFFER},
        {"headroom + size one past INT32_MAX", true, INT_MAX - 1023, 1025, R::EALLOCBUFFER},
        {"headroom INT32_MAX", true, INT_MAX, 1024, R::EALLOCBUFFER},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int calls = 0;
        Handler reserve = [&](_enEventType kind, void* data, int len) {
            ++calls;
            EXPECT_EQ(kind, R::EVENT_RESERVE);
            EXPECT_EQ(len, 4);
            EXPECT_EQ(*static_cast<int*>(data), 0) << "headroom not preset to 0";
            *static_cast<int*>(data) = r.headroom;
            return 5; // ignored
        };
        // Passing null for the first row also shows that no procedure means no headroom. For the
        // later rows the call replaces the closure of the previous round, which no longer exists.
        On(R::EVENT_RESERVE, r.withProc ? &reserve : nullptr);
        char* start = nullptr;
        char* pack = nullptr;
        ASSERT_EQ(CSessionTestProbe::Channel(s).AllocPackBuffer(r.size, &start, &pack), r.result);
        EXPECT_EQ(calls, r.withProc ? 1 : 0);
        if (r.result != R::ESUCCESS) continue; // a leak here shows in the sanitizer build
        ASSERT_NE(start, nullptr);
        // start is the allocation and pack is where the packet begins: with headroom 16, pack lies
        // 16 bytes after start. The two are equal when the headroom is 0.
        ASSERT_EQ(pack, start + r.headroom);
        const size_t total = static_cast<size_t>(r.headroom) + static_cast<size_t>(r.size);
        EXPECT_GE(UsableSize(start), total);
#ifdef RUDP_TEST_ASAN
        EXPECT_EQ(UsableSize(start), total) << "allocation is not headroom + size";
#endif
        // Counts the nonzero bytes and checks the sum once, so a buffer that isn't cleared gives
        // one failure instead of one per byte. The headroom is included, since a filter that
        // leaves it alone sends those bytes as they are.
        size_t nonZero = 0;
        for (size_t i = 0; i < total; ++i) nonZero += start[i] != 0;
        EXPECT_EQ(nonZero, 0u);
        // Takes start, the address of the allocation. With a headroom, pack points into the middle
        // of the block and can't be freed.
        CDatagramChannel::FreePackBuffer(start);
    }
}

// ---------------------------------------------------------------- SendPack

namespace {
// Eight characters and the terminating zero. The tests copy 8 bytes, which exactly fills a
// headroom of 8.
const char kWrap[9] = "WRAPHDR!";
// The tests use sizeof, so the terminating zero is part of the datagram and of the expected bytes.
// Static storage lets a filter point base at it.
const char kOwnBytes[] = "bytes of the filter's own";
} // namespace

TEST_F(ChannelTest, SendPackFilterTable) {
    enum Action { kNone, kVeto, kVetoNegative, kFillHeadroom, kUnchanged, kBaseToPack, kOwnBase, kTrim };
    // Each row pairs what the filter does with the expected result. Both 1 and -1 must refuse the
    // send, so the rule covers nonzero results of either sign and not just positive ones.
    const struct {
        const char* name;
        int headroom;
        Action action;
        R::_enErrorCode result;
    } rows[] = {
        {"no filter: exactly the packet", 0, kNone, R::ESUCCESS},
        {"filter returns 1: nothing sent", 0, kVeto, R::ESENDREFUSED},
        {"filter returns -1: nothing sent", 0, kVetoNegative, R::ESENDREFUSED},
        {"headroom 8, filter fills it and adds 8", 8, kFillHeadroom, R::ESUCCESS},
        {"headroom 8, filter changes nothing", 8, kUnchanged, R::ESUCCESS},
        {"headroom 8, filter moves base to pack", 8, kBaseToPack, R::ESUCCESS},
        {"filter sends bytes of its own", 0, kOwnBase, R::ESUCCESS},
        {"filter shortens len", 0, kTrim, R::ESUCCESS},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Handler reserve = [&](_enEventType, void* data, int) {
            *static_cast<int*>(data) = r.headroom;
            return 0;
        };
        On(R::EVENT_RESERVE, r.headroom != 0 ? &reserve : nullptr);
        char* start = nullptr;
        char* pack = nullptr;
        ASSERT_EQ(CSessionTestProbe::Channel(s).AllocPackBuffer(kSmallPackBuffer, &start, &pack), R::ESUCCESS);
        CRudpPackBuilder b(pack, kSmallPackBuffer);
        b.serial = 0x01020304;
        b.sessionId = CSessionTestProbe::SessionId(s);
        const int len = b.BuildKeepAlive();
        // Copied before the send, because the filter works on the live buffer. It is also the
        // reference for the check that a veto leaves the packet unchanged.
        const Bytes packet = Prefix(pack, static_cast<size_t>(len));
        const sockaddr_in peerBefore = CSessionTestProbe::Channel(s).m_peerAddr.v4;

        int calls = 0;
        Handler filter = [&](_enEventType kind, void* data, int recLen) {
            ++calls;
            EXPECT_EQ(kind, R::EVENT_SENDFILTER);
            EXPECT_EQ(recLen, static_cast<int>(sizeof(R::_stSendFilter)));
            R::_stSendFilter* f = static_cast<R::_stSendFilter*>(data);
            EXPECT_TRUE(SameAddr(f->addr, CSessionTestProbe::Channel(s).m_peerAddr.v4));
            // base starts at the headroom, not at the packet, while len counts the packet alone. A
            // filter that fills the headroom must therefore raise len itself.
            EXPECT_EQ(f->base, start);
            EXPECT_EQ(f->pack, pack);
            EXPECT_EQ(f->len, len) << "len must not include the headroom";
            switch (r.action) {
            case kNone:
            case kUnchanged:
                return 0;
            case kVeto:
                return 1;
            case kVetoNegative:
                return -1;
            case kFillHeadroom:
                // Writes the wrapper into the headroom right in front of the packet, so nothing
                // has to be moved. Adding 8 to len then makes the datagram run from base to the
                // end of the packet.
                memcpy(f->base, kWrap, 8);
                f->len += 8;
                return 0;
            case kBaseToPack:
                // Skips the headroom. As len already counts the packet alone, the datagram is
                // exactly the packet.
                f->base = f->pack;
                return 0;
            case kOwnBase:
                // base is a char*, hence the cast. Sending from memory that isn't the channel's
                // buffer must not change what gets freed: the test still releases start at the end
                // of the round.
                f->base = const_cast<char*>(kOwnBytes);
                f->len = static_cast<int>(sizeof(kOwnBytes));
                return 0;
            case kTrim:
                // Sends the first 10 bytes of the packet. The channel takes the filter's len as it
                // stands and doesn't go back to the length the packet was built with.
                f->len = 10;
                return 0;
            }
            return 0;
        };
        On(R::EVENT_SENDFILTER, r.action == kNone ? nullptr : &filter);

        ASSERT_EQ(CSessionTestProbe::Channel(s).SendPack(start, pack, len), r.result);
        EXPECT_EQ(calls, r.action == kNone ? 0 : 1);
        // The filter gets the address in its own record. The stored peer address must read the
        // same after the send.
        EXPECT_TRUE(SameAddr(CSessionTestProbe::Channel(s).m_peerAddr.v4, peerBefore));

        Bytes expected;
        switch (r.action) {
        case kNone:
        case kBaseToPack:
            expected = packet;
            break;
        case kVeto:
        case kVetoNegative:
            break;
        case kFillHeadroom:
            // Headroom filled and len raised by 8: the 8 wrapper bytes come first, followed by the
            // complete packet.
            expected = Concat(Bytes(kWrap, kWrap + 8), packet);
            break;
        case kUnchanged:
            // base still points at the headroom and len wasn't raised, so the datagram is 8 zero
            // bytes followed by the packet without its last 8 bytes. This fixes that the channel
            // sends base and len literally.
            expected = Concat(Bytes(8, 0), Bytes(packet.begin(), packet.end() - 8));
            break;
        case kOwnBase:
            expected = Bytes(kOwnBytes, kOwnBytes + sizeof(kOwnBytes));
            break;
        case kTrim:
            expected = Bytes(packet.begin(), packet.begin() + 10);
            break;
        }
        if (r.result != R::ESUCCESS) {
            ExpectNothingAt(peer);
            EXPECT_EQ(Prefix(pack, static_cast<size_t>(len)), packet) << "a vetoed buffer must stay unchanged";
        } else {
            Bytes got;
            sockaddr_in from{};
            ASSERT_TRUE(peer.Recv(&got, 2000, &from));
            EXPECT_EQ(got, expected);
            EXPECT_TRUE(SameAddr(from, own.addr())) << "sent from another socket";
            // One SendPack must give one datagram, so a second one arriving here would be a
            // duplicate.
            ExpectNothingAt(peer, 20);
        }
        CDatagramChannel::FreePackBuffer(start);
    }
}

// A filter may change the destination of a single datagram. The first goes to another socket and
// the second must again start from the stored peer address, which shows that the change stays in
// the filter's record and isn't written back.
TEST_F(ChannelTest, SendFilterRedirectsOneDatagramOnly) {
    LoopSocket elsewhere;
    ASSERT_GE(elsewhere.fd(), 0);
    int calls = 0;
    Handler filter = [&](_enEventType, void* data, int) {
        R::_stSendFilter* f = static_cast<R::_stSendFilter*>(data);
        EXPECT_TRUE(SameAddr(f->addr, peer.addr())) << "call " << calls << " does not start from m_peerAddr";
        // The counter goes up on both calls, but the address is replaced on the first one alone.
        if (calls++ == 0) f->addr = elsewhere.addr();
        return 0;
    };
    On(R::EVENT_SENDFILTER, &filter);

    for (int i = 0; i < 2; ++i) {
        char* start = nullptr;
        char* pack = nullptr;
        ASSERT_EQ(CSessionTestProbe::Channel(s).AllocPackBuffer(kSmallPackBuffer, &start, &pack), R::ESUCCESS);
        CRudpPackBuilder b(pack, kSmallPackBuffer);
        // The serials 0 and 1 mark the two datagrams, so reading the serial back at each socket
        // tells which one landed there.
        b.serial = static_cast<uint32_t>(i);
        const int len = b.BuildClose();
        ASSERT_EQ(CSessionTestProbe::Channel(s).SendPack(start, pack, len), R::ESUCCESS);
        CDatagramChannel::FreePackBuffer(start);
    }
    EXPECT_TRUE(SameAddr(CSessionTestProbe::Channel(s).m_peerAddr.v4, peer.addr()));
    Bytes got;
    ASSERT_TRUE(elsewhere.Recv(&got, 2000));
    EXPECT_EQ(GetU32(reinterpret_cast<const char*>(got.data()) + kOffSerial), 0u);
    ASSERT_TRUE(peer.Recv(&got, 2000));
    EXPECT_EQ(GetU32(reinterpret_cast<const char*>(got.data()) + kOffSerial), 1u);
    ExpectNothingAt(elsewhere, 20);
    ExpectNothingAt(peer, 20);
}

// ---------------------------------------------------------------- Receive

TEST_F(ChannelTest, ReceiveHandsOnDatagramWithItsSender) {
    Bytes dg(40);
    // Values 1 to 40: no byte is zero and no two are the same, so a cleared buffer or a shifted
    // start would not pass the comparison.
    for (size_t i = 0; i < dg.size(); ++i) dg[i] = static_cast<uint8_t>(i + 1);

    for (bool withFilter : {false, true}) {
        SCOPED_TRACE(withFilter ? "filter passes it on" : "no filter");
        int calls = 0;
        Handler filter = [&](_enEventType kind, void* data, int len) {
            ++calls;
            EXPECT_EQ(kind, R::EVENT_RECVFILTER);
            EXPECT_EQ(len, static_cast<int>(sizeof(R::_stRecvFilter)));
            R::_stRecvFilter* f = static_cast<R::_stRecvFilter*>(data);
            // The filter sees the batch's own buffer, not a copy. This is what lets it rewrite a
            // datagram in place.
            EXPECT_EQ(f->buf, LastBuffer());
            // bufSize is the capacity of the buffer, while len is what arrived, here 40. The
            // outcome table below shows that the channel checks the filter's answer against the
            // received length.
            EXPECT_EQ(f->bufSize, kRecvBufferSize);
            EXPECT_EQ(f->from, LastSender());
            EXPECT_EQ(f->fromLen, static_cast<int>(sizeof(sockaddr_in)));
            EXPECT_TRUE(SameAddr(*reinterpret_cast<sockaddr_in*>(f->from), peer.addr()));
            EXPECT_EQ(f->len, static_cast<int>(dg.size()));
            EXPECT_EQ(f->data, LastBuffer());
            EXPECT_FALSE(f->drop);
            return 0;
        };
        On(R::EVENT_RECVFILTER, withFilter ? &filter : nullptr);
        ASSERT_TRUE(peer.SendTo(own.addr(), dg));
        char* data = nullptr;
        ASSERT_EQ(Receive(&data), static_cast<int>(dg.size()));
        EXPECT_EQ(calls, withFilter ? 1 : 0);
        // Without a change by the filter, the caller gets the start of the receive buffer itself.
        EXPECT_EQ(data, LastBuffer());
        EXPECT_EQ(Prefix(data, dg.size()), dg);
        EXPECT_TRUE(SameAddr(*reinterpret_cast<const sockaddr_in*>(LastSender()), peer.addr()));
        EXPECT_EQ(LastSenderLen(), sizeof(sockaddr_in));
    }
}

TEST_F(ChannelTest, ReceiveFilterOutcomeTable) {
    constexpr int kLen = 40;
    enum Action {
        kUnwrap8,
        kRewriteInPlace,
        kDropFlag,
        kReturn1,
        kReturnMinus1,
        kBeforeBuffer,
        kRunsPastEnd,
        kLenAboveSize,
        kNegativeLen,
        kNullData,
        kFlushWithEnd,
        kWholeBuffer,
        kLastReceived,
        kShortened,
        kOnePastReceived,
        kMovedKeepingLen,
    };
    // What the filter leaves in data and len must lie inside the received bytes, not merely inside
    // the buffer. With 40 bytes received, offset 32 and length 8 end at 40 and pass. Offset 0 with
    // length 41, or offset 8 with length 40, which ends at 48, is dropped.
    const struct {
        const char* name;
        Action action;
        int result;      // the length handed on (0: dropped)
        int dataOffset;  // where *data points, when result > 0
    } rows[] = {
        {"unwrap: data +8, len -8", kUnwrap8, kLen - 8, 8},
        {"rewrite in place", kRewriteInPlace, kLen, 0},
        {"drop flag, result 0", kDropFlag, 0, 0},
        {"result 1", kReturn1, 0, 0},
        {"result -1", kReturnMinus1, 0, 0},
        {"data before the buffer", kBeforeBuffer, 0, 0},
        {"data + len past the buffer", kRunsPastEnd, 0, 0},
        {"len above the buffer size", kLenAboveSize, 0, 0},
        {"negative len", kNegativeLen, 0, 0},
        {"null data", kNullData, 0, 0},
        {"last 8 bytes of the buffer, never received", kFlushWithEnd, 0, 0},
        {"the whole buffer, beyond the received bytes", kWholeBuffer, 0, 0},
        {"the last 8 received bytes", kLastReceived, 8, kLen - 8},
        {"len shortened", kShortened, 10, 0},
        {"len one past the received bytes", kOnePastReceived, 0, 0},
        {"data +8 with len unchanged", kMovedKeepingLen, 0, 0},
    };
    Bytes dg(kLen);
    // Gives the bytes 0x40 to 0x67, all different, so the offset checks can tell which part of the
    // datagram was handed on.
    for (int i = 0; i < kLen; ++i) dg[static_cast<size_t>(i)] = static_cast<uint8_t>(0x40 + i);

    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Handler filter = [&](_enEventType, void* data, int) {
            R::_stRecvFilter* f = static_cast<R::_stRecvFilter*>(data);
            switch (r.action) {
            case kUnwrap8:
                // Both fields have to move together: offset 8 and length 32 end at byte 40 again.
                // The last case moves data alone and is dropped for that.
                f->data += 8;
                f->len -= 8;
                return 0;
            case kRewriteInPlace:
                f->data[0] = 'X';
                return 0;
            case kDropFlag:
                f->drop = true;
                return 0;
            case kReturn1:
                return 1;
            case kReturnMinus1:
                return -1;
            case kBeforeBuffer:
                f->data = f->buf - 1;
                return 0;
            case kRunsPastEnd:
                // Starts 4 bytes before the end of the buffer and claims 8, so the range runs 4
                // bytes past it although its start is valid.
                f->data = f->buf + f->bufSize - 4;
                f->len = 8;
                return 0;
            case kLenAboveSize:
                f->len = f->bufSize + 1;
                return 0;
            case kNegativeLen:
                f->len = -1;
                return 0;
            case kNullData:
                f->data = nullptr;
                return 0;
            case kFlushWithEnd:
                // This range lies inside the buffer, yet those bytes didn't come with the
                // datagram. Handing them on would pass off leftover memory as received data.
                f->data = f->buf + f->bufSize - 8;
                f->len = 8;
                return 0;
            case kWholeBuffer:
                f->len = f->bufSize;
                return 0;
            case kLastReceived:
                // data has to move while len still holds the received length: 40 - 8 gives offset
                // 32. With the two lines swapped, the offset would be 8 - 8 = 0.
                f->data += f->len - 8;
                f->len = 8;
                return 0;
            case kShortened:
                f->len = 10;
                return 0;
            case kOnePastReceived:
                f->len += 1;
                return 0;
            case kMovedKeepingLen:
                f->data += 8;
                return 0;
            }
            return 0;
        };
        On(R::EVENT_RECVFILTER, &filter);
        ASSERT_TRUE(peer.SendTo(own.addr(), dg));
        // data points at a local to begin with, so a dropped datagram can be told from one that
        // was handed on by the pointer alone.
        char sentinel = 0;
        char* data = &sentinel;
        ASSERT_EQ(Receive(&data), r.result);
        if (r.result > 0) {
            ASSERT_EQ(data, LastBuffer() + r.dataOffset);
            if (r.action == kUnwrap8) {
                EXPECT_EQ(Prefix(data, kLen - 8), Bytes(dg.begin() + 8, dg.end()));
            }
            if (r.action == kRewriteInPlace) {
                EXPECT_EQ(data[0], 'X');
            }
            if (r.action == kLastReceived) {
                EXPECT_EQ(Prefix(data, 8), Bytes(dg.end() - 8, dg.end()));
            }
        } else {
            EXPECT_EQ(data, &sentinel) << "data written for a dropped datagram";
        }
    }
}

// Runs the same sizes without and with a filter. Empty and oversized datagrams have to be dropped
// before the filter is raised, and a datagram that follows must still come through.
TEST_F(ChannelTest, ReceiveEmptyOversizedAndTimeout) {
    for (bool withFilter : {false, true}) {
        SCOPED_TRACE(withFilter ? "filter registered" : "no filter");
        int calls = 0;
        Handler filter = [&](_enEventType, void*, int) {
            ++calls;
            return 0;
        };
        On(R::EVENT_RECVFILTER, withFilter ? &filter : nullptr);
        char* data = nullptr;

        // The sizes on either side of the limit matter most: kRecvBufferSize is accepted whole and
        // one byte more is dropped, not cut down to fit.
        const struct {
            size_t size;
            int result;
        } rows[] = {
            {0, 0},                      // empty: nothing, no filter call
            {3000, 0},                   // longer than the buffer: dropped
            {kRecvBufferSize + 1, 0},    // one byte too long
            {kRecvBufferSize, kRecvBufferSize}, // exactly fits
            {5, 5},                      // the session goes on receiving
        };
        int expectedCalls = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.size);
            Bytes dg(row.size, 0x5A);
            ASSERT_TRUE(peer.SendTo(own.addr(), dg));
            ASSERT_EQ(Receive(&data), row.result);
            if (row.result > 0) {
                EXPECT_EQ(Prefix(data, row.size), dg);
                // Counts just the rows handed on, two of the five, so a filter call for an empty
                // or oversized datagram shows up as a mismatch.
                ++expectedCalls;
            }
            EXPECT_EQ(calls, withFilter ? expectedCalls : 0) << "filter raised for an empty or oversized datagram";
        }

        // Nothing at all: the socket's time-out (200 ms) ends the receive with 0.
        const auto start = Clock::now();
        // A wait of -1 leaves the waiting to the socket's receive time-out, which the fixture's
        // own socket sets to 200 ms.
        EXPECT_EQ(Receive(&data, -1), 0);
        const long long waited = MsSince(start);
        // The bounds are wide on purpose: the lower one proves that the call waited at all, and
        // the upper one leaves room for a busy machine.
        EXPECT_GE(waited, 100);
        EXPECT_LT(waited, 3000);
    }
}

TEST_F(ChannelTest, StrangersAreDroppedUnlessAFilterDecides) {
    // One stranger on another port of the peer's address, one on the peer's port of
    // another loopback address.
    LoopSocket otherPort("127.0.0.1");
    // Two sockets may share a port number if their addresses differ. This stranger matches the
    // peer in port but not in address, and the other matches in address but not in port, so both
    // halves of the comparison are tested.
    LoopSocket otherAddr("127.0.0.2", 200, ntohs(peer.addr().sin_port));
    ASSERT_GE(otherPort.fd(), 0);
    ASSERT_GE(otherAddr.fd(), 0) << "cannot bind 127.0.0.2";
    const LoopSocket* strangers[] = {&otherPort, &otherAddr};

    char* data = nullptr;
    const Bytes dg = {1, 2, 3, 4, 5, 6, 7};
    for (const LoopSocket* stranger : strangers) {
        SCOPED_TRACE(inet_ntoa(stranger->addr().sin_addr));
        // Also unregisters the closure of the previous round, which went out of scope when that
        // round ended.
        On(R::EVENT_RECVFILTER, nullptr);
        ASSERT_TRUE(stranger->SendTo(own.addr(), dg));
        EXPECT_EQ(Receive(&data), 0) << "stranger's datagram handed on";
        // Dropping the stranger's datagram must not use up or disturb the next one from the peer.
        ASSERT_TRUE(peer.SendTo(own.addr(), dg));
        EXPECT_EQ(Receive(&data), 7) << "the peer's datagram after it was lost";

        sockaddr_in seen{};
        int calls = 0;
        Handler filter = [&](_enEventType, void* rec, int) {
            ++calls;
            // Copies the address out of the record, so it can be checked after the receive has
            // returned.
            seen = *reinterpret_cast<sockaddr_in*>(static_cast<R::_stRecvFilter*>(rec)->from);
            return 0;
        };
        On(R::EVENT_RECVFILTER, &filter);
        ASSERT_TRUE(stranger->SendTo(own.addr(), dg));
        EXPECT_EQ(Receive(&data), 7) << "a filter takes over the decision";
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(SameAddr(seen, stranger->addr()));
    }
}

// An invalid descriptor and a descriptor that isn't a socket must both be reported as -1, apart
// from the 0 that stands for nothing received. The filter must stay silent, since there is no
// datagram to show it.
TEST_F(ChannelTest, ReceiveHardErrorIsMinusOne) {
    int calls = 0;
    Handler filter = [&](_enEventType, void*, int) {
        ++calls;
        return 0;
    };
    On(R::EVENT_RECVFILTER, &filter);
    int notSocket = open("/dev/null", O_RDONLY);
    ASSERT_GE(notSocket, 0);
    for (int fd : {-1, notSocket}) {
        SCOPED_TRACE(fd);
        CSessionTestProbe::Channel(s).m_sock = fd;
        char* data = nullptr;
        // No waiting is asked for, so the error itself has to end the call and not a time-out.
        EXPECT_EQ(Receive(&data, kRecvNoWait), -1);
        EXPECT_EQ(data, nullptr);
    }
    close(notSocket);
    EXPECT_EQ(calls, 0);
}

namespace {
// Does nothing, but has to be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the receive.
void NoteSignal(int) {}
} // namespace

// A signal that interrupts a waiting receive counts as "no datagram".
TEST_F(ChannelTest, InterruptedReceiveIsNoDatagram) {
    struct sigaction act {};
    struct sigaction old {};
    act.sa_handler = NoteSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0; // no SA_RESTART: the receive must see EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
    // Raised to match the 4000 ms given to Receive, so whichever of the two limits is in force, an
    // early return can only come from the signal.
    own.SetTimeout(4000);

    std::atomic<bool> done{false};
    // A start value Receive can't return for this test's outcomes, so a result that was never
    // stored is not mistaken for 0.
    std::atomic<int> result{99};
    std::atomic<long long> took{0};
    std::thread receiver([&] {
        char* data = nullptr;
        const auto start = Clock::now();
        result = Receive(&data, 4000);
        took = MsSince(start);
        // Set last, after result and took, so the loop in the main thread stops sending signals
        // once the outcome is complete.
        done = true;
    });
    const auto start = Clock::now();
    // A signal that lands before the thread has entered the receive is spent without effect, so
    // one is sent every 50 ms until the thread is done. The 6000 ms limit ends the loop even if
    // signals don't help, and the 4000 ms wait then lets join return.
    while (!done && MsSince(start) < 6000) {
        SleepMs(50);
        // The thread may finish between the check and the call. Its handle is still valid then,
        // because it isn't joined until after the loop.
        if (!done) pthread_kill(receiver.native_handle(), SIGUSR1);
    }
    receiver.join();
    // The signal action belongs to the whole process, so the old one is put back for the tests
    // that follow.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(took.load(), 3500) << "the receive waited out its time-out instead of returning on the signal";
}

// ---------------------------------------------------------------- SetPeerAddr

TEST_F(ChannelTest, SetPeerAddrTable) {
    // The two texts whose outcome is fixed, then texts whose outcome is whatever
    // inet_addr makes of them (dotted notation in its loose forms, no name lookup).
    const char* loose[] = {"", "abc", "1.2.3", "127.1", "0x7f.0.0.1", "1.2.3.4.5", "256.1.1.1",
                           " 1.2.3.4", "1.2.3.4 ", "0.0.0.0", "1.2.3.-4"};
    struct Row {
        std::string text;
        uint16_t port;
        R::_enErrorCode result;
        in_addr_t addr; // network order
    };
    std::vector<Row> rows = {
        {"10.1.2.3", 5000, R::ESUCCESS, inet_addr("10.1.2.3")},
        {"255.255.255.255", 1, R::EINVALIDPARAM, INADDR_NONE},
        {"localhost", 80, R::EINVALIDPARAM, INADDR_NONE},
    };
    for (const char* t : loose) {
        // Takes the expected value from the C library at run time, so the table holds no
        // assumption about how loosely it reads these forms.
        in_addr_t a = inet_addr(t);
        rows.push_back({t, 7, a == INADDR_NONE ? R::EINVALIDPARAM : R::ESUCCESS, a});
    }
    for (const Row& r : rows) {
        SCOPED_TRACE("\"" + r.text + "\"");
        // Fills the address with a pattern first, so a field that SetPeerAddr leaves unwritten is
        // noticed. The checks below apply after a failure too: the family is set, the address is
        // INADDR_NONE and the port is 0.
        memset(static_cast<void*>(&CSessionTestProbe::Channel(s).m_peerAddr), 0xAB, sizeof(CSessionTestProbe::Channel(s).m_peerAddr));
        ASSERT_EQ(CSessionTestProbe::Channel(s).SetPeerAddr(r.text.c_str(), r.port), r.result);
        EXPECT_EQ(CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_family, AF_INET);
        EXPECT_EQ(CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_addr.s_addr, r.addr);
        EXPECT_EQ(CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_port, r.result == R::ESUCCESS ? htons(r.port) : 0);
        for (size_t i = 0; i < sizeof(CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_zero); ++i) EXPECT_EQ(CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_zero[i], 0);
    }

    // The bytes themselves: family 2, port 13 88, address 0A 01 02 03.
    ASSERT_EQ(CSessionTestProbe::Channel(s).SetPeerAddr("10.1.2.3", 5000), R::ESUCCESS);
    // Reads the port byte by byte, which is independent of the host's byte order: 5000 = 19 * 256
    // + 136, so 0x13 must come first and 0x88 second.
    const unsigned char* port = reinterpret_cast<const unsigned char*>(&CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_port);
    const unsigned char* addr = reinterpret_cast<const unsigned char*>(&CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_addr);
    EXPECT_EQ(CSessionTestProbe::Channel(s).m_peerAddr.v4.sin_family, 2);
    EXPECT_EQ(port[0], 0x13);
    EXPECT_EQ(port[1], 0x88);
    EXPECT_EQ(addr[0], 0x0A);
    EXPECT_EQ(addr[1], 0x01);
    EXPECT_EQ(addr[2], 0x02);
    EXPECT_EQ(addr[3], 0x03);
}

// ---------------------------------------------------------------- DirectSendTo

TEST_F(ChannelTest, DirectSendToSendsRawBytesPastEveryFilter) {
    int filterCalls = 0;
    // Either procedure would spoil the send if it were raised: this one refuses it, and the next
    // asks for a headroom of -1, which fails the allocation. Success with a count of 0 shows that
    // neither was asked.
    Handler veto = [&](_enEventType, void*, int) {
        ++filterCalls;
        return 1;
    };
    Handler badReserve = [&](_enEventType, void* d, int) {
        ++filterCalls;
        *static_cast<int*>(d) = -1;
        return 0;
    };
    On(R::EVENT_SENDFILTER, &veto);
    On(R::EVENT_RESERVE, &badReserve);

    // The zero inside the text catches a send that treats the data as a string: that would stop
    // after 3 bytes, while sizeof gives 21 with the inner and the final zero.
    const char raw[] = "raw\0bytes, no header";
    const sockaddr_in to = peer.addr();
    ASSERT_EQ(CSessionTestProbe::Channel(s).DirectSendTo(raw, sizeof(raw), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), R::ESUCCESS);
    Bytes got;
    sockaddr_in from{};
    ASSERT_TRUE(peer.Recv(&got, 2000, &from));
    EXPECT_EQ(got, Bytes(raw, raw + sizeof(raw)));
    EXPECT_TRUE(SameAddr(from, own.addr()));
    EXPECT_EQ(filterCalls, 0);

    // A bad address length, and no socket at all.
    EXPECT_EQ(CSessionTestProbe::Channel(s).DirectSendTo(raw, sizeof(raw), 0, reinterpret_cast<const sockaddr*>(&to), 3), R::ESENDTO);
    CSessionTestProbe::Channel(s).m_sock = -1;
    EXPECT_EQ(CSessionTestProbe::Channel(s).DirectSendTo(raw, sizeof(raw), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), R::ESENDTO);
    ExpectNothingAt(peer);
}

// With no socket the kernel call fails and the result is ESENDTO, not the ESENDREFUSED of a veto.
// The buffer still belongs to the caller after the failure and is released here.
TEST_F(ChannelTest, SendPackWithoutSocketIsSendTo) {
    CSessionTestProbe::Channel(s).m_sock = -1;
    char* start = nullptr;
    char* pack = nullptr;
    ASSERT_EQ(CSessionTestProbe::Channel(s).AllocPackBuffer(kSmallPackBuffer, &start, &pack), R::ESUCCESS);
    CRudpPackBuilder b(pack, kSmallPackBuffer);
    EXPECT_EQ(CSessionTestProbe::Channel(s).SendPack(start, pack, b.BuildKeepAlive()), R::ESENDTO);
    CDatagramChannel::FreePackBuffer(start);
}

// ---------------------------------------------------------------- control packets

namespace {

// Pairs a send through the channel with a function that builds the same packet directly. The tests
// loop over these pairs, so a new control packet needs just one more entry in Senders.
struct Sender {
    const char* name;
    std::function<R::_enErrorCode(CSession&)> send;
    std::function<int(CRudpPackBuilder&)> build; // the reference packet
};

const uint32_t kAckList[] = {3, 0, 2};

// The order counts: the tests derive the expected serial from the index in this list. They also
// have the number of entries, 5, written into their final checks.
std::vector<Sender> Senders() {
    return {
        {"SendAck", [](CSession& s) { return CSessionTestProbe::Channel(s).SendAck(0x0BADF00Du, 3, kAckList); },
         [](CRudpPackBuilder& b) { return b.BuildAck(0x0BADF00Du, 3, kAckList); }},
        {"SendReset", [](CSession& s) { return CSessionTestProbe::Channel(s).SendControlPacket(PACK_RESET, 1); },
         [](CRudpPackBuilder& b) { return b.BuildReset(1); }},
        {"SendKeepAlive", [](CSession& s) { return CSessionTestProbe::Channel(s).SendControlPacket(PACK_KEEPALIVE); },
         [](CRudpPackBuilder& b) { return b.BuildKeepAlive(); }},
        {"SendClose", [](CSession& s) { return CSessionTestProbe::Channel(s).SendControlPacket(PACK_CLOSE); }, [](CRudpPackBuilder& b) { return b.BuildClose(); }},
        {"SendCloseAck", [](CSession& s) { return CSessionTestProbe::Channel(s).SendControlPacket(PACK_CLOSEACK); },
         [](CRudpPackBuilder& b) { return b.BuildCloseAck(); }},
    };
}

// Builds the expected packet in a cleared buffer with the session id and serial passed in. The
// channel's packet is compared to it byte for byte, so a wrong argument, id or serial shows up.
Bytes Reference(const Sender& sender, int32_t sid, uint32_t serial) {
    std::vector<char> buf(kLargePackBuffer, 0);
    CRudpPackBuilder b(buf.data(), kLargePackBuffer);
    b.sessionId = sid;
    b.serial = serial;
    const int len = sender.build(b);
    return Prefix(buf.data(), static_cast<size_t>(len));
}

} // namespace

TEST_F(ChannelTest, ControlSendersSendTheirPacketWithConsecutiveSerials) {
    // The five packets carry 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and 2, and the counter ends at 3.
    // Unsigned arithmetic gives the same wrapped values for the expectations.
    const uint32_t first = 0xFFFFFFFEu; // the serials wrap on the way
    SetSerial(first);
    int reserveCalls = 0;
    Handler reserve = [&](_enEventType, void*, int) {
        ++reserveCalls;
        // Leaves the headroom at its preset 0, so this procedure only counts and the packets go
        // out unwrapped.
        return 0;
    };
    On(R::EVENT_RESERVE, &reserve);
    const std::vector<Sender> senders = Senders();
    for (size_t i = 0; i < senders.size(); ++i) {
        SCOPED_TRACE(senders[i].name);
        ASSERT_EQ(senders[i].send(s), R::ESUCCESS);
        Bytes got;
        ASSERT_TRUE(peer.Recv(&got, 2000));
        EXPECT_EQ(got, Reference(senders[i], 0x0A0B0C0D, first + static_cast<uint32_t>(i)));
        EXPECT_EQ(reserveCalls, static_cast<int>(i) + 1) << "EVENT_RESERVE not raised once per packet";
    }
    EXPECT_EQ(PeekSerial(), first + 5u);

    // The extremes of an acknowledgement.
    std::vector<uint32_t> full(kMaxAckEntries);
    // Entry i holds i, so the last one must be kMaxAckEntries - 1. Reading it back at the end of
    // the packet proves that the list was neither cut nor shifted.
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint32_t>(i);
    ASSERT_EQ(CSessionTestProbe::Channel(s).SendAck(9, kMaxAckEntries, full.data()), R::ESUCCESS);
    ASSERT_EQ(CSessionTestProbe::Channel(s).SendAck(9, 0, nullptr), R::ESUCCESS);
    Bytes got;
    ASSERT_TRUE(peer.Recv(&got, 2000));
    // An acknowledgement without entries is 36 bytes, checked below, and an entry takes 4. 1368 -
    // 36 = 1332 bytes therefore hold 333 entries, and the last one starts at 1364.
    EXPECT_EQ(got.size(), 1368u);
    EXPECT_EQ(GetU32(reinterpret_cast<const char*>(got.data()) + 1364), kMaxAckEntries - 1);
    ASSERT_TRUE(peer.Recv(&got, 2000));
    EXPECT_EQ(got.size(), 36u);

    // A longer list never makes a packet past the 2048 bytes a receiver takes in.
    std::vector<uint32_t> tooMany(600, 1);
    // 600 entries would need 36 + 2400 = 2436 bytes. The result isn't checked, because both
    // refusing the list and sending a shorter packet meet the rule. What may not happen is a
    // larger datagram.
    CSessionTestProbe::Channel(s).SendAck(9, static_cast<uint32_t>(tooMany.size()), tooMany.data());
    if (peer.Recv(&got, 500)) {
        EXPECT_LE(got.size(), static_cast<size_t>(kRecvBufferSize));
    }
}

// Vetoed, failed and wrapped control packets. Every buffer must be released through
// the library's own copy of the buffer start (the sanitizer build checks that).
TEST_F(ChannelTest, ControlSendersUnderFilters) {
    enum Mode { kVeto, kBadReserve, kWrap8, kFilterBytes };
    // takesSerial records when the serial is used up. A vetoed packet was already built and has
    // taken its number, while a failed allocation comes before that and leaves the counter alone.
    const struct {
        const char* name;
        Mode mode;
        R::_enErrorCode result;
        bool takesSerial;
    } rows[] = {
        {"send filter vetoes", kVeto, R::ESENDREFUSED, true},
        {"reserve -1: nothing built", kBadReserve, R::EALLOCBUFFER, false},
        {"headroom 8 filled by the filter", kWrap8, R::ESUCCESS, true},
        {"filter sends its own bytes", kFilterBytes, R::ESUCCESS, true},
    };
    const std::vector<Sender> senders = Senders();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int filterCalls = 0;
        Handler reserve = [&](_enEventType, void* d, int) {
            *static_cast<int*>(d) = r.mode == kBadReserve ? -1 : (r.mode == kWrap8 ? 8 : 0);
            return 0;
        };
        Handler filter = [&](_enEventType, void* d, int) {
            ++filterCalls;
            R::_stSendFilter* f = static_cast<R::_stSendFilter*>(d);
            switch (r.mode) {
            case kVeto:
            case kBadReserve:
                // With a failed reserve the filter isn't expected to run at all. Were it reached,
                // it would refuse the send and the call count at the end would give it away.
                return 1;
            case kWrap8:
                memcpy(f->base, kWrap, 8);
                f->len += 8;
                return 0;
            case kFilterBytes:
                f->base = const_cast<char*>(kOwnBytes);
                f->len = static_cast<int>(sizeof(kOwnBytes));
                return 0;
            }
            return 0;
        };
        On(R::EVENT_RESERVE, &reserve);
        On(R::EVENT_SENDFILTER, &filter);
        const uint32_t first = 100;
        SetSerial(first);
        for (size_t i = 0; i < senders.size(); ++i) {
            SCOPED_TRACE(senders[i].name);
            ASSERT_EQ(senders[i].send(s), r.result);
            // With a start of 100, the senders use 100 to 104 when serials are taken. Otherwise
            // the counter stays at 100 for all five.
            const uint32_t serial = first + (r.takesSerial ? static_cast<uint32_t>(i) : 0u);
            Bytes got;
            switch (r.mode) {
            case kVeto:
            case kBadReserve:
                // Waited for once per sender, so the time is kept short: five senders in two modes
                // cost half a second together.
                ExpectNothingAt(peer, 50);
                break;
            case kWrap8:
                ASSERT_TRUE(peer.Recv(&got, 2000));
                // The wrapper is followed by the complete reference packet, so the headroom must
                // not have shifted or overwritten the packet's own header.
                EXPECT_EQ(got, Concat(Bytes(kWrap, kWrap + 8), Reference(senders[i], 0x0A0B0C0D, serial)));
                break;
            case kFilterBytes:
                ASSERT_TRUE(peer.Recv(&got, 2000));
                EXPECT_EQ(got, Bytes(kOwnBytes, kOwnBytes + sizeof(kOwnBytes)));
                break;
            }
        }
        EXPECT_EQ(filterCalls, r.mode == kBadReserve ? 0 : 5);
        EXPECT_EQ(PeekSerial(), first + (r.takesSerial ? 5u : 0u));
    }
    // The closures ended with the last round, so the session must not keep pointers to them.
    On(R::EVENT_RESERVE, nullptr);
    On(R::EVENT_SENDFILTER, nullptr);
}

// ---------------------------------------------------------------- RecvNext

namespace {

// One datagram of a burst: who sends it, how long, and whether RecvNext hands it on.
struct BurstDatagram {
    enum From { PEER, STRANGER } from;
    size_t len;
    bool handedOn;
};

// Byte i of datagram index is index * 31 + i * 7, cut to 8 bits: index 2, byte 3 gives 62 + 21 =
// 83. Neighbouring datagrams differ from the first byte on, so mixed-up buffers or a wrong order
// don't compare equal.
Bytes BurstBytes(size_t index, size_t len) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(index * 31 + i * 7);
    return b;
}

} // namespace

// A burst longer than one batch: every datagram the checks let through comes out intact
// and in the order sent, the others are counted as Receive counts them, and the end of
// the burst reads as nothing waiting.
TEST_F(ChannelTest, RecvNextTakesInEveryDatagramOfABurstInOrder) {
    struct Case {
        const char* name;
        bool filter;  // a receive filter that lets everything through
        std::vector<BurstDatagram> burst;
    };
    std::vector<BurstDatagram> plain;
    // Three full batches and 5 more, so the batch has to be refilled several times and the last
    // refill is a partial one. The lengths vary from 20 to at most 1419, for example 20 + 1406 %
    // 1400 = 26 for i = 38.
    for (size_t i = 0; i < 3 * CRecvBatch::kSize + 5; ++i) plain.push_back({BurstDatagram::PEER, 20 + (i * 37) % 1400, true});
    std::vector<BurstDatagram> mixed = plain;
    mixed[4] = {BurstDatagram::PEER, kRecvBufferSize + 1, false};  // oversized
    // The last place of the first batch and the first places of the second get the special cases,
    // so dropping a datagram is tested right where the batch has to be refilled.
    mixed[CRecvBatch::kSize - 1] = {BurstDatagram::STRANGER, 100, false};
    mixed[CRecvBatch::kSize] = {BurstDatagram::PEER, 0, false};  // empty
    mixed[CRecvBatch::kSize + 1] = {BurstDatagram::PEER, kRecvBufferSize, true};
    std::vector<BurstDatagram> filtered = mixed;
    // This is the one outcome a filter changes. The oversized and the empty datagram stay dropped,
    // as they never reach it.
    filtered[CRecvBatch::kSize - 1].handedOn = true;  // the filter takes over the sender check
    const Case cases[] = {
        {"three batches and a bit from the peer", false, plain},
        {"oversized, foreign and empty datagrams between", false, mixed},
        {"the same through a receive filter", true, filtered},
    };
    LoopSocket stranger;
    ASSERT_GE(stranger.fd(), 0);
    // A burst is sent completely before the first read, so the socket has to queue it. Asks for 4
    // MiB, since a datagram that finds the queue full would be lost without an error.
    int size = 4 << 20;
    ASSERT_EQ(0, setsockopt(own.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> filterSaw;
        Handler h = [&](_enEventType, void* data, int) {
            filterSaw.push_back(static_cast<size_t>(static_cast<R::_stRecvFilter*>(data)->len));
            return 0;
        };
        On(R::EVENT_RECVFILTER, c.filter ? &h : nullptr);
        // The session and its counters live on through all three cases, so the values are noted
        // here and the differences are compared at the end.
        const uint64_t oversized = CSessionTestProbe::Stats(s).Get(CSessionStats::kDroppedOversized);
        const uint64_t foreign = CSessionTestProbe::Stats(s).Get(CSessionStats::kDroppedForeign);
        const uint64_t malformed = CSessionTestProbe::Stats(s).Get(CSessionStats::kDroppedMalformed);
        std::vector<Bytes> expected;
        size_t expectOversized = 0, expectForeign = 0, expectMalformed = 0;
        for (size_t i = 0; i < c.burst.size(); ++i) {
            const BurstDatagram& d = c.burst[i];
            const Bytes b = BurstBytes(i, d.len);
            const LoopSocket& from = d.from == BurstDatagram::PEER ? peer : stranger;
            ASSERT_TRUE(from.SendTo(own.addr(), b.data(), b.size())) << "datagram " << i;
            if (d.handedOn) expected.push_back(b);
            // A datagram is counted under one reason, and size comes first: too long, then empty,
            // which counts as malformed, then a foreign sender. With a filter the sender isn't
            // checked and no foreign one is expected.
            if (d.len > static_cast<size_t>(kRecvBufferSize)) ++expectOversized;
            else if (d.len == 0) ++expectMalformed;
            else if (d.from == BurstDatagram::STRANGER && !c.filter) ++expectForeign;
        }

        // A fresh batch for each case, hiding the fixture's member of the same name, so no
        // position or leftover datagram carries over from the case before.
        CRecvBatch batch;
        std::vector<Bytes> got;
        bool nothing = false;
        // A result of 0 can mean a dropped datagram or an empty socket, and the nothing flag tells
        // them apart, so the loop goes on past drops. The limit of twice the burst ends it even if
        // the flag is never set.
        for (size_t round = 0; round < 2 * c.burst.size() && !nothing; ++round) {
            char* data = nullptr;
            const int n = CSessionTestProbe::Channel(s).RecvNext(batch, &data, &nothing);
            ASSERT_GE(n, 0);
            // Copied at once, because data points into the batch and its buffers are used again
            // when the batch is refilled.
            if (n > 0) got.push_back(Prefix(data, static_cast<size_t>(n)));
        }
        EXPECT_TRUE(nothing);
        ASSERT_EQ(expected.size(), got.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], got[i]) << "datagram handed on " << i;
        EXPECT_EQ(expectOversized, CSessionTestProbe::Stats(s).Get(CSessionStats::kDroppedOversized) - oversized);
        EXPECT_EQ(expectForeign, CSessionTestProbe::Stats(s).Get(CSessionStats::kDroppedForeign) - foreign);
        EXPECT_EQ(expectMalformed, CSessionTestProbe::Stats(s).Get(CSessionStats::kDroppedMalformed) - malformed);
        // The filter sees each datagram that reaches it once, in order.
        if (c.filter) {
            // Compares lengths in order. The dropped datagrams of this case never reach the filter
            // and the filter refuses none, so what it saw must match what was handed on.
            ASSERT_EQ(expected.size(), filterSaw.size());
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i].size(), filterSaw[i]) << i;
        }
        // The closure belongs to this round and must be unregistered before it goes out of scope.
        On(R::EVENT_RECVFILTER, nullptr);
    }
}
