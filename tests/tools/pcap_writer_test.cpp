// The peer's capture file: the bytes of the global and record headers and of the
// synthesized IPv4/UDP headers, and what the peer records of a real exchange.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pcap_writer.h"
#include "peer.h"
#include "support/raw_client.h"
#include "socket/listen_socket.h"
#include "tools/pcap_file.h"
#include "packet/packet.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the port in host order and stores it in network order, as the socket calls do, so 5000
// appears in a capture as the bytes 0x13 0x88.
sockaddr_in Address(const char* dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// The range must lie inside b: at + n may equal b.size() but not exceed it, since nothing is
// checked here.
Bytes Slice(const Bytes& b, size_t at, size_t n) {
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// The file that a writer leaves after write(w) and Close, read back (and removed).
PcapFile Written(const std::string& name, const std::function<void(CPcapWriter&)>& write) {
    const std::string path = TempCapturePath(name);
    PcapFile f;
    CPcapWriter w;
    std::string error;
    // When Open fails the result has no raw bytes and no records. ASSERT_* cannot be used in a
    // function that returns a value, so callers stop at their own size assertions.
    if (!w.Open(path, &error)) {
        ADD_FAILURE() << error;
        return f;
    }
    write(w);
    // Close comes before the read, so that ReadPcap sees the finished file. The checks after it
    // are EXPECT_*, so the file is removed even when one of them fails.
    w.Close();
    EXPECT_TRUE(w.Good());
    EXPECT_TRUE(ReadPcap(path, &f)) << "not a whole capture file";
    remove(path.c_str());
    return f;
}

TEST(PcapWriter, GlobalHeaderIsClassicLittleEndianRawIp) {
    // Nothing is written between Open and Close, so the file is the 24-byte global header alone,
    // which ReadPcap accepts as a capture without records.
    const PcapFile f = Written("global", [](CPcapWriter&) {});
    const Bytes expected = {
        0xD4, 0xC3, 0xB2, 0xA1,  // magic: microsecond time stamps, written little-endian
        0x02, 0x00, 0x04, 0x00,  // version 2.4
        0, 0, 0, 0, 0, 0, 0, 0,  // time zone, accuracy
        0xFF, 0xFF, 0x00, 0x00,  // snapshot length 65535
        0x65, 0x00, 0x00, 0x00,  // link type 101, raw IP
    };
    EXPECT_EQ(expected, f.raw);
}

TEST(PcapWriter, RecordCarriesTimeLengthsAndSynthesizedIpv4UdpHeaders) {
    char first[] = "ab", second[] = "cde";
    const iovec parts[] = {{first, 2}, {second, 3}};
    const PcapFile f = Written("record", [&](CPcapWriter& w) {
        // The payload is gathered from both parts, 2 + 3 = 5 bytes. The 0 before the time says
        // that nothing was cut: the length on the wire is then the length kept. The time is in
        // microseconds and splits into 1234567890 s and 123456 us.
        w.WriteDatagram(Address("10.1.2.3", 5000), Address("127.0.0.1", 40000), parts, 2, 0, 1234567890123456ull);
        // A part count of 1 takes in only "ab", so this record has 20 + 8 + 2 = 30 bytes.
        w.WriteDatagram(Address("127.0.0.1", 40000), Address("10.1.2.3", 5000), parts, 1, 0, 1234567890123999ull);
    });
    // Each record adds a 16-byte record header to its IP datagram: 24 + 49 + 46 = 119 bytes.
    ASSERT_EQ(24u + (16 + 33) + (16 + 30), f.raw.size());
    // The record header's fields are little-endian, the IP and UDP fields big-endian. The checksum
    // 0xAFC7 comes from adding the header's 16-bit words with the checksum field as zero: the sum
    // 0x15037 folds to 0x5038, whose complement is 0xAFC7.
    const Bytes record = {
        0xD2, 0x02, 0x96, 0x49,  // seconds 1234567890
        0x40, 0xE2, 0x01, 0x00,  // microseconds 123456
        33, 0, 0, 0,             // bytes kept: 20 + 8 + 5
        33, 0, 0, 0,             // bytes on the wire
        // IPv4: version and length, TOS, total length 33, id 0, don't fragment, TTL 64,
        // UDP, header checksum, 10.1.2.3, 127.0.0.1
        0x45, 0x00, 0x00, 33, 0x00, 0x00, 0x40, 0x00, 64, 17, 0xAF, 0xC7, 10, 1, 2, 3, 127, 0, 0, 1,
        // UDP: ports 5000 and 40000, length 13, no checksum
        0x13, 0x88, 0x9C, 0x40, 0x00, 13, 0x00, 0x00,
        'a', 'b', 'c', 'd', 'e',
    };
    EXPECT_EQ(record, Slice(f.raw, 24, record.size()));

    // Asserted before records[1] is used, since indexing past the end is undefined.
    ASSERT_EQ(2u, f.records.size());
    const PcapRecord& back = f.records[1];
    EXPECT_EQ(123999u, back.usec);
    EXPECT_EQ(30u, back.inclLen);
    EXPECT_EQ(1u, back.Be16(4)) << "the IPv4 identification counts up";
    EXPECT_EQ("127.0.0.1", back.SrcAddr());
    EXPECT_EQ("10.1.2.3", back.DstAddr());
    EXPECT_EQ(40000, back.SrcPort());
    EXPECT_EQ(5000, back.DstPort());
    EXPECT_EQ((std::vector<char>{'a', 'b'}), back.Payload());
}

TEST(PcapWriter, ADatagramCutByTheBufferKeepsItsLengthOnTheWire) {
    char kept[2049] = {};
    const iovec part{kept, sizeof(kept)};
    const PcapFile f = Written("cut", [&](CPcapWriter& w) {
        // Here 2049 bytes are at hand of a datagram that had 3000. The record keeps 28 + 2049 =
        // 2077 bytes, but its original length and the lengths in the IP and UDP headers describe
        // the full 3000.
        w.WriteDatagram(Address("10.1.2.3", 5000), Address("127.0.0.1", 40000), &part, 1, 3000, 0);
    });
    ASSERT_EQ(1u, f.records.size());
    EXPECT_EQ(28u + 2049, f.records[0].inclLen);
    EXPECT_EQ(28u + 3000, f.records[0].origLen);
    EXPECT_EQ(Bytes({0x0B, 0xD4}), Slice(f.records[0].bytes, 2, 2)) << "IPv4 total length 3028";
    // The sum of the header words, 0x15BEA, folds to 0x5BEB, and its complement is 0xA414. Summing
    // with the cut length instead would give another value.
    EXPECT_EQ(Bytes({0xA4, 0x14}), Slice(f.records[0].bytes, 10, 2)) << "checksum over that length";
    EXPECT_EQ(Bytes({0x0B, 0xC0}), Slice(f.records[0].bytes, 24, 2)) << "UDP length 3008";
}

// The IPv6 counterpart of Address; the zero initialization also leaves the flow label and scope id
// at 0.
sockaddr_in6 Address6(const char* text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

// The one's-complement sum over the IPv6 pseudo-header and the UDP header and payload
// of a record, its checksum included: 0xFFFF when the checksum is right.
uint32_t Udp6Sum(const Bytes& ip) {
    // The record must hold the whole datagram: the loop runs to the length in the UDP header,
    // which for a cut record lies beyond the bytes kept.
    uint32_t sum = 0;
    // An odd last byte counts as the high half of a word with a zero low half, so a final 'e' adds
    // 0x6500.
    auto word = [&](size_t at) { return (static_cast<uint32_t>(ip[at]) << 8) | (at + 1 < ip.size() ? ip[at + 1] : 0); };
    // Bytes 8 to 39 are the source and destination addresses, the first part of the pseudo-header.
    for (size_t at = 8; at < 40; at += 2) sum += word(at);
    const uint32_t udpLen = (static_cast<uint32_t>(ip[44]) << 8) | ip[45];
    // The rest of the pseudo-header is the UDP length and the protocol number 17. The length is
    // therefore counted twice, here and again as a field of the UDP header.
    sum += udpLen + 17;
    for (size_t at = 40; at < 40 + udpLen; at += 2) sum += word(at);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

TEST(PcapWriter, AnIPv6DatagramGetsA40ByteHeaderAndTheChecksumIPv6Requires) {
    char first[] = "ab", second[] = "cde";
    const iovec parts[] = {{first, 2}, {second, 3}};
    const sockaddr_in6 a = Address6("2001:db8::1", 5000), b = Address6("::1", 40000);
    const sockaddr_in four = Address("10.1.2.3", 5000);
    const PcapFile f = Written("record6", [&](CPcapWriter& w) {
        // Called through sockaddr pointers, so the address family of each end decides which IP
        // header is written.
        w.WriteDatagram(reinterpret_cast<const sockaddr*>(&a), reinterpret_cast<const sockaddr*>(&b), parts, 2, 0,
                        1234567890123456ull);
        // Families mixed (an IPv4 client beside a dual-stack socket): IPv6 with the mapped address.
        w.WriteDatagram(reinterpret_cast<const sockaddr*>(&four), reinterpret_cast<const sockaddr*>(&b), parts, 1, 0, 0);
        // Both IPv4 through the same call: the IPv4 record as before.
        w.WriteDatagram(reinterpret_cast<const sockaddr*>(&four), reinterpret_cast<const sockaddr*>(&four), parts, 1, 0, 0);
    });
    ASSERT_EQ(3u, f.records.size());
    // The expected bytes stop just before the UDP checksum, which Udp6Sum verifies instead. For
    // this record the other words fold to 0x0776, so the field holds 0xF889.
    const Bytes head = {
        0xD2, 0x02, 0x96, 0x49, 0x40, 0xE2, 0x01, 0x00,  // the time, as for IPv4
        53, 0, 0, 0, 53, 0, 0, 0,                        // 40 + 8 + 5 bytes kept and on the wire
        // IPv6: version 6, no class or flow label, payload length 13, UDP, hop limit 64
        0x60, 0, 0, 0, 0x00, 13, 17, 64,
        0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 2001:db8::1
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,              // ::1
        0x13, 0x88, 0x9C, 0x40, 0x00, 13,                            // ports, UDP length 13
    };
    EXPECT_EQ(head, Slice(f.raw, 24, head.size()));
    // The address, port and payload accessors of PcapRecord assume a 20-byte IPv4 header, so the
    // IPv6 records are checked by raw offset: addresses from 8, UDP from 40, payload from 48.
    const Bytes& ip = f.records[0].bytes;
    EXPECT_NE(0, (ip[46] << 8) | ip[47]) << "IPv6 allows no UDP datagram without a checksum";
    EXPECT_EQ(0xFFFFu, Udp6Sum(ip));
    EXPECT_EQ(Bytes({'a', 'b', 'c', 'd', 'e'}), Slice(ip, 48, 5));

    const Bytes& mixed = f.records[1].bytes;
    ASSERT_EQ(48u + 2, mixed.size());
    EXPECT_EQ(0x60, mixed[0]);
    EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3}), Slice(mixed, 8, 16));
    EXPECT_EQ(0xFFFFu, Udp6Sum(mixed));
    // 0x45 is IP version 4 with a header of five 32-bit words: two IPv4 ends give an IPv4 record
    // even through the sockaddr call.
    EXPECT_EQ(0x45, f.records[2].bytes[0]);
    EXPECT_EQ(28u + 2, f.records[2].bytes.size());
}

// The IPv4 header checksum covers only the header and can be computed for a cut datagram. The UDP
// checksum also covers the payload, so here the field stays zero although the lengths are those of
// the full datagram.
TEST(PcapWriter, AnIPv6DatagramCutByTheBufferKeepsItsLengthAndClaimsNoChecksum) {
    char kept[2049] = {};
    const iovec part{kept, sizeof(kept)};
    const sockaddr_in6 a = Address6("::1", 5000), b = Address6("::1", 40000);
    const PcapFile f = Written("cut6", [&](CPcapWriter& w) {
        w.WriteDatagram(reinterpret_cast<const sockaddr*>(&a), reinterpret_cast<const sockaddr*>(&b), &part, 1, 3000, 0);
    });
    ASSERT_EQ(1u, f.records.size());
    EXPECT_EQ(48u + 2049, f.records[0].inclLen);
    EXPECT_EQ(48u + 3000, f.records[0].origLen);
    EXPECT_EQ(Bytes({0x0B, 0xC0}), Slice(f.records[0].bytes, 4, 2)) << "payload length 3008";
    EXPECT_EQ(Bytes({0x0B, 0xC0}), Slice(f.records[0].bytes, 44, 2)) << "UDP length 3008";
    EXPECT_EQ(Bytes({0, 0}), Slice(f.records[0].bytes, 46, 2)) << "the missing bytes give no checksum";
}

// A failed Open returns false, names the path in the error text and leaves the writer not open.
TEST(PcapWriter, OpenReportsAFileThatCannotBeWritten) {
    CPcapWriter w;
    std::string error;
    EXPECT_FALSE(w.Open("/nonexistent-dir/x.pcap", &error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent-dir/x.pcap")) << error;
    EXPECT_FALSE(w.IsOpen());
}

// ---------------------------------------------------------------------------------
// The peer's recording

using rudp_test::Packet;
using rudp_test::RawClient;

TEST(RudpPeerPcap, RecordsEveryDatagramInAndOutWithItsAddressesAndTime) {
    PeerOptions o;
    o.pcapPath = TempCapturePath("peer");
    CRudpPeer peer(o);
    std::string error;
    // Taken before Start, and its partner after Stop, so that the two bound the time of every
    // record.
    const uint64_t before = CPcapWriter::Now();
    ASSERT_TRUE(peer.Start(&error)) << error;
    const uint16_t peerPort = peer.Port();
    RawClient c(peerPort);
    const uint16_t clientPort = c.LocalPort();
    const std::vector<char> connect = c.Connect(4321);
    c.Send(connect);
    Packet answer;
    // Waiting for the accept before sending more fixes the order of the records: connect, accept,
    // junk, oversized.
    ASSERT_TRUE(c.Receive(&answer, 2000));
    const std::vector<char>& accept = answer.bytes;
    const std::vector<char> junk = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
    const std::vector<char> oversized(3000, 'z');
    c.Send(junk);
    c.Send(oversized);
    // Neither is answered: wait until the peer has taken in all three.
    for (int i = 0; i < 200 && peer.Counters().datagramsIn < 3; ++i) usleep(5000);
    // The capture is read only after Stop, when the peer has finished recording.
    peer.Stop();
    const uint64_t after = CPcapWriter::Now();

    PcapFile f;
    ASSERT_TRUE(ReadPcap(o.pcapPath, &f));
    // The loop below indexes rows by record number, so a fifth record would read past the end of
    // the table.
    ASSERT_EQ(4u, f.records.size());
    struct Expect {
        const char* name;
        bool fromClient;
        std::vector<char> payload;  // what the record keeps
        uint32_t onWire;
    } rows[] = {
        {"connect", true, connect, 36},
        {"accept", false, accept, static_cast<uint32_t>(accept.size())},
        {"junk", true, junk, 8},
        // Cut to the server's receive buffer, which also holds the most headroom a
        // receive filter may unwrap.
        {"oversized, cut", true, std::vector<char>(CListenBatch::kBufferSize, 'z'), 3000},
    };
    // Starts at the lower bound and then follows each record, so the times must never go back;
    // equal ones are allowed.
    uint64_t last = before;
    for (size_t i = 0; i < f.records.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const PcapRecord& r = f.records[i];
        EXPECT_EQ("127.0.0.1", r.SrcAddr());
        EXPECT_EQ("127.0.0.1", r.DstAddr());
        EXPECT_EQ(rows[i].fromClient ? clientPort : peerPort, r.SrcPort());
        EXPECT_EQ(rows[i].fromClient ? peerPort : clientPort, r.DstPort());
        EXPECT_EQ(rows[i].payload, r.Payload());
        // The original length is that of the whole datagram plus 28 bytes of headers: 64 for the
        // connect, and 3028 for the oversized one although its payload was cut.
        EXPECT_EQ(28u + rows[i].onWire, r.origLen);
        EXPECT_LE(last, r.Micros());
        EXPECT_GE(after, r.Micros());
        last = r.Micros();
    }
    // The pack type and token are read from the raw bytes, so the length is asserted first. The
    // accept must carry back the client's token, 4321.
    ASSERT_GE(accept.size(), 36u);
    EXPECT_EQ(static_cast<uint32_t>(PACK_ACCEPT), GetU32(accept.data() + kOffPackType));
    EXPECT_EQ(4321, GetI32(accept.data() + kOffToken));
    remove(o.pcapPath.c_str());
}

TEST(RudpPeerPcap, ADatagramLostOnTheWayOutIsNotRecorded) {
    PeerOptions o;
    o.pcapPath = TempCapturePath("lossout");
    // A loss of 1.0 drops everything the peer sends, so the accept is counted in lostOut and must
    // not appear in the capture.
    o.lossOut = 1.0;
    CRudpPeer peer(o);
    std::string error;
    ASSERT_TRUE(peer.Start(&error)) << error;
    RawClient c(peer.Port());
    const std::vector<char> connect = c.Connect(5);
    c.Send(connect);
    // No answer can reach the client, so the test polls the counter instead, for about a second at
    // most.
    for (int i = 0; i < 200 && peer.Counters().lostOut < 1; ++i) usleep(5000);
    peer.Stop();
    EXPECT_EQ(1u, peer.Counters().lostOut);
    PcapFile f;
    ASSERT_TRUE(ReadPcap(o.pcapPath, &f));
    ASSERT_EQ(1u, f.records.size()) << "only the connect request that came in";
    EXPECT_EQ(connect, f.records[0].Payload());
    remove(o.pcapPath.c_str());
}

// The capture is opened as part of Start: a path that cannot be written makes Start fail with the
// path in its error, and the port stays 0.
TEST(RudpPeerPcap, StartFailsWhenTheCaptureCannotBeWritten) {
    PeerOptions o;
    o.pcapPath = "/nonexistent-dir/peer.pcap";
    CRudpPeer peer(o);
    std::string error;
    EXPECT_FALSE(peer.Start(&error));
    EXPECT_NE(std::string::npos, error.find(o.pcapPath)) << error;
    EXPECT_EQ(0, peer.Port());
}

} // namespace
